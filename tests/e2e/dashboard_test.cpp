// The owner's dashboard in a real browser: headless Chromium opens the page
// of a daemon that has worked a while against devdispatcher, the stand-in
// Ollama and a fake nvidia-smi, waits for the page to say it has drawn its
// charts, and checks what it shows against /status. The screenshot it
// leaves under the build directory is for a person to look at.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "tests/e2e/browser.h"
#include "tests/e2e/daemon.h"
#include "tests/e2e/local_dispatcher.h"
#include "tests/e2e/status_client.h"
#include "tests/testutil/testutil.h"
#include "tools/standin-ollama/standin.h"

namespace devudize::e2e {
namespace dashboard_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWork = 60s;
constexpr int kJobs = 3;

nlohmann::json getJSON(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  auto res = c.Get(path);
  if (!res || res->status != 200) {
    ADD_FAILURE() << "GET " << path << (res ? " " + std::to_string(res->status) : " no answer");
    return nullptr;
  }
  return nlohmann::json::parse(res->body);
}

// Waits for `done` to hold of /history, read again as the daemon writes it.
bool waitHistory(int port, const std::function<bool(const nlohmann::json&)>& done, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto h = getJSON(port, "/history?range=1h");
    if (!h.is_null() && done(h)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A daemon at work: devdispatcher with a few jobs and proof of work on, the
// stand-in Ollama, an nvidia-smi whose telemetry says 37 %, 5120 MiB, 61 C
// and 212.5 W, and a thermal limit of 83 C. Test knobs shorten the search,
// the sampling and the history's batches, so a minute's work takes seconds.
struct Rig {
  Rig() {
    fs::create_directories(dir / "bin");
    testutil::writeScript(dir / "bin" / "nvidia-smi",
                          "case \"$1\" in\n"
                          "  --query-gpu=uuid,*) echo 'GPU-dash-0, 37, 5120, 24576, 61, 212.50, 2100, 10000' ;;\n"
                          "  *) echo '0, NVIDIA GeForce RTX 4090, 24576, 550.54, GPU-dash-0' ;;\n"
                          "esac\n");
    auto ollamaPort = ollama.start();
    EXPECT_TRUE(ollamaPort) << ollamaPort.error().message;
    fs::create_directories(dir / "jobs");
    for (int i = 1; i <= kJobs; ++i) {
      std::ofstream(dir / "jobs" / ("dash-" + std::to_string(i) + ".json"))
          << R"({"id":"dash-job-)" << i
          << R"(","model":"llama3:8b","payload":{"model":"llama3:8b","prompt":"hello","stream":false}})";
    }
    powOn(true);
    dispatcher = std::make_unique<LocalDispatcher>(std::vector<std::string>{
        "--heartbeat-sec", "1", "--models", "llama3:8b", "--jobs-dir", (dir / "jobs").string(), "--config",
        config().string()});
    d = std::make_unique<Daemon>(
        std::vector<std::string>{"-id=prov-dash", "-dispatcher=" + dispatcher->url()},
        std::map<std::string, std::string>{
            {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
            {"LOCALAPPDATA", dir.path().string()},
            {"TANDREL_OLLAMA", "http://127.0.0.1:" + std::to_string(ollamaPort.value_or(0))},
            {"DEVUDIZE_CONFIG_INTERVAL", "1"},
            {"DEVUDIZE_POW_SEARCH_MS", "300"},
            {"DEVUDIZE_TELEMETRY_INTERVAL", "1"},
            {"DEVUDIZE_HISTORY_FLUSH_MS", "200"},
            {"DEVUDIZE_GPU_TEMP_LIMIT", "83"},
            {"DEVUDIZE_STATUS_ADDR", "127.0.0.1:0"}});
    port = statusPort(*d);
  }
  ~Rig() {
    d->signal(SIGINT);
    EXPECT_EQ(d->wait(), 0);
    EXPECT_EQ(dispatcher->stop(), 0);
  }
  fs::path config() const { return dir / "config.json"; }
  void powOn(bool on) const {
    replaceFile(config(), std::string(R"({"workloads":[{"name":"trell_pow","enabled":)") + (on ? "true" : "false") +
                              "}]}");
  }
  testutil::TempDir dir;
  standin::Standin ollama{standin::Options{.port = 0, .pullSeconds = 0}};
  std::unique_ptr<LocalDispatcher> dispatcher;
  std::unique_ptr<Daemon> d;
  int port = 0;
};

TEST(Dashboard, AChromiumPageShowsTheDaemonsWorkAsStatusHasIt) {
  if (!fs::exists(kChromium)) GTEST_SKIP() << "no " << kChromium << " (Debian's chromium)";
  Rig rig;
  Daemon& d = *rig.d;
  LocalDispatcher& dispatcher = *rig.dispatcher;
  const int port = rig.port;
  ASSERT_GT(port, 0) << d.rawStderr();

  // The work: every job, proof-of-work results, GPU samples in the history.
  ASSERT_TRUE(d.waitForCount("[ai_inference] ok=true", kJobs, kWork)) << d.rawStderr();
  ASSERT_TRUE(d.waitForCount("[trell_pow] ok=true", 3, kWork)) << d.rawStderr();
  ASSERT_TRUE(waitHistory(
      port,
      [](const nlohmann::json& h) {
        int pow = 0;
        for (const auto& n : h["pow"]["ok"]) pow += n.get<int>();
        return h["gpus"].size() == 1 && !h["gpus"][0]["t"].empty() && pow >= 3 && h["last_jobs"].size() == kJobs;
      },
      kWork));
  // Proof of work off, so that the figures hold still while the page reads
  // them: once the daemon has fetched the new document twice, it has
  // applied it, and a search in progress has ended.
  rig.powOn(false);
  ASSERT_TRUE(dispatcher.log().waitForCount(R"("enabled":false)", 2, kWork));
  const auto accepted0 = getJSON(port, "/status")["pow"]["submissions"]["accepted"];
  ASSERT_TRUE(waitHistory(
      port,
      [&](const nlohmann::json& h) {
        int pow = 0;
        for (const auto& n : h["pow"]["ok"]) pow += n.get<int>();
        return getJSON(port, "/status")["pow"]["submissions"]["accepted"] == pow;
      },
      kWork))
      << "the history has every accepted result";

  std::string why;
  auto browser = Browser::Start(fs::path(built::kBuildDir) / "dashboard-profile", &why);
  ASSERT_TRUE(browser) << why;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(browser->navigate(url, 30s, &why)) << why;
  ASSERT_TRUE(browser->waitFor("document.body.dataset.drawn === '1'", 30s, &why)) << why;
  const auto loadMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::cout << "dashboard: page loaded and drawn in " << loadMs.count() << " ms\n";

  const auto status = getJSON(port, "/status");
  ASSERT_FALSE(status.is_null());
  auto shown = [&](const std::string& id) {
    return browser->eval("document.getElementById(" + nlohmann::json(id).dump() + ").textContent", 10s, &why);
  };
  EXPECT_EQ(shown("state"), "running");
  EXPECT_EQ(shown("version"), status["version"]);
  EXPECT_EQ(shown("jobs-all-done"), std::to_string(status["inference"]["jobs"]["ok"].get<int>()));
  EXPECT_EQ(shown("jobs-today-done"), std::to_string(kJobs));
  EXPECT_EQ(shown("jobs-all-failed"), "0");
  EXPECT_EQ(shown("jobs-all-tokens"), std::to_string(status["inference"]["tokens"].get<int>()));
  for (const char* k : {"pending", "delivered", "refused", "expired"}) {
    EXPECT_EQ(shown(std::string("reports-") + k), std::to_string(status["reports"][k].get<int>())) << k;
  }
  EXPECT_EQ(shown("pow-accepted"), accepted0.dump());
  EXPECT_EQ(shown("pow-range-count"), accepted0.dump());
  // The last jobs, newest first, with the IDs the dispatcher gave.
  EXPECT_EQ(browser->eval("document.querySelectorAll('#jobs-body tr').length", 10s), kJobs);
  EXPECT_EQ(browser->eval("document.querySelector('#jobs-body tr td:nth-child(2)').textContent", 10s),
            "dash-job-" + std::to_string(kJobs));
  // Each GPU chart drawn with its samples; the temperature chart has the
  // thermal limit at 83 and the samples' 61 degrees.
  for (const char* k : {"temperature", "util", "power", "memory"}) {
    const std::string chart = std::string("Chart.getChart('gpu0-") + k + "')";
    EXPECT_EQ(browser->eval(chart + ".data.datasets[0].data.some((p) => p.y !== null)", 10s), true) << k;
  }
  EXPECT_EQ(browser->eval("Chart.getChart('gpu0-temperature').data.datasets[2].data[0].y", 10s), 83);
  EXPECT_EQ(browser->eval("Chart.getChart('gpu0-temperature').data.datasets[1].data.find((p) => p.y !== null).y", 10s),
            61);
  EXPECT_EQ(browser->eval("Chart.getChart('gpu0-power').data.datasets[0].data.find((p) => p.y !== null).y", 10s),
            212.5);
  // The GPU's name and figures now, as /status has them.
  const auto& gpuNow = status["gpu_telemetry"]["gpus"][0];
  EXPECT_EQ(browser->eval("document.getElementById('gpu0-now').textContent", 10s),
            " · " + gpuNow["name"].get<std::string>() + " · " + gpuNow["temperature_celsius"].dump() + " °C · 37 % · " +
                gpuNow["power_watts"].dump() + " W · 5120 MiB");
  // Without a token the page is read-only.
  EXPECT_EQ(browser->eval("document.getElementById('control').hidden", 10s), true);

  // The last hour, for a person to look at: the range the fragment names.
  ASSERT_TRUE(browser->navigate("about:blank", 30s, &why)) << why;
  ASSERT_TRUE(browser->navigate(url + "#range=1h", 30s, &why)) << why;
  ASSERT_TRUE(browser->waitFor("document.body.dataset.drawn === '1' && document.body.dataset.range === '1h'", 30s, &why))
      << why;
  ASSERT_TRUE(browser->screenshot(fs::path(built::kBuildDir) / "dashboard" / "dashboard.png", 30s, &why)) << why;

  // Another range redraws from its own buckets.
  ASSERT_NE(browser->eval("(() => { const s = document.getElementById('range'); s.value = '7d';"
                          " s.dispatchEvent(new Event('change')); return true; })()",
                          10s),
            nullptr);
  ASSERT_TRUE(browser->waitFor("document.body.dataset.drawn === '1' && document.body.dataset.range === '7d'", 30s, &why))
      << why;
  // An hour's bucket holds the whole run (two, should it cross the hour).
  const auto buckets =
      browser->eval("Chart.getChart('gpu0-util').data.datasets[0].data.filter((p) => p.y !== null).length", 10s);
  ASSERT_TRUE(buckets.is_number());
  EXPECT_GE(buckets.get<int>(), 1);
  EXPECT_LE(buckets.get<int>(), 2);
  // A token the daemon never gave: the buttons show, and a press of Pause
  // gets the endpoint's refusal (the status code first), not a pause.
  ASSERT_TRUE(browser->navigate("about:blank", 30s, &why)) << why;
  ASSERT_TRUE(browser->navigate(url + "#token=not-a-real-token", 30s, &why)) << why;
  ASSERT_TRUE(browser->waitFor("document.body.dataset.drawn === '1'", 30s, &why)) << why;
  EXPECT_EQ(browser->eval("document.getElementById('control').hidden", 10s), false);
  ASSERT_TRUE(browser->click("#pause", 10s, &why)) << why;
  ASSERT_TRUE(browser->waitFor("!['', '…'].includes(document.getElementById('control-said').textContent)", 30s, &why))
      << why;
  const auto refused = browser->eval("document.getElementById('control-said').textContent", 10s);
  ASSERT_TRUE(refused.is_string());
  EXPECT_TRUE(refused.get<std::string>().starts_with("401")) << refused;
  EXPECT_TRUE(getJSON(port, "/status")["pauses"].empty());

  // The daemon's own token, as devudizectl dashboard hands it over in the
  // fragment: Pause and Resume pressed on the page pause and resume the
  // daemon, and the page shows the state /status has.
  std::string token;
  std::ifstream(rig.dir.path() / "Tandrel" / "control.token") >> token;
  ASSERT_EQ(token.size(), 64u);
  ASSERT_TRUE(browser->navigate("about:blank", 30s, &why)) << why;
  ASSERT_TRUE(browser->navigate(url + "#token=" + token, 30s, &why)) << why;
  ASSERT_TRUE(browser->waitFor("document.body.dataset.drawn === '1'", 30s, &why)) << why;
  ASSERT_TRUE(browser->click("#pause", 10s, &why)) << why;
  ASSERT_TRUE(browser->waitFor("document.getElementById('control-said').textContent === 'paused'", 30s, &why)) << why;
  ASSERT_TRUE(d.waitForLine("paused by owner until resumed", 30s)) << d.rawStderr();
  const auto paused = getJSON(port, "/status");
  ASSERT_EQ(paused["pauses"].size(), 1u) << paused.dump();
  EXPECT_EQ(paused["pauses"][0]["reason"], "owner_pause");
  EXPECT_TRUE(paused["pauses"][0]["until_time"].is_null());
  ASSERT_TRUE(browser->waitFor("document.getElementById('state').textContent === 'paused: owner_pause'", 30s, &why))
      << why;
  EXPECT_EQ(browser->eval("document.getElementById('state-detail').textContent.endsWith('until resumed')", 10s), true);
  ASSERT_TRUE(browser->click("#resume", 10s, &why)) << why;
  ASSERT_TRUE(browser->waitFor("document.getElementById('control-said').textContent === 'resumed'", 30s, &why)) << why;
  ASSERT_TRUE(d.waitForLine("resumed by owner", 30s)) << d.rawStderr();
  EXPECT_TRUE(getJSON(port, "/status")["pauses"].empty());
  ASSERT_TRUE(browser->waitFor("document.getElementById('state').textContent === 'running'", 30s, &why)) << why;
  EXPECT_EQ(getJSON(port, "/status")["stage"], "running");
  browser.reset();
}

// The fleet's Grafana dashboard asks only for families that /metrics of a
// daemon at work has. The GPU yield's two families need NVML's process
// lists and are left out of the dashboard.
TEST(GrafanaDashboard, QueriesOnlyWhatMetricsHas) {
  std::ifstream in(built::kGrafanaDashboard);
  ASSERT_TRUE(in) << built::kGrafanaDashboard;
  const auto board = nlohmann::json::parse(in);
  std::set<std::string> wanted;
  const std::regex name(R"(\bdevudize_[a-z0-9_]+)");
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& j) {
    if (j.is_object()) {
      for (const auto& [k, v] : j.items()) {
        if ((k == "expr" || k == "query" || k == "definition") && v.is_string()) {
          const std::string e = v.get<std::string>();
          for (std::sregex_iterator it(e.begin(), e.end(), name), end; it != end; ++it) wanted.insert(it->str());
        } else {
          walk(v);
        }
      }
    } else if (j.is_array()) {
      for (const auto& v : j) walk(v);
    }
  };
  walk(board);
  ASSERT_GE(wanted.size(), 20u) << "the dashboard's queries were not found";

  Rig rig;
  ASSERT_GT(rig.port, 0) << rig.d->rawStderr();
  ASSERT_TRUE(rig.d->waitForLine("[ai_inference] ok=true", kWork)) << rig.d->rawStderr();
  ASSERT_TRUE(rig.d->waitForLine("[trell_pow] ok=true", kWork)) << rig.d->rawStderr();
  // GPU families come with the first sample; wait for every family the
  // dashboard names, or for the time to run out.
  std::set<std::string> missing = wanted;
  const auto deadline = std::chrono::steady_clock::now() + kWork;
  while (!missing.empty() && std::chrono::steady_clock::now() < deadline) {
    const auto e = scrape(rig.port);
    std::erase_if(missing, [&](const std::string& m) { return e.types.contains(m); });
    if (!missing.empty()) std::this_thread::sleep_for(200ms);
  }
  for (const auto& m : missing) ADD_FAILURE() << m << " is queried by the dashboard and not in /metrics";
}

}  // namespace dashboard_test
}  // namespace devudize::e2e
