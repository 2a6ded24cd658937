// The updater's two checks on the real binary: a downloaded release must
// start here before it takes the running one's place, and an installed one
// must reach its first heartbeat within three starts or the previous
// executable comes back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "internal/platform/platform.h"
#include "tests/e2e/daemon.h"
#include "tests/e2e/fake_dispatcher.h"

namespace devudize::e2e {
namespace update_checks_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::readFile;

std::string digestOf(const fs::path& p) {
  auto sum = platform::runCapture("sha256sum", {p.string()});
  return sum ? sum->stdoutText.substr(0, 64) : std::string();
}

// The daemon under test, as installed: a copy in a folder of its own, a
// state directory, and a dispatcher that announces `release` as 9.9.9.
struct Rig {
  testutil::TempDir dir;
  fs::path exe = dir / "devudize";
  fs::path state = dir / "state";
  std::string old;
  std::string release;
  FakeDispatcher dispatcher;

  explicit Rig(std::string releaseBytes) : release(std::move(releaseBytes)) {
    fs::copy_file(binary(), exe);
    old = readFile(exe);
    {
      std::ofstream(dir / "release", std::ios::binary) << release;
    }
    const std::string digest = digestOf(dir / "release");
    dispatcher.server.Get("/v1/version", [this, digest](const httplib::Request& req, httplib::Response& res) {
      const std::string url = "http://" + req.get_header_value("Host") + "/releases/devudize";
      res.set_content(R"({"version":"9.9.9","download_url":")" + url + R"(","sha256":")" + digest +
                          R"(","changelog":"trial"})",
                      "application/json");
    });
    dispatcher.server.Get("/releases/devudize", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(release, "application/octet-stream");
    });
  }
  std::map<std::string, std::string> env() const {
    return {{"TANDREL_DISPATCHER", dispatcher.url()},
            {"TANDREL_MOCK_GPU", "1"},
            {"DEVUDIZE_UPDATE_CHECKS", "1"},
            {"DEVUDIZE_SELF_CHECK_TIMEOUT", "1"}};
  }
  std::vector<std::string> args() const { return {"-id=prov-trial", "--state", state.string()}; }
  // Files beside the executable other than the executable itself.
  std::vector<std::string> beside() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("devudize", 0) == 0 && name != "devudize") out.push_back(name);
    }
    return out;
  }
};

std::string v9Release() { return readFile(built::kV9Devudize); }

TEST(UpdateChecks, ReleaseThatDoesNotStartHereIsRefusedBeforeTheSwitch) {
  struct Case {
    std::string name;
    std::string script;
    std::string reason;
  } cases[] = {
      {"exits 1", "exit 1\n", "exit status 1"},
      {"crashes", "kill -SEGV $$\n", "signal: Segmentation fault"},
      {"another version", "echo 0.1.0\n", R"(it reports version "0.1.0")"},
      {"hangs", "sleep 60\n", "no answer within 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig("#!/bin/sh\n" + c.script);
    rig.dispatcher.defaults();
    rig.dispatcher.server.start();
    {
      Daemon d(rig.args(), rig.env(), rig.exe.string());
      ASSERT_TRUE(d.waitForLine("[updater] release 9.9.9 refused")) << d.rawStderr();
      EXPECT_THAT(d.lines(), Contains("[updater] release 9.9.9 refused: it does not start here: " + c.reason));
      EXPECT_THAT(d.lines(), Not(Contains(HasSubstr("updated to 9.9.9"))));
      // Still the old daemon, running on.
      ASSERT_TRUE(d.waitForLine("running — provider=prov-trial")) << d.rawStderr();
      d.signal(SIGTERM);
      EXPECT_EQ(d.wait(), 0);
    }
    EXPECT_EQ(readFile(rig.exe), rig.old);
    EXPECT_TRUE(rig.beside().empty()) << ::testing::PrintToString(rig.beside());
    EXPECT_EQ(rig.dispatcher.server.count("/releases/devudize"), 1u);

    // The next start asks again and leaves the refused release alone.
    const size_t asked = rig.dispatcher.server.count("/v1/version");
    Daemon again(rig.args(), rig.env(), rig.exe.string());
    ASSERT_TRUE(rig.dispatcher.server.waitFor("/v1/version", asked + 1));
    ASSERT_TRUE(again.waitForLine("running — provider=prov-trial")) << again.rawStderr();
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0);
    EXPECT_EQ(rig.dispatcher.server.count("/releases/devudize"), 1u);
    EXPECT_THAT(again.lines(), Not(Contains(HasSubstr("new version available"))));
  }
}

// A release that passes its self-check but never reaches a heartbeat (here
// the dispatcher turns its registration away), restarted as a service
// manager restarts a daemon that failed: after three starts the previous
// executable comes back and runs, and the release is not fetched again.
TEST(UpdateChecks, ReleaseThatNeverComesUpIsTakenOutAfterThreeStarts) {
  Rig rig(v9Release());
  std::atomic<int> refusedRegistrations{0};
  rig.dispatcher.server.Post("/v1/provider/register", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find(R"("daemon_version":"9.9.9")") != std::string::npos) {
      ++refusedRegistrations;
      res.status = 503;
      return;
    }
    res.set_content(rig.dispatcher.registerAnswer, "application/json");
  });
  rig.dispatcher.defaults();
  rig.dispatcher.server.start();

  std::vector<std::string> lines;
  std::vector<int> statuses;
  bool back = false;
  for (int start = 0; start < 6 && !back; ++start) {
    Daemon d(rig.args(), rig.env(), rig.exe.string());
    // Either this image fails and the supervisor starts it again, or the
    // previous release is back and running.
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < giveUp) {
      if (d.waitForLine("did not come up", 200ms)) {
        back = true;
        EXPECT_TRUE(d.waitForLine("devudize v0.1.0 running")) << d.rawStderr();
        break;
      }
      const int st = d.wait(0ms);
      if (st != -1) {
        statuses.push_back(st);
        break;
      }
    }
    if (back) {
      d.signal(SIGTERM);
      EXPECT_EQ(d.wait(), 0);
    }
    const auto got = d.lines();
    lines.insert(lines.end(), got.begin(), got.end());
  }
  ASSERT_TRUE(back) << ::testing::PrintToString(lines);
  EXPECT_EQ(refusedRegistrations.load(), 3);
  EXPECT_THAT(statuses, ::testing::ElementsAre(1, 1, 1));
  EXPECT_THAT(lines, Contains("[updater] updated to 9.9.9 — restarting"));
  EXPECT_THAT(lines, Contains("[updater] release 9.9.9 did not come up after 3 starts; back to 0.1.0"));
  EXPECT_THAT(lines, Contains("devudize v0.1.0 running — provider=prov-trial"));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("confirmed"))));
  EXPECT_EQ(readFile(rig.exe), rig.old);
  EXPECT_TRUE(rig.beside().empty()) << ::testing::PrintToString(rig.beside());
  EXPECT_FALSE(fs::exists(rig.state / "update-trial.json"));
  // The version check after the roll-back left the release alone.
  EXPECT_EQ(rig.dispatcher.server.count("/releases/devudize"), 1u);
}

// A release that reaches its first heartbeat is confirmed: the previous
// executable, kept until then, goes.
TEST(UpdateChecks, ReleaseConfirmedByItsFirstHeartbeatDropsThePreviousExecutable) {
  Rig rig(v9Release());
  rig.dispatcher.registerAnswer =
      R"({"ok":true,"worker_token":"tok-e2e","heartbeat_sec":1,"assigned_models":[]})";
  // Heartbeats are accepted only once the test has looked at what the trial
  // keeps until the first one; registered ahead of the defaults, this
  // handler is the one that answers.
  struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    bool isOpen = false;
    void release() {
      if (!isOpen) open.set_value();
      isOpen = true;
    }
    // A failed assertion must not leave a handler waiting under the server's stop.
    ~Gate() { release(); }
  } looked;
  rig.dispatcher.server.Post("/v1/provider/heartbeat",
                             [opened = looked.opened](const httplib::Request&, httplib::Response& res) {
                               opened.wait();
                               res.status = 204;
                             });
  rig.dispatcher.defaults();
  rig.dispatcher.server.start();

  Daemon d(rig.args(), rig.env(), rig.exe.string());
  ASSERT_TRUE(d.waitForLine("devudize v9.9.9 running")) << d.rawStderr();
  // Until the heartbeat, the previous executable and the trial are kept.
  EXPECT_THAT(rig.beside(), Contains("devudize.old"));
  EXPECT_EQ(readFile(rig.exe.string() + ".old"), rig.old);
  EXPECT_TRUE(fs::exists(rig.state / "update-trial.json"));
  looked.release();
  ASSERT_TRUE(d.waitForLine("[updater] release 9.9.9 confirmed")) << d.rawStderr();
  EXPECT_EQ(readFile(rig.exe), rig.release);
  EXPECT_TRUE(rig.beside().empty()) << ::testing::PrintToString(rig.beside());
  EXPECT_FALSE(fs::exists(rig.state / "update-trial.json"));
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
  EXPECT_EQ(d.rawStderr().find("confirmed"), d.rawStderr().rfind("confirmed"));
}

}  // namespace update_checks_test
}  // namespace devudize::e2e
