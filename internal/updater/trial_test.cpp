#include "internal/updater/trial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/updater/updater.h"
#include "tests/testutil/testutil.h"

namespace devudize::updater {
namespace {

namespace fs = std::filesystem;
using testutil::LogCapture;
using testutil::readFile;
using testutil::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

void writeBytes(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// An executable just switched to release 9.9.9, the previous one (0.1.0)
// kept beside it, with the clock and the restart in the test's hands.
struct Switched {
  TempDir dir;
  fs::path exe = dir / "devudize";
  fs::path previous = dir / "devudize.old";
  fs::path state = dir / "state";
  std::int64_t now = 1'000'000;
  std::vector<std::string> execs;
  std::vector<int> exits;

  Switched() {
    writeBytes(exe, "new");
    writeBytes(previous, "old");
    fs::create_directories(state);
    EXPECT_TRUE(writeTrial(state.string(), Trial{.Version = "9.9.9",
                                                 .PreviousVersion = "0.1.0",
                                                 .Target = exe.string(),
                                                 .Previous = previous.string()}));
  }
  Seams seams() {
    Seams s;
    s.stateDir = state.string();
    s.unixNow = [this] { return now; };
    s.executablePath = [this]() -> platform::Outcome<std::string> { return exe.string(); };
    s.execReplace = [this](const std::string& path, const std::vector<std::string>&, const std::vector<std::string>&) {
      execs.push_back(path);
      return std::string("exec refused by test");
    };
    s.exitProcess = [this](int code) { exits.push_back(code); };
    return s;
  }
};

TEST(Trial, ThreeStartsWithoutAHeartbeatEachWithinTenMinutesPutThePreviousBack) {
  struct Case {
    std::string name;
    std::vector<std::int64_t> startsAfter;  // seconds after the switch, one per start
    size_t rolledBackAt;                    // the start that rolls back (1-based), 0: none
  } cases[] = {
      {"a crash loop", {0, 5, 10, 15}, 4},
      {"each start just within the window", {0, 600, 1200, 1800}, 4},
      // A start more than ten minutes after the one before begins the count
      // again: the release ran that long.
      {"a long run between", {0, 5, 606, 610, 615}, 0},
      {"a long run between, then a loop", {0, 5, 606, 610, 615, 620}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Switched sw;
    const std::int64_t switchedAt = sw.now;
    LogCapture log;
    for (size_t i = 0; i < c.startsAfter.size(); ++i) {
      sw.now = switchedAt + c.startsAfter[i];
      startTrial("9.9.9", sw.seams());
      const bool back = c.rolledBackAt != 0 && i + 1 >= c.rolledBackAt;
      ASSERT_EQ(readFile(sw.exe), back ? "old" : "new") << "start " << i + 1;
      if (back) break;
    }
    if (c.rolledBackAt == 0) {
      EXPECT_THAT(sw.execs, IsEmpty());
      EXPECT_THAT(log.lines(), IsEmpty());
      EXPECT_EQ(readFile(sw.previous), "old");
      EXPECT_FALSE(refusedRecently(sw.state.string(), "9.9.9", sw.now));
      continue;
    }
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().front(), "[updater] release 9.9.9 did not come up after 3 starts; back to 0.1.0");
    EXPECT_THAT(sw.execs, ElementsAre(sw.exe.string()));
    EXPECT_FALSE(fs::exists(sw.previous));
    EXPECT_FALSE(readTrial(sw.state.string()));
    EXPECT_TRUE(refusedRecently(sw.state.string(), "9.9.9", sw.now));
  }
}

TEST(Trial, StartOfAnotherReleaseDropsTheTrialAndTouchesNoExecutable) {
  Switched sw;
  LogCapture log;
  // The previous release back, or a crash before the switch.
  for (int i = 0; i < 5; ++i) startTrial("0.1.0", sw.seams());
  EXPECT_FALSE(readTrial(sw.state.string()));
  EXPECT_EQ(readFile(sw.exe), "new");
  EXPECT_FALSE(fs::exists(sw.previous)) << "what the switch would have kept is not needed";
  EXPECT_THAT(sw.execs, IsEmpty());
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(Trial, FirstHeartbeatConfirmsTheReleaseOnTrialOnly) {
  Switched sw;
  LogCapture log;
  confirmTrial("0.1.0", sw.seams());
  EXPECT_TRUE(fs::exists(sw.previous));
  ASSERT_TRUE(readTrial(sw.state.string()));
  startTrial("9.9.9", sw.seams());
  confirmTrial("9.9.9", sw.seams());
  EXPECT_THAT(log.lines(), ElementsAre("[updater] release 9.9.9 confirmed"));
  EXPECT_FALSE(fs::exists(sw.previous));
  EXPECT_FALSE(readTrial(sw.state.string()));
  EXPECT_EQ(readFile(sw.exe), "new");
  // Confirmed for good: later starts count nothing.
  for (int i = 0; i < 4; ++i) startTrial("9.9.9", sw.seams());
  EXPECT_EQ(readFile(sw.exe), "new");
  EXPECT_THAT(sw.execs, IsEmpty());
}

TEST(Trial, UnreadableTrialIsDropped) {
  TempDir dir;
  for (const std::string& text : {std::string("{\"version\":"), std::string("{\"version\":\"9.9.9\"}"),
                                  std::string("[1,2]"), std::string(70 * 1024, ' ')}) {
    writeBytes(trialPath(dir.path().string()), text);
    EXPECT_FALSE(readTrial(dir.path().string())) << text.substr(0, 40);
    EXPECT_FALSE(fs::exists(trialPath(dir.path().string())));
  }
}

TEST(Refusal, RemembersTheVersionForADayOrUntilAnotherIsAnnounced) {
  TempDir dir;
  const std::string state = dir.path().string();
  const std::int64_t day = 24 * 3600;
  EXPECT_FALSE(refusedRecently(state, "9.9.9", 0));
  rememberRefusal(state, "9.9.9", 1000);
  EXPECT_TRUE(refusedRecently(state, "9.9.9", 1000));
  EXPECT_TRUE(refusedRecently(state, "9.9.9", 1000 + day - 1));
  EXPECT_FALSE(refusedRecently(state, "9.9.9", 1000 + day));
  // Gone once passed, even should the clock go back.
  EXPECT_FALSE(refusedRecently(state, "9.9.9", 1000));

  rememberRefusal(state, "9.9.9", 1000);
  EXPECT_FALSE(refusedRecently(state, "9.9.8", 1001));
  EXPECT_FALSE(refusedRecently(state, "9.9.9", 1002)) << "another announcement forgets the refusal";

  // A clock set back before the refusal does not hold a release off for
  // longer than a day.
  rememberRefusal(state, "9.9.9", 1000);
  EXPECT_FALSE(refusedRecently(state, "9.9.9", 999));
}

#ifndef _WIN32
TEST(SelfCheck, ReleaseMustStartPrintItsVersionAndExitZero) {
  struct Case {
    std::string name;
    std::string script;  // empty: no file at all
    std::string reason;  // empty: passes
  } cases[] = {
      {"passes", "[ \"$DEVUDIZE_SELF_CHECK\" = 1 ] && echo 9.9.9\n", ""},
      {"passes with a carriage return", "printf '9.9.9\\r\\n'\n", ""},
      {"exits 1", "echo 9.9.9; exit 1\n", "exit status 1"},
      {"crashes", "kill -SEGV $$\n", "signal: Segmentation fault"},
      {"another version", "echo 0.1.0\n", R"(it reports version "0.1.0")"},
      {"nothing printed", "exit 0\n", R"(it reports version "")"},
      {"without the self-check", "[ \"$DEVUDIZE_SELF_CHECK\" = 1 ] || echo 9.9.9\n", R"(it reports version "")"},
      {"hangs", "sleep 30\n", "no answer within 300 ms"},
      {"hangs after the version", "echo 9.9.9; sleep 30\n", "no answer within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path release = dir / "devudize.new.0123456789abcdef";
    testutil::writeScript(release, c.script);
    auto checked = runSelfCheck(release.string(), "9.9.9", std::chrono::milliseconds(300));
    if (c.reason.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.reason);
    }
  }
  TempDir dir;
  // The entry replaces a variable of the same name this process has: the
  // environment the child was started with holds it once.
  const fs::path answers = dir / "answers";
  testutil::writeScript(answers,
                        "[ \"$(tr '\\0' '\\n' < /proc/$$/environ | grep -c '^DEVUDIZE_SELF_CHECK=')\" = 1 ] && "
                        "[ \"$DEVUDIZE_SELF_CHECK\" = 1 ] && echo 9.9.9\n");
  testutil::setEnv("DEVUDIZE_SELF_CHECK", "0");
  auto replaced = runSelfCheck(answers.string(), "9.9.9", std::chrono::milliseconds(300));
  testutil::unsetEnv("DEVUDIZE_SELF_CHECK");
  EXPECT_TRUE(replaced) << replaced.error().message;
  auto missing = runSelfCheck((dir / "gone").string(), "9.9.9", std::chrono::milliseconds(300));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, ::testing::HasSubstr("no such file or directory"));
}
#endif

}  // namespace
}  // namespace devudize::updater
