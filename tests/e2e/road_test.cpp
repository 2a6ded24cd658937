// The whole road against one real peer: the devudize binary talking to the
// devdispatcher binary, each a child process on its own port, with a fake
// Ollama and a fake nvidia-smi only where a road needs a GPU machine. What
// the dispatcher recorded is read back from its GET /admin/state.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "internal/base/json.h"
#include "internal/platform/platform.h"
#include "tests/e2e/built.h"
#include "tests/e2e/daemon.h"
#include "tests/e2e/local_dispatcher.h"
#include "tests/testutil/testutil.h"

namespace devudize::e2e {
namespace road_test {

// A script release's answer to the updater's self-check: release 0.2.0.
constexpr const char* kSelfCheck020 = "if [ \"$DEVUDIZE_SELF_CHECK\" = 1 ]; then echo 0.2.0; exit 0; fi\n";

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = base::json;

// A proof-of-work search takes ten seconds; leave room for a loaded machine.
constexpr auto kSearch = 40s;

using testutil::readFile;
using testutil::readLines;

// Leading zero bits of a digest prefix written in hex.
int leadingZeroBits(const std::string& hex) {
  int bits = 0;
  for (char c : hex) {
    const int v = std::stoi(std::string(1, c), nullptr, 16);
    if (v != 0) return bits + std::countl_zero(static_cast<unsigned char>(v)) - 4;
    bits += 4;
  }
  return bits;
}

std::map<std::string, std::string> mockEnv(const testutil::TempDir& dir) {
  return {{"PATH", "/usr/bin:/bin"}, {"LOCALAPPDATA", dir.path().string()}, {"TANDREL_MOCK_GPU", "1"}};
}

// A machine of the AI tier: one 24 GiB GPU from nvidia-smi on a private
// PATH, and an Ollama that holds every model and answers every prompt with
// "hi" in 7 tokens, after `beforeAnswer` returns.
class InferenceMachine {
 public:
  explicit InferenceMachine(std::function<void()> beforeAnswer = [] {}) {
    fs::create_directories(dir / "bin");
    testutil::writeScript(dir / "bin" / "nvidia-smi",
                          "echo '0, NVIDIA GeForce RTX 4090, 24576, 550.54, GPU-road-0'\n");
    ollama.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"models":[]})", "application/json");
    });
    ollama.Post("/api/pull", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"status\":\"success\"}\n", "application/x-ndjson");
    });
    ollama.Post("/api/generate", [beforeAnswer](const httplib::Request&, httplib::Response& res) {
      beforeAnswer();
      res.set_content(R"({"response":"hi","eval_count":7})", "application/json");
    });
    ollama.start();
  }
  std::map<std::string, std::string> env() const {
    return {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
            {"LOCALAPPDATA", dir.path().string()},
            {"TANDREL_OLLAMA", ollama.url()}};
  }
  testutil::TempDir dir;
  testutil::FakeServer ollama;
};

TEST(Road, MockModeRegistersBeatsAndMinesScoredProofsOfWork) {
  testutil::TempDir dir;
  LocalDispatcher dispatcher({"--heartbeat-sec", "1"});
  Daemon d({"-id=prov-road", "-dispatcher=" + dispatcher.url()}, mockEnv(dir));
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running — provider=prov-road")) << d.rawStderr();
  ASSERT_TRUE(d.waitForCount("[trell_pow] ", 2, 2 * kSearch)) << d.rawStderr();
  const State state = dispatcher.state();
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  EXPECT_EQ(dispatcher.stop(), 0);

  const auto lines = d.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "shutdown");
  EXPECT_EQ(matching(lines, "registered with pool; "),
            (std::vector<std::string>{"registered with pool; assigned models: []"}));
  EXPECT_TRUE(matching(lines, "heartbeat: ").empty()) << "a heartbeat failed";

  const auto served = dispatcher.lines();
  const auto registrations = matching(served, "register ");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_TRUE(std::regex_match(registrations[0],
                               std::regex(R"(register provider=prov-road gpus=1 version=0\.1\.0 os=linux arch=)" +
                                          std::string(built::kArch) + " " +
                                          R"(-> 200 token [0-9a-f]{6}… issued, heartbeat 1s, models \[\])")))
      << registrations[0];

  // One heartbeat a second, each recorded with the time the daemon is up.
  EXPECT_EQ(state.registrations, 1);
  EXPECT_GE(state.heartbeats, 5);
  ASSERT_EQ(state.heartbeatUptimes.size(), static_cast<size_t>(state.heartbeats));
  for (size_t i = 0; i < state.heartbeatUptimes.size(); ++i) {
    EXPECT_EQ(state.heartbeatProviders[i], "prov-road");
    if (i > 0) {
      EXPECT_GT(state.heartbeatUptimes[i], state.heartbeatUptimes[i - 1]);
    }
  }
  EXPECT_GE(state.heartbeatUptimes.front(), 1);

  // Each search's best hash went to the dispatcher, which scored it by its
  // leading zero bits; the daemon logged the score it was given.
  const std::regex logged(R"(\[trell_pow\] ok=true dur=(\d+)ms tokens=0 note="hash=([0-9a-f]{12})… score=(\d+)\.000")");
  const std::regex scored(R"(pow submit provider=prov-road hash=([0-9a-f]{12})… -> 200 score (\d+))");
  const auto results = matching(lines, "[trell_pow] ");
  const auto submits = matching(served, "pow submit ");
  ASSERT_EQ(results.size(), 2u);
  ASSERT_EQ(submits.size(), 2u);
  ASSERT_GE(state.powSubmissions, 2);
  ASSERT_GE(state.recentScores.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    std::smatch l, s;
    ASSERT_TRUE(std::regex_match(results[i], l, logged)) << results[i];
    ASSERT_TRUE(std::regex_match(submits[i], s, scored)) << submits[i];
    EXPECT_GE(std::stoll(l[1]), 10000) << "a full ten-second search";
    EXPECT_EQ(l[2].str(), s[1].str());
    EXPECT_EQ(l[3].str(), s[2].str());
    EXPECT_EQ(std::stoll(l[3]), state.recentScores[i]);
    const std::string prefix = l[2];
    if (prefix != std::string(12, '0')) {
      EXPECT_EQ(std::stoi(l[3]), leadingZeroBits(prefix)) << prefix;
    }
  }
  EXPECT_EQ(state.unauthorized, 0);
  EXPECT_EQ(state.jobsIssued, 0);
}

TEST(Road, InferenceMachineRunsAQueuedJobAheadOfMiningAndTheResultIsRecorded) {
  InferenceMachine machine;
  testutil::TempDir jobs;
  // Blanks, a kept number form and characters a JSON writer would escape:
  // any rewriting on the way to Ollama shows.
  const std::string payload = R"({ "model" : "llama3:8b", "prompt" : "say <hi> & bye", "n": 1.50, "stream":false })";
  {
    std::ofstream f(jobs / "001.json");
    f << R"({"id":"road-job-1","model":"llama3:8b","endpoint":"/api/generate","payload":)" << payload << "}";
  }
  LocalDispatcher dispatcher({"--models", "llama3:8b", "--jobs-dir", jobs.path().string()});
  auto env = machine.env();
  env["TANDREL_PROVIDER_ID"] = "prov-ai";
  env["TANDREL_DISPATCHER"] = dispatcher.url();
  Daemon d({}, env);
  ASSERT_TRUE(d.waitForLine("[ai_inference] ", 30s)) << d.rawStderr();
  // The daemon's next pass finds the queue empty and turns to mining.
  ASSERT_TRUE(dispatcher.log().waitForLine("jobs next provider=prov-ai -> 204 queue empty", 10s))
      << dispatcher.log().rawStderr();
  const State state = dispatcher.state();
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  EXPECT_EQ(dispatcher.stop(), 0);

  const auto lines = d.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "✓ AI-tier: NVIDIA GeForce RTX 4090 (24576 MiB) — AI inference + "
                                                  "PoW mining + validator"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "eligible workloads: [ai_inference trell_pow]"), lines.end());
  const auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("[ai_inference] ") || l.starts_with("[trell_pow] ");
  });
  ASSERT_NE(first, lines.end());
  EXPECT_TRUE(std::regex_match(*first, std::regex(R"(\[ai_inference\] ok=true dur=\d+ms tokens=7 note="")")))
      << *first;

  // The dispatcher's view, in its order: the job handed out, its result
  // recorded, and only then the empty queue; no proof of work before.
  std::vector<std::string> road;
  for (const auto& l : dispatcher.lines()) {
    if (l.starts_with("jobs ") || l.starts_with("pow submit ")) road.push_back(l);
  }
  ASSERT_GE(road.size(), 3u);
  EXPECT_EQ(road[0], "jobs next provider=prov-ai -> 200 job road-job-1 model=llama3:8b (0 left)");
  EXPECT_TRUE(std::regex_match(
      road[1], std::regex(R"(jobs result job=road-job-1 ok=true tokens=7 duration=\d+ms -> 200 recorded)")))
      << road[1];
  EXPECT_EQ(road[2], "jobs next provider=prov-ai -> 204 queue empty");

  EXPECT_EQ(state.results, 1);
  EXPECT_EQ(state.jobsIssued, 1);
  EXPECT_EQ(state.jobsQueued, 0);
  EXPECT_EQ(state.powSubmissions, 0);
  ASSERT_EQ(state.recentResults.size(), 1u);
  const auto& r = state.recentResults[0];
  EXPECT_EQ(r.jobID, "road-job-1");
  EXPECT_EQ(r.provider, "prov-ai");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.tokens, 7);
  EXPECT_EQ(r.result, R"({"response":"hi","eval_count":7})");
  EXPECT_EQ(r.error, "");

  // Ollama got the model pull and the job's payload byte for byte.
  std::vector<std::string> asked;
  for (const auto& s : machine.ollama.requests()) asked.push_back(s.method + " " + s.target + " " + s.body);
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /api/tags ", R"(POST /api/pull {"name":"llama3:8b"})",
                                             "POST /api/generate " + payload}));
}

TEST(Road, ConfigurationSwitchesProofOfWorkOffAndOnAgain) {
  // An inference machine once its queue is empty: with proof of work on,
  // each pass is a job poll and a ten-second search; with it off, a job
  // poll every two seconds and nothing else. That makes "off" visible in
  // the dispatcher's log rather than only as a silence.
  const std::string off = R"({"workloads":[{"name":"trell_pow","enabled":false}]})";
  const std::string on = R"({"workloads":[{"name":"trell_pow","enabled":true}]})";
  const std::string served = "config provider=prov-cfg -> 200 ";
  testutil::TempDir files;
  const fs::path config = files / "config.json";
  replaceFile(config, off);
  fs::create_directories(files / "jobs");
  {
    std::ofstream f(files / "jobs" / "job.json");
    f << R"({"id":"cfg-job","model":"llama3:8b","payload":{"model":"llama3:8b","prompt":"x","stream":false}})";
  }
  LocalDispatcher dispatcher({"--config", config.string(), "--jobs-dir", (files / "jobs").string()});
  // The daemon starts with proof of work enabled; its first configuration
  // poll, made beside the scheduler's first pass, switches it off. That
  // pass takes one queued job, which Ollama answers only once the "off"
  // document went out, so mining is normally off before the scheduler first
  // gets to it; should the poll still land late, one search runs and
  // submits.
  InferenceMachine machine([&] { (void)dispatcher.log().waitForLine(served + off, 10s); });
  auto env = machine.env();
  env["DEVUDIZE_CONFIG_INTERVAL"] = "1";
  Daemon d({"-id=prov-cfg", "-dispatcher=" + dispatcher.url()}, env);
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running — provider=prov-cfg")) << d.rawStderr();

  const std::string poll = "jobs next provider=prov-cfg -> 204";
  const std::string submit = "pow submit provider=prov-cfg ";
  auto sinceServed = [&](const std::string& doc) {
    return exchangesSince(dispatcher.lines(), served + doc, poll, submit);
  };
  const auto deadline = std::chrono::steady_clock::now() + kSearch;
  std::string seq;
  while (seq.find("JJ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(dispatcher.log().waitForCount(poll, dispatcher.count(poll) + 1, kSearch))
        << dispatcher.log().rawStderr();
    seq = sinceServed(off);
  }
  ASSERT_NE(seq.find("JJ"), std::string::npos) << "proof of work never stopped: " << seq;
  EXPECT_LE(std::count(seq.begin(), seq.end(), 'P'), 1) << seq;
  const size_t submitsWhileOff = dispatcher.count(submit);

  replaceFile(config, on);
  ASSERT_TRUE(dispatcher.log().waitForLine(served + on, 10s));
  ASSERT_TRUE(dispatcher.log().waitForCount(submit, submitsWhileOff + 1, kSearch)) << dispatcher.log().rawStderr();
  // Mining came back, and only after the document that switched it on.
  EXPECT_NE(sinceServed(on).find('P'), std::string::npos) << sinceServed(on);
  // The daemon's log shows the search it submitted for.
  ASSERT_TRUE(d.waitForCount("[trell_pow] ok=true ", submitsWhileOff + 1, 10s)) << d.rawStderr();
  const State state = dispatcher.state();
  EXPECT_EQ(state.powSubmissions, static_cast<std::int64_t>(submitsWhileOff) + 1);
  EXPECT_GE(state.configServed, 2);
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  EXPECT_EQ(d.lines().back(), "shutdown");
  EXPECT_EQ(dispatcher.stop(), 0);
  EXPECT_TRUE(matching(d.lines(), "[config] ").empty()) << "a configuration poll failed";
}

TEST(Road, UpdateReplacesTheBinaryAndRestartsWithTheSameArguments) {
  testutil::TempDir dir;
  fs::create_directories(dir / "install");
  const fs::path installed = dir / "install" / "devudize";
  fs::copy_file(binary(), installed);

  // The release records how it was started, says so on the log stream and
  // then stays up like a daemon would, in the same process.
  const fs::path release = dir / "release.sh";
  testutil::writeScript(release, std::string(kSelfCheck020) + "printf '%s\\n' \"$@\" > '" +
                                     (dir / "args").string() + "'\n" + "echo $$ > '" + (dir / "pid").string() +
                                     "'\n" +
                                     "echo \"release 0.2.0 started\" >&2\n"
                                     "exec sleep 60\n");
  LocalDispatcher dispatcher(
      {"--release", release.string(), "--release-version", "0.2.0", "--changelog", "road release"});
  const std::vector<std::string> args{"-id=prov-upd", "-dispatcher=" + dispatcher.url(), "-state",
                                      (dir / "state").string()};
  Daemon d(args, mockEnv(dir), installed.string());
  ASSERT_TRUE(d.waitForLine("release 0.2.0 started", 30s)) << d.rawStderr();
  const State state = dispatcher.state();

  const auto lines = d.lines();
  const auto updater = matching(lines, "[updater] ");
  EXPECT_EQ(updater, (std::vector<std::string>{"[updater] new version available: 0.1.0 → 0.2.0 (road release)",
                                               "[updater] updated to 0.2.0 — restarting"}));
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "shutdown"), lines.end());
  EXPECT_EQ(readFile(installed), readFile(release));
  EXPECT_FALSE(fs::exists(installed.string() + ".new"));
  EXPECT_EQ(readLines(dir / "args"), args);
  EXPECT_EQ(readLines(dir / "pid"), (std::vector<std::string>{std::to_string(d.pid())}))
      << "the process image was replaced in place";

  EXPECT_EQ(state.registrations, 1);
  EXPECT_EQ(state.downloads, 1);
  const auto served = dispatcher.lines();
  EXPECT_EQ(matching(served, "download "),
            (std::vector<std::string>{"download devudize 0.2.0 -> 200 " + std::to_string(fs::file_size(release)) +
                                      " bytes"}));
  EXPECT_EQ(matching(served, "version ").size(), 1u);

  d.signalNow(SIGTERM);
  EXPECT_EQ(d.wait(), 128 + SIGTERM);
  EXPECT_EQ(dispatcher.stop(), 0);
}

// A pool that signs its releases: devdispatcher signs with the test-only
// key, and a daemon built to trust that key installs what it announces.
TEST(Road, SignedReleaseIsInstalledByADaemonBuiltWithTheKey) {
  testutil::TempDir dir;
  fs::create_directories(dir / "install");
  const fs::path installed = dir / "install" / "devudize";
  fs::copy_file(built::kSignedDevudize, installed);
  const fs::path release = dir / "release.sh";
  testutil::writeScript(release, std::string(kSelfCheck020) + "echo $$ > '" + (dir / "pid").string() + "'\n" +
                                     "echo \"signed release 0.2.0 started\" >&2\n"
                                     "exec sleep 60\n");
  LocalDispatcher dispatcher({"--release", release.string(), "--release-version", "0.2.0", "--changelog",
                              "signed release", "--release-key", built::kTestReleaseKey});
  Daemon d({"-id=prov-signed", "-dispatcher=" + dispatcher.url()}, mockEnv(dir), installed.string());
  ASSERT_TRUE(d.waitForLine("signed release 0.2.0 started", 30s)) << d.rawStderr();
  const State state = dispatcher.state();

  EXPECT_EQ(matching(d.lines(), "[updater] "),
            (std::vector<std::string>{"[updater] new version available: 0.1.0 → 0.2.0 (signed release)",
                                      "[updater] updated to 0.2.0 — restarting"}));
  EXPECT_EQ(readFile(installed), readFile(release));
  EXPECT_EQ(readLines(dir / "pid"), (std::vector<std::string>{std::to_string(d.pid())}));
  EXPECT_EQ(state.downloads, 1);
  const auto served = dispatcher.lines();
  EXPECT_EQ(matching(served, "signing releases; "),
            (std::vector<std::string>{"signing releases; the daemon must be built with "
                                      "DEVUDIZE_RELEASE_PUBKEY=oo8UN+YQQYqPlH8lzKwLSdlcJHZoWH/6YYxwpOXiDVE="}));
  const auto announced = matching(served, "version ");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_TRUE(announced[0].ends_with(" signed")) << announced[0];

  d.signalNow(SIGTERM);
  EXPECT_EQ(d.wait(), 128 + SIGTERM);
  EXPECT_EQ(dispatcher.stop(), 0);
}

// The same daemon against a dispatcher that does not sign: the release is
// refused at every check without a byte fetched, and the daemon runs on.
// This is also what shows the daemon hands its built-in key to the updater.
TEST(Road, DaemonBuiltWithAKeyRefusesAnUnsignedRelease) {
  testutil::TempDir dir;
  fs::create_directories(dir / "install");
  const fs::path installed = dir / "install" / "devudize";
  fs::copy_file(built::kSignedDevudize, installed);
  const std::string original = readFile(installed);
  const fs::path release = dir / "release.sh";
  testutil::writeScript(release, "echo \"unsigned release started\" >&2\nexec sleep 60\n");
  LocalDispatcher dispatcher({"--release", release.string(), "--release-version", "0.2.0"});
  Daemon d({"-id=prov-signed", "-dispatcher=" + dispatcher.url()}, mockEnv(dir), installed.string());
  ASSERT_TRUE(d.waitForLine("[updater] ", 30s)) << d.rawStderr();
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running — provider=prov-signed")) << d.rawStderr();
  const State state = dispatcher.state();
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  EXPECT_EQ(dispatcher.stop(), 0);

  EXPECT_EQ(matching(d.lines(), "[updater] "),
            (std::vector<std::string>{"[updater] release 0.2.0 refused: no signature"}));
  EXPECT_EQ(d.lines().back(), "shutdown");
  EXPECT_EQ(state.downloads, 0);
  EXPECT_TRUE(matching(dispatcher.lines(), "download ").empty());
  EXPECT_EQ(readFile(installed), original);
  EXPECT_FALSE(fs::exists(installed.string() + ".new"));
}

TEST(Road, TokenFromAnEarlierDispatcherIsRejected) {
  testutil::TempDir dir;
  auto first = std::make_unique<LocalDispatcher>(std::vector<std::string>{"--heartbeat-sec", "1"});
  const int port = first->port();
  Daemon d({"-id=prov-tok", "-dispatcher=" + first->url()}, mockEnv(dir));
  ASSERT_TRUE(first->log().waitForLine("heartbeat provider=prov-tok ", 10s)) << first->log().rawStderr();
  std::smatch m;
  const auto registered = matching(first->lines(), "register provider=prov-tok ");
  ASSERT_EQ(registered.size(), 1u);
  ASSERT_TRUE(std::regex_search(registered[0], m, std::regex("token ([0-9a-f]{6}…) issued"))) << registered[0];
  const std::string hint = m[1];
  EXPECT_EQ(first->stop(), 0);
  first.reset();

  // A new dispatcher on the same address knows none of the old tokens.
  LocalDispatcher second({"--port", std::to_string(port), "--heartbeat-sec", "1"});
  ASSERT_EQ(second.port(), port);
  ASSERT_TRUE(d.waitForLine("heartbeat: /v1/provider/heartbeat: 401 ", 10s)) << d.rawStderr();
  ASSERT_TRUE(second.log().waitForLine("heartbeat from 127.0.0.1 -> 401 ", 10s));
  const State state = second.state();
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  EXPECT_EQ(second.stop(), 0);

  const auto refused = matching(d.lines(), "heartbeat: /v1/provider/heartbeat: 401 ");
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused[0], R"(heartbeat: /v1/provider/heartbeat: 401 {"error":"unknown worker token"})");
  const auto logged = matching(second.lines(), "heartbeat from ");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0], "heartbeat from 127.0.0.1 -> 401 unknown worker token " + hint);
  EXPECT_EQ(state.heartbeats, 0);
  EXPECT_EQ(state.registrations, 0);
  EXPECT_GE(state.unauthorized, 1);
  // The daemon carried on: refused heartbeats are logged, not fatal.
  EXPECT_EQ(d.lines().back(), "shutdown");
}

}  // namespace road_test
}  // namespace devudize::e2e
