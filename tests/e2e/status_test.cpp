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
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/platform.h"
#include "tests/e2e/built.h"
#include "tests/e2e/daemon.h"
#include "tests/e2e/local_dispatcher.h"
#include "tests/e2e/status_client.h"
#include "tools/standin-ollama/standin.h"
#include "tests/testutil/prometheus.h"
#include "tests/testutil/testutil.h"

namespace devudize::e2e {
namespace status_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A proof-of-work search takes ten seconds; leave room for a loaded machine.
constexpr auto kSearch = 40s;

// An nvidia-smi that detects one RTX 4090 and answers the telemetry
// query, so that the daemon's health does not turn on stale GPU figures.
void writeNvidiaSmi(const fs::path& bin, const std::string& uuid) {
  testutil::writeScript(bin / "nvidia-smi", "case \"$1\" in\n"
                                            "  --query-gpu=uuid,*) echo '" + uuid + ", 5, 100, 24576, 40, 50.00, 1000, 5000' ;;\n"
                                            "  *) echo '0, NVIDIA GeForce RTX 4090, 24576, 550.54, " + uuid + "' ;;\n"
                                            "esac\n");
}

void writeConfig(const fs::path& path, bool pow) {
  replaceFile(path, std::string(R"({"workloads":[{"name":"trell_pow","enabled":)") + (pow ? "true" : "false") + "}]}");
}

TEST(StatusEndpoint, FiguresMoveWithTheWork) {
  testutil::TempDir dir;
  fs::create_directories(dir / "bin");
  writeNvidiaSmi(dir / "bin", "GPU-status-0");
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
            {"DEVUDIZE_POW_SEARCH_MS", "1000"},
            {"DEVUDIZE_STATUS_ADDR", "127.0.0.1:0"},
            {"DEVUDIZE_STATUS_HOSTS", "rig-01.lan"}});
  const int port = statusPort(d);
  ASSERT_GT(port, 0) << d.rawStderr();
  const auto first = scrape(port);

  // A job, a whole search and its submission, and heartbeats since: the
  // third heartbeat the dispatcher sees comes after the daemon counted the
  // answer to the second.
  ASSERT_TRUE(d.waitForLine("[ai_inference] ", kSearch)) << d.rawStderr();
  ASSERT_TRUE(d.waitForLine("[trell_pow] ", kSearch)) << d.rawStderr();
  ASSERT_TRUE(dispatcher.log().waitForCount("heartbeat provider=prov-status ", 3, kSearch));
  const auto second = scrape(port);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

  struct Expect {
    std::string series;
    double min, max;
  };
  const Expect table[] = {
      {R"(devudize_build_info{version="0.1.0",os="linux",arch=")" + std::string(built::kArch) + R"("})", 1, 1},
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
  EXPECT_NE(status->body.find(R"("healthy":true)"), std::string::npos) << status->body;
  // The provider ID obtains a worker token: no page of the endpoint has it.
  for (const char* page : {"/status", "/metrics", "/healthz"}) {
    auto res = client.Get(page);
    ASSERT_TRUE(res) << page;
    EXPECT_EQ(res->body.find("prov-status"), std::string::npos) << page << ": " << res->body;
  }
  // Only the endpoint's own names get an answer: a page whose name an
  // attacker points at 127.0.0.1 (DNS rebinding) gets none of the figures,
  // while the name the owner gave works.
  for (const auto& [host, want] : std::vector<std::pair<std::string, int>>{
           {"attacker.example.com", 421}, {"attacker.example.com:" + std::to_string(port), 421},
           {"rig-01.lan:" + std::to_string(port), 200}, {"localhost:" + std::to_string(port), 200}}) {
    auto res = client.Get("/status", {{"Host", host}});
    ASSERT_TRUE(res) << host;
    EXPECT_EQ(res->status, want) << host;
    if (want == 421) {
      EXPECT_EQ(res->body, "misdirected request\n") << host;
    }
  }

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
  };
  const Case cases[] = {
      {"9464", R"(status: DEVUDIZE_STATUS_ADDR "9464": want host:port, for example 127.0.0.1:9464)"},
      {"127.0.0.1:99999", R"(status: DEVUDIZE_STATUS_ADDR "127.0.0.1:99999": want host:port, for example 127.0.0.1:9464)",
      },
      {busy, "status: cannot listen on " + busy},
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
    // Both found before the GPUs are looked at or the pool is asked.
    EXPECT_EQ(matching(dispatcher.lines(), "register ").size(), 0u) << c.value;
    EXPECT_EQ(lines.size(), 1u) << d.rawStderr();
  }
}

// The endpoint serves from before detection on: a supervisor sees a wedged
// nvidia-smi as detection, and the start ends once its limit passes.
TEST(StatusEndpoint, ServesDuringDetectionAndAHungNvidiaSmiEndsTheStart) {
  testutil::TempDir dir;
  fs::create_directories(dir / "bin");
  testutil::writeFakeTool(dir / "bin", "nvidia-smi", {"0, NVIDIA GeForce RTX 4090, 24576, 550.54, GPU-0", 0, {}, true});
  LocalDispatcher dispatcher({});
  const auto start = std::chrono::steady_clock::now();
  Daemon d({"-id=prov-hung-smi", "-dispatcher=" + dispatcher.url()},
           {{"PATH", (dir / "bin").string()},
            {"LOCALAPPDATA", dir.path().string()},
            {"DEVUDIZE_DETECT_TIMEOUT", "3"},
            {"DEVUDIZE_STATUS_ADDR", "127.0.0.1:0"}});
  const int port = statusPort(d);
  ASSERT_GT(port, 0) << d.rawStderr();
  const Seen during = look(port);
  EXPECT_EQ(during.health, 503);
  EXPECT_EQ(during.reason, "not registered: detecting GPUs\n");
  EXPECT_EQ(during.stage, "detecting");
  EXPECT_EQ(d.wait(30s), 1) << d.rawStderr();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  const auto lines = d.lines();
  ASSERT_EQ(lines.size(), 2u) << d.rawStderr();
  EXPECT_EQ(lines.back(), "gpu: nvidia-smi did not answer within 3 s");
  EXPECT_EQ(dispatcher.stop(), 0);
  EXPECT_EQ(matching(dispatcher.lines(), "register ").size(), 0u);
}

// A pull that outlasts the limit of one exchange with Ollama goes on to
// its end; meanwhile /healthz names the model and how far it got, and the
// daemon ends up running and healthy.
TEST(StatusEndpoint, TellsTheStagesApartThroughAPullLongerThanTheExchangeLimit) {
  testutil::TempDir dir;
  fs::create_directories(dir / "bin");
  writeNvidiaSmi(dir / "bin", "GPU-pull-0");
  standin::Standin ollama({.port = 0, .pullSeconds = 5});
  ASSERT_TRUE(ollama.start().has_value());
  LocalDispatcher dispatcher({"--heartbeat-sec", "1", "--models", "llama3:8b"});
  Daemon d({"-id=prov-long-pull", "-dispatcher=" + dispatcher.url()},
           {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
            {"LOCALAPPDATA", dir.path().string()},
            {"TANDREL_OLLAMA", ollama.url()},
            {"DEVUDIZE_OLLAMA_TIMEOUT", "2"},
            {"DEVUDIZE_STATUS_ADDR", "127.0.0.1:0"}});
  const int port = statusPort(d);
  ASSERT_GT(port, 0) << d.rawStderr();
  ASSERT_TRUE(d.waitForLine("pulling model llama3:8b …", kSearch)) << d.rawStderr();
  const Seen pulling = lookUntil(
      port, [](const Seen& s) { return s.reason.find(" GiB of 4.7 GiB, ") != std::string::npos; }, 10s);
  EXPECT_EQ(pulling.health, 503);
  EXPECT_TRUE(std::regex_match(pulling.reason, std::regex(R"(heartbeats not started: pulling model llama3:8b \(\d+\.\d GiB of 4\.7 GiB, \d+%\)\n)")))
      << pulling.reason;
  EXPECT_EQ(pulling.stage, "pulling");

  ASSERT_TRUE(d.waitForLine("pulled model llama3:8b (4.7 GiB)", kSearch)) << d.rawStderr();
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running", kSearch)) << d.rawStderr();
  // Healthy and running: the two may be read a moment apart.
  const Seen running = lookUntil(port, [](const Seen& s) { return s.health == 200 && s.stage == "running"; }, 10s);
  EXPECT_EQ(running.health, 200) << running.reason;
  EXPECT_EQ(running.stage, "running");
  EXPECT_TRUE(matching(d.lines(), "warn: pull").empty()) << d.rawStderr();
  EXPECT_EQ(at(scrape(port), R"(devudize_model_pulls_total{result="ok"})"), 1);
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  ollama.stop();
  EXPECT_EQ(dispatcher.stop(), 0);
}

}  // namespace status_test
}  // namespace devudize::e2e
