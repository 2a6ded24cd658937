// The option parser over arbitrary command lines: arguments are the input
// split at NUL bytes. Beyond not crashing, every outcome must say what the
// contract says it says: an error is one of the three error lines followed
// by the usage listing; help is the listing alone; a parse leaves every
// option at its default or at a value taken from the command line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/config/config.h"

namespace {

bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  const char* names[] = {"id", "dispatcher", "ollama", "wallet", "state"};
  std::string values[5];
  devudize::config::OptionSet set;
  for (int i = 0; i < 5; ++i) set.define(names[i], "usage", &values[i], i == 1 ? "https://d.example" : "");

  std::string out;
  const auto outcome = set.parse(args, "devudize", out);
  const std::string usage = set.usage("devudize");
  switch (outcome) {
    case devudize::config::OptionSet::Outcome::Help:
      if (out != usage) std::abort();
      break;
    case devudize::config::OptionSet::Outcome::Error: {
      // The error line names the argument as given, line breaks and all.
      const std::string tail = "\n" + usage;
      if (out.size() < tail.size() || out.compare(out.size() - tail.size(), tail.size(), tail) != 0) std::abort();
      const std::string first = out.substr(0, out.size() - tail.size());
      if (!startsWith(first, "flag provided but not defined: -") && !startsWith(first, "flag needs an argument: -") &&
          !startsWith(first, "bad flag syntax: ")) {
        std::abort();
      }
      break;
    }
    case devudize::config::OptionSet::Outcome::Parsed:
      if (!out.empty()) std::abort();
      for (int i = 0; i < 5; ++i) {
        const std::string def = i == 1 ? "https://d.example" : "";
        if (values[i] == def) continue;
        // Any other value was given on the command line, after "=" or as
        // the next argument.
        bool seen = false;
        for (const auto& a : args) {
          if (a == values[i] || (a.size() >= values[i].size() &&
                                 a.compare(a.size() - values[i].size(), values[i].size(), values[i]) == 0)) {
            seen = true;
            break;
          }
        }
        if (!seen) std::abort();
      }
      break;
  }
  return 0;
}
