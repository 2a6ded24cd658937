// The jobs the provider is paid for are not lost: a self-update waits for
// the job in progress and its report before the restart, and with
// DEVUDIZE_DRAIN_SEC a stop lets the job finish, or hands it back to the
// pool as failed, before the process ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/platform/platform.h"
#include "tests/e2e/daemon.h"
#include "tests/e2e/fake_dispatcher.h"
#include "tests/e2e/journal.h"
#include "tests/e2e/local_dispatcher.h"
#include "tools/standin-ollama/standin.h"

namespace devudize::e2e {
namespace drain_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;

// A search takes ten seconds; leave room for a loaded machine.
constexpr auto kWait = 40s;

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The lines from the first one starting with `from` on.
std::vector<std::string> linesFrom(const std::vector<std::string>& lines, const std::string& from) {
  auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(from); });
  return {it, lines.end()};
}

// A machine of the AI tier: one 24 GiB GPU from nvidia-smi on a private
// PATH and the Ollama stand-in, whose generations take `generateSeconds`.
class Rig {
 public:
  explicit Rig(double generateSeconds) : ollama({.port = 0, .pullSeconds = 0, .generateSeconds = generateSeconds}) {
    fs::create_directories(dir / "bin");
    testutil::writeScript(dir / "bin" / "nvidia-smi", "echo '0, NVIDIA GeForce RTX 4090, 24576, 550.54, GPU-drain-0'\n");
    started = ollama.start().has_value();
  }
  ~Rig() { ollama.stop(); }
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra) const {
    extra.emplace("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    extra.emplace("LOCALAPPDATA", dir.path().string());
    extra.emplace("TANDREL_OLLAMA", ollama.url());
    return extra;
  }
  // One job for the model the dispatcher assigns.
  void queueJob(const std::string& id) const {
    fs::create_directories(dir / "jobs");
    std::ofstream(dir / "jobs" / (id + ".json"))
        << R"({"id":")" << id
        << R"(","model":"llama3:8b","payload":{"model":"llama3:8b","prompt":"paid work","stream":false}})";
  }
  testutil::TempDir dir;
  standin::Standin ollama;
  bool started = false;
};

// ------------------------------------------------------------------ update

// A release the fake dispatcher announces only once `announce` says so: the
// first check of the updater waits for it. The release is a script that
// says it started and ends.
class HeldRelease {
 public:
  explicit HeldRelease(const testutil::TempDir& dir) : dir_(dir) {
    fs::create_directories(dir / "install");
    installed = dir / "install" / "devudize";
    fs::copy_file(binary(), installed);
    const fs::path release = dir / "release";
    // Its self-check answers as release 9.9.9 would.
    testutil::writeScript(release, "if [ \"$DEVUDIZE_SELF_CHECK\" = 1 ]; then echo 9.9.9; exit 0; fi\n"
                                   "echo \"release started\" >&2\nexit 0\n");
    releaseBytes_ = testutil::readFile(release);
    auto sum = platform::runCapture("sha256sum", {release.string()});
    if (sum) digest_ = sum->stdoutText.substr(0, 64);
  }
  void install(FakeDispatcher& dispatcher) {
    dispatcher.server.Get("/v1/version", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 30s, [&] { return announced_; });
      const std::string url = "http://" + req.get_header_value("Host") + "/releases/devudize";
      res.set_content(R"({"version":"9.9.9","download_url":")" + url + R"(","sha256":")" + digest_ +
                          R"(","changelog":"e2e"})",
                      "application/json");
    });
    dispatcher.server.Get("/releases/devudize", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(releaseBytes_, "application/octet-stream");
    });
  }
  // The first call announces; later ones change nothing.
  void announce() {
    {
      std::lock_guard lock(mu_);
      if (announced_) return;
      announced_ = true;
      announcedAt = std::chrono::steady_clock::now();
    }
    cv_.notify_all();
  }
  ~HeldRelease() { announce(); }
  fs::path installed;
  std::chrono::steady_clock::time_point announcedAt;

 private:
  const testutil::TempDir& dir_;
  std::string releaseBytes_;
  std::string digest_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool announced_ = false;
};

// What the fake dispatcher saw of the job, in order, and whether it is gone.
struct JobDesk : Journal {
  bool handedOut = false;  // guarded by mu
};

// Serves one job, records the polls that hand it out and its report, and
// tells `onHandedOut` when the job is gone.
void serveOneJob(FakeDispatcher& dispatcher, JobDesk& desk, std::function<void()> onHandedOut) {
  dispatcher.server.Get("/v1/provider/jobs/next", [&desk, onHandedOut](const httplib::Request&, httplib::Response& res) {
    bool first = false;
    {
      std::lock_guard lock(desk.mu);
      first = !desk.handedOut;
      desk.handedOut = true;
    }
    if (!first) {
      res.status = 204;
      return;
    }
    desk.add("job handed out");
    res.set_content(R"({"id":"job-paid","model":"llama3:8b","payload":{"model":"llama3:8b","prompt":"x","stream":false}})",
                    "application/json");
    onHandedOut();
  });
  dispatcher.server.Post("/v1/provider/jobs/result", [&desk](const httplib::Request& req, httplib::Response& res) {
    desk.add("result " + req.body.substr(0, req.body.find(',', req.body.find(',') + 1)));
    res.status = 204;
  });
}

// A release announced while a job runs is installed at once but restarts
// only after the job's result reached the dispatcher and was logged; a
// generation that never ends holds the restart only as long as Ollama's
// limit lets it run. The release is announced once a heartbeat says the
// daemon holds the job: one announced while the poll is still on its way
// would have the job handed back unrun.
TEST(UpdateWaits, ForTheJobInProgressAndItsReport) {
  struct Case {
    const char* what;
    double generateSeconds;
    std::map<std::string, std::string> env;
    std::string report;  // how the report starts
    std::string resultLine;
  };
  const Case cases[] = {
      {"a job of two seconds", 2, {}, R"(result {"job_id":"job-paid","ok":true)", "[ai_inference] ok=true "},
      {"a generation that never ends",
       3600,
       {{"DEVUDIZE_OLLAMA_TIMEOUT", "3"}},
       R"(result {"job_id":"job-paid","ok":false)",
       "[ai_inference] ok=false "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.generateSeconds);
    ASSERT_TRUE(rig.started);
    HeldRelease release(rig.dir);
    JobDesk desk;
    FakeDispatcher dispatcher;
    dispatcher.registerAnswer =
        R"({"ok":true,"worker_token":"tok-upd","heartbeat_sec":1,"assigned_models":["llama3:8b"]})";
    serveOneJob(dispatcher, desk, [] {});
    dispatcher.server.Post("/v1/provider/heartbeat", [&release](const httplib::Request& req, httplib::Response& res) {
      if (req.body.find(R"("jobs_active":1)") != std::string::npos) release.announce();
      res.status = 204;
    });
    release.install(dispatcher);
    dispatcher.defaults();
    dispatcher.server.start();

    auto env = rig.env(c.env);
    env["TANDREL_DISPATCHER"] = dispatcher.url();
    Daemon d({"-id=prov-upd"}, env, release.installed.string());
    ASSERT_TRUE(d.waitForLine("release started", kWait)) << d.rawStderr();
    const double held = secondsSince(release.announcedAt);
    EXPECT_EQ(d.wait(), 0);
    // The report was in by the time the release ran.
    const auto events = desk.all();
    ASSERT_EQ(events.size(), 2u) << d.rawStderr();
    EXPECT_EQ(events[0], "job handed out");
    EXPECT_TRUE(events[1].starts_with(c.report)) << events[1];

    // The updater's lines, the job's and the release's, in their order;
    // start-up lines may fall in between.
    std::vector<std::string> tail;
    for (const auto& l : linesFrom(d.lines(), "[updater] new version available")) {
      if (l.starts_with("[updater] ") || l.starts_with("[ai_inference] ") || l == "release started") tail.push_back(l);
    }
    ASSERT_EQ(tail.size(), 5u) << d.rawStderr();
    EXPECT_EQ(tail[0], "[updater] new version available: 0.1.0 → 9.9.9 (e2e)");
    EXPECT_EQ(tail[1], "[updater] restart waits for job job-paid");
    EXPECT_TRUE(tail[2].starts_with(c.resultLine)) << tail[2];
    EXPECT_EQ(tail[3], "[updater] updated to 9.9.9 — restarting");
    EXPECT_EQ(tail[4], "release started");
    std::printf("[ figures  ] %s: restart %.2f s after the announcement\n", c.what, held);
  }
}

// A report that waits for its next attempt is sent before the restart,
// without waiting for its turn.
TEST(UpdateWaits, ForAReportThatWaitsForItsRetry) {
  Rig rig(0);
  ASSERT_TRUE(rig.started);
  HeldRelease release(rig.dir);
  JobDesk desk;
  FakeDispatcher dispatcher;
  dispatcher.registerAnswer =
      R"({"ok":true,"worker_token":"tok-upd","heartbeat_sec":30,"assigned_models":["llama3:8b"]})";
  // Routes installed first take precedence over serveOneJob's.
  std::atomic<int> reports{0};
  dispatcher.server.Post("/v1/provider/jobs/result", [&](const httplib::Request&, httplib::Response& res) {
    res.status = ++reports == 1 ? 503 : 204;
  });
  serveOneJob(dispatcher, desk, [] {});
  release.install(dispatcher);
  dispatcher.defaults();
  dispatcher.server.start();

  auto env = rig.env({{"DEVUDIZE_REPORT_BACKOFF_MS", "5000"}});
  env["TANDREL_DISPATCHER"] = dispatcher.url();
  Daemon d({"-id=prov-upd"}, env, release.installed.string());
  ASSERT_TRUE(d.waitForLine("[ai_inference] report of job job-paid failed: ", kWait)) << d.rawStderr();
  release.announce();
  ASSERT_TRUE(d.waitForLine("release started", kWait)) << d.rawStderr();
  EXPECT_EQ(d.wait(), 0);
  EXPECT_EQ(reports.load(), 2);
  std::vector<std::string> tail;
  for (const auto& l : linesFrom(d.lines(), "[updater] new version available")) {
    if (l.starts_with("[updater] ") || l.starts_with("[ai_inference] ") || l == "release started") tail.push_back(l);
  }
  ASSERT_EQ(tail.size(), 5u) << d.rawStderr();
  EXPECT_EQ(tail[1], "[ai_inference] report of job job-paid delivered after 2 attempts");
  EXPECT_TRUE(tail[2].starts_with("[ai_inference] ok=true ")) << tail[2];
  EXPECT_EQ(tail[3], "[updater] updated to 9.9.9 — restarting");
}

// A search in progress ends at once: the restart does not wait for its ten
// seconds, and nothing is submitted.
TEST(UpdateWaits, NotForASearch) {
  testutil::TempDir dir;
  HeldRelease release(dir);
  FakeDispatcher dispatcher;
  std::atomic<int> submissions{0};
  dispatcher.server.Post("/v1/provider/pow/submit", [&](const httplib::Request&, httplib::Response& res) {
    ++submissions;
    res.set_content(R"({"score":1})", "application/json");
  });
  release.install(dispatcher);
  dispatcher.defaults();
  dispatcher.server.start();
  Daemon d({"-id=prov-upd-pow"},
           {{"TANDREL_DISPATCHER", dispatcher.url()}, {"TANDREL_MOCK_GPU", "1"}, {"LOCALAPPDATA", dir.path().string()}},
           release.installed.string());
  // The scheduler starts its first search before the banner.
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running", kWait)) << d.rawStderr();
  release.announce();
  ASSERT_TRUE(d.waitForLine("release started", kWait)) << d.rawStderr();
  const double held = secondsSince(release.announcedAt);
  EXPECT_EQ(d.wait(), 0);
  EXPECT_EQ(submissions.load(), 0);
  EXPECT_LT(held, 8.0) << "the restart waited for the search";
  // The announcement comes after the banner here, so nothing falls between.
  EXPECT_EQ(linesFrom(d.lines(), "[updater] new version available"),
            (std::vector<std::string>{"[updater] new version available: 0.1.0 → 9.9.9 (e2e)",
                                      "[updater] updated to 9.9.9 — restarting", "release started"}));
  std::printf("[ figures  ] search in progress: restart %.2f s after the announcement\n", held);
}

// ------------------------------------------------------------------- drain

// The daemon against devdispatcher, with one job queued and pow off so
// that the job is the only work.
struct DrainRun {
  DrainRun(double generateSeconds, std::map<std::string, std::string> extra) : rig(generateSeconds) {
    rig.queueJob("job-d");
    replaceFile(rig.dir / "config.json", R"({"workloads":[{"name":"trell_pow","enabled":false}]})");
    dispatcher = std::make_unique<LocalDispatcher>(
        std::vector<std::string>{"--heartbeat-sec", "1", "--models", "llama3:8b", "--jobs-dir",
                                 (rig.dir / "jobs").string(), "--config", (rig.dir / "config.json").string()});
    extra["TANDREL_DISPATCHER"] = dispatcher->url();
    daemon = std::make_unique<Daemon>(std::vector<std::string>{"-id=prov-drain"}, rig.env(extra));
  }
  // Once a heartbeat says the daemon holds the job: a stop while the poll
  // is still on its way would have the job handed back unrun.
  bool jobRunning() {
    return daemon->waitForLine("devudize v0.1.0 running", kWait) &&
           dispatcher->log().waitForLine("jobs next provider=prov-drain -> 200", kWait) &&
           dispatcher->log().waitForLine("heartbeat provider=prov-drain uptime=", kWait) &&
           dispatcher->log().waitForLine(" jobs_active=1 -> 200", kWait);
  }
  Rig rig;
  std::unique_ptr<LocalDispatcher> dispatcher;
  std::unique_ptr<Daemon> daemon;
};

// A stop during a job, by how long the drain may last and whether a second
// signal cuts it short: the job finishes and is reported, or is handed back
// as failed with "provider stopping"; "shutdown" is the last line either way
// and the status 0. Unset, the stop is today's: at once, nothing reported.
TEST(Drain, AStopDuringAJob) {
  struct Case {
    const char* what;
    const char* drain;  // nullptr: unset
    double generateSeconds;
    bool secondSignal;
    bool wantReport;
    bool wantOK;
    std::string wantError;
  };
  const Case cases[] = {
      {"long enough", "30", 5, false, true, true, ""},
      {"too short", "1", 3600, false, true, false, "provider stopping"},
      {"cut short by a second signal", "60", 3600, true, true, false, "provider stopping"},
      {"unset", nullptr, 3600, false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> extra;
    if (c.drain != nullptr) extra["DEVUDIZE_DRAIN_SEC"] = c.drain;
    DrainRun run(c.generateSeconds, extra);
    ASSERT_TRUE(run.rig.started);
    Daemon& d = *run.daemon;
    ASSERT_TRUE(run.jobRunning()) << d.rawStderr() << run.dispatcher->log().rawStderr();
    const auto stopped = std::chrono::steady_clock::now();
    d.signal(SIGTERM);
    if (c.drain != nullptr) {
      ASSERT_TRUE(d.waitForLine("draining: finishing job job-d (at most " + std::string(c.drain) + " s)", kWait))
          << d.rawStderr();
    }
    if (c.secondSignal) d.signalNow(SIGINT);
    EXPECT_EQ(d.wait(kWait * 2), 0) << d.rawStderr();
    const double took = secondsSince(stopped);
    const State state = run.dispatcher->state();
    EXPECT_EQ(run.dispatcher->stop(), 0);

    const auto tail = linesFrom(d.lines(), c.drain != nullptr ? "draining: " : "shutdown");
    if (!c.wantReport) {
      EXPECT_EQ(tail, std::vector<std::string>{"shutdown"}) << d.rawStderr();
      EXPECT_EQ(state.results, 0);
      EXPECT_LT(took, 2.0);
    } else {
      ASSERT_EQ(tail.size(), 3u) << d.rawStderr();
      EXPECT_TRUE(tail[1].starts_with(c.wantOK ? "[ai_inference] ok=true " : "[ai_inference] ok=false ")) << tail[1];
      if (!c.wantOK) {
        EXPECT_TRUE(tail[1].ends_with(" note=\"provider stopping\"")) << tail[1];
      }
      EXPECT_EQ(tail[2], "shutdown");
      ASSERT_EQ(state.recentResults.size(), 1u);
      EXPECT_EQ(state.recentResults[0].jobID, "job-d");
      EXPECT_EQ(state.recentResults[0].ok, c.wantOK);
      EXPECT_EQ(state.recentResults[0].error, c.wantError);
    }
    std::printf("[ figures  ] stop during a job, drain %s: %.2f s from the signal to the exit\n", c.what, took);
  }
}

// With nothing paid in progress the drain has nothing to wait for: the stop
// is immediate whether the daemon mines or idles, and a search in progress
// submits nothing.
TEST(Drain, AStopWhileMiningOrIdleIsImmediate) {
  for (const bool mining : {true, false}) {
    SCOPED_TRACE(mining ? "mining" : "idle");
    testutil::TempDir dir;
    replaceFile(dir / "config.json", mining ? R"({"workloads":[]})"
                                                    : R"({"workloads":[{"name":"trell_pow","enabled":false}]})");
    LocalDispatcher dispatcher({"--heartbeat-sec", "1", "--config", (dir / "config.json").string()});
    Daemon d({"-id=prov-drain-idle", "-dispatcher=" + dispatcher.url()},
             {{"PATH", "/usr/bin:/bin"},
              {"LOCALAPPDATA", dir.path().string()},
              {"TANDREL_MOCK_GPU", "1"},
              {"DEVUDIZE_DRAIN_SEC", "60"}});
    ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running", kWait)) << d.rawStderr();
    // Idle: the configuration that switches mining off has been applied.
    if (!mining) {
      ASSERT_TRUE(dispatcher.log().waitForLine("config provider=prov-drain-idle -> 200", kWait));
    }
    const auto stopped = std::chrono::steady_clock::now();
    d.signal(SIGINT);
    EXPECT_EQ(d.wait(kWait), 0) << d.rawStderr();
    const double took = secondsSince(stopped);
    const State state = dispatcher.state();
    EXPECT_EQ(dispatcher.stop(), 0);
    const auto lines = d.lines();
    EXPECT_EQ(lines.back(), "shutdown") << d.rawStderr();
    EXPECT_THAT(lines, Not(Contains(testing::StartsWith("draining: "))));
    EXPECT_EQ(state.powSubmissions, 0);
    EXPECT_LT(took, 3.0);
    std::printf("[ figures  ] stop while %s, drain set: %.2f s from the signal to the exit\n",
                mining ? "mining" : "idle", took);
  }
}

}  // namespace drain_test
}  // namespace devudize::e2e
