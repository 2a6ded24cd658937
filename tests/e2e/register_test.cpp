// Registration and heartbeat of the real binary against a fake dispatcher.
#include <gtest/gtest.h>
#include <signal.h>

#include "internal/platform/platform.h"
#include "tests/e2e/built.h"
#include "tests/e2e/daemon.h"
#include "tests/e2e/fake_dispatcher.h"

namespace devudize::e2e {
namespace register_test {

using namespace std::chrono_literals;

class RegisterTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(const std::string& dispatcherURL) {
    return {{"LOCALAPPDATA", dir.path().string()},
            {"TANDREL_DISPATCHER", dispatcherURL},
            {"TANDREL_MOCK_GPU", "1"}};
  }
  testutil::TempDir dir;
  FakeDispatcher dispatcher;
};

TEST_F(RegisterTest, RegistersHeartbeatsAndShutsDown) {
  dispatcher.registerAnswer =
      R"({"ok":true,"worker_token":"secret-worker-token","heartbeat_sec":1,"assigned_models":["llama3:8b","phi3"]})";
  dispatcher.defaults();
  dispatcher.server.start();

  Daemon d({"--id", "prov<&>"}, env(dispatcher.url()));
  ASSERT_TRUE(d.waitForLine("registered with pool; assigned models: [llama3:8b phi3]"));
  ASSERT_TRUE(dispatcher.server.waitFor("/v1/provider/heartbeat", 1, 15s));
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);

  const auto seen = dispatcher.server.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/provider/register");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].hasHeader("Authorization"));
  const std::string wantBody =
      R"js({"provider_id":"prov\u003c\u0026\u003e","gpus":[{"index":0,"name":"Mock RTX 4090 (test mode)",)js"
      R"("vram_mib":24576,"driver":"mock","uuid":"mock-gpu-0"}],"daemon_version":"0.1.0",)"
      R"("os":")" + std::string(platform::osName()) + R"(","arch":")" + std::string(built::kArch) + "\"}";
  EXPECT_EQ(seen[0].body, wantBody);

  bool sawHeartbeat = false;
  for (const auto& s : seen) {
    if (s.target != "/v1/provider/heartbeat") continue;
    sawHeartbeat = true;
    EXPECT_EQ(s.header("Authorization"), "Bearer secret-worker-token");
    EXPECT_TRUE(s.body.starts_with(R"({"provider_id":"prov\u003c\u0026\u003e","uptime_sec":)")) << s.body;
    EXPECT_TRUE(s.body.ends_with(R"(,"gpu_util":0,"vram_used_mib":0,"jobs_active":0})")) << s.body;
  }
  EXPECT_TRUE(sawHeartbeat);

  const auto lines = d.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "shutdown");
  // The token is a credential: it never reaches the log.
  EXPECT_EQ(d.rawStderr().find("secret-worker-token"), std::string::npos);
}

TEST_F(RegisterTest, RefusedRegistrationIsFatal) {
  dispatcher.server.Post("/v1/provider/register", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("pool is full\ntry later", "text/plain");
  });
  dispatcher.server.start();

  Daemon d({"-id=p"}, env(dispatcher.url()));
  EXPECT_EQ(d.wait(), 1);
  const auto lines = d.lines();
  // The body's own line break continues the message on the next line.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "register: /v1/provider/register: 500 pool is full");
  EXPECT_EQ(lines.back(), "try later");
  EXPECT_NE(d.rawStderr().find("register: /v1/provider/register: 500 pool is full\ntry later\n"), std::string::npos);
  EXPECT_EQ(dispatcher.server.count("/v1/provider/heartbeat"), 0u);
}

TEST_F(RegisterTest, UnreachableDispatcherIsFatal) {
  const std::string down = "http://127.0.0.1:" + std::to_string(testutil::closedPort());
  Daemon d({"-id=p"}, env(down));
  EXPECT_EQ(d.wait(), 1);
  const auto lines = d.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("register: Post \"" + down + "/v1/provider/register\": ")) << lines.back();
}

TEST_F(RegisterTest, UndecodableAnswerIsFatal) {
  dispatcher.registerAnswer = R"({"ok":true,"heartbeat_sec":"30"})";
  dispatcher.defaults();
  dispatcher.server.start();
  Daemon d({"-id=p"}, env(dispatcher.url()));
  EXPECT_EQ(d.wait(), 1);
  const auto lines = d.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"(register: json: cannot unmarshal string into value of type int64 (field "heartbeat_sec"))");
}

TEST_F(RegisterTest, OddHeartbeatPeriodKeepsTheDaemonRunning) {
  // No token, no models, and a period no sane dispatcher would send: the
  // daemon falls back to the default period and runs on.
  dispatcher.registerAnswer = R"({"ok":false,"heartbeat_sec":-5,"assigned_models":null})";
  dispatcher.defaults();
  dispatcher.server.start();
  Daemon d({"-id=p"}, env(dispatcher.url()));
  ASSERT_TRUE(d.waitForLine("registered with pool; assigned models: []"));
  ASSERT_TRUE(d.waitForLine("running"));
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
  EXPECT_EQ(dispatcher.server.count("/v1/provider/heartbeat"), 0u);
  EXPECT_EQ(d.lines().back(), "shutdown");
}

}  // namespace register_test
}  // namespace devudize::e2e
