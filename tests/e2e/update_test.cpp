// Self-update of the real binary: a copy started through a symbolic link
// installs the release the dispatcher announces and becomes it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/platform/platform.h"
#include "tests/e2e/daemon.h"
#include "tests/e2e/fake_dispatcher.h"

namespace devudize::e2e {
namespace {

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
                              "&arch=" + std::string(platform::archName()) + "&binary=devudize");
    }
  }
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace devudize::e2e
