// The Windows executable on the road: devudize.exe under Wine against the
// Linux devdispatcher, with a stand-in nvidia-smi.exe on the Windows PATH
// and a fake Ollama on 127.0.0.1. Runs when DEVUDIZE_WINDOWS_EXE names the
// cross-built executable and DEVUDIZE_WINDOWS_FAKE_TOOL its fake_tool.exe
// (scripts/test-windows sets both); skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/e2e/daemon.h"
#include "tests/e2e/local_dispatcher.h"
#include "tests/testutil/prometheus.h"
#include "tests/testutil/testutil.h"

namespace devudize::e2e {
namespace {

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
  // A Windows program under Wine with nothing but Wine's own variables.
  Daemon run(std::vector<std::string> args) {
    return Daemon(std::move(args), env({}), envOr("DEVUDIZE_WINE").empty() ? "/usr/bin/wine" : envOr("DEVUDIZE_WINE"));
  }
  Daemon start(const std::string& exe, std::vector<std::string> args, std::map<std::string, std::string> extra) {
    args.insert(args.begin(), exe);
    return Daemon(std::move(args), env(std::move(extra)), envOr("DEVUDIZE_WINE").empty() ? "/usr/bin/wine"
                                                                                          : envOr("DEVUDIZE_WINE"));
  }
  std::string exe_;
  std::string fakeTool_;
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

TEST_F(WineRoad, UpdateMovesTheRunningExecutableAsideAndExitsForTheServiceManager) {
  testutil::TempDir dir;
  fs::create_directories(dir / "install");
  const fs::path installed = dir / "install" / "devudize.exe";
  fs::copy_file(exe_, installed);
  // What an earlier update left behind.
  std::ofstream(installed.string() + ".old") << "stale";
  // Any executable will do as the release: it is checked by digest only.
  const fs::path release = dir / "release.exe";
  fs::copy_file(fakeTool_, release);

  LocalDispatcher dispatcher(
      {"--release", release.string(), "--release-version", "0.2.0", "--changelog", "wine release"});
  Daemon d = start(installed.string(), {"-id=prov-wupd", "-dispatcher=" + dispatcher.url(), "-state",
                                        winPath(dir / "state")},
                   {{"TANDREL_MOCK_GPU", "1"}});
  EXPECT_EQ(d.wait(kSearch), 0) << d.rawStderr();
  EXPECT_EQ(dispatcher.stop(), 0);

  EXPECT_EQ(matching(d.lines(), "[updater] "),
            (std::vector<std::string>{
                "[updater] new version available: 0.1.0 → 0.2.0 (wine release)",
                "[updater] updated to 0.2.0 — restarting",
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

TEST_F(WineRoad, RunsAsAServiceAndStopsOnTheServiceManagersStop) {
  testutil::TempDir dir;
  fs::create_directories(dir / "svc");
  const fs::path installed = dir / "svc" / "devudize.exe";
  fs::copy_file(exe_, installed);
  // A service starts with the system's environment and PATH: the stand-in
  // nvidia-smi goes where the NVIDIA driver puts the real one. A GPU below
  // the AI tier, so no Ollama is needed.
  const fs::path prefix = envOr("WINEPREFIX");
  ASSERT_FALSE(prefix.empty()) << "the service test needs its own WINEPREFIX";
  const fs::path smi = prefix / "drive_c" / "windows" / "system32" / "nvidia-smi.exe";
  fs::copy_file(fakeTool_, smi, fs::copy_options::overwrite_existing);
  std::ofstream(smi.string() + ".out", std::ios::binary) << "0, NVIDIA GeForce RTX 3060 Ti, 8192, 551.86, GPU-svc-0\r\n";
  std::ofstream(smi.string() + ".code") << "0\n";
  struct Cleanup {
    fs::path smi;
    ~Cleanup() {
      for (const char* ext : {"", ".out", ".code"}) fs::remove(smi.string() + ext);
    }
  } cleanup{smi};

  LocalDispatcher dispatcher({"--heartbeat-sec", "1"});
  const std::string name = "devudize-test-" + std::to_string(dispatcher.port());
  int status = -1;
  const std::string created = wineCommand(*this, {"sc", "create", name, "binpath=",
                                                  "\"" + winPath(installed) + "\" -id=prov-svc -dispatcher=" +
                                                      dispatcher.url()},
                                          &status);
  ASSERT_EQ(status, 0) << created;
  struct Remove {
    WineRoad& road;
    std::string name;
    ~Remove() { (void)wineCommand(road, {"sc", "delete", name}); }
  } remove{*this, name};

  // sc prints on standard output; the harness reads standard error.
  const std::vector<std::string> query{"cmd", "/c", "sc query " + name + " 1>&2"};
  const std::vector<std::string> startService{"cmd", "/c", "sc start " + name + " 1>&2"};
  const fs::path log = dir / "svc" / "devudize.log";
  // On Windows a service outlives whoever started it; under Wine it lives
  // only while some other program of the prefix runs.
  const fs::path session = dir / "session.exe";
  fs::copy_file(fakeTool_, session);
  std::ofstream(session.string() + ".hold") << "\n";
  Daemon sessionHolder = start(session.string(), {}, {});
  const std::string started = wineCommand(*this, startService);
  ASSERT_TRUE(dispatcher.log().waitForCount("heartbeat provider=prov-svc ", 2, kSearch))
      << "sc start:\n" << started << "sc query:\n" << wineCommand(*this, query) << "service log:\n"
      << (fs::exists(log) ? testutil::readFile(log) : std::string("(none)\n")) << "dispatcher:\n"
      << dispatcher.log().rawStderr();
  EXPECT_NE(wineCommand(*this, query).find("RUNNING"), std::string::npos);

  (void)wineCommand(*this, {"sc", "stop", name});
  // The service's log: devudize.log beside the executable, since a service
  // has no console. Reported stopped only once "shutdown" is logged.
  std::string state;
  const auto deadline = std::chrono::steady_clock::now() + kSearch;
  while (std::chrono::steady_clock::now() < deadline) {
    state = wineCommand(*this, query);
    if (state.find("STOPPED") != std::string::npos) break;
  }
  EXPECT_NE(state.find("STOPPED"), std::string::npos) << state;
  EXPECT_NE(state.find("WIN32_EXIT_CODE    : 0 "), std::string::npos) << state;
  const auto lines = testutil::readLines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(" shutdown")) << testutil::readFile(log);
  EXPECT_NE(testutil::readFile(log).find("devudize v0.1.0 running — provider=prov-svc"), std::string::npos);
  EXPECT_EQ(dispatcher.stop(), 0);
  const auto registered = matching(dispatcher.lines(), "register ");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_TRUE(registered[0].starts_with("register provider=prov-svc gpus=1 version=0.1.0 os=windows arch=amd64 "))
      << registered[0];
}

}  // namespace
}  // namespace devudize::e2e
