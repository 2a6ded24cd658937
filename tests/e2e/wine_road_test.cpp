// The Windows executable on the road: devudize.exe under Wine against the
// Linux devdispatcher, with a stand-in nvidia-smi.exe on the Windows PATH
// and a fake Ollama on 127.0.0.1. Runs when DEVUDIZE_WINDOWS_EXE names the
// cross-built executable and DEVUDIZE_WINDOWS_FAKE_TOOL its fake_tool.exe
// (scripts/test-windows sets both); skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "internal/platform/platform.h"
#include "tests/e2e/daemon.h"
#include "tests/e2e/fake_dispatcher.h"
#include "tests/e2e/local_dispatcher.h"
#include "tests/e2e/status_client.h"
#include "tests/testutil/prometheus.h"
#include "tests/testutil/testutil.h"
#include "tools/standin-ollama/standin.h"

namespace devudize::e2e {
namespace wine_road_test {

// Wine's first start in a prefix and a loaded machine slow everything down.
constexpr auto kSearch = 60s;

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// A Linux path as Windows programs under Wine name it (drive Z: is /).
std::string winPath(const fs::path& p) {
  std::string s = "Z:" + fs::absolute(p).string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

class WineRoad : public ::testing::Test {
 public:
  void SetUp() override {
    exe_ = envOr("DEVUDIZE_WINDOWS_EXE");
    fakeTool_ = envOr("DEVUDIZE_WINDOWS_FAKE_TOOL");
    v9_ = envOr("DEVUDIZE_WINDOWS_V9_EXE");
    if (exe_.empty() || fakeTool_.empty()) {
      GTEST_SKIP() << "DEVUDIZE_WINDOWS_EXE and DEVUDIZE_WINDOWS_FAKE_TOOL are not set: no Windows build to drive";
    }
  }
  // Wine itself needs the Unix PATH, HOME and its prefix; the rest is the
  // Windows program's environment.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra) const {
    extra["WINEDEBUG"] = "-all";
    extra["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
    for (const char* v : {"WINEPREFIX", "HOME", "PATH"}) {
      if (!envOr(v).empty()) extra.emplace(v, envOr(v));
    }
    return extra;
  }
  static std::string wine() { return envOr("DEVUDIZE_WINE").empty() ? "/usr/bin/wine" : envOr("DEVUDIZE_WINE"); }
  // A Windows program under Wine with nothing but Wine's own variables.
  Daemon run(std::vector<std::string> args) { return Daemon(std::move(args), env({}), wine()); }
  Daemon start(const std::string& exe, std::vector<std::string> args, std::map<std::string, std::string> extra) {
    args.insert(args.begin(), exe);
    return Daemon(std::move(args), env(std::move(extra)), wine());
  }
  std::string exe_;
  std::string fakeTool_;
  std::string v9_;  // the Windows build's twin that is release 9.9.9
};

TEST_F(WineRoad, DetectsRegistersRunsAJobMinesFollowsTheConfigurationAndShutsDown) {
  testutil::TempDir dir;
  // nvidia-smi.exe: the stand-in, told what to print.
  fs::create_directories(dir / "bin");
  const fs::path smi = dir / "bin" / "nvidia-smi.exe";
  fs::copy_file(fakeTool_, smi);
  std::ofstream(smi.string() + ".out", std::ios::binary) << "0, NVIDIA GeForce RTX 4090, 24576, 551.86, GPU-wine-0\r\n";
  std::ofstream(smi.string() + ".code") << "0\n";

  testutil::FakeServer ollama;
  ollama.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"models":[]})", "application/json");
  });
  ollama.Post("/api/pull", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"status\":\"success\"}\n", "application/x-ndjson");
  });
  ollama.Post("/api/generate", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"response":"hi from wine","eval_count":3})", "application/json");
  });
  ollama.start();

  const std::string off = R"({"workloads":[{"name":"trell_pow","enabled":false}]})";
  const std::string on = R"({"workloads":[{"name":"trell_pow","enabled":true}]})";
  const fs::path config = dir / "config.json";
  replaceFile(config, on);
  fs::create_directories(dir / "jobs");
  std::ofstream(dir / "jobs" / "job.json")
      << R"({"id":"wine-job","model":"llama3:8b","payload":{"model":"llama3:8b","prompt":"x","stream":false}})";
  LocalDispatcher dispatcher({"--heartbeat-sec", "1", "--models", "llama3:8b", "--config", config.string(),
                              "--jobs-dir", (dir / "jobs").string()});

  Daemon d = start(exe_, {"-id=prov-win", "-dispatcher=" + dispatcher.url(), "-state", winPath(dir / "state")},
                   {{"WINEPATH", winPath(dir / "bin")},
                    {"TANDREL_OLLAMA", ollama.url()},
                    {"DEVUDIZE_CONFIG_INTERVAL", "1"},
                    {"DEVUDIZE_POW_SEARCH_MS", "2000"},
                    {"DEVUDIZE_STATUS_ADDR", "127.0.0.1:0"}});
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running — provider=prov-win", kSearch)) << d.rawStderr();

  const std::string submit = "pow submit provider=prov-win ";
  const std::string poll = "jobs next provider=prov-win -> 204";
  // The job first, then mining.
  ASSERT_TRUE(dispatcher.log().waitForLine("jobs result job=wine-job ok=true tokens=3 ", kSearch))
      << dispatcher.log().rawStderr();
  ASSERT_TRUE(dispatcher.log().waitForLine(submit, kSearch)) << dispatcher.log().rawStderr() << d.rawStderr();

  // Off: job polls every two seconds and at most the search already
  // running submits.
  const std::string served = "config provider=prov-win -> 200 ";
  auto since = [&](const std::string& doc) { return exchangesSince(dispatcher.lines(), served + doc, poll, submit); };
  replaceFile(config, off);
  ASSERT_TRUE(dispatcher.log().waitForLine(served + off, 10s));
  const auto deadline = std::chrono::steady_clock::now() + kSearch;
  while (since(off).find("JJ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(dispatcher.log().waitForCount(poll, dispatcher.count(poll) + 1, kSearch));
  }
  const std::string whileOff = since(off);
  ASSERT_NE(whileOff.find("JJ"), std::string::npos) << whileOff;
  EXPECT_LE(std::count(whileOff.begin(), whileOff.end(), 'P'), 1) << whileOff;

  replaceFile(config, on);
  ASSERT_TRUE(dispatcher.log().waitForLine(served + on, 10s));
  ASSERT_TRUE(dispatcher.log().waitForCount(submit, dispatcher.count(submit) + 1, kSearch));
  EXPECT_NE(since(on).find('P'), std::string::npos);

  // The status endpoint serves the Windows build's figures over Winsock.
  ASSERT_TRUE(d.waitForLine("status endpoint: http://127.0.0.1:", kSearch)) << d.rawStderr();
  int statusPort = 0;
  for (const auto& l : d.lines()) {
    std::smatch m;
    if (std::regex_match(l, m, std::regex(R"(status endpoint: http://127\.0\.0\.1:(\d+)/metrics, /status, /healthz)"))) {
      statusPort = std::stoi(m[1]);
    }
  }
  ASSERT_GT(statusPort, 0) << d.rawStderr();
  auto metrics = httplib::Client("127.0.0.1", statusPort).Get("/metrics");
  ASSERT_TRUE(metrics);
  const auto figures = testutil::parseExposition(metrics->body);
  ASSERT_EQ(figures.error, "") << metrics->body;
  EXPECT_EQ(figures.samples.at(R"(devudize_build_info{version="0.1.0",os="windows",arch="amd64"})"), 1);
  EXPECT_EQ(figures.samples.at(R"(devudize_inference_jobs_total{result="ok"})"), 1);
  EXPECT_EQ(figures.samples.at(R"(devudize_model_pulls_total{result="ok"})"), 1);
  EXPECT_GE(figures.samples.at(R"(devudize_pow_submissions_total{result="accepted"})"), 2);

  // Ctrl+C: Wine hands SIGINT to the console control handler.
  const State state = dispatcher.state();
  d.signalNow(SIGINT);
  EXPECT_EQ(d.wait(kSearch), 0) << d.rawStderr();
  EXPECT_EQ(dispatcher.stop(), 0);

  const auto lines = d.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "shutdown") << d.rawStderr();
  EXPECT_EQ(matching(lines, "detected "),
            (std::vector<std::string>{"detected 1 GPU(s); primary: NVIDIA GeForce RTX 4090 (24576 MiB)"}));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "eligible workloads: [ai_inference trell_pow]"), lines.end());
  EXPECT_TRUE(matching(lines, "heartbeat: ").empty()) << "a heartbeat failed";
  EXPECT_TRUE(matching(lines, "[config] ").empty()) << "a configuration poll failed";
  const auto registered = matching(dispatcher.lines(), "register ");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_TRUE(registered[0].starts_with("register provider=prov-win gpus=1 version=0.1.0 os=windows arch=amd64 -> 200 "))
      << registered[0];
  EXPECT_GE(state.heartbeats, 3);
  EXPECT_EQ(state.results, 1);
  EXPECT_GE(state.powSubmissions, 2);
  ASSERT_EQ(state.recentResults.size(), 1u);
  EXPECT_EQ(state.recentResults[0].result, R"({"response":"hi from wine","eval_count":3})");
}

// Job slots in the Windows build: two GPUs, each with its own Ollama and
// two slots on it. Each server was checked and had the model pulled, runs
// two generations at once, and every queued job is reported once.
TEST_F(WineRoad, JobSlotsRunTwoJobsAtOnceOnEachGPUsOllama) {
  constexpr int kJobs = 8;
  testutil::TempDir dir;
  fs::create_directories(dir / "bin");
  const fs::path smi = dir / "bin" / "nvidia-smi.exe";
  fs::copy_file(fakeTool_, smi);
  std::ofstream(smi.string() + ".out", std::ios::binary)
      << "0, NVIDIA GeForce RTX 4090, 24576, 551.86, GPU-wine-0\r\n1, NVIDIA GeForce RTX 4090, 24576, 551.86, GPU-wine-1\r\n";
  std::ofstream(smi.string() + ".code") << "0\n";
  std::vector<std::unique_ptr<standin::Standin>> ollamas;
  for (int i = 0; i < 2; ++i) {
    ollamas.push_back(
        std::make_unique<standin::Standin>(standin::Options{.port = 0, .pullSeconds = 0, .generateSeconds = 2}));
    ASSERT_TRUE(ollamas.back()->start());
  }
  fs::create_directories(dir / "jobs");
  for (int i = 0; i < kJobs; ++i) {
    std::ofstream(dir / "jobs" / ("job-" + std::to_string(i) + ".json"))
        << R"({"id":"wine-slot-)" << i
        << R"(","model":"llama3:8b","payload":{"model":"llama3:8b","prompt":"x","stream":false}})";
  }
  const fs::path config = dir / "config.json";
  replaceFile(config, R"({"workloads":[{"name":"trell_pow","enabled":false}]})");
  LocalDispatcher dispatcher({"--heartbeat-sec", "1", "--models", "llama3:8b", "--config", config.string(),
                              "--jobs-dir", (dir / "jobs").string()});
  Daemon d = start(exe_, {"-id=prov-win-slots", "-dispatcher=" + dispatcher.url(), "-state", winPath(dir / "state")},
                   {{"WINEPATH", winPath(dir / "bin")},
                    {"TANDREL_OLLAMA", ollamas[0]->url()},
                    {"DEVUDIZE_JOB_SLOTS", "2"},
                    {"DEVUDIZE_GPU_OLLAMA", "0=" + ollamas[0]->url() + ",1=" + ollamas[1]->url()},
                    {"DEVUDIZE_SLOT_POLL_MS", "200"}});
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running — provider=prov-win-slots", kSearch)) << d.rawStderr();
  ASSERT_TRUE(dispatcher.log().waitForCount("jobs result job=wine-slot-", kJobs, kSearch))
      << d.rawStderr() << dispatcher.log().rawStderr();
  ASSERT_TRUE(d.waitForCount("[ai_inference] ok=true ", kJobs, kSearch)) << d.rawStderr();
  std::int64_t total = 0;
  for (const auto& o : ollamas) {
    EXPECT_EQ(o->stats().maxGenerating, 2) << o->url();
    total += o->stats().generations;
  }
  EXPECT_EQ(total, kJobs);
  const State state = dispatcher.state();
  d.signalNow(SIGINT);
  EXPECT_EQ(d.wait(kSearch), 0) << d.rawStderr();
  EXPECT_EQ(dispatcher.stop(), 0);
  for (auto& o : ollamas) o->stop();
  const auto lines = d.lines();
  EXPECT_EQ(lines.back(), "shutdown") << d.rawStderr();
  EXPECT_EQ(matching(lines, "pulled model llama3:8b").size(), 2u) << d.rawStderr();
  EXPECT_EQ(state.results, kJobs);
  std::set<std::string> ids;
  for (const auto& r : state.recentResults) {
    EXPECT_TRUE(r.ok) << r.jobID << ": " << r.error;
    ids.insert(r.jobID);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kJobs));
}

// The outbox of the Windows build: a report the dispatcher refuses for now
// is sent again, byte for byte, until it is taken; and one whose daemon was
// killed before the answer came is delivered by the next start, from the
// store in the state directory.
TEST_F(WineRoad, TheOutboxRetriesAReportAndReplaysItAfterAKill) {
  testutil::TempDir dir;
  fs::create_directories(dir / "bin");
  const fs::path smi = dir / "bin" / "nvidia-smi.exe";
  fs::copy_file(fakeTool_, smi);
  std::ofstream(smi.string() + ".out", std::ios::binary) << "0, NVIDIA GeForce RTX 4090, 24576, 551.86, GPU-wob-0\r\n";
  std::ofstream(smi.string() + ".code") << "0\n";
  testutil::FakeServer ollama;
  ollama.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"models":[]})", "application/json");
  });
  ollama.Post("/api/generate", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"response":"kept","eval_count":2})", "application/json");
  });
  ollama.start();
  auto jobs = [&](const std::string& id) {
    const fs::path d = dir / ("jobs-" + id);
    fs::create_directories(d);
    std::ofstream(d / "job.json") << R"({"id":")" + id +
                                         R"(","model":"llama3:8b","payload":{"model":"llama3:8b","prompt":"x"}})";
    return d.string();
  };
  auto daemon = [&](const LocalDispatcher& dispatcher) {
    return start(exe_, {"-id=prov-wob", "-dispatcher=" + dispatcher.url(), "-state", winPath(dir / "state")},
                 {{"WINEPATH", winPath(dir / "bin")},
                  {"TANDREL_OLLAMA", ollama.url()},
                  {"DEVUDIZE_REPORT_BACKOFF_MS", "50"}});
  };

  {
    LocalDispatcher dispatcher({"--jobs-dir", jobs("wob-1"), "--fail-results", "503x2"});
    Daemon d = daemon(dispatcher);
    ASSERT_TRUE(d.waitForLine("[ai_inference] report of job wob-1 delivered after 3 attempts", kSearch))
        << d.rawStderr();
    ASSERT_TRUE(d.waitForLine("[ai_inference] ok=true dur=", kSearch)) << d.rawStderr();
    d.signalNow(SIGINT);
    EXPECT_EQ(d.wait(kSearch), 0) << d.rawStderr();
    const State state = dispatcher.state();
    EXPECT_EQ(dispatcher.stop(), 0);
    EXPECT_EQ(state.results, 1);
    ASSERT_EQ(state.reportBodies.size(), 3u);
    EXPECT_EQ(state.reportBodies[1], state.reportBodies[0]);
    EXPECT_EQ(state.reportBodies[2], state.reportBodies[0]);
    EXPECT_EQ(matching(d.lines(), "[ai_inference] report of job wob-1 failed: ").size(), 1u);
  }
  {
    LocalDispatcher dispatcher({"--jobs-dir", jobs("wob-2"), "--stall-results", "1"});
    {
      Daemon d = daemon(dispatcher);
      ASSERT_TRUE(dispatcher.log().waitForLine("jobs result provider=prov-wob -> held without an answer", kSearch))
          << d.rawStderr();
      d.signalNow(SIGKILL);
      d.wait(kSearch);
    }
    Daemon again = daemon(dispatcher);
    ASSERT_TRUE(dispatcher.log().waitForLine("jobs result job=wob-2 ok=true tokens=2", kSearch))
        << again.rawStderr() << dispatcher.log().rawStderr();
    again.signalNow(SIGINT);
    EXPECT_EQ(again.wait(kSearch), 0) << again.rawStderr();
    const State state = dispatcher.state();
    EXPECT_EQ(dispatcher.stop(), 0);
    EXPECT_EQ(state.results, 1);
    ASSERT_EQ(state.reportBodies.size(), 2u);
    EXPECT_EQ(state.reportBodies[1], state.reportBodies[0]);
  }
}

// The owner's control of the Windows build: devudizectl.exe finds the
// endpoint and the token in the state directory the daemon wrote them to,
// pauses it (no new search, heartbeats go on) and resumes it.
TEST_F(WineRoad, DevudizectlPausesAndResumesTheWindowsDaemon) {
  const std::string ctl = envOr("DEVUDIZE_WINDOWS_CTL");
  if (ctl.empty()) GTEST_SKIP() << "DEVUDIZE_WINDOWS_CTL is not set";
  testutil::TempDir dir;
  fs::create_directories(dir / "bin");
  const fs::path smi = dir / "bin" / "nvidia-smi.exe";
  fs::copy_file(fakeTool_, smi);
  // Below the AI tier: mining only, no Ollama.
  std::ofstream(smi.string() + ".out", std::ios::binary) << "0, NVIDIA GeForce RTX 3060 Ti, 8192, 551.86, GPU-ctl-0\r\n";
  std::ofstream(smi.string() + ".code") << "0\n";
  LocalDispatcher dispatcher({"--heartbeat-sec", "1"});
  Daemon d = start(exe_, {"-id=prov-winctl", "-dispatcher=" + dispatcher.url(), "-state", winPath(dir / "state")},
                   {{"WINEPATH", winPath(dir / "bin")},
                    {"DEVUDIZE_POW_SEARCH_MS", "500"},
                    {"DEVUDIZE_STATUS_ADDR", "127.0.0.1:0"}});
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running — provider=prov-winctl", kSearch)) << d.rawStderr();
  const std::string submit = "pow submit provider=prov-winctl ";
  const std::string beat = "heartbeat provider=prov-winctl ";
  ASSERT_TRUE(dispatcher.log().waitForLine(submit, kSearch)) << dispatcher.log().rawStderr();

  // devudizectl.exe under Wine. It prints its answer on standard output;
  // cmd's redirection hands it to the harness, which reads standard error.
  auto controlOut = [&](const std::string& command) {
    Daemon tool = start("cmd", {"/c", winPath(ctl) + " --state-dir " + winPath(dir / "state") + " " + command + " 1>&2"},
                        {});
    const int status = tool.wait(kSearch);
    // Standard output in text mode ends its lines in CRLF.
    std::vector<std::string> lines = tool.lines();
    for (auto& l : lines) {
      if (l.ends_with('\r')) l.pop_back();
    }
    return std::make_pair(status, lines);
  };
  auto paused = controlOut("pause");
  EXPECT_EQ(paused.first, 0);
  EXPECT_EQ(paused.second, (std::vector<std::string>{"paused by owner until resumed"}));
  ASSERT_TRUE(d.waitForLine("paused by owner until resumed", kSearch)) << d.rawStderr();
  const size_t atPause = dispatcher.count(submit);
  ASSERT_TRUE(dispatcher.log().waitForCount(beat, dispatcher.count(beat) + 3, kSearch));
  EXPECT_LE(dispatcher.count(submit), atPause + 1) << "a submission on its way may land, no more";
  const auto status = controlOut("status");
  EXPECT_EQ(status.first, 0);
  ASSERT_GE(status.second.size(), 2u);
  EXPECT_TRUE(status.second[0].starts_with("devudize 0.1.0 on windows/amd64, up ")) << status.second[0];
  EXPECT_TRUE(status.second[1].starts_with("work: paused by owner since ")) << status.second[1];

  auto resumed = controlOut("resume");
  EXPECT_EQ(resumed.first, 0);
  EXPECT_EQ(resumed.second, (std::vector<std::string>{"resumed by owner"}));
  ASSERT_TRUE(d.waitForLine("resumed by owner", kSearch));
  EXPECT_TRUE(dispatcher.log().waitForCount(submit, dispatcher.count(submit) + 1, kSearch));
  d.signalNow(SIGINT);
  EXPECT_EQ(d.wait(kSearch), 0) << d.rawStderr();
}

TEST_F(WineRoad, UpdateMovesTheRunningExecutableAsideAndExitsForTheServiceManager) {
  testutil::TempDir dir;
  fs::create_directories(dir / "install");
  const fs::path installed = dir / "install" / "devudize.exe";
  fs::copy_file(exe_, installed);
  // What an earlier update left behind.
  std::ofstream(installed.string() + ".old") << "stale";
  // A release that starts here: the twin that is 9.9.9.
  if (v9_.empty()) GTEST_SKIP() << "DEVUDIZE_WINDOWS_V9_EXE is not set";
  const fs::path release = dir / "release.exe";
  fs::copy_file(v9_, release);

  LocalDispatcher dispatcher(
      {"--release", release.string(), "--release-version", "9.9.9", "--changelog", "wine release"});
  Daemon d = start(installed.string(), {"-id=prov-wupd", "-dispatcher=" + dispatcher.url(), "-state",
                                        winPath(dir / "state")},
                   {{"TANDREL_MOCK_GPU", "1"}});
  EXPECT_EQ(d.wait(kSearch), 0) << d.rawStderr();
  EXPECT_EQ(dispatcher.stop(), 0);

  EXPECT_EQ(matching(d.lines(), "[updater] "),
            (std::vector<std::string>{
                "[updater] new version available: 0.1.0 → 9.9.9 (wine release)",
                "[updater] updated to 9.9.9 — restarting",
                "[updater] exec failed: not supported by windows — exiting for service manager to restart"}))
      << d.rawStderr();
  EXPECT_EQ(testutil::readFile(installed), testutil::readFile(release));
  EXPECT_EQ(testutil::readFile(installed.string() + ".old"), testutil::readFile(exe_))
      << "the running executable, moved aside in place of the leftover";
  for (const auto& entry : fs::directory_iterator(dir / "install")) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "devudize.exe" || name == "devudize.exe.old") << "left behind: " << name;
  }
}

// The updater's two checks on Windows. A release that does not start here
// (any program but the daemon, which answers the self-check with nothing) is
// refused before the switch. A release that starts but never reaches a
// heartbeat, here because each of its starts ends on a setting it refuses,
// is taken out after three starts, the console run restarted by the test as
// a service manager would.
TEST_F(WineRoad, UpdateRefusesAReleaseThatDoesNotStartAndTakesOutOneThatNeverComesUp) {
  if (v9_.empty()) GTEST_SKIP() << "DEVUDIZE_WINDOWS_V9_EXE is not set";
  testutil::TempDir dir;
  fs::create_directories(dir / "install");
  const fs::path installed = dir / "install" / "devudize.exe";
  fs::copy_file(exe_, installed);
  const std::string old = testutil::readFile(installed);
  auto beside = [&] {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir / "install")) {
      const std::string name = entry.path().filename().string();
      if (name != "devudize.exe") out.push_back(name);
    }
    return out;
  };
  const std::vector<std::string> args{"-id=prov-wtrial", "-state", winPath(dir / "state")};
  auto withURL = [&](const LocalDispatcher& dispatcher) {
    auto a = args;
    a.push_back("-dispatcher=" + dispatcher.url());
    return a;
  };
  {
    const fs::path release = dir / "tool.exe";
    fs::copy_file(fakeTool_, release);
    LocalDispatcher dispatcher({"--release", release.string(), "--release-version", "0.2.0"});
    Daemon d = start(installed.string(), withURL(dispatcher), {{"TANDREL_MOCK_GPU", "1"}, {"DEVUDIZE_UPDATE_CHECKS", "1"}});
    ASSERT_TRUE(d.waitForLine("[updater] release 0.2.0 refused: it does not start here: ", kSearch)) << d.rawStderr();
    ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running — provider=prov-wtrial", kSearch)) << d.rawStderr();
    d.signalNow(SIGINT);
    EXPECT_EQ(d.wait(kSearch), 0) << d.rawStderr();
    EXPECT_EQ(dispatcher.stop(), 0);
    const auto updater = matching(d.lines(), "[updater] ");
    ASSERT_EQ(updater.size(), 2u) << d.rawStderr();
    EXPECT_EQ(updater[0], "[updater] new version available: 0.1.0 → 0.2.0 ()");
    EXPECT_TRUE(updater[1].starts_with("[updater] release 0.2.0 refused: it does not start here: ")) << updater[1];
    EXPECT_EQ(testutil::readFile(installed), old);
    EXPECT_TRUE(beside().empty()) << ::testing::PrintToString(beside());
  }

  const fs::path release = dir / "release.exe";
  fs::copy_file(v9_, release);
  LocalDispatcher dispatcher({"--release", release.string(), "--release-version", "9.9.9"});
  std::vector<std::string> lines;
  std::vector<int> statuses;
  bool back = false;
  for (int launch = 0; launch < 7 && !back; ++launch) {
    // The first launch installs the release; the release's own ones end on
    // a setting it refuses, until it is taken out; then the previous one
    // runs as before.
    std::map<std::string, std::string> extra{{"TANDREL_MOCK_GPU", "1"}, {"DEVUDIZE_UPDATE_CHECKS", "1"}};
    const bool afterRollBack = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
                                 return l.find("did not come up") != std::string::npos;
                               }) != lines.end();
    if (launch > 0 && !afterRollBack) extra["DEVUDIZE_DRAIN_SEC"] = "never";
    Daemon d = start(installed.string(), withURL(dispatcher), extra);
    if (afterRollBack) {
      back = d.waitForLine("devudize v0.1.0 running — provider=prov-wtrial", kSearch);
      EXPECT_TRUE(back) << d.rawStderr();
      // Its version check, which comes after the clearing away of what the
      // roll-back left, leaves the refused release alone.
      EXPECT_TRUE(dispatcher.log().waitForCount("version ", 2, kSearch)) << dispatcher.log().rawStderr();
      d.signalNow(SIGINT);
    }
    statuses.push_back(d.wait(kSearch));
    const auto got = d.lines();
    lines.insert(lines.end(), got.begin(), got.end());
  }
  EXPECT_EQ(matching(dispatcher.lines(), "download ").size(), 1u);
  EXPECT_EQ(dispatcher.stop(), 0);
  ASSERT_TRUE(back) << ::testing::PrintToString(lines);
  // Installed and restarted; three failed starts; the roll-back's restart;
  // the previous release stopped by the test.
  EXPECT_EQ(statuses, (std::vector<int>{0, 1, 1, 1, 0, 0})) << ::testing::PrintToString(lines);
  EXPECT_EQ(matching(lines, "[updater] "),
            (std::vector<std::string>{
                "[updater] new version available: 0.1.0 → 9.9.9 ()", "[updater] updated to 9.9.9 — restarting",
                "[updater] exec failed: not supported by windows — exiting for service manager to restart",
                "[updater] release 9.9.9 did not come up after 3 starts; back to 0.1.0",
                "[updater] exec failed: not supported by windows — exiting for service manager to restart"}))
      << ::testing::PrintToString(lines);
  EXPECT_EQ(testutil::readFile(installed), old);
  // What the roll-back moved aside is cleared at the next start.
  EXPECT_TRUE(beside().empty()) << ::testing::PrintToString(beside());
  EXPECT_FALSE(fs::exists(dir / "state" / "update-trial.json"));
}

// GPU telemetry on Windows: nvml.dll is read from the system directory, and
// never from beside the executable; without it nvidia-smi.exe is asked.
// The stand-in nvml.dll beside the executable would open, so a daemon that
// took it would read NVML where it must fall back. With NVML, a Windows
// program of the test's own on the GPU is named and yielded to.
TEST_F(WineRoad, TelemetryReadsNVMLFromTheSystemDirectoryAndNeverBesideTheExecutable) {
  const std::string fakeNvml = envOr("DEVUDIZE_WINDOWS_FAKE_NVML");
  if (fakeNvml.empty()) GTEST_SKIP() << "DEVUDIZE_WINDOWS_FAKE_NVML is not set";
  const std::string prefix = envOr("WINEPREFIX").empty() ? envOr("HOME") + "/.wine" : envOr("WINEPREFIX");
  const fs::path systemNvml = fs::path(prefix) / "drive_c" / "windows" / "system32" / "nvml.dll";
  ASSERT_TRUE(fs::is_directory(systemNvml.parent_path())) << systemNvml;
  struct Remove {
    fs::path file;
    ~Remove() {
      std::error_code ec;
      fs::remove(file, ec);
    }
  } removeSystemNvml{systemNvml};
  fs::remove(systemNvml);

  testutil::TempDir dir;
  fs::create_directories(dir / "install");
  const fs::path installed = dir / "install" / "devudize.exe";
  fs::copy_file(exe_, installed);
  fs::copy_file(fakeNvml, dir / "install" / "nvml.dll");
  fs::create_directories(dir / "bin");
  const fs::path smi = dir / "bin" / "nvidia-smi.exe";
  fs::copy_file(fakeTool_, smi);
  std::ofstream(smi.string() + ".out", std::ios::binary) << "0, NVIDIA GeForce RTX 3060 Ti, 8192, 551.86, GPU-wtel-0\r\n";
  std::ofstream(smi.string() + ".alt", std::ios::binary)
      << "--query-gpu=uuid,\nGPU-wtel-0, 37, 1024, 8192, 64, 150.25, 1755, 7001\r\n";
  std::ofstream(smi.string() + ".code") << "0\n";
  const fs::path figures = dir / "nvml.txt";
  replaceFile(figures, "gpu uuid=GPU-wtel-0 util=55 memused=2147483648 memtotal=8589934592 temp=71 power=200000\n");

  FakeDispatcher dispatcher;
  dispatcher.registerAnswer = R"({"ok":true,"worker_token":"tok-wtel","heartbeat_sec":1,"assigned_models":[]})";
  dispatcher.defaults();
  dispatcher.server.start();
  auto run = [&] {
    return start(installed.string(), {"-id=prov-wtel", "-dispatcher=" + dispatcher.url(), "-state",
                                      winPath(dir / "state")},
                 {{"WINEPATH", winPath(dir / "bin")},
                  {"FAKE_NVML_FILE", winPath(figures)},
                  {"DEVUDIZE_TELEMETRY_INTERVAL", "1"},
                  {"DEVUDIZE_YIELD_GPU", "60"},
                  {"DEVUDIZE_STATUS_ADDR", "127.0.0.1:0"}});
  };
  // Waits until a scrape shows `series` at `value`; when it never does, the
  // last scrape's telemetry figures say why (rounds failing, or none run).
  auto shows = [](int port, const std::string& series, double value) {
    const auto until = std::chrono::steady_clock::now() + kSearch;
    for (;;) {
      auto res = httplib::Client("127.0.0.1", port).Get("/metrics");
      if (res) {
        const auto e = testutil::parseExposition(res->body);
        if (auto it = e.samples.find(series); it != e.samples.end() && it->second == value) return true;
      }
      if (std::chrono::steady_clock::now() >= until) {
        std::string seen;
        if (res) {
          for (const auto& [name, v] : testutil::parseExposition(res->body).samples) {
            if (name.starts_with("devudize_gpu_")) seen += name + " " + std::to_string(v) + "\n";
          }
        }
        ADD_FAILURE() << series << " never read " << value << "; the last scrape had:\n" << seen;
        return false;
      }
      std::this_thread::sleep_for(100ms);  // a scraper's pace; the daemon offers no event to wait for
    }
  };
  const std::string util = R"(devudize_gpu_utilization_ratio{gpu="0",uuid="GPU-wtel-0"})";
  const std::string temp = R"(devudize_gpu_temperature_celsius{gpu="0",uuid="GPU-wtel-0"})";
  {
    Daemon d = run();
    const int port = statusPort(d, kSearch);
    ASSERT_GT(port, 0) << d.rawStderr();
    EXPECT_TRUE(shows(port, R"(devudize_gpu_telemetry_source{source="nvidia-smi"})", 1)) << d.rawStderr();
    EXPECT_TRUE(shows(port, util, 0.37)) << d.rawStderr();
    EXPECT_TRUE(shows(port, temp, 64)) << d.rawStderr();
    d.signalNow(SIGINT);
    EXPECT_EQ(d.wait(kSearch), 0) << d.rawStderr();
    const auto fallback = matching(d.lines(), "gpu telemetry: ");
    ASSERT_EQ(fallback.size(), 1u) << d.rawStderr();
    EXPECT_TRUE(fallback[0].starts_with("gpu telemetry: NVML unavailable (")) << fallback[0];
    EXPECT_TRUE(fallback[0].ends_with("); reading nvidia-smi instead")) << fallback[0];
    EXPECT_EQ(fallback[0].find("install"), std::string::npos) << "looked beside the executable: " << fallback[0];
    EXPECT_EQ(matching(d.lines(), "gpu: "), std::vector<std::string>{"gpu: DEVUDIZE_YIELD_GPU needs NVML; not yielding"});
  }
  fs::copy_file(fakeNvml, systemNvml);
  {
    Daemon d = run();
    const int port = statusPort(d, kSearch);
    ASSERT_GT(port, 0) << d.rawStderr();
    EXPECT_TRUE(shows(port, R"(devudize_gpu_telemetry_source{source="nvml"})", 1)) << d.rawStderr();
    EXPECT_TRUE(shows(port, util, 0.55)) << d.rawStderr();
    EXPECT_TRUE(shows(port, temp, 71)) << d.rawStderr();
    EXPECT_TRUE(dispatcher.server.waitFor("/v1/provider/heartbeat", 1, kSearch));
    const auto until = std::chrono::steady_clock::now() + kSearch;
    auto heartbeatHas = [&](const std::string& fragment) {
      for (const auto& r : dispatcher.server.requests()) {
        if (r.target == "/v1/provider/heartbeat" && r.body.find(fragment) != std::string::npos) return true;
      }
      return false;
    };
    const std::string load = R"("gpu_util":55,"vram_used_mib":2048,"jobs_active":0})";
    for (size_t n = 2; !heartbeatHas(load) && std::chrono::steady_clock::now() < until; ++n) {
      (void)dispatcher.server.waitFor("/v1/provider/heartbeat", n, kSearch);
    }
    EXPECT_TRUE(heartbeatHas(load));

    // A program of the owner's on the GPU, named by Windows: the daemon
    // yields to it, and not to the desktop's compositor beside it, however
    // busy, nor to a window that barely uses the GPU.
    auto held = [&](const std::string& name) {
      const fs::path program = dir / "bin" / name;
      fs::copy_file(fakeTool_, program);
      std::ofstream(program.string() + ".hold") << "";
      std::unique_ptr<Daemon> run(new Daemon(start(program.string(), {}, {})));
      std::string pid;
      for (const auto until = std::chrono::steady_clock::now() + kSearch;
           pid.empty() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(100ms);  // the program says nothing when its id is written
        pid = testutil::readFile(program.string() + ".pid");
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r')) pid.pop_back();
      }
      return std::pair(std::move(run), pid);
    };
    auto [gameRun, gamePid] = held("RenderGame.exe");
    auto [dwmRun, dwmPid] = held("dwm.exe");
    auto [editorRun, editorPid] = held("Editor.exe");
    ASSERT_FALSE(gamePid.empty());
    ASSERT_FALSE(dwmPid.empty());
    ASSERT_FALSE(editorPid.empty());
    replaceFile(figures, "gpu uuid=GPU-wtel-0 util=55 memused=2147483648 gfx=" + dwmPid + "," + gamePid + "," +
                             editorPid + " putil=" + dwmPid + ":60," + gamePid + ":30," + editorPid + ":1\n");
    EXPECT_TRUE(d.waitForLine("gpu: RenderGame.exe (pid " + gamePid + ") is using GPU 0: yielding the GPU", kSearch))
        << d.rawStderr();
    EXPECT_TRUE(shows(port, "devudize_gpu_yielded", 1)) << d.rawStderr();
    {
      auto st = httplib::Client("127.0.0.1", port).Get("/status");
      ASSERT_TRUE(st);
      EXPECT_NE(st->body.find(R"("foreign_processes":[{"pid":)" + gamePid + R"(,"name":"RenderGame.exe"}])"),
                std::string::npos)
          << st->body;
    }
    dwmRun->signalNow(SIGKILL);
    editorRun->signalNow(SIGKILL);
    gameRun->signalNow(SIGKILL);

    // Lost and back: a line each way, and /healthz names the GPU meanwhile.
    replaceFile(figures, "gpu lost\n");
    ASSERT_TRUE(d.waitForLine("gpu telemetry: GPU 0 (GPU-wtel-0) lost: ", kSearch)) << d.rawStderr();
    const Seen lost = lookUntil(port, [](const Seen& s) { return s.health == 503; }, kSearch);
    EXPECT_EQ(lost.reason, "GPU 0 (GPU-wtel-0) lost\n");
    replaceFile(figures, "gpu uuid=GPU-wtel-0 util=55\n");
    ASSERT_TRUE(d.waitForLine("gpu telemetry: GPU 0 (GPU-wtel-0) back", kSearch)) << d.rawStderr();
    EXPECT_EQ(lookUntil(port, [](const Seen& s) { return s.health == 200; }, kSearch).health, 200);
    d.signalNow(SIGINT);
    EXPECT_EQ(d.wait(kSearch), 0) << d.rawStderr();
    EXPECT_EQ(matching(d.lines(), "gpu telemetry: NVML unavailable"), std::vector<std::string>{}) << d.rawStderr();
  }
}

// Runs a Windows command under Wine to its end; returns what it printed on
// standard error.
std::string wineCommand(WineRoad& road, std::vector<std::string> args, int* status = nullptr) {
  Daemon cmd = road.run(std::move(args));
  const int st = cmd.wait(60s);
  if (status != nullptr) *status = st;
  std::string out;
  for (const auto& l : cmd.lines()) out += l + "\n";
  return out;
}

// What a service needs under Wine: the stand-in nvidia-smi where the NVIDIA
// driver puts the real one (a service starts with the system's environment
// and PATH), and a Wine program that keeps the prefix's services alive.
// The stand-in goes again at the end.
class WineServiceHost {
 public:
  WineServiceHost(WineRoad& road, const testutil::TempDir& dir, const std::string& smiLine) {
    const fs::path prefix = envOr("WINEPREFIX");
    if (prefix.empty()) return;
    smi_ = prefix / "drive_c" / "windows" / "system32" / "nvidia-smi.exe";
    fs::copy_file(road.fakeTool_, smi_, fs::copy_options::overwrite_existing);
    std::ofstream(smi_.string() + ".out", std::ios::binary) << smiLine << "\r\n";
    std::ofstream(smi_.string() + ".code") << "0\n";
    // On Windows a service outlives whoever started it; under Wine it lives
    // only while some other program of the prefix runs.
    const fs::path session = dir / "session.exe";
    fs::copy_file(road.fakeTool_, session);
    std::ofstream(session.string() + ".hold") << "\n";
    sessionHolder_ = std::make_unique<Daemon>(std::vector<std::string>{session.string()}, road.env({}), WineRoad::wine());
    ready = true;
  }
  ~WineServiceHost() {
    for (const char* ext : {"", ".out", ".code"}) {
      if (!smi_.empty()) fs::remove(smi_.string() + ext);
    }
  }
  bool ready = false;

 private:
  fs::path smi_;
  std::unique_ptr<Daemon> sessionHolder_;
};

// A service of the test's own under Wine, created for devudize.exe with the
// given options, and removed again at the end.
class WineService {
 public:
  WineService(WineRoad& road, const testutil::TempDir& dir, const std::string& smiLine, const std::string& name)
      : name(name), road_(road), host_(road, dir, smiLine) {
    fs::create_directories(dir / "svc");
    installed = dir / "svc" / "devudize.exe";
    fs::copy_file(road.exe_, installed);
    log = dir / "svc" / "devudize.log";
    ready = host_.ready;
  }
  ~WineService() {
    if (created_) (void)wineCommand(road_, {"sc", "delete", name});
  }
  // Creates the service with `options` after the executable; `environment`
  // (NAME=value), when given, goes where a service's own environment lives.
  std::string create(const std::string& options, const std::string& environment = "") {
    int status = -1;
    std::string out = wineCommand(road_, {"sc", "create", name, "binpath=", "\"" + winPath(installed) + "\" " + options},
                                  &status);
    created_ = status == 0;
    if (created_ && !environment.empty()) {
      out += wineCommand(road_, {"reg", "add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + name, "/v",
                                 "Environment", "/t", "REG_MULTI_SZ", "/d", environment, "/f"},
                         &status);
      created_ = status == 0;
    }
    return created_ ? "" : out;
  }
  // sc prints on standard output; the harness reads standard error.
  std::string query() { return wineCommand(road_, {"cmd", "/c", "sc query " + name + " 1>&2"}); }
  std::string start() { return wineCommand(road_, {"cmd", "/c", "sc start " + name + " 1>&2"}); }
  void stop() { (void)wineCommand(road_, {"sc", "stop", name}); }
  // Polls until the service is stopped; returns the states seen.
  std::vector<std::string> waitStopped() {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + kSearch;
    while (std::chrono::steady_clock::now() < deadline) {
      seen.push_back(query());
      if (seen.back().find("STOPPED") != std::string::npos) break;
    }
    return seen;
  }
  std::string logText() const { return fs::exists(log) ? testutil::readFile(log) : std::string("(none)\n"); }

  bool ready = false;
  const std::string name;
  fs::path installed;
  fs::path log;

 private:
  WineRoad& road_;
  WineServiceHost host_;
  bool created_ = false;
};

// Settings for every service of a fresh Wine. Wine's service manager starts
// every service with one environment, made from the system's when it starts
// its first service, and ignores the service's own Environment value (which
// Windows reads): the settings go into the system environment of a fresh
// Wine here, and out again after, with Wine restarted.
class WineSystemEnvironment {
 public:
  WineSystemEnvironment(WineRoad& road, const std::map<std::string, std::string>& values) : road_(road) {
    restartWine();
    for (const auto& [name, value] : values) {
      int status = -1;
      const std::string out = wineCommand(road, {"reg", "add", kKey, "/v", name, "/d", value, "/f"}, &status);
      if (status != 0) error += name + ": " + out;
      names_.push_back(name);
    }
  }
  ~WineSystemEnvironment() {
    for (const auto& name : names_) (void)wineCommand(road_, {"reg", "delete", kKey, "/v", name, "/f"});
    restartWine();
  }
  // What went wrong setting them; empty when nothing did.
  std::string error;

 private:
  static constexpr const char* kKey = R"(HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment)";
  static void restartWine() {
    (void)platform::runCapture("wineserver", {"-k"}, 30s);
    (void)platform::runCapture("wineserver", {"-w"}, 30s);
  }
  WineRoad& road_;
  std::vector<std::string> names_;
};

TEST_F(WineRoad, RunsAsAServiceAndStopsOnTheServiceManagersStop) {
  testutil::TempDir dir;
  LocalDispatcher dispatcher({"--heartbeat-sec", "1"});
  // A GPU below the AI tier, so no Ollama is needed.
  WineService svc(*this, dir, "0, NVIDIA GeForce RTX 3060 Ti, 8192, 551.86, GPU-svc-0",
                  "devudize-test-" + std::to_string(dispatcher.port()));
  ASSERT_TRUE(svc.ready) << "the service test needs its own WINEPREFIX";
  const std::string failed = svc.create("-id=prov-svc -dispatcher=" + dispatcher.url());
  ASSERT_EQ(failed, "");
  const std::string started = svc.start();
  ASSERT_TRUE(dispatcher.log().waitForCount("heartbeat provider=prov-svc ", 2, kSearch))
      << "sc start:\n" << started << "sc query:\n" << svc.query() << "service log:\n" << svc.logText()
      << "dispatcher:\n" << dispatcher.log().rawStderr();
  EXPECT_NE(svc.query().find("RUNNING"), std::string::npos);

  svc.stop();
  // The service's log: devudize.log beside the executable, since a service
  // has no console. Reported stopped only once "shutdown" is logged.
  const std::string state = svc.waitStopped().back();
  EXPECT_NE(state.find("STOPPED"), std::string::npos) << state;
  EXPECT_NE(state.find("WIN32_EXIT_CODE    : 0 "), std::string::npos) << state;
  const auto lines = testutil::readLines(svc.log);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(" shutdown")) << svc.logText();
  EXPECT_NE(svc.logText().find("devudize v0.1.0 running — provider=prov-svc"), std::string::npos);
  EXPECT_EQ(dispatcher.stop(), 0);
  const auto registered = matching(dispatcher.lines(), "register ");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_TRUE(registered[0].starts_with("register provider=prov-svc gpus=1 version=0.1.0 os=windows arch=amd64 "))
      << registered[0];
}

// A service stop during a job with the drain set in the service's
// environment: the service stays stop-pending while the job finishes, its
// result reaches the dispatcher, and then it stops with exit code 0.
TEST_F(WineRoad, AServiceStopDrainsTheJobInProgress) {
  testutil::TempDir dir;
  standin::Standin ollama({.port = 0, .pullSeconds = 0, .generateSeconds = 6});
  ASSERT_TRUE(ollama.start().has_value());
  fs::create_directories(dir / "jobs");
  std::ofstream(dir / "jobs" / "job.json")
      << R"({"id":"svc-job","model":"llama3:8b","payload":{"model":"llama3:8b","prompt":"x","stream":false}})";
  const fs::path config = dir / "config.json";
  replaceFile(config, R"({"workloads":[{"name":"trell_pow","enabled":false}]})");
  LocalDispatcher dispatcher({"--heartbeat-sec", "1", "--models", "llama3:8b", "--jobs-dir", (dir / "jobs").string(),
                              "--config", config.string()});
  const WineSystemEnvironment environment(*this, {{"DEVUDIZE_DRAIN_SEC", "60"}});
  ASSERT_EQ(environment.error, "");
  WineService svc(*this, dir, "0, NVIDIA GeForce RTX 4090, 24576, 551.86, GPU-svcd-0",
                  "devudize-drain-" + std::to_string(dispatcher.port()));
  ASSERT_TRUE(svc.ready) << "the service test needs its own WINEPREFIX";
  const std::string failed = svc.create("-id=prov-svcd -dispatcher=" + dispatcher.url() + " -ollama=" + ollama.url(),
                                        "DEVUDIZE_DRAIN_SEC=60");
  ASSERT_EQ(failed, "");
  const std::string started = svc.start();
  ASSERT_TRUE(dispatcher.log().waitForLine("jobs next provider=prov-svcd -> 200 job svc-job", kSearch))
      << "sc start:\n" << started << "service log:\n" << svc.logText() << "dispatcher:\n"
      << dispatcher.log().rawStderr();
  // Held by the daemon, as a heartbeat says: a stop while the poll's answer
  // is still on its way would have the job handed back unrun.
  ASSERT_TRUE(dispatcher.log().waitForLine(" jobs_active=1 -> 200", kSearch)) << dispatcher.log().rawStderr();
  const auto stopped = std::chrono::steady_clock::now();
  svc.stop();
  const auto states = svc.waitStopped();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  ollama.stop();
  const State state = dispatcher.state();
  EXPECT_EQ(dispatcher.stop(), 0);

  EXPECT_NE(states.front().find("STOP_PENDING"), std::string::npos) << states.front();
  // While it drains, the service tells the manager how long it may take
  // (the drain, the last report's 5 s and 10 s for the exit) and moves its
  // checkpoint on.
  std::set<std::string> checkpoints;
  for (const auto& st : states) {
    if (st.find("STOP_PENDING") == std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(st, m, std::regex(R"(CHECKPOINT\s*:\s*(0x[0-9a-fA-F]+))"))) checkpoints.insert(m[1]);
    EXPECT_TRUE(std::regex_search(st, std::regex(R"(WAIT_HINT\s*:\s*0x124[fF]8)"))) << st;
  }
  EXPECT_GE(checkpoints.size(), 2u) << states.front();
  EXPECT_NE(states.back().find("STOPPED"), std::string::npos) << states.back();
  EXPECT_NE(states.back().find("WIN32_EXIT_CODE    : 0 "), std::string::npos) << states.back();
  ASSERT_EQ(state.recentResults.size(), 1u) << svc.logText();
  EXPECT_EQ(state.recentResults[0].jobID, "svc-job");
  EXPECT_TRUE(state.recentResults[0].ok);
  const auto lines = testutil::readLines(svc.log);
  std::vector<std::string> tail;
  bool seen = false;
  for (const auto& l : lines) {
    seen = seen || l.ends_with(" draining: finishing job svc-job (at most 60 s)");
    if (seen) tail.push_back(l.substr(std::min<size_t>(l.size(), 20)));
  }
  ASSERT_EQ(tail.size(), 3u) << svc.logText();
  EXPECT_TRUE(tail[1].starts_with("[ai_inference] ok=true ")) << tail[1];
  EXPECT_EQ(tail[2], "shutdown");
  std::printf("[ figures  ] service stop during a job under Wine: %.1f s to STOPPED (%zu queries)\n", took,
              states.size());
}

// The values of a registry key as `reg query` prints them, by name; empty
// when the key is not there.
std::map<std::string, std::string> registryValues(WineRoad& road, const std::string& key) {
  std::map<std::string, std::string> values;
  std::istringstream out(wineCommand(road, {"cmd", "/c", "reg query " + key + " 1>&2"}));
  const std::regex value(R"(^\s+(\S+)\s+REG_[A-Z_]+\s*(.*?)\r?$)");
  for (std::string line; std::getline(out, line);) {
    std::smatch m;
    if (std::regex_match(line, m, value)) values[m[1]] = m[2];
  }
  return values;
}

// Whether the process whose /proc directory is `proc` belongs to the Wine
// prefix `prefix`: every process of a prefix, the services its wineserver
// starts included, carries WINEPREFIX in the environment it started with.
bool inPrefix(const fs::path& proc, const fs::path& prefix) {
  std::ifstream in(proc / "environ", std::ios::binary);
  std::error_code ec;
  for (std::string var; std::getline(in, var, '\0');) {
    if (!var.starts_with("WINEPREFIX=")) continue;
    const fs::path theirs = fs::weakly_canonical(var.substr(std::string_view("WINEPREFIX=").size()), ec);
    return !ec && theirs == prefix;
  }
  return false;
}

// Linux processes of this test's prefix (WINEPREFIX) running the executable
// at `exe`, a Windows path: Wine starts a service under its Windows name, a
// program from Linux under its Linux one. Another prefix's devudize.exe (a
// second checkout's tests, a developer's own run) has the same Windows path
// and is not counted. A child the moment after its fork, before it runs a
// program of its own, still has its parent's name and is not counted.
std::vector<int> processesOf(const std::string& exe, const fs::path& linuxPath) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  std::error_code ec;
  const fs::path prefix = fs::weakly_canonical(envOr("WINEPREFIX"), ec);
  std::map<int, int> parents;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string argv0;
    if (!std::getline(in, argv0, '\0')) continue;
    if (lower(argv0) != lower(exe) && argv0 != linuxPath.string()) continue;
    if (!inPrefix(entry.path(), prefix)) continue;
    const std::string stat = testutil::readFile(entry.path() / "stat");
    const size_t comm = stat.rfind(')');
    int ppid = 0;
    if (comm != std::string::npos) (void)std::sscanf(stat.c_str() + comm + 1, " %*c %d", &ppid);
    parents[std::stoi(pid)] = ppid;
  }
  std::vector<int> found;
  for (const auto& [pid, ppid] : parents) {
    if (!parents.contains(ppid)) found.push_back(pid);
  }
  return found;
}

// Two processes under the installed service's Windows name, as the
// machine could hold them: one of this test's prefix and one of another
// prefix (another checkout's run). Only the first is the test's. Needs no
// Wine: a process's name and environment are all the lookup reads.
TEST(WineProcesses, OnlyThoseOfTheTestsOwnPrefixCount) {
  testutil::TempDir dir;
  const fs::path ours = dir.path() / "prefix";
  const fs::path theirs = dir.path() / "other-prefix";
  fs::create_directories(ours);
  fs::create_directories(theirs);
  const std::string exe = R"(C:\Program Files\devudize\devudize.exe)";
  const std::string saved = envOr("WINEPREFIX");
  ::setenv("WINEPREFIX", ours.c_str(), 1);
  auto standIn = [&](const fs::path& prefix) {
    const std::string env = "WINEPREFIX=" + prefix.string();
    const char* argv[] = {exe.c_str(), "60", nullptr};
    const char* envp[] = {env.c_str(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), const_cast<char**>(envp)),
              0);
    return pid;
  };
  const pid_t mine = standIn(ours);
  const pid_t other = standIn(theirs);
  const std::vector<int> found = processesOf(exe, "/nowhere/devudize.exe");
  for (const pid_t pid : {mine, other}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (saved.empty()) {
    ::unsetenv("WINEPREFIX");
  } else {
    ::setenv("WINEPREFIX", saved.c_str(), 1);
  }
  EXPECT_EQ(found, std::vector<int>{mine});
}

// The installer: a silent install with the provider's settings leaves a
// running service set up as the manual steps set it up, its executable and
// log in a folder of their own that not every user can open; settings that
// would change the command line are refused before anything is touched; a
// second build installed over it stops the service first, waiting for the
// job in progress, keeps its settings and state, clears what an earlier
// layout left in the install folder and starts it again; a link planted
// where the service's folder goes leads the installer nowhere; the
// uninstaller leaves no service, process or program folder, and the state
// only when asked to. Runs when DEVUDIZE_WINDOWS_SETUP and
// DEVUDIZE_WINDOWS_SETUP_NEXT name two builds of the installer, in a prefix
// of the test's own.
TEST_F(WineRoad, SetupInstallsUpgradesAndUninstallsTheService) {
  const std::string setup = envOr("DEVUDIZE_WINDOWS_SETUP");
  const std::string next = envOr("DEVUDIZE_WINDOWS_SETUP_NEXT");
  if (setup.empty() || next.empty()) GTEST_SKIP() << "DEVUDIZE_WINDOWS_SETUP and DEVUDIZE_WINDOWS_SETUP_NEXT are not set";
  const fs::path prefix = envOr("WINEPREFIX");
  ASSERT_FALSE(prefix.empty()) << "the installer test needs its own WINEPREFIX";
  const fs::path program = prefix / "drive_c" / "Program Files" / "devudize";
  const fs::path state = prefix / "drive_c" / "windows" / "ServiceProfiles" / "LocalService" / "AppData" / "Local" /
                         "Tandrel";
  // The service's own folder, the one place it may change: the updater
  // replaces the executable there and the service writes its log there.
  const fs::path bin = program / "bin";
  const std::string exe = R"(C:\Program Files\devudize\bin\devudize.exe)";
  const std::string serviceKey = R"(HKLM\SYSTEM\CurrentControlSet\Services\devudize)";
  const std::string settingsKey = R"(HKLM\Software\devudize)";
  const std::string uninstallKey = R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\devudize)";
  ASSERT_FALSE(fs::exists(program)) << "devudize is installed in this prefix already";

  testutil::TempDir dir;
  standin::Standin ollama({.port = 0, .pullSeconds = 0, .generateSeconds = 6});
  ASSERT_TRUE(ollama.start().has_value());
  const fs::path config = dir / "config.json";
  replaceFile(config, R"({"workloads":[{"name":"trell_pow","enabled":false}]})");
  LocalDispatcher dispatcher({"--heartbeat-sec", "1", "--models", "llama3:8b", "--config", config.string()});
  // The drain, which an upgrade must wait for, and the local Ollama; the
  // installer sets the first where Windows reads it.
  const WineSystemEnvironment environment(*this, {{"DEVUDIZE_DRAIN_SEC", "60"}, {"TANDREL_OLLAMA", ollama.url()}});
  ASSERT_EQ(environment.error, "");
  WineServiceHost host(*this, dir, "0, NVIDIA GeForce RTX 4090, 24576, 551.86, GPU-setup-0");
  ASSERT_TRUE(host.ready);
  // Runs the uninstaller in place of the one Windows starts: that one copies
  // itself away and returns at once, this one returns when it is done.
  auto uninstall = [&](bool purge) {
    const fs::path copy = dir / "uninstall.exe";
    fs::copy_file(program / "uninstall.exe", copy, fs::copy_options::overwrite_existing);
    std::vector<std::string> args{copy.string(), "/S"};
    if (purge) args.push_back("/PURGE");
    // The folder after "_?=" unquoted, which Wine quotes when it is one
    // argument with a blank.
    args.insert(args.end(), {R"(_?=C:\Program)", R"(Files\devudize)"});
    int status = -1;
    const std::string out = wineCommand(*this, args, &status);
    return status == 0 ? std::string() : "status " + std::to_string(status) + ": " + out;
  };
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    if (fs::exists(program / "uninstall.exe")) (void)uninstall(true);
    (void)wineCommand(*this, {"sc", "delete", "devudize"});
    std::error_code ec;
    fs::remove_all(state, ec);
    // A link the test planted, should an installer have left it.
    if (fs::is_symlink(bin, ec)) fs::remove(bin, ec);
    fs::remove(program, ec);
  }};
  fs::remove_all(state);

  int status = -1;
  std::string out = wineCommand(*this, {setup, "/S", "/ID=prov-setup", "/DISPATCHER=" + dispatcher.url(), "/WALLET=Wa11et"},
                                &status);
  ASSERT_EQ(status, 0) << out;
  ASSERT_TRUE(dispatcher.log().waitForCount("heartbeat provider=prov-setup ", 2, kSearch))
      << "service log:\n" << (fs::exists(bin / "devudize.log") ? testutil::readFile(bin / "devudize.log") : "")
      << "dispatcher:\n" << dispatcher.log().rawStderr();
  const std::string commandLine = "\"" + exe + "\" -id=prov-setup -dispatcher=" + dispatcher.url() +
                                  R"( -wallet=Wa11et -state="C:\windows\ServiceProfiles\LocalService\AppData\Local\Tandrel")";
  auto service = registryValues(*this, serviceKey);
  EXPECT_EQ(service["ImagePath"], commandLine);
  EXPECT_EQ(service["ObjectName"], R"(NT AUTHORITY\LocalService)");
  EXPECT_EQ(service["Start"], "0x2") << "automatic";
  EXPECT_EQ(service["Environment"],
            R"(DEVUDIZE_DRAIN_SEC=60\0DEVUDIZE_UPDATE_CHECKS=1\0DEVUDIZE_STATUS_ADDR=127.0.0.1:9464)");
  EXPECT_EQ(service["PreshutdownTimeout"], "0x15f90");
  const auto settings = registryValues(*this, settingsKey);
  EXPECT_EQ(settings, (std::map<std::string, std::string>{{"Dispatcher", dispatcher.url()},
                                                         {"ProviderId", "prov-setup"},
                                                         {"Version", "0.1.0"},
                                                         {"Wallet", "Wa11et"}}));
  const auto entry = registryValues(*this, uninstallKey);
  EXPECT_EQ(entry.at("UninstallString"), R"("C:\Program Files\devudize\uninstall.exe")");
  EXPECT_EQ(entry.at("QuietUninstallString"), R"("C:\Program Files\devudize\uninstall.exe" /S)");
  const std::string firstVersion = entry.at("DisplayVersion");
  for (const char* file : {"README.txt", "uninstall.exe", "devudizectl.exe", "bin"}) {
    EXPECT_TRUE(fs::exists(program / file)) << file;
  }
  EXPECT_FALSE(fs::exists(program / "devudize.exe")) << "the service's executable beside the uninstaller";
  EXPECT_TRUE(fs::is_regular_file(bin / "devudize.exe"));
  // Wine keeps no access lists: it maps a DACL onto the Unix mode, where
  // the others' bits stand for Everyone. What the service may change, and
  // its log, which names the provider, are not for every user.
  auto everyone = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::others_all; };
  EXPECT_EQ(everyone(bin), fs::perms::none) << bin;
  EXPECT_EQ(everyone(bin / "devudize.log"), fs::perms::none) << "the log, which names the provider";
  const std::vector<int> servicePids = processesOf(exe, bin / "devudize.exe");
  EXPECT_EQ(servicePids.size(), 1u);
  // What the daemon keeps, kept across upgrades and a plain uninstall.
  ASSERT_TRUE(fs::is_directory(state));
  std::ofstream(state / "kept") << "state\n";

  // Settings that would add to, or break, the service's command line are
  // refused with status 2, and the running service is left as it was.
  for (const std::string bad : {"/ID=prov-x -wallet=evil", "/ID=prov\"x", "/ID=prov%PATH%", "/ID=",
                                "/DISPATCHER=file://x", "/DISPATCHER=http://x -id=evil", "/WALLET=Wa11et -id=evil"}) {
    out = wineCommand(*this, {setup, "/S", bad}, &status);
    EXPECT_EQ(status, 2) << bad << ": " << out;
    EXPECT_TRUE(out.starts_with("devudize setup: ")) << bad << ": " << out;
  }
  EXPECT_EQ(registryValues(*this, serviceKey)["ImagePath"], commandLine);
  EXPECT_EQ(registryValues(*this, settingsKey), settings);
  EXPECT_EQ(processesOf(exe, bin / "devudize.exe"), servicePids) << "not stopped, not started again";

  // The next build over it, given no settings, while a job is in progress:
  // the installer waits for the service, which finishes and reports the job
  // first.
  const size_t held = dispatcher.count(" jobs_active=1 -> 200");
  ASSERT_EQ(dispatcher.queueJob("upgrade-job"), 201);
  ASSERT_TRUE(dispatcher.log().waitForLine("jobs next provider=prov-setup -> 200 job upgrade-job", kSearch))
      << dispatcher.log().rawStderr();
  // Held by the daemon, as a heartbeat says, before the upgrade stops it.
  ASSERT_TRUE(dispatcher.log().waitForCount(" jobs_active=1 -> 200", held + 1, kSearch)) << dispatcher.log().rawStderr();
  const size_t heartbeats = dispatcher.count("heartbeat provider=prov-setup ");
  // What an earlier release kept in the install folder, which the service
  // could write: its log, readable by every user, and an update's leftover.
  std::ofstream(program / "devudize.log") << "devudize v0.0.9 running — provider=prov-setup\n";
  std::ofstream(program / "devudize.exe.old") << "the service's\n";
  // The installer holds the service's process before it sends the stop:
  // once the service has stopped, its process id may name another program,
  // which the installer would wait on and end. Wine's relay channel shows
  // the calls in the order they are made.
  const std::string debugKey = R"(HKCU\Software\Wine\Debug)";
  (void)wineCommand(*this, {"reg", "add", debugKey, "/v", "RelayInclude", "/d",
                            "kernelbase.OpenProcess;sechost.ControlService;kernel32.OpenProcess;advapi32.ControlService",
                            "/f"},
                    &status);
  ASSERT_EQ(status, 0);
  std::vector<std::string> calls;
  {
    auto traced = env({});
    traced["WINEDEBUG"] = "+relay";
    Daemon upgrade({next, "/S"}, traced, wine());
    status = upgrade.wait(kSearch);
    out.clear();
    const std::regex call(R"(:Call [A-Za-z0-9]+\.(OpenProcess|ControlService)\((\w+),(\w+),)");
    for (const auto& l : upgrade.lines()) {
      std::smatch m;
      if (std::regex_search(l, m, call)) {
        calls.push_back(m[1].str() + (m[1] == "OpenProcess" ? " " + m[2].str() : " " + m[3].str()));
      } else if (l.find(":trace:") == std::string::npos) {
        out += l + "\n";
      }
    }
  }
  (void)wineCommand(*this, {"reg", "delete", debugKey, "/v", "RelayInclude", "/f"});
  ASSERT_EQ(status, 0) << out;
  // SYNCHRONIZE | PROCESS_TERMINATE, then SERVICE_CONTROL_STOP.
  EXPECT_EQ(calls, (std::vector<std::string>{"OpenProcess 00100001", "ControlService 00000001"}));
  for (const char* file : {"devudize.log", "devudize.exe.old"}) EXPECT_FALSE(fs::exists(program / file)) << file;
  const State afterUpgrade = dispatcher.state();
  ASSERT_EQ(afterUpgrade.recentResults.size(), 1u) << testutil::readFile(bin / "devudize.log");
  EXPECT_EQ(afterUpgrade.recentResults[0].jobID, "upgrade-job");
  EXPECT_TRUE(afterUpgrade.recentResults[0].ok);
  ASSERT_TRUE(dispatcher.log().waitForCount("heartbeat provider=prov-setup ", heartbeats + 2, kSearch))
      << dispatcher.log().rawStderr();
  EXPECT_NE(registryValues(*this, uninstallKey).at("DisplayVersion"), firstVersion);
  EXPECT_EQ(registryValues(*this, serviceKey)["ImagePath"], commandLine);
  EXPECT_EQ(registryValues(*this, settingsKey).at("ProviderId"), "prov-setup");
  EXPECT_EQ(testutil::readFile(state / "kept"), "state\n");
  EXPECT_EQ(matching(dispatcher.lines(), "register provider=prov-setup ").size(), 2u);
  // Stopped before its files were replaced: the first run drained and
  // ended with its "shutdown" before the second began.
  std::vector<std::string> runs;
  for (const auto& l : testutil::readLines(bin / "devudize.log")) {
    if (l.find(" devudize v") != std::string::npos && l.find(" running — provider=prov-setup") != std::string::npos) {
      runs.push_back("run");
    } else if (l.ends_with(" draining: finishing job upgrade-job (at most 60 s)")) {
      runs.push_back("drain");
    } else if (l.ends_with(" shutdown")) {
      runs.push_back("shutdown");
    }
  }
  EXPECT_EQ(runs, (std::vector<std::string>{"run", "drain", "shutdown", "run"}))
      << testutil::readFile(bin / "devudize.log");
  EXPECT_EQ(processesOf(exe, bin / "devudize.exe").size(), 1u);

  // Uninstalled, then installed again and uninstalled with the data.
  for (const bool purge : {false, true}) {
    SCOPED_TRACE(purge ? "/PURGE" : "keeping the data");
    if (purge) {
      // A link where the service's folder goes, as the service could have
      // put one: the elevated installer neither writes into nor removes
      // from what it points at. Windows lets it remove a junction and go on;
      // Wine cannot remove a Unix link, so the installer refuses.
      testutil::TempDir elsewhere;
      std::ofstream(elsewhere / "devudize.exe.old") << "not the installer's\n";
      fs::create_directories(program);
      fs::create_directory_symlink(elsewhere.path(), bin);
      out = wineCommand(*this, {setup, "/S", "/ID=prov-setup", "/DISPATCHER=" + dispatcher.url()}, &status);
      EXPECT_EQ(testutil::readFile(elsewhere / "devudize.exe.old"), "not the installer's\n") << out;
      EXPECT_FALSE(fs::exists(elsewhere / "devudize.exe")) << out;
      if (status == 0) {
        EXPECT_FALSE(fs::is_symlink(bin));
      } else {
        EXPECT_EQ(status, 2) << out;
        EXPECT_NE(out.find("bin back for the installer: it is a link"), std::string::npos) << out;
        fs::remove(bin);
        out = wineCommand(*this, {setup, "/S", "/ID=prov-setup", "/DISPATCHER=" + dispatcher.url()}, &status);
      }
      ASSERT_EQ(status, 0) << out;
      ASSERT_EQ(processesOf(exe, bin / "devudize.exe").size(), 1u);
    }
    // The service's state directory is the service's to lay out: a link in
    // it leads the removal of the data nowhere.
    testutil::TempDir outside;
    if (purge) {
      std::ofstream(outside / "precious") << "not the service's\n";
      ASSERT_TRUE(fs::is_directory(state));
      fs::create_directory_symlink(outside.path(), state / "planted");
    }
    ASSERT_EQ(uninstall(purge), "");
    EXPECT_EQ(testutil::readFile(outside / "precious"), purge ? "not the service's\n" : "");
    EXPECT_EQ(wineCommand(*this, {"cmd", "/c", "sc query devudize 1>&2"}).find("devudize"), std::string::npos);
    EXPECT_TRUE(registryValues(*this, serviceKey).empty());
    EXPECT_EQ(processesOf(exe, bin / "devudize.exe"), std::vector<int>{});
    EXPECT_FALSE(fs::exists(program));
    EXPECT_TRUE(registryValues(*this, uninstallKey).empty());
    EXPECT_TRUE(registryValues(*this, settingsKey).empty());
    EXPECT_EQ(fs::exists(state / "kept"), !purge);
    // Windows removes a junction itself; Wine cannot remove a Unix link, so
    // there the link alone stays.
    if (purge && fs::is_symlink(state / "planted")) {
      EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1) << "more than the link stayed";
      fs::remove(state / "planted");
    } else {
      EXPECT_EQ(fs::exists(state), !purge);
    }
  }
  EXPECT_EQ(dispatcher.stop(), 0);
}

}  // namespace wine_road_test
}  // namespace devudize::e2e
