#include "internal/status/status.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/testutil/prometheus.h"

namespace devudize::status {
namespace {

using base::metrics::Metrics;
constexpr std::int64_t kSecond = 1'000'000'000;

const Identity kIdentity{.version = "0.1.0", .os = "linux", .arch = "amd64", .providerID = "prov-1"};

// Figures as a daemon some minutes into its life would have them.
void fill(Metrics& m) {
  m.startedSteadyNs = 100 * kSecond;
  m.registered.set(1);
  m.heartbeatPeriodSeconds.set(30);
  m.heartbeatStartedSteadyNs = 101 * kSecond;
  m.heartbeats.ok.add(7);
  m.heartbeats.error.add(2);
  m.lastHeartbeatUnix.set(1765700000.5);
  m.lastHeartbeatSteadyNs = 310 * kSecond;
  m.heartbeatError.set("heartbeat: dispatcher: 503");
  m.workload("trell_pow")->registered = true;
  m.workload("trell_pow")->enabled = false;
  m.workload("trell_pow")->runs.ok.add(5);
  m.workload("trell_pow")->runs.error.add(1);
  m.powCandidates.add(123456789);
  m.powLastRate.set(19.5e6);
  m.powLastScore.set(29);
  m.powAccepted.add(5);
  m.powRejected.add(1);
  m.inferenceJobs.ok.add(3);
  m.inferenceTokens.add(57);
  m.inferenceReplyBytes.add(4096);
  m.configPolls.ok.add(4);
  m.configPolls.error.add(1);
  m.updateCurrent.add(2);
  m.modelPulls.error.add(1);
  m.ollamaError.set("warn: pull llama3:8b: pull model manifest: file does not exist");
}

TEST(Metrics, ExpositionCarriesEveryFigureUnderItsSeries) {
  Metrics m;
  fill(m);
  const std::string text = renderMetrics(m, kIdentity, 400 * kSecond);
  const auto parsed = testutil::parseExposition(text);
  ASSERT_EQ(parsed.error, "") << text;
  if (const auto said = testutil::promtoolCheckMetrics(text)) {
    EXPECT_EQ(*said, "") << text;
  }

  const std::vector<std::pair<std::string, double>> want = {
      {R"(devudize_build_info{version="0.1.0",os="linux",arch="amd64"})", 1},
      {"devudize_registered", 1},
      {"devudize_uptime_seconds", 300},
      {"devudize_heartbeat_period_seconds", 30},
      {R"(devudize_heartbeats_total{result="ok"})", 7},
      {R"(devudize_heartbeats_total{result="error"})", 2},
      {"devudize_last_heartbeat_timestamp_seconds", 1765700000.5},
      {R"(devudize_workload_enabled{workload="trell_pow"})", 0},
      {R"(devudize_workload_runs_total{workload="trell_pow",result="ok"})", 5},
      {R"(devudize_workload_runs_total{workload="trell_pow",result="error"})", 1},
      {"devudize_pow_candidates_total", 123456789},
      {"devudize_pow_last_search_candidates_per_second", 19.5e6},
      {"devudize_pow_last_score", 29},
      {R"(devudize_pow_submissions_total{result="accepted"})", 5},
      {R"(devudize_pow_submissions_total{result="rejected"})", 1},
      {R"(devudize_pow_submissions_total{result="error"})", 0},
      {R"(devudize_inference_jobs_total{result="ok"})", 3},
      {"devudize_inference_tokens_total", 57},
      {"devudize_inference_reply_bytes_total", 4096},
      {R"(devudize_config_polls_total{result="error"})", 1},
      {R"(devudize_update_checks_total{result="current"})", 2},
      {R"(devudize_update_checks_total{result="installed"})", 0},
      {R"(devudize_model_pulls_total{result="error"})", 1},
  };
  for (const auto& [series, value] : want) {
    const auto it = parsed.samples.find(series);
    ASSERT_NE(it, parsed.samples.end()) << series << " missing from\n" << text;
    EXPECT_DOUBLE_EQ(it->second, value) << series;
  }
  // A workload the machine never registered has no series at all.
  for (const auto& [series, value] : parsed.samples) {
    EXPECT_EQ(series.find("ai_inference"), std::string::npos) << series;
  }
  for (const auto& [family, type] : parsed.types) {
    EXPECT_TRUE(family.starts_with("devudize_")) << family;
    EXPECT_EQ(type == "counter", family.ends_with("_total")) << family;
  }
}

TEST(Metrics, LabelValuesAreEscaped) {
  Metrics m;
  const Identity odd{.version = "1.0\"\\\nx", .os = "linux", .arch = "amd64"};
  const std::string text = renderMetrics(m, odd, 0);
  const auto parsed = testutil::parseExposition(text);
  ASSERT_EQ(parsed.error, "") << text;
  EXPECT_TRUE(parsed.samples.contains(R"(devudize_build_info{version="1.0\"\\\nx",os="linux",arch="amd64"})"))
      << text;
}

TEST(Status, OneObjectWithTheLastErrorOfEachComponent) {
  Metrics m;
  fill(m);
  const auto doc = nlohmann::json::parse(renderStatus(m, kIdentity, 400 * kSecond));
  EXPECT_EQ(doc["provider_id"], "prov-1");
  EXPECT_EQ(doc["os"], "linux");
  EXPECT_EQ(doc["registered"], true);
  EXPECT_EQ(doc["healthy"], true);
  EXPECT_EQ(doc["uptime_seconds"], 300);
  EXPECT_EQ(doc["heartbeat"]["sent"]["ok"], 7);
  EXPECT_EQ(doc["heartbeat"]["last_error"]["line"], "heartbeat: dispatcher: 503");
  EXPECT_GT(doc["heartbeat"]["last_error"]["time"].get<double>(), 1.7e9);
  EXPECT_EQ(doc["workloads"]["trell_pow"]["enabled"], false);
  EXPECT_FALSE(doc["workloads"].contains("ai_inference"));
  EXPECT_EQ(doc["pow"]["submissions"]["accepted"], 5);
  EXPECT_EQ(doc["pow"]["last_error"], nullptr);
  EXPECT_EQ(doc["models"]["last_error"]["line"], "warn: pull llama3:8b: pull model manifest: file does not exist");
  EXPECT_EQ(doc["updater"]["checks"]["current"], 2);
}

TEST(Health, StatesAndReasons) {
  struct Case {
    const char* name;
    bool registered;
    std::int64_t hbStarted, lastOK, now;  // seconds on the monotonic clock; 0 = never
    bool ok;
    const char* reason;
  };
  const Case cases[] = {
      {"before registration", false, 0, 0, 10, false, "not registered"},
      {"registered, pulling models", true, 0, 0, 10, false, "heartbeats not started"},
      {"first heartbeat not yet due", true, 100, 0, 120, true, ""},
      {"no heartbeat ever, three periods on", true, 100, 0, 191, false,
       "no successful heartbeat for 91 s (period 30 s)"},
      {"last heartbeat within three periods", true, 100, 200, 290, true, ""},
      {"last heartbeat over three periods ago", true, 100, 200, 291, false,
       "no successful heartbeat for 91 s (period 30 s)"},
  };
  for (const auto& c : cases) {
    Metrics m;
    m.registered.set(c.registered ? 1 : 0);
    m.heartbeatPeriodSeconds.set(30);
    m.heartbeatStartedSteadyNs = c.hbStarted * kSecond;
    m.lastHeartbeatSteadyNs = c.lastOK * kSecond;
    const Health h = health(m, c.now * kSecond);
    EXPECT_EQ(h.ok, c.ok) << c.name;
    EXPECT_EQ(h.reason, c.reason) << c.name;
  }
}

TEST(Address, ParsesHostAndPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", true, "127.0.0.1", 9464},
      {"localhost:0", true, "localhost", 0},
      {":9464", true, "", 9464},
      {"[::1]:9464", true, "::1", 9464},
      {"0.0.0.0:65535", true, "0.0.0.0", 65535},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.1:94a", false, "", 0},
      {"::1:9464", false, "", 0},
      {"[::1:9464", false, "", 0},
      {"[]:9464", false, "", 0},
      {"http://127.0.0.1:9464", false, "", 0},
  };
  for (const auto& c : cases) {
    const auto addr = parseAddress(c.text);
    ASSERT_EQ(addr.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(addr->host, c.host) << c.text;
      EXPECT_EQ(addr->port, c.port) << c.text;
    } else {
      EXPECT_EQ(addr.error().message,
                "DEVUDIZE_STATUS_ADDR \"" + std::string(c.text) + "\": want host:port, for example 127.0.0.1:9464");
    }
  }
}

TEST(Server, ServesTheProcessFiguresAndRefusesATakenPort) {
  auto server = Server::Start({"127.0.0.1", 0}, kIdentity);
  ASSERT_TRUE(server.has_value()) << server.error().message;
  const int port = (*server)->port();
  ASSERT_GT(port, 0);
  EXPECT_EQ((*server)->address(), "127.0.0.1:" + std::to_string(port));
  auto& figures = base::metrics::daemon();
  figures.powAccepted.add(3);

  httplib::Client client("127.0.0.1", port);
  auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics) << httplib::to_string(metrics.error());
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4");
  const auto parsed = testutil::parseExposition(metrics->body);
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.samples.at(R"(devudize_pow_submissions_total{result="accepted"})"),
            static_cast<double>(figures.powAccepted.value()));

  auto status = client.Get("/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(nlohmann::json::parse(status->body)["provider_id"], "prov-1");

  // Never registered in this process: not healthy, and says why.
  auto healthz = client.Get("/healthz");
  ASSERT_TRUE(healthz);
  EXPECT_EQ(healthz->status, 503);
  EXPECT_EQ(healthz->body, "not registered\n");

  EXPECT_EQ(client.Get("/nothing")->status, 404);

  auto again = Server::Start({"127.0.0.1", port}, kIdentity);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "cannot listen on 127.0.0.1:" + std::to_string(port));
}

}  // namespace
}  // namespace devudize::status
