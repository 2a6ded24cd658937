// Job slots: with DEVUDIZE_JOB_SLOTS several jobs run at once on one
// Ollama, with DEVUDIZE_GPU_OLLAMA each listed GPU has its own slot and its
// own Ollama, and what holds one GPU (its thermal limit) holds that GPU's
// slot alone. The daemon runs against devdispatcher with many jobs queued
// and stand-in Ollamas that count the generations they run at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "tests/e2e/daemon.h"
#include "tests/e2e/local_dispatcher.h"
#include "tests/e2e/status_client.h"
#include "tests/testutil/testutil.h"
#include "tools/standin-ollama/standin.h"

namespace devudize::e2e {
namespace slots_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = 60s;

nlohmann::json getStatus(int port) {
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/status");
  if (!res || res->status != 200) {
    ADD_FAILURE() << "GET /status failed";
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(res->body);
}

// A machine of the AI tier with `gpus` 24 GiB GPUs (nvidia-smi on a private
// PATH; with `nvml`, the stand-in NVML reads them too) and `servers`
// stand-in Ollamas whose generations take `generateSeconds`, and
// devdispatcher with `jobs` jobs queued and proof of work off.
class SlotRig {
 public:
  SlotRig(int gpus, int servers, double generateSeconds, int jobs, bool nvml = false) : nvml_(nvml) {
    fs::create_directories(dir / "bin");
    std::string smi;
    std::string figures;
    for (int i = 0; i < gpus; ++i) {
      smi += "echo '" + std::to_string(i) + ", NVIDIA GeForce RTX 4090, 24576, 550.54, GPU-slot-" + std::to_string(i) +
             "'\n";
      figures += "gpu uuid=GPU-slot-" + std::to_string(i) + " util=50 temp=60\n";
    }
    testutil::writeScript(dir / "bin" / "nvidia-smi", smi);
    if (nvml) setFigures(figures);
    for (int i = 0; i < servers; ++i) {
      ollamas.push_back(std::make_unique<standin::Standin>(
          standin::Options{.port = 0, .pullSeconds = 0, .generateSeconds = generateSeconds}));
      started = started && ollamas.back()->start().has_value();
    }
    fs::create_directories(dir / "jobs");
    for (int i = 0; i < jobs; ++i) queueJob("job-" + std::to_string(i));
    replaceFile(dir / "config.json", R"({"workloads":[{"name":"trell_pow","enabled":false}]})");
    dispatcher = std::make_unique<LocalDispatcher>(
        std::vector<std::string>{"--heartbeat-sec", "1", "--models", "llama3:8b", "--jobs-dir",
                                 (dir / "jobs").string(), "--config", (dir / "config.json").string()});
  }
  ~SlotRig() {
    for (auto& o : ollamas) o->stop();
  }
  void queueJob(const std::string& id) const {
    std::ofstream(dir / "jobs" / (id + ".json"))
        << R"({"id":")" << id
        << R"(","model":"llama3:8b","payload":{"model":"llama3:8b","prompt":"slot work","stream":false}})";
  }
  void setFigures(const std::string& text) const { replaceFile(dir / "nvml.txt", text); }
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra) const {
    extra.emplace("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    extra.emplace("LOCALAPPDATA", dir.path().string());
    extra.emplace("TANDREL_OLLAMA", ollamas.front()->url());
    extra.emplace("TANDREL_DISPATCHER", dispatcher->url());
    extra.emplace("DEVUDIZE_SLOT_POLL_MS", "200");
    extra.emplace("DEVUDIZE_STATUS_ADDR", "127.0.0.1:0");
    if (nvml_) {
      extra.emplace("LD_LIBRARY_PATH", built::kFakeNvmlDir);
      extra.emplace("FAKE_NVML_FILE", (dir / "nvml.txt").string());
      extra.emplace("DEVUDIZE_TELEMETRY_INTERVAL", "1");
    }
    return extra;
  }
  // "0=<url of stand-in 0>,1=<url of stand-in 1>,..."
  std::string gpuOllama() const {
    std::string out;
    for (size_t i = 0; i < ollamas.size(); ++i) out += (i ? "," : "") + std::to_string(i) + "=" + ollamas[i]->url();
    return out;
  }
  // Every job the dispatcher recorded a result for, once each.
  void expectEachReportedOnce(const State& state, int jobs) const {
    std::multiset<std::string> ids;
    for (const auto& r : state.recentResults) {
      ids.insert(r.jobID);
      EXPECT_TRUE(r.ok) << r.jobID << ": " << r.error;
    }
    EXPECT_EQ(state.results, jobs);
    EXPECT_EQ(ids.size(), static_cast<size_t>(jobs));
    for (int i = 0; i < jobs; ++i) EXPECT_EQ(ids.count("job-" + std::to_string(i)), 1u) << i;
  }

  testutil::TempDir dir;
  std::vector<std::unique_ptr<standin::Standin>> ollamas;
  std::unique_ptr<LocalDispatcher> dispatcher;
  bool started = true;

 private:
  bool nvml_;
};

// Four slots on one Ollama run four generations at once, and every one of
// twelve queued jobs is reported once; the heartbeat counts the jobs in
// progress and the status endpoint shows the slots.
TEST(Slots, FourSlotsOnOneOllamaRunFourGenerationsAtOnce) {
  constexpr int kJobs = 12;
  SlotRig rig(1, 1, 2, kJobs);
  ASSERT_TRUE(rig.started);
  Daemon d({"-id=prov-slots"}, rig.env({{"DEVUDIZE_JOB_SLOTS", "4"}}));
  const int port = statusPort(d);
  ASSERT_GT(port, 0) << d.rawStderr();
  ASSERT_TRUE(rig.dispatcher->log().waitForCount("jobs result job=", kJobs, kWait)) << d.rawStderr();
  ASSERT_TRUE(d.waitForCount("[ai_inference] ok=true ", kJobs, kWait)) << d.rawStderr();
  const standin::GenerationStats stats = rig.ollamas[0]->stats();
  EXPECT_EQ(stats.maxGenerating, 4);
  EXPECT_EQ(stats.generations, kJobs);
  EXPECT_GE(rig.dispatcher->count(" jobs_active=4 -> 200"), 1u) << rig.dispatcher->log().rawStderr();
  const auto status = getStatus(port);
  ASSERT_TRUE(status.contains("slots")) << status.dump();
  ASSERT_EQ(status.at("slots").size(), 4u);
  std::int64_t done = 0;
  for (const auto& slot : status.at("slots")) {
    EXPECT_TRUE(slot.at("gpu").is_null());
    EXPECT_EQ(slot.at("ollama"), rig.ollamas[0]->url());
    done += slot.at("jobs_done").get<std::int64_t>();
  }
  EXPECT_EQ(done, kJobs);
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  rig.expectEachReportedOnce(rig.dispatcher->state(), kJobs);
  EXPECT_EQ(rig.dispatcher->stop(), 0);
}

// Two GPUs, each with its own Ollama: both Ollamas were checked and had the
// model pulled at start, and each gets jobs.
TEST(Slots, TwoGPUsWithAnOllamaEachBothGetJobs) {
  constexpr int kJobs = 8;
  SlotRig rig(2, 2, 0.5, kJobs);
  ASSERT_TRUE(rig.started);
  Daemon d({"-id=prov-gpus"}, rig.env({{"DEVUDIZE_GPU_OLLAMA", rig.gpuOllama()}}));
  ASSERT_TRUE(rig.dispatcher->log().waitForCount("jobs result job=", kJobs, kWait)) << d.rawStderr();
  ASSERT_TRUE(d.waitForCount("[ai_inference] ok=true ", kJobs, kWait)) << d.rawStderr();
  EXPECT_EQ(d.waitForCount("pulled model llama3:8b", 2, 1s), true) << d.rawStderr();
  std::int64_t total = 0;
  for (const auto& o : rig.ollamas) {
    EXPECT_GE(o->stats().generations, 1) << o->url();
    EXPECT_EQ(o->stats().maxGenerating, 1) << o->url();
    total += o->stats().generations;
  }
  EXPECT_EQ(total, kJobs);
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  rig.expectEachReportedOnce(rig.dispatcher->state(), kJobs);
  EXPECT_EQ(rig.dispatcher->stop(), 0);
}

// The thermal limit of one GPU stops that GPU's slot only: while GPU 0 is
// hot every job goes to GPU 1's Ollama, the lines and the status endpoint
// say which GPU waits, and once it cools its slot takes jobs again.
TEST(Slots, TheThermalLimitOfOneGPUHoldsOnlyItsSlot) {
  constexpr int kJobs = 6;
  SlotRig rig(2, 2, 0.3, 0, /*nvml=*/true);
  ASSERT_TRUE(rig.started);
  rig.setFigures("gpu uuid=GPU-slot-0 util=99 temp=90\ngpu uuid=GPU-slot-1 util=10 temp=50\n");
  Daemon d({"-id=prov-hot"},
           rig.env({{"DEVUDIZE_GPU_OLLAMA", rig.gpuOllama()}, {"DEVUDIZE_GPU_TEMP_LIMIT", "85"}}));
  const int port = statusPort(d);
  ASSERT_GT(port, 0) << d.rawStderr();
  ASSERT_TRUE(d.waitForLine("gpu: GPU 0 at 90 °C, limit 85 °C: taking no inference jobs on GPU 0", kWait))
      << d.rawStderr();
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running", kWait)) << d.rawStderr();
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(rig.dispatcher->queueJob("hot-" + std::to_string(i)), 201);
  ASSERT_TRUE(rig.dispatcher->log().waitForCount("jobs result job=hot-", kJobs, kWait)) << d.rawStderr();
  // Each slot counts its job before the job's line is logged.
  ASSERT_TRUE(d.waitForCount("[ai_inference] ok=true ", kJobs, kWait)) << d.rawStderr();
  EXPECT_EQ(rig.ollamas[0]->stats().generations, 0);
  EXPECT_EQ(rig.ollamas[1]->stats().generations, kJobs);
  const auto status = getStatus(port);
  ASSERT_EQ(status.at("slots").size(), 2u) << status.dump();
  EXPECT_EQ(status.at("slots")[0].at("gpu"), 0);
  EXPECT_EQ(status.at("slots")[0].at("state"), "paused");
  EXPECT_EQ(status.at("slots")[0].at("paused_for"), nlohmann::json::parse(R"(["thermal"])"));
  EXPECT_EQ(status.at("slots")[1].at("paused_for"), nlohmann::json::array());
  EXPECT_EQ(status.at("slots")[1].at("jobs_done"), kJobs);
  // The GPU that ran cool never paused, and no line said the GPUs as a
  // whole did.
  for (const auto& l : d.lines()) {
    EXPECT_EQ(l.find("GPU 1 at "), std::string::npos) << l;
    EXPECT_NE(l, "gpu: GPU 0 at 90 °C, limit 85 °C: taking no inference jobs") << l;
    EXPECT_NE(l, "gpu: GPUs back under 80 °C: taking inference jobs again");
  }

  // The other way round: GPU 0 cools, GPU 1 runs hot, and the next jobs go
  // to GPU 0's Ollama. A slot asks before each poll, so a poll of GPU 1's
  // slot that was already on its way when the line was said may still bring
  // it one job (on a loaded machine the way is long); none comes after it.
  rig.setFigures("gpu uuid=GPU-slot-0 util=10 temp=70\ngpu uuid=GPU-slot-1 util=99 temp=95\n");
  ASSERT_TRUE(d.waitForLine("gpu: GPU 0 back under 80 °C: taking inference jobs on GPU 0 again", kWait))
      << d.rawStderr();
  ASSERT_TRUE(d.waitForLine("gpu: GPU 1 at 95 °C, limit 85 °C: taking no inference jobs on GPU 1", kWait))
      << d.rawStderr();
  constexpr int kCool = 3;
  for (int i = 0; i < kCool; ++i) ASSERT_EQ(rig.dispatcher->queueJob("cool-" + std::to_string(i)), 201);
  ASSERT_TRUE(rig.dispatcher->log().waitForCount("jobs result job=cool-", kCool, kWait))
      << d.rawStderr() << rig.dispatcher->log().rawStderr();
  size_t done = 0;
  for (const auto& l : rig.dispatcher->lines()) {
    done += l.starts_with("jobs result job=") && l.find(" ok=true") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(done, static_cast<size_t>(kJobs + kCool)) << rig.dispatcher->log().rawStderr();
  EXPECT_GE(rig.ollamas[0]->stats().generations, kCool - 1);
  EXPECT_LE(rig.ollamas[1]->stats().generations, kJobs + 1);
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  EXPECT_EQ(rig.dispatcher->stop(), 0);
}

// A draining stop with three jobs in flight waits for all three: each is
// named, finishes and is reported, and "shutdown" comes last.
TEST(Slots, ADrainingStopWaitsForEveryJobInFlight) {
  SlotRig rig(1, 1, 4, 3);
  ASSERT_TRUE(rig.started);
  Daemon d({"-id=prov-drain3"}, rig.env({{"DEVUDIZE_JOB_SLOTS", "3"}, {"DEVUDIZE_DRAIN_SEC", "30"}}));
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running", kWait)) << d.rawStderr();
  // Once a heartbeat says the daemon holds all three.
  ASSERT_TRUE(rig.dispatcher->log().waitForLine(" jobs_active=3 -> 200", kWait)) << rig.dispatcher->log().rawStderr();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(kWait), 0) << d.rawStderr();
  const auto lines = d.lines();
  const auto draining = matching(lines, "draining: finishing job ");
  EXPECT_EQ(std::set<std::string>(draining.begin(), draining.end()),
            (std::set<std::string>{"draining: finishing job job-0 (at most 30 s)",
                                   "draining: finishing job job-1 (at most 30 s)",
                                   "draining: finishing job job-2 (at most 30 s)"}))
      << d.rawStderr();
  EXPECT_EQ(matching(lines, "[ai_inference] ok=true ").size(), 3u) << d.rawStderr();
  EXPECT_EQ(lines.back(), "shutdown");
  const State state = rig.dispatcher->state();
  rig.expectEachReportedOnce(state, 3);
  EXPECT_EQ(rig.dispatcher->stop(), 0);
}

// An Ollama that stops answering holds only the slots on it: its line names
// it, and the other GPU's Ollama takes every job from then on. GPU 0 runs
// hot at first, so that the first job goes to GPU 1's Ollama, which is
// down.
TEST(Slots, AnOllamaThatStopsAnsweringHoldsOnlyItsSlots) {
  constexpr int kJobs = 3;
  SlotRig rig(2, 2, 0.2, 0, /*nvml=*/true);
  ASSERT_TRUE(rig.started);
  rig.setFigures("gpu uuid=GPU-slot-0 util=99 temp=90\ngpu uuid=GPU-slot-1 util=10 temp=50\n");
  const std::string downURL = rig.ollamas[1]->url();
  Daemon d({"-id=prov-down"},
           rig.env({{"DEVUDIZE_GPU_OLLAMA", rig.gpuOllama()}, {"DEVUDIZE_GPU_TEMP_LIMIT", "85"}}));
  const int port = statusPort(d);
  ASSERT_GT(port, 0) << d.rawStderr();
  ASSERT_TRUE(d.waitForLine("gpu: GPU 0 at 90 °C, limit 85 °C: taking no inference jobs on GPU 0", kWait))
      << d.rawStderr();
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running", kWait)) << d.rawStderr();
  rig.ollamas[1]->stop();
  ASSERT_EQ(rig.dispatcher->queueJob("to-down"), 201);
  ASSERT_TRUE(d.waitForLine("ollama " + downURL + ": not answering (", kWait)) << d.rawStderr();
  ASSERT_TRUE(rig.dispatcher->log().waitForLine("jobs result job=to-down ok=false", kWait))
      << rig.dispatcher->log().rawStderr();

  rig.setFigures("gpu uuid=GPU-slot-0 util=10 temp=70\ngpu uuid=GPU-slot-1 util=10 temp=50\n");
  ASSERT_TRUE(d.waitForLine("gpu: GPU 0 back under 80 °C: taking inference jobs on GPU 0 again", kWait))
      << d.rawStderr();
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(rig.dispatcher->queueJob("up-" + std::to_string(i)), 201);
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(rig.dispatcher->log().waitForLine("jobs result job=up-" + std::to_string(i) + " ok=true", kWait))
        << rig.dispatcher->log().rawStderr();
  }
  EXPECT_EQ(rig.ollamas[0]->stats().generations, kJobs);
  const auto status = getStatus(port);
  ASSERT_EQ(status.at("slots").size(), 2u) << status.dump();
  EXPECT_EQ(status.at("slots")[1].at("paused_for"), nlohmann::json::parse(R"(["ollama_down"])"));
  EXPECT_EQ(status.at("slots")[0].at("paused_for"), nlohmann::json::array());
  for (const auto& l : d.lines()) EXPECT_FALSE(l.starts_with("ollama: not answering")) << l;
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  EXPECT_EQ(rig.dispatcher->stop(), 0);
}

}  // namespace slots_test
}  // namespace devudize::e2e
