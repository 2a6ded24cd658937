// The opt-in status endpoint of the real binary: its figures follow a
// scripted run against devdispatcher, a fake Ollama and a fake nvidia-smi,
// and a bad address ends the start-up.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/e2e/daemon.h"
#include "tests/e2e/local_dispatcher.h"
#include "tests/testutil/prometheus.h"
#include "tests/testutil/testutil.h"

namespace devudize::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A proof-of-work search takes ten seconds; leave room for a loaded machine.
constexpr auto kSearch = 40s;

// The port of the "status endpoint: http://127.0.0.1:PORT/..." line.
int statusPort(Daemon& d) {
  if (!d.waitForLine("status endpoint: http://127.0.0.1:", kSearch)) return 0;
  const std::regex line(R"(status endpoint: http://127\.0\.0\.1:(\d+)/metrics, /status, /healthz)");
  for (const auto& l : d.lines()) {
    std::smatch m;
    if (std::regex_match(l, m, line)) return std::stoi(m[1]);
  }
  return 0;
}

testutil::Exposition scrape(int port) {
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/metrics");
  if (!res) {
    ADD_FAILURE() << "GET /metrics: " << httplib::to_string(res.error());
    return {};
  }
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4");
  auto parsed = testutil::parseExposition(res->body);
  EXPECT_EQ(parsed.error, "") << res->body;
  if (const auto said = testutil::promtoolCheckMetrics(res->body)) {
    EXPECT_EQ(*said, "") << res->body;
  }
  return parsed;
}

double at(const testutil::Exposition& e, const std::string& series) {
  const auto it = e.samples.find(series);
  if (it == e.samples.end()) {
    ADD_FAILURE() << series << " is not exposed";
    return -1;
  }
  return it->second;
}

void writeConfig(const fs::path& path, bool pow) {
  replaceFile(path, std::string(R"({"workloads":[{"name":"trell_pow","enabled":)") + (pow ? "true" : "false") + "}]}");
}

TEST(StatusEndpoint, FiguresMoveWithTheWork) {
  testutil::TempDir dir;
  fs::create_directories(dir / "bin");
  testutil::writeScript(dir / "bin" / "nvidia-smi", "echo '0, NVIDIA GeForce RTX 4090, 24576, 550.54, GPU-status-0'\n");
  const std::string reply = R"({"response":"hi","eval_count":7})";
  testutil::FakeServer ollama;
  ollama.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"models":[]})", "application/json");
  });
  ollama.Post("/api/pull", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"status\":\"success\"}\n", "application/x-ndjson");
  });
  ollama.Post("/api/generate", [&reply](const httplib::Request&, httplib::Response& res) {
    res.set_content(reply, "application/json");
  });
  ollama.start();
  fs::create_directories(dir / "jobs");
  std::ofstream(dir / "jobs" / "1.json")
      << R"({"id":"status-job-1","model":"llama3:8b","endpoint":"/api/generate","payload":{"prompt":"hi"}})";
  const fs::path config = dir / "config.json";
  writeConfig(config, true);

  LocalDispatcher dispatcher({"--heartbeat-sec", "1", "--models", "llama3:8b", "--jobs-dir", (dir / "jobs").string(),
                              "--config", config.string()});
  Daemon d({"-id=prov-status", "-dispatcher=" + dispatcher.url()},
           {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
            {"LOCALAPPDATA", dir.path().string()},
            {"TANDREL_OLLAMA", ollama.url()},
            {"DEVUDIZE_CONFIG_INTERVAL", "1"},
            {"DEVUDIZE_STATUS_ADDR", "127.0.0.1:0"}});
  const int port = statusPort(d);
  ASSERT_GT(port, 0) << d.rawStderr();
  const auto first = scrape(port);

  // A job, a whole search and its submission, and heartbeats since.
  ASSERT_TRUE(d.waitForLine("[ai_inference] ", kSearch)) << d.rawStderr();
  ASSERT_TRUE(d.waitForLine("[trell_pow] ", kSearch)) << d.rawStderr();
  ASSERT_TRUE(dispatcher.log().waitForCount("heartbeat provider=prov-status ", 2, kSearch));
  const auto second = scrape(port);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

  struct Expect {
    std::string series;
    double min, max;
  };
  const Expect table[] = {
      {R"(devudize_build_info{version="0.1.0",os="linux",arch="amd64"})", 1, 1},
      {"devudize_registered", 1, 1},
      {"devudize_heartbeat_period_seconds", 1, 1},
      {R"(devudize_heartbeats_total{result="ok"})", 2, 1e9},
      {R"(devudize_heartbeats_total{result="error"})", 0, 0},
      {"devudize_last_heartbeat_timestamp_seconds", now - 60, now},
      {R"(devudize_workload_enabled{workload="ai_inference"})", 1, 1},
      {R"(devudize_workload_enabled{workload="trell_pow"})", 1, 1},
      {R"(devudize_workload_runs_total{workload="ai_inference",result="ok"})", 1, 1},
      {R"(devudize_workload_runs_total{workload="trell_pow",result="ok"})", 1, 1e9},
      {"devudize_pow_last_search_candidates_per_second", 1, 1e12},
      {R"(devudize_pow_submissions_total{result="accepted"})", 1, 1e9},
      {R"(devudize_pow_submissions_total{result="error"})", 0, 0},
      {"devudize_pow_last_accepted_timestamp_seconds", now - 60, now},
      {R"(devudize_inference_jobs_total{result="ok"})", 1, 1},
      {R"(devudize_inference_jobs_total{result="error"})", 0, 0},
      {"devudize_inference_tokens_total", 7, 7},
      {"devudize_inference_reply_bytes_total", static_cast<double>(reply.size()), static_cast<double>(reply.size())},
      {R"(devudize_config_polls_total{result="ok"})", 1, 1e9},
      {R"(devudize_update_checks_total{result="current"})", 1, 1e9},
      {R"(devudize_model_pulls_total{result="ok"})", 1, 1},
      {R"(devudize_model_pulls_total{result="error"})", 0, 0},
  };
  for (const auto& e : table) {
    const double v = at(second, e.series);
    EXPECT_GE(v, e.min) << e.series;
    EXPECT_LE(v, e.max) << e.series;
  }
  // Counters that moved between the scrapes.
  for (const std::string series : {"devudize_pow_candidates_total", "devudize_uptime_seconds",
                                   R"(devudize_heartbeats_total{result="ok"})"}) {
    EXPECT_GT(at(second, series), at(first, series)) << series;
  }
  EXPECT_GE(at(second, "devudize_pow_candidates_total"), 1e5);

  httplib::Client client("127.0.0.1", port);
  auto healthz = client.Get("/healthz");
  ASSERT_TRUE(healthz);
  EXPECT_EQ(healthz->status, 200);
  EXPECT_EQ(healthz->body, "ok\n");
  auto status = client.Get("/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->body.find(R"("provider_id":"prov-status")"), std::string::npos) << status->body;
  EXPECT_NE(status->body.find(R"("healthy":true)"), std::string::npos) << status->body;

  // The network switches proof of work off: once the daemon has fetched the
  // new document twice, it has applied it at least once.
  writeConfig(config, false);
  ASSERT_TRUE(dispatcher.log().waitForCount(R"("enabled":false)", 2, kSearch));
  EXPECT_EQ(at(scrape(port), R"(devudize_workload_enabled{workload="trell_pow"})"), 0);

  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  EXPECT_EQ(dispatcher.stop(), 0);
}

TEST(StatusEndpoint, AnAddressThatCannotServeEndsTheStartUp) {
  // Something already listens on this port.
  testutil::FakeServer taken;
  taken.start();
  const std::string busy = "127.0.0.1:" + std::to_string(taken.port());
  struct Case {
    std::string value;
    std::string line;
    bool registers;  // the address is parsed at once, bound only after the banner
  };
  const Case cases[] = {
      {"9464", R"(status: DEVUDIZE_STATUS_ADDR "9464": want host:port, for example 127.0.0.1:9464)", false},
      {"127.0.0.1:99999", R"(status: DEVUDIZE_STATUS_ADDR "127.0.0.1:99999": want host:port, for example 127.0.0.1:9464)",
       false},
      {busy, "status: cannot listen on " + busy, true},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    LocalDispatcher dispatcher({});
    Daemon d({"-id=prov-bad-status", "-dispatcher=" + dispatcher.url()},
             {{"PATH", "/usr/bin:/bin"},
              {"LOCALAPPDATA", dir.path().string()},
              {"TANDREL_MOCK_GPU", "1"},
              {"DEVUDIZE_STATUS_ADDR", c.value}});
    EXPECT_EQ(d.wait(kSearch), 1) << c.value << "\n" << d.rawStderr();
    const auto lines = d.lines();
    ASSERT_FALSE(lines.empty()) << c.value;
    EXPECT_EQ(lines.back(), c.line) << c.value;
    EXPECT_EQ(matching(lines, "status").size(), 1u) << c.value << "\n" << d.rawStderr();
    EXPECT_EQ(dispatcher.stop(), 0);
    EXPECT_EQ(matching(dispatcher.lines(), "register ").size(), c.registers ? 1u : 0u) << c.value;
  }
}

}  // namespace
}  // namespace devudize::e2e
