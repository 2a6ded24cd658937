// The daemon's configuration: command-line options over environment
// variables over built-in defaults, the provider-ID check and the state
// directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace devudize::config {

struct Config {
  std::string ProviderID;
  std::string DispatcherURL;
  std::string OllamaURL;
  std::string WalletAddress;
  std::string StateDir;
  std::string Version;
};

// A minimal option set with the daemon's command-line syntax: one or two
// dashes, "-name=value" or "-name value", parsing stops at the first
// non-option, a lone "-" or after "--"; the last value of a repeated option
// wins.
class OptionSet {
 public:
  enum class Outcome { Parsed, Help, Error };

  // Defines a string option; *target takes `defaultValue` at once.
  void define(std::string name, std::string usage, std::string* target, std::string defaultValue);
  // Parses the arguments after the program name. On Help and Error,
  // `output` holds exactly what goes to standard error.
  Outcome parse(const std::vector<std::string>& arguments, const std::string& program, std::string& output);
  // The usage listing for `program`.
  std::string usage(const std::string& program) const;

 private:
  struct Option {
    std::string name;
    std::string usage;
    std::string* target;
    std::string defaultValue;
  };
  Option* find(std::string_view name);
  std::vector<Option> options_;
};

// Reads the process's command line. A parse error writes its line and the
// usage listing to standard error and ends the process with status 2; a
// request for help writes the listing and ends it with status 0.
base::Result<Config> Load(std::string_view version);
// The same over an explicit command line (program path first).
base::Result<Config> Load(std::string_view version, const std::vector<std::string>& commandLine);

// LOCALAPPDATA joined with "Tandrel", or the relative "Tandrel".
std::string defaultStateDir();
// The variable's value when set and not empty, else `fallback`.
std::string envOr(const std::string& name, const std::string& fallback);

inline constexpr std::string_view kDefaultOllamaURL = "http://127.0.0.1:11434";
inline constexpr std::string_view kProviderIDRequired =
    "provider ID required: pass --id=<id> or set TANDREL_PROVIDER_ID";

}  // namespace devudize::config
