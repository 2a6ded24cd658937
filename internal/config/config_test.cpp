/*
 * Checks option syntax, the usage listing, and how Load combines options, environment and
 * defaults. The syntax table runs through a small two-option set without touching the environment.
 * The Load tests use a fixture that clears the variables Load reads and points the default state
 * directory into a temporary one, so results do not depend on the machine's own settings.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/base/build_config.h"
#include "tests/testutil/testutil.h"

namespace devudize::config {
namespace {

// Gathers what one parse leaves behind: the outcome, the text for standard error and the option
// values.
struct Parsed {
  OptionSet::Outcome outcome;
  std::string output;
  std::string id, dispatcher;
};

// The set points at fields of p and lives only inside this function; parsing is finished before p
// is returned, so no pointer is used after that.
Parsed parse(std::vector<std::string> args) {
  OptionSet set;
  Parsed p{};
  // The default is a recognisable value, so "env-id" in a result shows that parsing did not assign
  // the option, while "-id=" shows up as an empty string.
  set.define("id", "provider ID", &p.id, "env-id");
  set.define("dispatcher", "dispatcher base URL", &p.dispatcher, "https://d");
  p.outcome = set.parse(args, "prog", p.output);
  return p;
}

TEST(OptionSet, Syntax) {
  using O = OptionSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string id;
    // Compared for Help and Error only; the empty strings in the Parsed rows are placeholders.
    std::string firstLine;
  } cases[] = {
      {{}, O::Parsed, "env-id", ""},
      {{"-id=a"}, O::Parsed, "a", ""},
      {{"--id=a"}, O::Parsed, "a", ""},
      {{"-id", "a"}, O::Parsed, "a", ""},
      {{"--id", "a"}, O::Parsed, "a", ""},
      {{"-id="}, O::Parsed, "", ""},
      {{"-id=a", "-id=b"}, O::Parsed, "b", ""},
      {{"-id", "-x"}, O::Parsed, "-x", ""},
      {{"run", "-id=a"}, O::Parsed, "env-id", ""},
      {{"-", "-id=a"}, O::Parsed, "env-id", ""},
      {{"--", "-id=a"}, O::Parsed, "env-id", ""},
      {{"-id=a=b"}, O::Parsed, "a=b", ""},
      {{"-nope"}, O::Error, "env-id", "flag provided but not defined: -nope"},
      {{"--nope=1"}, O::Error, "env-id", "flag provided but not defined: -nope"},
      {{"-ID=a"}, O::Error, "env-id", "flag provided but not defined: -ID"},
      {{"-id"}, O::Error, "env-id", "flag needs an argument: -id"},
      {{"---id=a"}, O::Error, "env-id", "bad flag syntax: ---id=a"},
      {{"-=a"}, O::Error, "env-id", "bad flag syntax: -=a"},
      // Found by fuzzing: the name is echoed as given, line break included.
      {{"-\xff\n"}, O::Error, "env-id", "flag provided but not defined: -\xff"},
      {{"-h"}, O::Help, "env-id", "Usage of prog:"},
      {{"--help"}, O::Help, "env-id", "Usage of prog:"},
      {{"-help=1"}, O::Help, "env-id", "Usage of prog:"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    // Names the failing row by its arguments, since the rows share the same assertions.
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << label;
    EXPECT_EQ(p.id, c.id) << label;
    if (c.outcome != O::Parsed) {
      // Cuts at the first line break because the usage listing follows. That is why the row whose
      // name ends in a line break expects the text without it.
      EXPECT_EQ(p.output.substr(0, p.output.find('\n')), c.firstLine) << label;
    }
    if (c.outcome == O::Error) {
      // The leading line break requires the listing to start on its own line after the message.
      // Help output begins with the listing itself and would not match.
      EXPECT_NE(p.output.find("\nUsage of prog:\n"), std::string::npos) << label;
    }
  }
}

class LoadTest : public ::testing::Test {
 protected:
  // Environment variables belong to the whole process, so values set by an earlier test would
  // otherwise carry over into the next.
  void SetUp() override {
    for (const char* v : {"TANDREL_PROVIDER_ID", "TANDREL_DISPATCHER", "TANDREL_OLLAMA", "TANDREL_WALLET"}) testutil::unsetEnv(v);
    // Without -state, Load creates its directory below this path, which keeps the tests out of the
    // user's own profile.
    testutil::setEnv("LOCALAPPDATA", dir.path().string());
  }
  // GoogleTest builds a new fixture object per test, so a directory made by one test cannot
  // satisfy a check in another.
  testutil::TempDir dir;
};

TEST_F(LoadTest, UsageListingByteForByte) {
  testutil::setEnv("TANDREL_WALLET", "W\"1");
  // The listing Load prints is reproduced through -h in the end-to-end
  // tests; here the same definitions are checked byte for byte.
  Config cfg;
  OptionSet set;
  // The empty default makes the listing leave out the "(default ...)" part for id.
  set.define("id", std::string("provider ID issued at ") + build::kSignupURL, &cfg.ProviderID, "");
  set.define("dispatcher", "dispatcher base URL", &cfg.DispatcherURL, "https://d.example");
  set.define("ollama", "local Ollama base URL", &cfg.OllamaURL, "http://127.0.0.1:11434");
  // A quote inside the default shows that the listing escapes it: W"1 comes out as "W\"1".
  set.define("wallet", "Solana wallet address for USDC + $TRELL payouts", &cfg.WalletAddress, "W\"1");
  set.define("state", "state directory", &cfg.StateDir, "/x/Tandrel");
  // The options were defined with id first, but the expected text is in alphabetical order.
  EXPECT_EQ(set.usage("./devudize"),
            "Usage of ./devudize:\n"
            "  -dispatcher string\n    \tdispatcher base URL (default \"https://d.example\")\n"
            "  -id string\n    \tprovider ID issued at " + std::string(build::kSignupURL) + "\n"
            "  -ollama string\n    \tlocal Ollama base URL (default \"http://127.0.0.1:11434\")\n"
            "  -state string\n    \tstate directory (default \"/x/Tandrel\")\n"
            "  -wallet string\n    \tSolana wallet address for USDC + $TRELL payouts (default \"W\\\"1\")\n");
}

TEST_F(LoadTest, Precedence) {
  testutil::setEnv("TANDREL_PROVIDER_ID", "env-id");
  // Set but empty: the dispatcher falls back to the built-in URL, whereas the empty wallet further
  // down simply stays empty.
  testutil::setEnv("TANDREL_DISPATCHER", "");
  testutil::setEnv("TANDREL_OLLAMA", "http://env-ollama");
  testutil::setEnv("TANDREL_WALLET", "");
  auto cfg = Load("0.1.0", {"devudize"});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_EQ(cfg->ProviderID, "env-id");
  EXPECT_EQ(cfg->DispatcherURL, build::kDefaultDispatcherURL);
  EXPECT_EQ(cfg->OllamaURL, "http://env-ollama");
  EXPECT_EQ(cfg->WalletAddress, "");
  EXPECT_EQ(cfg->StateDir, (dir.path() / "Tandrel").string());
  EXPECT_EQ(cfg->Version, "0.1.0");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "Tandrel"));

  auto over = Load("0.1.0", {"devudize", "--dispatcher", "http://opt", "-ollama=", "-wallet=w", "-state",
                             (dir.path() / "s" / "t").string()});
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->DispatcherURL, "http://opt");
  EXPECT_EQ(over->OllamaURL, "");
  EXPECT_EQ(over->WalletAddress, "w");
  // Neither s nor t existed before, so this also covers creating missing parents.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "s" / "t"));
}

TEST_F(LoadTest, ProviderIDRequiredCreatesNothing) {
  testutil::setEnv("TANDREL_PROVIDER_ID", "env-id");
  // Two ways to end up without an ID: "-id=" overrides the environment with an empty value, and
  // "run" stops parsing before "-id=x" is read.
  for (std::vector<std::string> args : {std::vector<std::string>{"devudize", "-id="},
                                        std::vector<std::string>{"devudize", "run", "-id=x"}}) {
    // With the variable still set, the second case would find its ID there and succeed.
    if (args[1] == "run") testutil::unsetEnv("TANDREL_PROVIDER_ID");
    auto cfg = Load("0.1.0", args);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message, "provider ID required: pass --id=<id> or set TANDREL_PROVIDER_ID");
  }
  // Pins the order inside Load: the ID check comes before the directory is made.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Tandrel"));
}

TEST_F(LoadTest, StateDirFailures) {
  // The temporary stream closes at the end of the statement, so the file is in place when Load
  // tries to use its path as a directory.
  std::ofstream(dir.path() / "file") << "x";
  auto onFile = Load("0.1.0", {"devudize", "-id=p", "-state", (dir.path() / "file").string()});
  ASSERT_FALSE(onFile.has_value());
#ifdef _WIN32
  // rfind with position 0 can match only at the start, so this is a prefix test; the system's own
  // error text after it is left open.
  EXPECT_EQ(onFile.error().message.rfind("state dir: mkdir " + (dir.path() / "file").string() + ": ", 0), 0u)
      << onFile.error().message;
  GTEST_SKIP() << "permission bits do not make a directory read-only on Windows";
#else
  EXPECT_EQ(onFile.error().message, "state dir: mkdir " + (dir.path() / "file").string() + ": not a directory");
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
#endif
  std::filesystem::create_directories(dir.path() / "ro");
  // Read and execute without write permission: the directory can be entered, but creating x inside
  // it must fail.
  std::filesystem::permissions(dir.path() / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto readOnly = Load("0.1.0", {"devudize", "-id=p", "-state", (dir.path() / "ro" / "x").string()});
  ASSERT_FALSE(readOnly.has_value());
  EXPECT_EQ(readOnly.error().message.rfind("state dir: mkdir ", 0), 0u);
}

// Needs no fixture, because defaultStateDir only builds a path and creates nothing. Unset and
// empty both give the relative name.
TEST(DefaultStateDir, RelativeWithoutLocalAppData) {
  testutil::unsetEnv("LOCALAPPDATA");
  EXPECT_EQ(defaultStateDir(), "Tandrel");
  testutil::setEnv("LOCALAPPDATA", "");
  EXPECT_EQ(defaultStateDir(), "Tandrel");
#ifdef _WIN32
  testutil::setEnv("LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local\\");
  EXPECT_EQ(defaultStateDir(), "C:\\Users\\u\\AppData\\Local\\Tandrel");
#else
  // The trailing slash checks that joining does not double the separator.
  testutil::setEnv("LOCALAPPDATA", "/data/");
  EXPECT_EQ(defaultStateDir(), "/data/Tandrel");
#endif
}

}  // namespace
}  // namespace devudize::config
