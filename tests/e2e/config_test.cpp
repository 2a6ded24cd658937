// The network configuration switching proof of work off and on again.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "tests/e2e/daemon.h"
#include "tests/e2e/fake_dispatcher.h"

namespace devudize::e2e {
namespace {

using namespace std::chrono_literals;

TEST(ConfigE2E, SwitchingProofOfWorkOffStopsSubmissionsAndOnResumes) {
  testutil::TempDir dir;
  FakeDispatcher dispatcher;
  std::atomic<bool> powOn{false};
  std::atomic<int> configPolls{0};
  dispatcher.server.Get("/v1/provider/config", [&](const httplib::Request&, httplib::Response& res) {
    ++configPolls;
    res.set_content(powOn ? R"({"workloads":[{"name":"trell_pow","enabled":true}]})"
                          : R"({"workloads":[{"name":"trell_pow","enabled":false}]})",
                    "application/json");
  });
  dispatcher.defaults();  // the config route above was registered first and wins
  dispatcher.server.start();

  Daemon d({"-id=prov-cfg"}, {{"TANDREL_MOCK_GPU", "1"},
                              {"TANDREL_DISPATCHER", dispatcher.url()},
                              {"LOCALAPPDATA", dir.path().string()},
                              {"DEVUDIZE_CONFIG_INTERVAL", "1"}});
  ASSERT_TRUE(d.waitForLine("running — provider=prov-cfg")) << d.rawStderr();
  // Switched off by the first poll: several polls pass and no search ends
  // in a submission (a search already under way when the first poll landed
  // may still submit once).
  ASSERT_TRUE(dispatcher.server.waitFor("/v1/provider/config", 1));
  const size_t before = dispatcher.server.count("/v1/provider/pow/submit");
  ASSERT_TRUE(dispatcher.server.waitFor("/v1/provider/config", 14, 30s));
  EXPECT_LE(dispatcher.server.count("/v1/provider/pow/submit"), before + 1);
  const size_t whileOff = dispatcher.server.count("/v1/provider/pow/submit");
  ASSERT_TRUE(dispatcher.server.waitFor("/v1/provider/config", 16, 30s));
  EXPECT_EQ(dispatcher.server.count("/v1/provider/pow/submit"), whileOff);

  powOn = true;
  EXPECT_TRUE(dispatcher.server.waitFor("/v1/provider/pow/submit", whileOff + 1, 30s));
  EXPECT_TRUE(d.waitForLine("[trell_pow] ok=true"));
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  EXPECT_EQ(d.lines().back(), "shutdown");
}

}  // namespace
}  // namespace devudize::e2e
