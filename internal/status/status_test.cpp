#include "internal/status/status.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/platform.h"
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

// GPU figures: per GPU only from a fresh, successful sample, an unknown
// figure left out; the GPUs' names whatever the sample; a lost GPU makes
// the daemon unhealthy. Without telemetry, the source is "none".
TEST(Metrics, GPUFiguresOnlyFromAFreshSample) {
  struct Case {
    const char* name;
    bool telemetry;
    bool ok;
    std::int64_t taken;  // seconds on the monotonic clock
    bool lost;
    double up;
    bool figures;
    const char* unhealthy;
  };
  const Case cases[] = {
      {"fresh", true, true, 395, false, 1, true, ""},
      {"stale", true, true, 300, false, 0, false, ""},
      {"failed round", true, false, 395, false, 0, false, ""},
      {"a GPU lost", true, true, 395, true, 1, true, "GPU 1 (GPU-b) lost"},
      {"no telemetry", false, false, 0, false, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metrics m;
    fill(m);
    if (c.telemetry) {
      base::metrics::GPUTelemetry t{.source = "nvml", .ok = c.ok, .takenSteadyNs = c.taken * kSecond,
                                    .maxAgeNs = 30 * kSecond};
      t.gpus.push_back({.index = 0, .uuid = "GPU-a", .name = "RTX \"A\"", .driver = "551.86",
                        .utilizationRatio = 0.25, .memoryUsedBytes = 1024});
      t.gpus.push_back({.index = 1, .uuid = "GPU-b", .name = "RTX B", .driver = "551.86", .utilizationRatio = 0.5,
                        .lost = c.lost, .lostReason = c.lost ? "GPU is lost" : ""});
      m.gpuTelemetry.store(std::make_shared<const base::metrics::GPUTelemetry>(t));
      m.gpuSamples.ok.add(3);
    }
    const std::string text = renderMetrics(m, kIdentity, 400 * kSecond);
    const auto parsed = testutil::parseExposition(text);
    ASSERT_EQ(parsed.error, "") << text;
    EXPECT_EQ(parsed.samples.at("devudize_gpu_telemetry_up"), c.up);
    EXPECT_EQ(parsed.samples.at(c.telemetry ? R"(devudize_gpu_telemetry_source{source="nvml"})"
                                            : R"(devudize_gpu_telemetry_source{source="none"})"),
              1);
    EXPECT_EQ(parsed.samples.count(R"(devudize_gpu_info{gpu="0",uuid="GPU-a",name="RTX \"A\"",driver="551.86"})"),
              c.telemetry ? 1u : 0u);
    EXPECT_EQ(parsed.samples.count(R"(devudize_gpu_utilization_ratio{gpu="0",uuid="GPU-a"})"), c.figures ? 1u : 0u);
    EXPECT_EQ(parsed.samples.count(R"(devudize_gpu_memory_used_bytes{gpu="0",uuid="GPU-a"})"), c.figures ? 1u : 0u);
    // Never a figure the sample lacks, nor one of a lost GPU.
    EXPECT_EQ(parsed.samples.count(R"(devudize_gpu_temperature_celsius{gpu="0",uuid="GPU-a"})"), 0u);
    EXPECT_EQ(parsed.samples.count(R"(devudize_gpu_utilization_ratio{gpu="1",uuid="GPU-b"})"),
              c.figures && !c.lost ? 1u : 0u);
    const Health h = health(m, 400 * kSecond);
    EXPECT_EQ(h.reason, c.unhealthy);
    const auto status = nlohmann::json::parse(renderStatus(m, kIdentity, 400 * kSecond));
    if (!c.telemetry) {
      EXPECT_TRUE(status.at("gpu_telemetry").is_null());
      continue;
    }
    EXPECT_EQ(status.at("gpu_telemetry").at("up"), c.up == 1);
    EXPECT_EQ(status.at("gpu_telemetry").at("gpus").at(1).at("lost"), c.lost);
    EXPECT_EQ(status.at("gpu_telemetry").at("gpus").at(0).contains("utilization_ratio"), c.figures);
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

// What the endpoint answers besides its three pages: each request that is
// too large, carries a body, or asks for anything but GET or HEAD of the
// three paths gets its refusal, and the endpoint serves on regardless.
TEST(Server, RefusesWhatItDoesNotServe) {
  auto server = Server::Start({"127.0.0.1", 0}, kIdentity);
  ASSERT_TRUE(server.has_value()) << server.error().message;
  httplib::Client client("127.0.0.1", (*server)->port());
  client.set_read_timeout(5, 0);
  struct Case {
    const char* name;
    std::function<httplib::Result()> send;
    int status;
    std::string allow;
  };
  const std::vector<Case> cases = {
      {"unknown path", [&] { return client.Get("/metrics/x"); }, 404, ""},
      {"POST to a page", [&] { return client.Post("/metrics"); }, 405, "GET, HEAD"},
      {"DELETE", [&] { return client.Delete("/healthz"); }, 405, "GET, HEAD"},
      {"a body", [&] { return client.Post("/healthz", std::string(1000, 'b'), "text/plain"); }, 413, ""},
      {"a request line over 8 KiB", [&] { return client.Get("/metrics?" + std::string(kMaxLine, 'q')); }, 414, ""},
      {"a header line over 8 KiB",
       [&] { return client.Get("/metrics", {{"X-Pad", std::string(kMaxLine, 'h')}}); }, 431, ""},
      {"a head over 64 KiB",
       [&] {
         httplib::Headers many;
         for (int i = 0; i < 80; ++i) many.emplace("X-Pad-" + std::to_string(i), std::string(1000, 'h'));
         return client.Get("/metrics", many);
       },
       431, ""},
      {"a query string", [&] { return client.Get("/metrics?x=1"); }, 200, ""},
  };
  for (const auto& c : cases) {
    const auto res = c.send();
    ASSERT_TRUE(res) << c.name << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->get_header_value("Allow"), c.allow) << c.name;
    EXPECT_EQ(res->get_header_value("Connection"), "close") << c.name;
  }
  // HEAD: the head of GET, without the body.
  const auto get = client.Get("/metrics");
  const auto head = client.Head("/metrics");
  ASSERT_TRUE(get && head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->get_header_value("Content-Type"), get->get_header_value("Content-Type"));
  EXPECT_NEAR(std::stod(head->get_header_value("Content-Length")), static_cast<double>(get->body.size()), 64);
}

// Reads from a silent client's connection until the server ends it;
// whether it did within `within`.
bool endedByServer(const platform::Socket& s, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  char buf[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    std::vector<platform::PollEntry> wait{{.socket = s.native(), .wantRead = true}};
    if (platform::pollSockets(wait, left) == 0) continue;
    const auto n = platform::recvSome(s, buf, sizeof buf);
    if (n == 0 || n == platform::kIoFailed || wait[0].failed) return true;
  }
}

// A client that never finishes its request is dropped at the deadline
// however it drips, and one more than the cap pushes the oldest out, so
// idle clients cannot lock a scraper out.
TEST(Server, DeadlineAndCapKeepIdleClientsFromLockingScrapersOut) {
  using namespace std::chrono_literals;
  auto server = Server::Start({"127.0.0.1", 0}, kIdentity, Limits{.maxConnections = 3, .deadline = 600ms});
  ASSERT_TRUE(server.has_value()) << server.error().message;
  const int port = (*server)->port();
  auto dial = [port] {
    auto s = platform::connectTCP("127.0.0.1", port);
    EXPECT_TRUE(s.has_value()) << s.error();
    return s ? std::move(*s) : platform::Socket();
  };

  // A slow client: a byte every 100 ms keeps no read waiting long, yet the
  // whole request has 600 ms.
  platform::Socket slow = dial();
  const auto start = std::chrono::steady_clock::now();
  bool ended = false;
  for (const char c : std::string("GET /metrics HTTP/1.1\r\nX-Drip: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")) {
    if (platform::sendSome(slow, &c, 1) != 1 || endedByServer(slow, 100ms)) {
      ended = true;
      break;
    }
  }
  EXPECT_TRUE(ended) << "a dripping client outlived the deadline";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // Three silent connections fill the cap; a scrape still gets through and
  // pushes the oldest out at once.
  std::vector<platform::Socket> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(dial());
  httplib::Client scraper("127.0.0.1", port);
  scraper.set_read_timeout(2, 0);
  const auto res = scraper.Get("/healthz");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 503);
  EXPECT_TRUE(endedByServer(idle[0], 300ms)) << "the oldest was not pushed out";
  // The others go at their deadline.
  EXPECT_TRUE(endedByServer(idle[2], 2s));
}

}  // namespace
}  // namespace devudize::status
