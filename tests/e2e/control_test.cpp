// The owner's control of the real binary: devudizectl pauses a running
// daemon, the pause outlives a restart until it is resumed, the token is
// the only way in, and the weekly schedule holds work outside its windows.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "internal/platform/platform.h"
#include "tests/e2e/built.h"
#include "tests/e2e/daemon.h"
#include "tests/e2e/local_dispatcher.h"
#include "tests/e2e/status_client.h"
#include "tests/testutil/prometheus.h"
#include "tests/testutil/testutil.h"

namespace devudize::e2e {
namespace control_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the devudize binary against a local dispatcher and checks each step from several sides:
// what devudizectl prints, the daemon's log, the dispatcher's log and the status endpoint. The
// fixture owns the state directory and the dispatcher, so a daemon started later in the same test
// finds what an earlier one left there. The dispatcher's log grows across those restarts, so tests
// note a count first and compare with it later. Heartbeats serve as the clock: a test that expects
// no work waits for some beats, which also proves the daemon is alive.
struct Ran {
  std::string out;  // standard output and error together
  // Stays -1 when popen gives no pipe, a value no exit status (0 to 255) can take.
  int status = -1;
};

// devudizectl with `args` (paths without blanks), as an owner runs it;
// under the build's emulator where it has one (a cross build's tests).
Ran ctl(const std::string& args) {
  Ran r;
  std::string command;
  for (const std::string& w : emulatorFor(built::kDevudizectl)) command += w + " ";
  // popen hands this to a shell and captures standard output alone, so 2>&1 is what brings the
  // tool's error messages into `out`.
  command += std::string(built::kDevudizectl) + " " + args + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf{};
  // Reads to the end before pclose, which closes the pipe and would lose the rest. The buffer has
  // no terminating null, so exactly `n` bytes are appended.
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) r.out.append(buf.data(), n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class Control : public ::testing::Test {
 protected:
  // Starts a daemon on the fixture's state directory and returns once its banner is in the log.
  // Port 0 lets the system choose a free port, so tests must ask statusPort for the real one, anew
  // after every restart.
  std::unique_ptr<Daemon> start(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env{{"TANDREL_MOCK_GPU", "1"},
                                           {"DEVUDIZE_STATUS_ADDR", "127.0.0.1:0"},
                                           {"DEVUDIZE_POW_SEARCH_MS", "300"}};
    // Written after the defaults, so an entry in `extra` replaces a default of the same name.
    for (auto& [k, v] : extra) env[k] = v;
    auto d = std::make_unique<Daemon>(
        std::vector<std::string>{"-id=prov-ctl", "-dispatcher=" + dispatcher.url(), "-state", state().string()}, env);
    // EXPECT, because gtest's ASSERT cannot be used in a function that returns a value. The caller
    // gets the daemon even when the banner never came.
    EXPECT_TRUE(d->waitForLine("devudize v0.1.0 running — provider=prov-ctl")) << d->rawStderr();
    return d;
  }
  fs::path state() const { return dir / "state"; }
  std::string stateArg() const { return "--state-dir " + state().string(); }
  // The blank after the ID keeps a longer ID that starts the same from being counted.
  size_t submits() const { return dispatcher.count("pow submit provider=prov-ctl "); }
  size_t beats() const { return dispatcher.count("heartbeat provider=prov-ctl "); }
  // Waits for `n` more heartbeats: the daemon goes on living meanwhile.
  void waitBeats(size_t n) {
    // The target is fixed at the call: with 5 beats logged and n = 3 it waits for the 8th. A
    // failed ASSERT here leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(dispatcher.log().waitForCount("heartbeat provider=prov-ctl ", beats() + n, 30s))
        << dispatcher.log().rawStderr();
  }

  // Declared before the dispatcher and so destroyed after it. Daemons are locals of the test
  // bodies and are gone before either.
  testutil::TempDir dir;
  LocalDispatcher dispatcher{{"--heartbeat-sec", "1"}};
};

TEST_F(Control, APauseOutlivesARestartUntilResumed) {
  auto d = start();
  // Work must be seen going on first, or the silence after the pause would prove nothing.
  ASSERT_TRUE(dispatcher.log().waitForLine("pow submit provider=prov-ctl ", 30s)) << dispatcher.log().rawStderr();
  // The token is for the daemon's account alone; the address is the bound one.
  const fs::path tokenFile = state() / "control.token";
  // Compared as a whole, so any bit for group or others fails the test too.
  EXPECT_EQ(fs::status(tokenFile).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const std::string token = testutil::readFile(tokenFile).substr(0, 64);
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
  const int port = statusPort(*d);
  // Holds the port actually bound, not the 0 that was asked for; this is where the tool can find
  // the daemon.
  EXPECT_EQ(testutil::readFile(state() / "control.addr"), "127.0.0.1:" + std::to_string(port) + "\n");

  Ran status = ctl(stateArg() + " status");
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_TRUE(status.out.starts_with("devudize 0.1.0 on linux/" + std::string(built::kArch) + ", up "))
      << status.out;
  EXPECT_NE(status.out.find("\nwork: goes on\n"), std::string::npos) << status.out;

  Ran paused = ctl(stateArg() + " pause");
  EXPECT_EQ(paused.status, 0) << paused.out;
  EXPECT_EQ(paused.out, "paused by owner until resumed\n");
  ASSERT_TRUE(d->waitForLine("paused by owner until resumed"));
  // A submission already on its way may still land; then nothing more,
  // while heartbeats go on.
  const size_t atPause = submits();
  // At one beat a second this spans several searches of 300 ms, enough for a daemon that ignored
  // the pause to show itself.
  waitBeats(3);
  EXPECT_LE(submits(), atPause + 1) << dispatcher.log().rawStderr();
  const auto figures = scrape(port);
  EXPECT_EQ(at(figures, R"(devudize_work_paused{reason="owner_pause"})"), 1);
  status = ctl(stateArg() + " status");
  EXPECT_TRUE(std::regex_search(status.out, std::regex(R"(\nwork: paused by owner since \d{4}/\d\d/\d\d \d\d:\d\d:\d\d until resumed\n)")))
      << status.out;

  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(), 0) << d->rawStderr();
  // Taken after the process has ended, so nothing of the first run should be on its way and the
  // check below can demand equality, without the allowance of one used above.
  const size_t before = submits();

  // The next start takes the pause up again: no search at all.
  d = start();
  // Read without waiting: the pause must already be logged when the banner has been seen.
  const auto lines = d->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "paused by owner until resumed"), lines.end()) << d->rawStderr();
  waitBeats(3);
  EXPECT_EQ(submits(), before) << dispatcher.log().rawStderr();
  const int port2 = statusPort(*d);
  const std::string token2 = testutil::readFile(tokenFile).substr(0, 64);
  EXPECT_NE(token2, token) << "a new token for every start";
  Ran dashboard = ctl(stateArg() + " dashboard");
  EXPECT_EQ(dashboard.status, 0);
  // The token stands in the fragment, which a browser does not send to the server in its request.
  EXPECT_EQ(dashboard.out, "http://127.0.0.1:" + std::to_string(port2) + "/#token=" + token2 + "\n");

  // The old token, or none at all, changes nothing.
  std::ofstream(dir / "old.token") << token << "\n";
  // The state directory still supplies the address while --token-file replaces the token alone, so
  // the request reaches the running daemon and fails on the token.
  Ran refused = ctl(stateArg() + " --token-file " + (dir / "old.token").string() + " resume");
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_EQ(refused.out, "devudizectl: the daemon at 127.0.0.1:" + std::to_string(port2) +
                             " refused the control token\n");
  httplib::Client raw("127.0.0.1", port2);
  auto bare = raw.Post("/control/resume");
  // The result is empty when no answer came, so this must hold before it is dereferenced.
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 401);
  // Without this header a browser keeps the answer from scripts of other origins.
  EXPECT_FALSE(bare->has_header("Access-Control-Allow-Origin"));
  // A Host no web page may borrow is refused, token or not.
  auto misdirected = raw.Post("/control/resume", {{"Host", "dashboard.example.com"}, {"Authorization", "Bearer " + token2}},
                              "", "text/plain");
  ASSERT_TRUE(misdirected);
  // The request carries the current token, so the 421 can only come from the Host check.
  EXPECT_EQ(misdirected->status, 421);
  EXPECT_EQ(submits(), before);

  Ran resumed = ctl(stateArg() + " resume");
  EXPECT_EQ(resumed.status, 0) << resumed.out;
  EXPECT_EQ(resumed.out, "resumed by owner\n");
  EXPECT_TRUE(d->waitForLine("resumed by owner"));
  EXPECT_TRUE(dispatcher.log().waitForCount("pow submit provider=prov-ctl ", before + 1, 30s));
  EXPECT_NE(ctl(stateArg() + " status").out.find("\nwork: goes on\n"), std::string::npos);
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(), 0);
}

TEST_F(Control, ATimedPauseSaysUntilWhenAndTheToolChecksItsWords) {
  auto d = start();
  Ran paused = ctl(stateArg() + " pause --for 1h30m");
  EXPECT_EQ(paused.status, 0) << paused.out;
  EXPECT_TRUE(std::regex_match(paused.out, std::regex(R"(paused by owner until \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\n)")))
      << paused.out;
  // The log lines have no newline, so the tool's last character is cut off before the two are
  // compared.
  EXPECT_TRUE(d->waitForLine(paused.out.substr(0, paused.out.size() - 1)));
  auto body = httplib::Client("127.0.0.1", statusPort(*d)).Get("/status");
  ASSERT_TRUE(body);
  EXPECT_TRUE(std::regex_search(body->body, std::regex(R"("pauses":\[\{"reason":"owner_pause","since_time":[0-9.]+,"until_time":[0-9.]+\}\])")))
      << body->body;

  // Status 2 stands for words the tool does not accept, 1 for a daemon it cannot reach, 0 for
  // help. `first` is only the start of the output, as what follows can vary, such as the port in
  // the unreachable address.
  const struct {
    std::string args;
    int status;
    std::string first;
  } words[] = {
      {"pause --for 90", 2, "devudizectl: --for \"90\": want a length such as 30m, 2h, 1h30m or 1d\n"},
      {"resume --for 1h", 2, "devudizectl: --for goes with pause only\n"},
      {"stop", 2, "devudizectl: unknown command stop\n"},
      {"", 2, "devudizectl: no command given\n"},
      {"--bogus 1 status", 2, "devudizectl: unknown option --bogus\n"},
      {"--addr 127.0.0.1:" + std::to_string(testutil::closedPort()) + " status", 1, "devudizectl: cannot reach the daemon at "},
      {"--help", 0, "usage: devudizectl [--addr HOST:PORT] [--state-dir DIR] [--token-file FILE] COMMAND\n"},
  };
  for (const auto& w : words) {
    // The state directory comes first in every row, yet the row with --addr must miss the running
    // daemon: an explicit address wins over the recorded one.
    const Ran r = ctl(stateArg() + " " + w.args);
    EXPECT_EQ(r.status, w.status) << w.args << ": " << r.out;
    EXPECT_TRUE(r.out.starts_with(w.first)) << w.args << ": " << r.out;
  }
  // The timed pause is still in force here, which shows that none of the rows above lifted it,
  // "resume --for 1h" included. The second resume finds nothing to lift.
  EXPECT_EQ(ctl(stateArg() + " resume").out, "resumed by owner\n");
  EXPECT_EQ(ctl(stateArg() + " resume").out, "not paused\n");
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(), 0);
}

// Monday first, as DEVUDIZE_SCHEDULE names the days.
std::string dayName(int daysFromToday) {
  const std::time_t later = std::time(nullptr) + daysFromToday * 86400;
  std::tm tm{};
  ::localtime_r(&later, &tm);
  // tm_wday counts from Sunday as 0, so the table starts there: two days after a Friday (5) is 0,
  // "Sun".
  constexpr const char* kNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return kNames[tm.tm_wday];
}

TEST_F(Control, OutsideTheScheduleWorkWaitsAndHeartbeatsGoOn) {
  // A window two days away: closed now, whatever the time of day.
  auto d = start({{"DEVUDIZE_SCHEDULE", dayName(2) + " 00:00-24:00"}});
  const auto lines = d->lines();
  ASSERT_EQ(matching(lines, "schedule: ").size(), 1u) << d->rawStderr();
  EXPECT_TRUE(std::regex_match(matching(lines, "schedule: ")[0],
                               std::regex(R"(schedule: work waits until \d{4}/\d\d/\d\d 00:00:00)")))
      << d->rawStderr();
  waitBeats(3);
  // Zero rather than a noted count, as each test has a fresh dispatcher and this daemon has been
  // outside its window since its start.
  EXPECT_EQ(submits(), 0u) << dispatcher.log().rawStderr();
  const int port = statusPort(*d);
  const auto figures = scrape(port);
  EXPECT_EQ(at(figures, R"(devudize_work_paused{reason="schedule"})"), 1);
  // A reason that does not apply is still reported, with the value 0.
  EXPECT_EQ(at(figures, R"(devudize_work_paused{reason="owner_pause"})"), 0);
  EXPECT_EQ(look(port).health, 200) << "a schedule is no ill health";
  auto body = httplib::Client("127.0.0.1", port).Get("/status");
  ASSERT_TRUE(body);
  EXPECT_TRUE(std::regex_search(body->body, std::regex(R"("pauses":\[\{"reason":"schedule","since_time":[0-9.]+,"until_time":[0-9.]+\}\])")))
      << body->body;
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(), 0);

  // Windows around the clock: work goes on, and says so once.
  d = start({{"DEVUDIZE_SCHEDULE", "Mon-Sun 00:00-24:00"}});
  EXPECT_TRUE(dispatcher.log().waitForLine("pow submit provider=prov-ctl ", 30s));
  // The whole list is compared, after a submission has shown work under way, so a repeated or
  // different schedule line fails.
  EXPECT_EQ(matching(d->lines(), "schedule: "), (std::vector<std::string>{"schedule: work goes on"}));
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(), 0);
}

// A state directory that cannot take the token costs the control tool, not
// the daemon: one line says so and the work goes on.
TEST_F(Control, ATokenThatCannotBeWrittenLeavesTheDaemonWorking) {
  // Made before the start, so the daemon meets the obstacle on its first attempt to write the
  // token.
  fs::create_directories(state() / "control.token");  // a directory where the file goes
  auto d = start();
  ASSERT_TRUE(d->waitForLine("devudizectl cannot pause or resume this run", 30s)) << d->rawStderr();
  bool named = false;
  for (const auto& l : d->lines()) {
    // One line must have both the prefix and the file's name; the two on separate lines do not
    // count.
    named = named || (l.starts_with("control: ") && l.find("control.token") != std::string::npos);
  }
  EXPECT_TRUE(named) << d->rawStderr();
  waitBeats(2);
  ASSERT_TRUE(dispatcher.log().waitForLine("pow submit provider=prov-ctl ", 30s)) << dispatcher.log().rawStderr();
  d->signal(SIGINT);
  EXPECT_EQ(d->wait(), 0);
}

TEST_F(Control, AScheduleThatDoesNotParseEndsTheStartAndNoEndpointLeavesNoToken) {
  Daemon d({"-id=prov-ctl", "-dispatcher=" + dispatcher.url(), "-state", state().string()},
           {{"TANDREL_MOCK_GPU", "1"}, {"DEVUDIZE_SCHEDULE", "Mon-Fri 18:00-25:00; Sat,Sun 00:00-24:00"}});
  EXPECT_EQ(d.wait(), 1);
  // The whole log is this one line: the start ends before any banner, and the message quotes both
  // the full setting and the part at fault, "25:00".
  EXPECT_EQ(d.lines(), (std::vector<std::string>{
                           R"(schedule: DEVUDIZE_SCHEDULE "Mon-Fri 18:00-25:00; Sat,Sun 00:00-24:00": "25:00": want a time from 00:00 to 24:00)"}));

  // Built directly because start() sets DEVUDIZE_STATUS_ADDR, and this run must have no endpoint.
  Daemon quiet({"-id=prov-ctl", "-dispatcher=" + dispatcher.url(), "-state", state().string()},
               {{"TANDREL_MOCK_GPU", "1"}, {"DEVUDIZE_POW_SEARCH_MS", "300"}});
  ASSERT_TRUE(quiet.waitForLine("devudize v0.1.0 running — provider=prov-ctl"));
  // Both daemons of this test used this directory, so the failed start must not have left the
  // files either.
  EXPECT_FALSE(fs::exists(state() / "control.token"));
  EXPECT_FALSE(fs::exists(state() / "control.addr"));
  quiet.signal(SIGTERM);
  EXPECT_EQ(quiet.wait(), 0);
}

}  // namespace control_test
}  // namespace devudize::e2e
