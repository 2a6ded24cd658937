/*
 * Builds the configuration in layers. Load first defines the options, which writes the environment
 * value or built-in default straight into the Config fields; parsing then overwrites the fields
 * named on the command line, so precedence follows from that order. Only afterwards does it check
 * the provider ID and create the state directory. OptionSet keeps plain pointers to the fields it
 * fills.
 */
#include "internal/config/config.h"

#include <algorithm>

#include "internal/base/build_config.h"
#include "internal/base/quote.h"
#include "internal/platform/platform.h"

namespace devudize::config {

// target is stored but not owned, so it must outlive later calls to parse().
void OptionSet::define(std::string name, std::string usage, std::string* target, std::string defaultValue) {
  *target = defaultValue;
  // defaultValue is moved away here, so the copy into *target has to come first.
  options_.push_back(Option{std::move(name), std::move(usage), target, std::move(defaultValue)});
}

// Matches the exact name, case included. The pointer refers into options_, and a later define()
// may invalidate it.
OptionSet::Option* OptionSet::find(std::string_view name) {
  for (auto& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

std::string OptionSet::usage(const std::string& program) const {
  std::string out = "Usage of " + program + ":\n";
  std::vector<const Option*> sorted;
  for (const auto& o : options_) sorted.push_back(&o);
  // Sorts pointers, so the listing is alphabetical while options_ keeps its definition order.
  std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->name < b->name; });
  for (const Option* o : sorted) {
    out += "  -" + o->name + " string\n    \t";
    // The replacement below is six characters: a newline, four spaces and a tab. Stepping by 6
    // passes it, so its own newline is not found again.
    std::string text = o->usage;
    // A multi-line usage text keeps the indentation on every line.
    for (size_t pos = 0; (pos = text.find('\n', pos)) != std::string::npos; pos += 6) text.replace(pos, 1, "\n    \t");
    out += text;
    if (!o->defaultValue.empty()) out += " (default " + base::quote(o->defaultValue) + ")";
    out += '\n';
  }
  return out;
}

// Values are stored as parsing goes, so options ahead of an error keep their new values. On
// Parsed, output is left untouched.
OptionSet::Outcome OptionSet::parse(const std::vector<std::string>& arguments, const std::string& program,
                                    std::string& output) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (arg.size() < 2 || arg[0] != '-') return Outcome::Parsed;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) return Outcome::Parsed;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      output = "bad flag syntax: " + arg + "\n" + usage(program);
      return Outcome::Error;
    }
    // Kept apart from value so that "-id=" sets an empty string instead of taking the next
    // argument. Only the first '=' splits: "-id=a=b" gives "a=b".
    bool hasValue = false;
    std::string value;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    Option* opt = find(name);
    if (opt == nullptr) {
      // Reached only when no option has that name, so a defined "h" or "help" would take
      // precedence over the listing.
      if (name == "help" || name == "h") {
        output = usage(program);
        return Outcome::Help;
      }
      output = "flag provided but not defined: -" + name + "\n" + usage(program);
      return Outcome::Error;
    }
    if (!hasValue) {
      if (i + 1 >= arguments.size()) {
        output = "flag needs an argument: -" + name + "\n" + usage(program);
        return Outcome::Error;
      }
      // The next argument is taken whatever it looks like: "-id -x" sets id to "-x". Advancing i
      // keeps it from being parsed as an option too.
      value = arguments[++i];
    }
    *opt->target = value;
  }
  return Outcome::Parsed;
}

std::string envOr(const std::string& name, const std::string& fallback) {
  auto v = platform::lookupEnv(name);
  if (v && !v->empty()) return *v;
  return fallback;
}

std::string defaultStateDir() {
  return platform::joinPath(platform::lookupEnv("LOCALAPPDATA").value_or(""), "Tandrel");
}

base::Result<Config> Load(std::string_view version) { return Load(version, platform::args()); }

base::Result<Config> Load(std::string_view version, const std::vector<std::string>& commandLine) {
  Config cfg;
  cfg.Version = version;

  OptionSet flags;
  flags.define("id", std::string("provider ID issued at ") + build::kSignupURL, &cfg.ProviderID,
               platform::lookupEnv("TANDREL_PROVIDER_ID").value_or(""));
  // Through envOr, a variable set to an empty string falls back to the built-in URL. The provider
  // ID and wallet have no built-in value, so for them unset and empty both mean "".
  flags.define("dispatcher", "dispatcher base URL", &cfg.DispatcherURL,
               envOr("TANDREL_DISPATCHER", build::kDefaultDispatcherURL));
  flags.define("ollama", "local Ollama base URL", &cfg.OllamaURL,
               envOr("TANDREL_OLLAMA", std::string(kDefaultOllamaURL)));
  flags.define("wallet", "Solana wallet address for USDC + $TRELL payouts", &cfg.WalletAddress,
               platform::lookupEnv("TANDREL_WALLET").value_or(""));
  flags.define("state", "state directory", &cfg.StateDir, defaultStateDir());

  const std::string program = commandLine.empty() ? std::string("devudize") : commandLine[0];
  // The empty case is split off because begin() + 1 is not valid on an empty vector.
  const std::vector<std::string> arguments =
      commandLine.empty() ? std::vector<std::string>{} : std::vector<std::string>(commandLine.begin() + 1, commandLine.end());
  std::string output;
  switch (flags.parse(arguments, program, output)) {
    case OptionSet::Outcome::Parsed: break;
    case OptionSet::Outcome::Help:
      platform::writeStderr(output);
      platform::exitNow(0);
    case OptionSet::Outcome::Error:
      platform::writeStderr(output);
      platform::exitNow(2);
  }

  // Checked before makeDirs, so a start without an ID leaves no directory behind.
  if (cfg.ProviderID.empty()) return base::fail(std::string(kProviderIDRequired));
  if (auto made = platform::makeDirs(cfg.StateDir, 0755); !made) {
    return base::fail(base::wrap("state dir", made.error()));
  }
  return cfg;
}

}  // namespace devudize::config
