// Self-update of the real binary: a copy started through a symbolic link
// installs the release the dispatcher announces and becomes it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <sstream>

#include "internal/platform/platform.h"
#include "tests/e2e/built.h"
#include "tests/e2e/daemon.h"
#include "tests/e2e/fake_dispatcher.h"

namespace devudize::e2e {
namespace update_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;

using testutil::readFile;
using testutil::readLines;

TEST(Update, ReplacesTheLinkedExecutableAndRunsItWithTheSameArgumentsAndEnvironment) {
  testutil::TempDir dir;
  fs::create_directories(dir / "install");
  const fs::path real = dir / "install" / "devudize";
  fs::copy_file(binary(), real);
  const fs::path link = dir / "devudize";
  fs::create_symlink(real, link);

  // The release records how it was started, says so on the log stream and
  // ends; the test then owns a finished process.
  const fs::path release = dir / "release";
  // It has no self-check: without DEVUDIZE_UPDATE_CHECKS the updater
  // installs any release that verifies, as it always has.
  testutil::writeScript(release, "printf '%s\\n' \"$@\" > '" + (dir / "args").string() + "'\n" +
                                     "env > '" + (dir / "env").string() + "'\n" +
                                     "echo \"release started as $0\" >&2\n"
                                     "exit 0\n");
  const std::string releaseBytes = readFile(release);
  auto sum = platform::runCapture("sha256sum", {release.string()});
  ASSERT_TRUE(sum) << sum.error();
  const std::string digest = sum->stdoutText.substr(0, 64);

  FakeDispatcher dispatcher;
  dispatcher.server.Get("/v1/version", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string url = "http://" + req.get_header_value("Host") + "/releases/devudize";
    res.set_content(R"({"version":"9.9.9","download_url":")" + url + R"(","sha256":")" + digest +
                        R"(","changelog":"e2e release"})",
                    "application/json");
  });
  dispatcher.server.Get("/releases/devudize", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(releaseBytes, "application/octet-stream");
  });
  dispatcher.defaults();
  dispatcher.server.start();

  const std::vector<std::string> args{"-id=prov-update", "--state", (dir / "state").string()};
  Daemon d(args, {{"TANDREL_DISPATCHER", dispatcher.url()},
                  {"TANDREL_MOCK_GPU", "1"},
                  {"LOCALAPPDATA", dir.path().string()},
                  {"UPDATE_MARK", "kept across exec"}},
           link.string());

  ASSERT_TRUE(d.waitForLine("release started as ")) << d.rawStderr();
  EXPECT_EQ(d.wait(), 0);

  const auto lines = d.lines();
  EXPECT_THAT(lines, Contains("[updater] new version available: 0.1.0 → 9.9.9 (e2e release)"));
  EXPECT_THAT(lines, Contains("[updater] updated to 9.9.9 — restarting"));
  // The same process image was replaced: no shutdown, no exec failure.
  EXPECT_THAT(lines, Not(Contains("shutdown")));
  EXPECT_THAT(lines, Contains("release started as " + fs::canonical(real).string()));

  EXPECT_EQ(readLines(dir / "args"), args);
  const auto env = readLines(dir / "env");
  EXPECT_THAT(env, Contains("UPDATE_MARK=kept across exec"));
  EXPECT_THAT(env, Contains("TANDREL_MOCK_GPU=1"));
  EXPECT_THAT(env, Contains("TANDREL_DISPATCHER=" + dispatcher.url()));

  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), real);
  EXPECT_EQ(readFile(real), releaseBytes);
  EXPECT_FALSE(fs::exists(fs::symlink_status(real.string() + ".new")));

  const auto seen = dispatcher.server.requests();
  bool asked = false;
  for (const auto& s : seen) {
    if (s.target.rfind("/v1/version?", 0) == 0) {
      asked = true;
      EXPECT_EQ(s.target, "/v1/version?os=" + std::string(platform::osName()) +
                              "&arch=" + std::string(built::kArch) + "&binary=devudize");
    }
  }
  EXPECT_TRUE(asked);
}

// A dispatcher that announces each image the other release restarts the
// daemon again and again. Whatever the old image had open must not pass
// into the new one, or each restart leaks more descriptors until the
// process can open none.
TEST(Update, RestartLoopKeepsTheDescriptorCountFlat) {
  testutil::TempDir dir;
  const fs::path exe = dir / "devudize";
  fs::copy_file(binary(), exe);
  auto digestOf = [](const std::string& p) {
    auto sum = platform::runCapture("sha256sum", {p});
    return sum ? sum->stdoutText.substr(0, 64) : std::string();
  };
  // Each image asks once, at its start: 0.1.0 is offered 9.9.9 and 9.9.9 is
  // offered 0.1.0.
  struct Offer {
    std::string version, bytes, digest;
  };
  const Offer offers[] = {{"9.9.9", readFile(built::kV9Devudize), digestOf(built::kV9Devudize)},
                          {"0.1.0", readFile(exe), digestOf(exe.string())}};
  std::atomic<size_t> asked{0};
  std::atomic<size_t> offered{0};

  // Open descriptors of the daemon each time it asks for the version, that
  // is once per image.
  std::atomic<int> daemonPid{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> fdCounts;
  FakeDispatcher dispatcher;
  dispatcher.server.Get("/v1/version", [&](const httplib::Request& req, httplib::Response& res) {
    if (const int pid = daemonPid.load(); pid > 0) {
      size_t n = 0;
      std::error_code ec;
      for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
           it.increment(ec)) {
        ++n;
      }
      {
        std::lock_guard lock(mu);
        fdCounts.push_back(n);
      }
      cv.notify_all();
    }
    const size_t n = asked++ % 2;
    offered = n;
    const std::string url = "http://" + req.get_header_value("Host") + "/releases/devudize";
    res.set_content(R"({"version":")" + offers[n].version + R"(","download_url":")" + url + R"(","sha256":")" +
                        offers[n].digest + R"("})",
                    "application/json");
  });
  dispatcher.server.Get("/releases/devudize", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(offers[offered.load()].bytes, "application/octet-stream");
  });
  dispatcher.defaults();
  dispatcher.server.start();

  Daemon d({"-id=prov-loop", "--state", (dir / "state").string()},
           {{"TANDREL_DISPATCHER", dispatcher.url()}, {"TANDREL_MOCK_GPU", "1"}}, exe.string());
  daemonPid = d.pid();
  constexpr size_t kImages = 8;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return fdCounts.size() >= kImages; }))
        << fdCounts.size() << " images\n" << d.rawStderr();
  }
  d.signalNow(SIGKILL);
  std::vector<size_t> counts;
  {
    std::lock_guard lock(mu);
    counts = fdCounts;
  }
  // The tasks open and close connections while the count is taken, so it
  // wobbles (9 to 18 seen); a leak adds a dozen or more with every image,
  // some 60 over the images between the first three and the last three.
  auto median3 = [](std::vector<size_t> v) {
    std::sort(v.begin(), v.end());
    return v[1];
  };
  const size_t first = median3({counts.begin(), counts.begin() + 3});
  const size_t last = median3({counts.end() - 3, counts.end()});
  EXPECT_LE(last, first + 10) << ::testing::PrintToString(counts);
}

// A daemon killed with SIGKILL at any step of an update leaves its
// executable whole, the old one or the new one, and the next start clears
// away whatever the killed download left.
TEST(Update, KilledAtAnyStepLeavesTheExecutableWholeAndTheNextStartCleansUp) {
  const std::string old = readFile(binary());
  // A release that is itself a working daemon, 9.9.9, with bytes after its
  // end, which the loader ignores and the digest does not.
  const std::string release = readFile(built::kV9Devudize) + "\n# release 9.9.9\n";
  auto digestOf = [](const fs::path& p) {
    auto sum = platform::runCapture("sha256sum", {p.string()});
    return sum ? sum->stdoutText.substr(0, 64) : std::string();
  };
  struct Case {
    std::string step;
    bool replaced;  // whether the executable is the release after the kill
  } cases[] = {{"downloading", false}, {"verified", false}, {"renamed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    testutil::TempDir dir;
    const fs::path exe = dir / "devudize";
    fs::copy_file(binary(), exe);
    {
      std::ofstream(dir / "release", std::ios::binary) << release;
    }
    const std::string digest = digestOf(dir / "release");
    auto leftovers = [&] {
      std::vector<std::string> out;
      for (const auto& e : fs::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        if (name.rfind("devudize.new", 0) == 0) out.push_back(name);
      }
      return out;
    };

    std::atomic<bool> announce{true};
    FakeDispatcher dispatcher;
    dispatcher.server.Get("/v1/version", [&](const httplib::Request& req, httplib::Response& res) {
      if (!announce) {
        // Whichever release runs is the current one.
        res.set_content(c.replaced ? R"({"version":"9.9.9"})" : R"({"version":"0.1.0"})", "application/json");
        return;
      }
      const std::string url = "http://" + req.get_header_value("Host") + "/releases/devudize";
      res.set_content(R"({"version":"9.9.9","download_url":")" + url + R"(","sha256":")" + digest + R"("})",
                      "application/json");
    });
    dispatcher.server.Get("/releases/devudize", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(release, "application/octet-stream");
    });
    dispatcher.defaults();
    dispatcher.server.start();
    const std::map<std::string, std::string> env{{"TANDREL_DISPATCHER", dispatcher.url()},
                                                 {"TANDREL_MOCK_GPU", "1"},
                                                 {"LOCALAPPDATA", dir.path().string()}};
    {
      auto pausing = env;
      pausing["DEVUDIZE_UPDATE_PAUSE_AT"] = c.step;
      Daemon d({"-id=prov-crash"}, pausing, exe.string());
      ASSERT_TRUE(d.waitForLine("[updater] paused at " + c.step)) << d.rawStderr();
      d.signalNow(SIGKILL);
      EXPECT_EQ(d.wait(), 128 + SIGKILL);
    }
    const std::string now = readFile(exe);
    EXPECT_TRUE(now == (c.replaced ? release : old)) << "the executable is neither whole version: " << now.size()
                                                     << " bytes";
    if (!c.replaced) {
      EXPECT_EQ(leftovers().size(), 1u) << "the kill should have left the download's file";
    }

    // The next start runs whichever executable is there and clears the rest.
    announce = false;
    const size_t asked = dispatcher.server.count("/v1/version");
    Daemon next({"-id=prov-crash"}, env, exe.string());
    ASSERT_TRUE(next.waitForLine("running — provider=prov-crash")) << next.rawStderr();
    ASSERT_TRUE(dispatcher.server.waitFor("/v1/version", asked + 1));
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait(), 0);
  }
}

}  // namespace update_test
}  // namespace devudize::e2e
