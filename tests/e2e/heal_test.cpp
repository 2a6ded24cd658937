// A rig left alone heals itself: an Ollama that stops answering holds the
// jobs (proof of work goes on) until it answers again, and models whose
// pull failed are pulled again.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "tests/e2e/daemon.h"
#include "tests/e2e/local_dispatcher.h"
#include "tests/e2e/status_client.h"
#include "tests/testutil/testutil.h"
#include "tools/standin-ollama/standin.h"

namespace devudize::e2e {
namespace heal_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = 30s;

// An AI-tier machine: one 24 GiB GPU on the stand-in nvidia-smi.
struct AIRig {
  AIRig() {
    fs::create_directories(dir / "bin");
    testutil::writeScript(dir / "bin" / "nvidia-smi", "echo '0, NVIDIA GeForce RTX 4090, 24576, 550.54, GPU-heal-0'\n");
  }
  std::map<std::string, std::string> env(const std::string& ollamaURL, std::map<std::string, std::string> extra = {}) {
    extra.emplace("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    extra.emplace("LOCALAPPDATA", dir.path().string());
    extra.emplace("TANDREL_OLLAMA", ollamaURL);
    extra.emplace("DEVUDIZE_STATUS_ADDR", "127.0.0.1:0");
    extra.emplace("DEVUDIZE_POW_SEARCH_MS", "200");
    return extra;
  }
  testutil::TempDir dir;
};

std::string get(int port, const std::string& path, int* status = nullptr) {
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get(path);
  if (status) *status = res ? res->status : 0;
  return res ? res->body : std::string();
}

size_t count(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

TEST(Heal, OllamaThatStopsAnsweringHoldsTheJobsUntilItAnswersAgain) {
  AIRig rig;
  auto ollama = std::make_unique<standin::Standin>(standin::Options{.port = 0, .pullSeconds = 0});
  auto port = ollama->start();
  ASSERT_TRUE(port.has_value());
  const std::string ollamaURL = ollama->url();
  LocalDispatcher dispatcher({"--heartbeat-sec", "1", "--models", "llama3:8b"});
  Daemon d({"-id=prov-heal", "-dispatcher=" + dispatcher.url()},
           rig.env(ollamaURL, {{"DEVUDIZE_OLLAMA_PROBE_MS", "300"}}));
  const int status = statusPort(d);
  ASSERT_GT(status, 0) << d.rawStderr();
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running", kWait)) << d.rawStderr();
  ASSERT_EQ(dispatcher.queueJob("before"), 201);
  ASSERT_TRUE(dispatcher.log().waitForLine("jobs result job=before ok=true", kWait)) << dispatcher.log().rawStderr();
  EXPECT_EQ(get(status, "/healthz"), "ok\n");
  EXPECT_NE(get(status, "/status").find(R"("paused_for":[])"), std::string::npos);
  EXPECT_EQ(at(scrape(status), R"(devudize_work_paused{reason="ollama_down"})"), 0);

  // Ollama goes away. The job that finds it gone is reported failed, as
  // any failed generation is; then no job is asked for.
  ollama->stop();
  ollama.reset();
  ASSERT_EQ(dispatcher.queueJob("finds-it-down"), 201);
  ASSERT_TRUE(dispatcher.log().waitForLine("jobs result job=finds-it-down ok=false", kWait))
      << dispatcher.log().rawStderr();
  ASSERT_TRUE(d.waitForLine("ollama: not answering (", kWait));
  const std::string poll = "jobs next provider=prov-heal";
  const size_t polls = dispatcher.count(poll);
  ASSERT_EQ(dispatcher.queueJob("waits"), 201);
  // Proof of work and heartbeats go on, over more than one probe and idle
  // pause; no job is asked for meanwhile.
  const std::string pow = "pow submit provider=prov-heal";
  const std::string beat = "heartbeat provider=prov-heal";
  ASSERT_TRUE(dispatcher.log().waitForCount(pow, dispatcher.count(pow) + 3, kWait));
  ASSERT_TRUE(dispatcher.log().waitForCount(beat, dispatcher.count(beat) + 3, kWait));
  EXPECT_EQ(dispatcher.count(poll), polls);
  int health = 0;
  EXPECT_EQ(get(status, "/healthz", &health), "ollama not answering\n");
  EXPECT_EQ(health, 503);
  EXPECT_NE(get(status, "/status").find(R"("paused_for":["ollama_down"])"), std::string::npos);
  EXPECT_EQ(at(scrape(status), R"(devudize_work_paused{reason="ollama_down"})"), 1);

  // Back on its port: the next probe finds it, and the waiting job is
  // taken.
  ollama = std::make_unique<standin::Standin>(standin::Options{.port = *port, .pullSeconds = 0});
  ASSERT_TRUE(ollama->start().has_value());
  ASSERT_TRUE(d.waitForLine("ollama: answering again; taking jobs", kWait)) << d.rawStderr();
  ASSERT_TRUE(dispatcher.log().waitForLine("jobs result job=waits ", kWait)) << dispatcher.log().rawStderr();
  EXPECT_EQ(get(status, "/healthz"), "ok\n");
  EXPECT_EQ(at(scrape(status), R"(devudize_work_paused{reason="ollama_down"})"), 0);
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  ollama->stop();
  EXPECT_EQ(dispatcher.stop(), 0);

  const auto lines = d.lines();
  const std::regex down("ollama: not answering \\(Post \"" + ollamaURL +
                        "/api/generate\": [^)]+\\); taking no jobs until it does");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, down); }),
            1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(count(lines, "ollama: answering again; taking jobs"), 1u);
  EXPECT_EQ(count(lines, "ollama: "), 2u) << "one line each way, however many probes";
  // The failed job's line, as today.
  EXPECT_EQ(count(lines, "[ai_inference] ok=false dur="), 1u + count(lines, R"(note="ollama 404: )"))
      << ::testing::PrintToString(lines);
  EXPECT_EQ(count(lines, R"(note="Post \")" + ollamaURL + R"(/api/generate\": )"), 1u) << ::testing::PrintToString(lines);
}

// An Ollama whose pull of `failingPulls` first attempts ends in an error
// line, and whose generations answer 404 for a missing model while
// `missing` says so.
struct ScriptedOllama {
  explicit ScriptedOllama(int failingPulls) : pullsToFail(failingPulls) {
    server.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"models":[]})", "application/json");
    });
    server.Post("/api/pull", [this](const httplib::Request&, httplib::Response& res) {
      if (pullsToFail.fetch_sub(1) > 0) {
        res.set_content("{\"status\":\"pulling manifest\"}\n{\"error\":\"disk full\"}\n", "application/x-ndjson");
        return;
      }
      missing = false;
      res.set_content("{\"status\":\"pulling manifest\"}\n{\"status\":\"success\"}\n", "application/x-ndjson");
    });
    server.Post("/api/generate", [this](const httplib::Request& req, httplib::Response& res) {
      if (missing || req.body.find("other:1b") != std::string::npos) {
        res.status = 404;
        const std::string model = req.body.find("other:1b") != std::string::npos ? "other:1b" : "llama3:8b";
        res.set_content(R"({"error":"model \")" + model + R"(\" not found, try pulling it first"})", "application/json");
        return;
      }
      res.set_content(R"({"response":"hi","done":true,"eval_count":1})", "application/json");
    });
    server.start();
  }
  std::atomic<int> pullsToFail;
  std::atomic<bool> missing{false};
  testutil::FakeServer server;
};

std::vector<std::string> pullLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.starts_with("pulling model ") || l.starts_with("pulled model ") || l.starts_with("warn: pull ")) out.push_back(l);
  return out;
}

TEST(Heal, APullThatFailedAtStartIsTriedAgainAndJobsAreTakenMeanwhile) {
  AIRig rig;
  ScriptedOllama ollama(1);
  LocalDispatcher dispatcher({"--heartbeat-sec", "1", "--models", "llama3:8b"});
  Daemon d({"-id=prov-pull", "-dispatcher=" + dispatcher.url()},
           rig.env(ollama.server.url(), {{"DEVUDIZE_PULL_RETRY_MS", "3000"}}));
  const int status = statusPort(d);
  ASSERT_GT(status, 0) << d.rawStderr();
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running", kWait)) << d.rawStderr();
  // Failed, and when it is tried next, while the wait lasts.
  const std::string seen = get(status, "/status");
  EXPECT_TRUE(std::regex_search(seen, std::regex(R"re("assigned":\[\{"name":"llama3:8b","state":"failed","error":"disk full","next_attempt_time":\d)re")))
      << seen;
  // Jobs are taken meanwhile, as before.
  EXPECT_TRUE(dispatcher.log().waitForLine("jobs next provider=prov-pull", kWait));
  ASSERT_TRUE(d.waitForLine("pulled model llama3:8b", kWait)) << d.rawStderr();
  // The client logs the pull as it ends, and the model's state is published
  // just after: /status has it within moments.
  const std::string pulled = R"("assigned":[{"name":"llama3:8b","state":"pulled"}])";
  std::string now = get(status, "/status");
  for (const auto until = std::chrono::steady_clock::now() + kWait;
       now.find(pulled) == std::string::npos && std::chrono::steady_clock::now() < until;
       now = get(status, "/status")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(now.find(pulled), std::string::npos) << now;
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  EXPECT_EQ(dispatcher.stop(), 0);
  EXPECT_EQ(pullLines(d.lines()), (std::vector<std::string>{"pulling model llama3:8b …", "warn: pull llama3:8b: disk full",
                                                             "pulling model llama3:8b …", "pulled model llama3:8b"}));
  EXPECT_EQ(ollama.server.count("/api/pull"), 2u);
}

TEST(Heal, AJobRefusedForAMissingAssignedModelBringsAPull) {
  AIRig rig;
  ScriptedOllama ollama(0);
  LocalDispatcher dispatcher({"--heartbeat-sec", "1", "--models", "llama3:8b"});
  Daemon d({"-id=prov-gone", "-dispatcher=" + dispatcher.url()}, rig.env(ollama.server.url()));
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running", kWait)) << d.rawStderr();
  ASSERT_EQ(ollama.server.count("/api/pull"), 1u);
  // A model the pool did not assign is not ours to pull.
  ASSERT_EQ(dispatcher.queueJob("not-ours", "other:1b"), 201);
  ASSERT_TRUE(dispatcher.log().waitForLine("jobs result job=not-ours ok=false", kWait));
  // The assigned model went missing (deleted by hand, say): the job fails
  // as before, and the model is pulled again.
  ollama.missing = true;
  ASSERT_EQ(dispatcher.queueJob("refused"), 201);
  ASSERT_TRUE(dispatcher.log().waitForLine("jobs result job=refused ok=false", kWait));
  // The second pull's line: the first, from the start, is there already.
  ASSERT_TRUE(d.waitForCount("pulled model llama3:8b", 2, kWait)) << d.rawStderr();
  ASSERT_EQ(dispatcher.queueJob("after"), 201);
  ASSERT_TRUE(dispatcher.log().waitForLine("jobs result job=after ok=true", kWait));
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  EXPECT_EQ(dispatcher.stop(), 0);
  EXPECT_EQ(pullLines(d.lines()), (std::vector<std::string>{"pulling model llama3:8b …", "pulled model llama3:8b",
                                                             "pulling model llama3:8b …", "pulled model llama3:8b"}));
  EXPECT_EQ(ollama.server.count("/api/pull"), 2u);
}

}  // namespace heal_test
}  // namespace devudize::e2e
