// Proof-of-work mining in mock mode: the binary searches, submits each best
// hash with the worker token and logs every outcome.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <regex>

#include "tests/e2e/daemon.h"
#include "tests/e2e/fake_dispatcher.h"

namespace devudize::e2e {
namespace pow_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PowTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() {
    return {{"PATH", "/usr/bin:/bin"},
            {"LOCALAPPDATA", dir.path().string()},
            {"TANDREL_MOCK_GPU", "1"},
            {"TANDREL_PROVIDER_ID", "prov-e2e-pow"},
            {"TANDREL_DISPATCHER", dispatcher.url()}};
  }
  std::vector<std::string> matching(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  testutil::TempDir dir;
  FakeDispatcher dispatcher;
};

TEST_F(PowTest, MinesSubmitsWithTheWorkerTokenAndLogsEveryOutcome) {
  // The first submission is refused, the second scored: a failure must not
  // stop the scheduler. (Routes installed first take precedence.)
  std::atomic<int> submissions{0};
  dispatcher.server.Post("/v1/provider/pow/submit", [&](const httplib::Request&, httplib::Response& res) {
    if (submissions++ == 0) {
      res.status = 503;
      return;
    }
    res.set_content(R"({"score":12})", "application/json");
  });
  dispatcher.defaults();
  dispatcher.server.start();

  const auto started = Clock::now();
  Daemon d({}, env());
  ASSERT_TRUE(d.waitForLine("running — provider=prov-e2e-pow"));
  ASSERT_TRUE(dispatcher.server.waitFor("/v1/provider/pow/submit", 1, 40s));
  EXPECT_GE(Clock::now() - started, 10s) << "submitted before a full ten-second search";
  ASSERT_TRUE(dispatcher.server.waitFor("/v1/provider/pow/submit", 2, 40s));
  ASSERT_TRUE(d.waitForLine("[trell_pow] ok=true", 10s));

  std::vector<std::string> hashes;
  const std::regex body(R"re(\{"hash":"([0-9a-f]{64})"\})re");
  for (const auto& req : dispatcher.server.requests()) {
    if (req.path != "/v1/provider/pow/submit") continue;
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.header("Authorization"), "Bearer tok-e2e");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(req.body, m, body)) << req.body;
    hashes.push_back(m[1]);
  }
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_NE(hashes[0], hashes[1]) << "each run starts a fresh search";
  // Mock mode registers no AI inference: mining is all the scheduler does.
  EXPECT_EQ(dispatcher.server.count("/v1/provider/jobs/next"), 0u);

  const auto lines = d.lines();
  EXPECT_EQ(matching(lines, "eligible workloads: "), (std::vector<std::string>{"eligible workloads: [trell_pow]"}));
  const auto results = matching(lines, "[trell_pow] ");
  ASSERT_EQ(results.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(results[0], m,
                               std::regex(R"(\[trell_pow\] ok=false dur=(\d+)ms tokens=0 note="submit failed: dispatcher: 503")")))
      << results[0];
  EXPECT_GE(std::stoll(m[1]), 10000);
  ASSERT_TRUE(std::regex_match(results[1], m,
                               std::regex(R"(\[trell_pow\] ok=true dur=(\d+)ms tokens=0 note="hash=)" +
                                          hashes[1].substr(0, 12) + "\xE2\x80\xA6" + R"( score=12\.000")")))
      << results[1];
  EXPECT_GE(std::stoll(m[1]), 10000);

  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  EXPECT_EQ(d.lines().back(), "shutdown");
}

TEST_F(PowTest, InterruptDuringASearchEndsCleanly) {
  dispatcher.defaults();
  dispatcher.server.start();
  Daemon d({}, env());
  ASSERT_TRUE(d.waitForLine("running — provider=prov-e2e-pow"));
  // The scheduler started its first ten-second search before the banner.
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(10s), 0);
  const auto lines = d.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "shutdown");
  EXPECT_TRUE(matching(lines, "[trell_pow] ").empty());
  EXPECT_EQ(dispatcher.server.count("/v1/provider/pow/submit"), 0u);
}

}  // namespace pow_test
}  // namespace devudize::e2e
