// GPU telemetry of the real binary: the stand-in NVML (found through
// LD_LIBRARY_PATH, as the loader finds the driver's) or, without it, the
// stand-in nvidia-smi's telemetry query; the figures reach the heartbeat,
// /metrics, /status and /healthz, and mock mode reads no GPU.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/e2e/daemon.h"
#include "tests/e2e/fake_dispatcher.h"
#include "tests/e2e/local_dispatcher.h"
#include "tests/e2e/nvml_machine.h"
#include "tests/e2e/status_client.h"
#include "tests/testutil/testutil.h"
#include "tools/standin-ollama/standin.h"

namespace devudize::e2e {
namespace telemetry_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = 30s;

// Two 8 GiB GPUs (below the AI tier: no Ollama needed). The stand-in
// nvidia-smi answers detection and, asked for the telemetry fields, the
// `telemetry` lines.
class TwoGPUs {
 public:
  explicit TwoGPUs(const std::string& telemetry = "") {
    fs::create_directories(dir / "bin");
    testutil::writeScript(dir / "bin" / "nvidia-smi",
                          "case \"$1\" in\n"
                          "  --query-gpu=uuid,*) printf '" + telemetry + "' ;;\n"
                          "  *) printf '0, NVIDIA GeForce RTX 3060 Ti, 8192, 551.86, GPU-tel-0\\n"
                          "1, NVIDIA GeForce RTX 3060 Ti, 8192, 551.86, GPU-tel-1\\n' ;;\n"
                          "esac\n");
    dispatcher.registerAnswer = R"({"ok":true,"worker_token":"tok-tel","heartbeat_sec":1,"assigned_models":[]})";
    dispatcher.defaults();
    dispatcher.server.start();
  }
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra) {
    extra.emplace("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    extra.emplace("LOCALAPPDATA", dir.path().string());
    extra.emplace("TANDREL_DISPATCHER", dispatcher.url());
    extra.emplace("TANDREL_PROVIDER_ID", "prov-tel");
    extra.emplace("DEVUDIZE_TELEMETRY_INTERVAL", "1");
    extra.emplace("DEVUDIZE_STATUS_ADDR", "127.0.0.1:0");
    return extra;
  }
  // Waits for a heartbeat whose body holds `fragment`.
  bool heartbeatWith(const std::string& fragment) const { return dispatcher.heartbeatWith(fragment, kWait); }
  testutil::TempDir dir;
  FakeDispatcher dispatcher;
};

// The stand-in NVML's figures file, put in place whole.
void nvmlFigures(const fs::path& file, const std::string& text) { replaceFile(file, text); }

constexpr const char* kBothFigures =
    "gpu uuid=GPU-tel-0 util=40 memused=2147483648 memtotal=8589934592 temp=65 power=250000 sm=2520 memclock=10501 "
    "throttle=4 fan=55\n"
    "gpu uuid=GPU-tel-1 util=60 memused=1073741824 memtotal=8589934592 temp=70 power=300000 sm=2400 memclock=10501 "
    "throttle=0\n";

TEST(Telemetry, NVMLFiguresReachTheHeartbeatMetricsAndStatusAndALostGPUIsUnhealthy) {
  TwoGPUs rig;
  const fs::path figures = rig.dir / "nvml.txt";
  nvmlFigures(figures, kBothFigures);
  Daemon d({}, rig.env({{"LD_LIBRARY_PATH", built::kFakeNvmlDir}, {"FAKE_NVML_FILE", figures.string()}}));
  const int port = statusPort(d);
  ASSERT_GT(port, 0) << d.rawStderr();
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running", kWait)) << d.rawStderr();
  // The mean of 40 and 60 %, and 2 GiB + 1 GiB in MiB.
  EXPECT_TRUE(rig.heartbeatWith(R"("gpu_util":50,"vram_used_mib":3072,"jobs_active":0})"));

  const auto e = scrape(port);
  EXPECT_EQ(at(e, "devudize_gpu_telemetry_up"), 1);
  EXPECT_EQ(at(e, R"(devudize_gpu_telemetry_source{source="nvml"})"), 1);
  EXPECT_GE(at(e, R"(devudize_gpu_telemetry_samples_total{result="ok"})"), 1);
  EXPECT_EQ(at(e, R"(devudize_gpu_info{gpu="1",uuid="GPU-tel-1",name="NVIDIA GeForce RTX 3060 Ti",driver="551.86"})"), 1);
  const struct {
    std::string series;
    double value;
  } want[] = {
      {R"(devudize_gpu_utilization_ratio{gpu="0",uuid="GPU-tel-0"})", 0.4},
      {R"(devudize_gpu_memory_used_bytes{gpu="0",uuid="GPU-tel-0"})", 2147483648.0},
      {R"(devudize_gpu_memory_total_bytes{gpu="1",uuid="GPU-tel-1"})", 8589934592.0},
      {R"(devudize_gpu_temperature_celsius{gpu="1",uuid="GPU-tel-1"})", 70},
      {R"(devudize_gpu_power_watts{gpu="0",uuid="GPU-tel-0"})", 250},
      {R"(devudize_gpu_sm_clock_hertz{gpu="0",uuid="GPU-tel-0"})", 2.52e9},
      {R"(devudize_gpu_memory_clock_hertz{gpu="1",uuid="GPU-tel-1"})", 10.501e9},
      {R"(devudize_gpu_fan_ratio{gpu="0",uuid="GPU-tel-0"})", 0.55},
      {R"(devudize_gpu_throttle_reasons{gpu="0",uuid="GPU-tel-0"})", 4},
  };
  for (const auto& w : want) EXPECT_DOUBLE_EQ(at(e, w.series), w.value) << w.series;
  // The second board has no fan: left out, not written as 0.
  EXPECT_EQ(e.samples.count(R"(devudize_gpu_fan_ratio{gpu="1",uuid="GPU-tel-1"})"), 0u);
  {
    httplib::Client client("127.0.0.1", port);
    auto st = client.Get("/status");
    ASSERT_TRUE(st);
    EXPECT_NE(st->body.find(R"("gpu_telemetry":{"source":"nvml","up":true,)"), std::string::npos) << st->body;
    EXPECT_NE(st->body.find(R"({"index":1,"uuid":"GPU-tel-1","name":"NVIDIA GeForce RTX 3060 Ti","driver":"551.86",)"
                            R"("lost":false,"utilization_ratio":0.6,)"),
              std::string::npos)
        << st->body;
  }
  EXPECT_EQ(lookUntil(port, [](const Seen& s) { return s.health == 200; }, kWait).health, 200);

  // GPU 1 falls off the bus, then comes back: one line each way, and
  // /healthz names it meanwhile.
  nvmlFigures(figures, "gpu uuid=GPU-tel-0 util=40 memused=2147483648\ngpu lost\n");
  ASSERT_TRUE(d.waitForLine("gpu telemetry: GPU 1 (GPU-tel-1) lost: ", kWait)) << d.rawStderr();
  const Seen lost = lookUntil(port, [](const Seen& s) { return s.health == 503; }, kWait);
  EXPECT_EQ(lost.health, 503);
  EXPECT_EQ(lost.reason, "GPU 1 (GPU-tel-1) lost\n");
  nvmlFigures(figures, kBothFigures);
  ASSERT_TRUE(d.waitForLine("gpu telemetry: GPU 1 (GPU-tel-1) back", kWait)) << d.rawStderr();
  EXPECT_EQ(lookUntil(port, [](const Seen& s) { return s.health == 200; }, kWait).health, 200);
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  const auto lines = d.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("gpu telemetry: "); }),
            2)
      << d.rawStderr();
}

// Without NVML: one line says so, and nvidia-smi's answer is read instead;
// a field it cannot give leaves that figure unknown.
TEST(Telemetry, WithoutNVMLNvidiaSmiIsReadAndUnknownFieldsAreLeftOut) {
  TwoGPUs rig("GPU-tel-0, 40, 2048, 8192, 65, 250.00, 2520, 10501\\n"
              "GPU-tel-1, [N/A], 1024, 8192, 70, [Not Supported], 2400, 10501\\n");
  Daemon d({}, rig.env({}));
  const int port = statusPort(d);
  ASSERT_GT(port, 0) << d.rawStderr();
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running", kWait)) << d.rawStderr();
  // Only GPU 0 says how busy it is.
  EXPECT_TRUE(rig.heartbeatWith(R"("gpu_util":40,"vram_used_mib":3072,)"));
  const auto e = scrape(port);
  EXPECT_EQ(at(e, R"(devudize_gpu_telemetry_source{source="nvidia-smi"})"), 1);
  EXPECT_EQ(at(e, "devudize_gpu_telemetry_up"), 1);
  EXPECT_EQ(at(e, R"(devudize_gpu_memory_used_bytes{gpu="1",uuid="GPU-tel-1"})"), 1073741824.0);
  EXPECT_EQ(e.samples.count(R"(devudize_gpu_utilization_ratio{gpu="1",uuid="GPU-tel-1"})"), 0u);
  EXPECT_EQ(e.samples.count(R"(devudize_gpu_power_watts{gpu="1",uuid="GPU-tel-1"})"), 0u);
  EXPECT_EQ(at(e, R"(devudize_gpu_power_watts{gpu="0",uuid="GPU-tel-0"})"), 250);
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  const auto lines = d.lines();
  // Right after the detection and tier lines.
  const auto detected =
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("detected 2 GPU(s)"); });
  ASSERT_GE(std::distance(detected, lines.end()), 3) << d.rawStderr();
  EXPECT_TRUE(std::regex_match(
      detected[2], std::regex(R"(gpu telemetry: NVML unavailable \(libnvidia-ml\.so\.1: .+\); reading nvidia-smi instead)")))
      << d.rawStderr();
}

// A driver call that hangs holds the sampling task only: heartbeats go on
// at their pace (with no figures), and the first round that ends brings
// the figures.
TEST(Telemetry, AHangingNVMLCallDelaysNoHeartbeat) {
  TwoGPUs rig;
  const fs::path figures = rig.dir / "nvml.txt";
  nvmlFigures(figures, std::string("hang nvmlDeviceGetUtilizationRates\n") + kBothFigures);
  Daemon d({}, rig.env({{"LD_LIBRARY_PATH", built::kFakeNvmlDir}, {"FAKE_NVML_FILE", figures.string()}}));
  const int port = statusPort(d);
  ASSERT_GT(port, 0) << d.rawStderr();
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running", kWait)) << d.rawStderr();
  const std::string beat = "/v1/provider/heartbeat";
  ASSERT_TRUE(rig.dispatcher.server.waitFor(beat, 1, kWait));
  const auto from = std::chrono::steady_clock::now();
  const size_t seen = rig.dispatcher.server.count(beat);
  // One a second: four more within a generous eight seconds.
  ASSERT_TRUE(rig.dispatcher.server.waitFor(beat, seen + 4, 8s));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  EXPECT_TRUE(rig.heartbeatWith(R"(,"gpu_util":0,"vram_used_mib":0,"jobs_active":0})"));
  {
    const auto e = scrape(port);
    EXPECT_EQ(at(e, "devudize_gpu_telemetry_up"), 0);
    EXPECT_EQ(at(e, R"(devudize_gpu_telemetry_samples_total{result="ok"})"), 0);
  }
  std::printf("[ figures  ] four heartbeats while a driver call hangs: %.2f s\n", took);
  // Released: the round ends and the figures arrive.
  nvmlFigures(figures, kBothFigures);
  EXPECT_TRUE(rig.heartbeatWith(R"("gpu_util":50,"vram_used_mib":3072,"jobs_active":0})"));
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
}

// A driver that answers an absurd device count fails the telemetry round
// and nothing else: the daemon runs on, and the figures come back with a
// sane answer.
TEST(Telemetry, AnAbsurdDeviceCountFailsTheRoundAndTheDaemonRunsOn) {
  TwoGPUs rig;
  const fs::path figures = rig.dir / "nvml.txt";
  nvmlFigures(figures, std::string("count 4000000000\n") + kBothFigures);
  Daemon d({}, rig.env({{"LD_LIBRARY_PATH", built::kFakeNvmlDir}, {"FAKE_NVML_FILE", figures.string()}}));
  const int port = statusPort(d);
  ASSERT_GT(port, 0) << d.rawStderr();
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running", kWait)) << d.rawStderr();
  EXPECT_TRUE(rig.heartbeatWith(R"(,"gpu_util":0,"vram_used_mib":0,"jobs_active":0})"));
  {
    const auto e = scrape(port);
    EXPECT_EQ(at(e, "devudize_gpu_telemetry_up"), 0);
    EXPECT_GE(at(e, R"(devudize_gpu_telemetry_samples_total{result="error"})"), 1);
  }
  nvmlFigures(figures, kBothFigures);
  EXPECT_TRUE(rig.heartbeatWith(R"("gpu_util":50,"vram_used_mib":3072,"jobs_active":0})"));
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0) << d.rawStderr();
}

// Mock mode reads no GPU: the heartbeat's figures stay 0, no line, and the
// endpoint names no source.
TEST(Telemetry, MockModeReadsNoGPU) {
  TwoGPUs rig;
  Daemon d({}, rig.env({{"TANDREL_MOCK_GPU", "1"}}));
  const int port = statusPort(d);
  ASSERT_GT(port, 0) << d.rawStderr();
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running", kWait)) << d.rawStderr();
  EXPECT_TRUE(rig.heartbeatWith(R"(,"gpu_util":0,"vram_used_mib":0,"jobs_active":0})"));
  const auto e = scrape(port);
  EXPECT_EQ(at(e, R"(devudize_gpu_telemetry_source{source="none"})"), 1);
  EXPECT_EQ(at(e, "devudize_gpu_telemetry_up"), 0);
  for (const auto& [series, value] : e.samples) EXPECT_FALSE(series.starts_with("devudize_gpu_info")) << series;
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  for (const auto& l : d.lines()) EXPECT_FALSE(l.starts_with("gpu telemetry: ")) << l;
}

// "jobs_active" counts the inference job between its hand-out and its
// report.
TEST(Telemetry, JobsActiveIsOneWhileAJobRuns) {
  testutil::TempDir dir;
  fs::create_directories(dir / "bin");
  testutil::writeScript(dir / "bin" / "nvidia-smi", "echo '0, NVIDIA GeForce RTX 4090, 24576, 550.54, GPU-job-0'\n");
  standin::Standin ollama({.port = 0, .pullSeconds = 0, .generateSeconds = 3});
  ASSERT_TRUE(ollama.start().has_value());
  FakeDispatcher dispatcher;
  dispatcher.registerAnswer =
      R"({"ok":true,"worker_token":"tok-job","heartbeat_sec":1,"assigned_models":["llama3:8b"]})";
  std::atomic<bool> handedOut{false};
  std::atomic<bool> reported{false};
  dispatcher.server.Get("/v1/provider/jobs/next", [&](const httplib::Request&, httplib::Response& res) {
    if (handedOut.exchange(true)) {
      res.status = 204;
      return;
    }
    res.set_content(R"({"id":"job-a","model":"llama3:8b","payload":{"model":"llama3:8b","prompt":"x","stream":false}})",
                    "application/json");
  });
  dispatcher.server.Post("/v1/provider/jobs/result", [&](const httplib::Request&, httplib::Response& res) {
    reported = true;
    res.status = 204;
  });
  // What each heartbeat said, and whether the report was in by then.
  std::mutex mu;
  std::vector<std::string> beats;
  dispatcher.server.Post("/v1/provider/heartbeat", [&](const httplib::Request& req, httplib::Response& res) {
    const bool in = reported;
    std::lock_guard lock(mu);
    beats.push_back((in ? "after " : "before ") + req.body.substr(req.body.find("\"jobs_active\"")));
    res.status = 204;
  });
  dispatcher.defaults();
  dispatcher.server.start();
  Daemon d({"-id=prov-job"}, {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
                              {"LOCALAPPDATA", dir.path().string()},
                              {"TANDREL_DISPATCHER", dispatcher.url()},
                              {"TANDREL_OLLAMA", ollama.url()}});
  ASSERT_TRUE(d.waitForLine("[ai_inference] ok=true ", kWait)) << d.rawStderr();
  const size_t seen = dispatcher.server.count("/v1/provider/heartbeat");
  ASSERT_TRUE(dispatcher.server.waitFor("/v1/provider/heartbeat", seen + 1, kWait));
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  ollama.stop();
  std::lock_guard lock(mu);
  EXPECT_NE(std::find(beats.begin(), beats.end(), R"(before "jobs_active":1})"), beats.end());
  EXPECT_EQ(beats.back(), R"(after "jobs_active":0})");
}

// DEVUDIZE_GPU_TEMP_LIMIT: a GPU at the limit pauses inference jobs (no job
// is even asked for) until every GPU is 5 °C under it; then the queued job
// runs.
TEST(Telemetry, ThermalLimitPausesJobsUntilTheGPUCools) {
  NvmlMachine machine("GPU-hot-0");
  ASSERT_TRUE(machine.started);
  const testutil::TempDir& dir = machine.dir;
  const fs::path figures = machine.figuresFile();
  nvmlFigures(figures, "gpu uuid=GPU-hot-0 util=99 temp=90\n");
  const fs::path config = dir / "config.json";
  replaceFile(config, R"({"workloads":[{"name":"trell_pow","enabled":false}]})");
  LocalDispatcher dispatcher({"--heartbeat-sec", "1", "--models", "llama3:8b", "--config", config.string()});
  Daemon d({"-id=prov-hot", "-dispatcher=" + dispatcher.url()}, machine.env({{"DEVUDIZE_GPU_TEMP_LIMIT", "85"}}));
  const int port = statusPort(d);
  ASSERT_GT(port, 0) << d.rawStderr();
  ASSERT_TRUE(d.waitForLine("gpu: GPU 0 at 90 °C, limit 85 °C: taking no inference jobs", kWait)) << d.rawStderr();
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running", kWait)) << d.rawStderr();
  // A pass that began before the pause has ended after the next heartbeat;
  // from then on nothing is asked for, over more than one idle pause of the
  // scheduler.
  const std::string beat = "heartbeat provider=prov-hot ";
  ASSERT_TRUE(dispatcher.log().waitForCount(beat, dispatcher.count(beat) + 1, kWait));
  const std::string poll = "jobs next provider=prov-hot";
  const size_t polls = dispatcher.count(poll);
  ASSERT_EQ(dispatcher.queueJob("hot-job"), 201);
  ASSERT_TRUE(dispatcher.log().waitForCount(beat, dispatcher.count(beat) + 3, kWait));
  EXPECT_EQ(dispatcher.count(poll), polls);
  EXPECT_EQ(at(scrape(port), "devudize_gpu_thermal_paused"), 1);

  // 81 °C is not yet 5 under the limit; 80 is.
  nvmlFigures(figures, "gpu uuid=GPU-hot-0 util=10 temp=81\n");
  ASSERT_TRUE(dispatcher.log().waitForCount(beat, dispatcher.count(beat) + 3, kWait));
  EXPECT_EQ(dispatcher.count(poll), polls);
  nvmlFigures(figures, "gpu uuid=GPU-hot-0 util=10 temp=80\n");
  ASSERT_TRUE(d.waitForLine("gpu: GPUs back under 80 °C: taking inference jobs again", kWait)) << d.rawStderr();
  ASSERT_TRUE(dispatcher.log().waitForLine("jobs result job=hot-job ok=true", kWait)) << dispatcher.log().rawStderr();
  EXPECT_EQ(at(scrape(port), "devudize_gpu_thermal_paused"), 0);
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  machine.ollama.stop();
  EXPECT_EQ(dispatcher.stop(), 0);
}

// The "gpu: " lines of a run.
std::vector<std::string> gpuLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.starts_with("gpu: ")) out.push_back(l);
  return out;
}

const std::regex kStaleLine(R"(gpu: GPU telemetry stale: no sample for \d+ s: taking no inference jobs)");
const std::regex kStaleReason(R"(GPU telemetry stale: no sample for \d+ s\n)");
constexpr const char* kReadableLine = "gpu: GPUs readable again: taking inference jobs again";

// DEVUDIZE_GPU_STALE_SEC: a driver call that hangs brings no sample, and
// once the last one is older than the setting, /healthz says so and no new
// inference job is asked for; the job in progress runs to its end and is
// reported. The round that ends brings the jobs back.
TEST(Telemetry, AHungDriverHoldsNewInferenceJobsButNotTheOneInProgress) {
  NvmlMachine machine("GPU-hang-0", 8);
  ASSERT_TRUE(machine.started);
  const fs::path figures = machine.figuresFile();
  const std::string good = "gpu uuid=GPU-hang-0 util=10 temp=60\n";
  nvmlFigures(figures, good);
  const fs::path config = machine.dir / "config.json";
  replaceFile(config, R"({"workloads":[{"name":"trell_pow","enabled":false}]})");
  LocalDispatcher dispatcher({"--heartbeat-sec", "1", "--models", "llama3:8b", "--config", config.string()});
  Daemon d({"-id=prov-hang", "-dispatcher=" + dispatcher.url()}, machine.env({{"DEVUDIZE_GPU_STALE_SEC", "3"}}));
  const int port = statusPort(d);
  ASSERT_GT(port, 0) << d.rawStderr();
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running", kWait)) << d.rawStderr();
  EXPECT_EQ(lookUntil(port, [](const Seen& s) { return s.health == 200; }, kWait).health, 200);

  // A job of eight seconds is taken; the driver hangs while it runs.
  ASSERT_EQ(dispatcher.queueJob("long-job"), 201);
  ASSERT_TRUE(dispatcher.log().waitForLine("jobs next provider=prov-hang -> 200 job long-job", kWait));
  nvmlFigures(figures, "hang nvmlDeviceGetUtilizationRates\n" + good);
  ASSERT_TRUE(d.waitForLine("gpu: GPU telemetry stale: no sample for ", kWait)) << d.rawStderr();
  const Seen stale = look(port);
  EXPECT_EQ(stale.health, 503);
  EXPECT_TRUE(std::regex_match(stale.reason, kStaleReason)) << stale.reason;
  EXPECT_EQ(at(scrape(port), "devudize_gpu_telemetry_up"), 0);
  ASSERT_EQ(dispatcher.queueJob("held-job"), 201);
  ASSERT_TRUE(dispatcher.log().waitForLine("jobs result job=long-job ok=true", kWait)) << dispatcher.log().rawStderr();
  // Nothing is asked for since, over more than one idle pause of the
  // scheduler.
  const std::string beat = "heartbeat provider=prov-hang ";
  const std::string poll = "jobs next provider=prov-hang";
  const size_t polls = dispatcher.count(poll);
  ASSERT_TRUE(dispatcher.log().waitForCount(beat, dispatcher.count(beat) + 4, kWait));
  EXPECT_EQ(dispatcher.count(poll), polls);
  EXPECT_EQ(look(port).health, 503);

  // The hung call returns: its round brings the jobs back.
  nvmlFigures(figures, good);
  ASSERT_TRUE(d.waitForLine(kReadableLine, kWait)) << d.rawStderr();
  ASSERT_TRUE(dispatcher.log().waitForLine("jobs result job=held-job ok=true", kWait)) << dispatcher.log().rawStderr();
  EXPECT_EQ(lookUntil(port, [](const Seen& s) { return s.health == 200; }, kWait).health, 200);
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  machine.ollama.stop();
  EXPECT_EQ(dispatcher.stop(), 0);
  const auto lines = gpuLines(d.lines());
  ASSERT_EQ(lines.size(), 2u) << d.rawStderr();
  EXPECT_TRUE(std::regex_match(lines[0], kStaleLine)) << lines[0];
  EXPECT_EQ(lines[1], kReadableLine);
}

// nvidia-smi failing every round from the start (no NVML): the GPUs are
// never read, so no inference job is asked for while proof of work, which
// needs no GPU, goes on; an nvidia-smi that answers again brings the jobs
// back.
TEST(Telemetry, NvidiaSmiFailingEveryRoundHoldsInferenceJobsButNotProofOfWork) {
  NvmlMachine machine("GPU-smi-0");
  ASSERT_TRUE(machine.started);
  const fs::path smi = machine.dir / "bin" / "nvidia-smi";
  const std::string detect = "  *) echo '0, NVIDIA GeForce RTX 4090, 24576, 550.54, GPU-smi-0' ;;\n";
  auto smiAnswers = [&](const std::string& telemetry) {
    const fs::path next = machine.dir / "nvidia-smi.next";
    testutil::writeScript(next, "case \"$1\" in\n  --query-gpu=uuid,*) " + telemetry + " ;;\n" + detect + "esac\n");
    fs::rename(next, smi);
  };
  smiAnswers("echo 'Unable to determine the device handle for GPU0000:01:00.0: Unknown Error'; exit 15");
  LocalDispatcher dispatcher({"--heartbeat-sec", "1", "--models", "llama3:8b"});
  // Without the stand-in NVML: nvidia-smi is read.
  // One-second searches: the road counts submissions, not their length.
  auto env = machine.env({{"DEVUDIZE_GPU_STALE_SEC", "3"},
                          {"LD_LIBRARY_PATH", machine.dir.path().string()},
                          {"DEVUDIZE_POW_SEARCH_MS", "1000"}});
  Daemon d({"-id=prov-smi", "-dispatcher=" + dispatcher.url()}, env);
  const int port = statusPort(d);
  ASSERT_GT(port, 0) << d.rawStderr();
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running", kWait)) << d.rawStderr();
  ASSERT_TRUE(d.waitForLine("gpu: GPU telemetry stale: no sample for ", kWait)) << d.rawStderr();
  const Seen stale = look(port);
  EXPECT_EQ(stale.health, 503);
  EXPECT_TRUE(std::regex_match(stale.reason, kStaleReason)) << stale.reason;
  ASSERT_EQ(dispatcher.queueJob("smi-job"), 201);
  // A submission whose search began after the line, then a whole pass more:
  // proof of work goes on, and the pass between asked for no job.
  const std::string pow = "pow submit provider=prov-smi";
  const std::string poll = "jobs next provider=prov-smi";
  ASSERT_TRUE(dispatcher.log().waitForCount(pow, dispatcher.count(pow) + 2, 2 * kWait));
  const size_t polls = dispatcher.count(poll);
  ASSERT_TRUE(dispatcher.log().waitForCount(pow, dispatcher.count(pow) + 1, kWait));
  EXPECT_EQ(dispatcher.count(poll), polls);
  EXPECT_EQ(dispatcher.count("jobs result job=smi-job"), 0u);

  smiAnswers("echo 'GPU-smi-0, 10, 100, 24576, 60, 100.00, 2000, 9000'");
  ASSERT_TRUE(d.waitForLine(kReadableLine, kWait)) << d.rawStderr();
  ASSERT_TRUE(dispatcher.log().waitForLine("jobs result job=smi-job ok=true", 2 * kWait))
      << dispatcher.log().rawStderr();
  EXPECT_EQ(lookUntil(port, [](const Seen& s) { return s.health == 200; }, kWait).health, 200);
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  machine.ollama.stop();
  EXPECT_EQ(dispatcher.stop(), 0);
  const auto lines = gpuLines(d.lines());
  ASSERT_EQ(lines.size(), 2u) << d.rawStderr();
  EXPECT_TRUE(std::regex_match(lines[0], kStaleLine)) << lines[0];
  EXPECT_EQ(lines[1], kReadableLine);
}

}  // namespace telemetry_test
}  // namespace devudize::e2e
