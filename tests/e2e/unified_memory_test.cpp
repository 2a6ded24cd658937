// GPUs whose memory is the system's, as on a GB10 or a Grace machine:
// nvidia-smi gives their memory as "[N/A]", the stand-in NVML says they
// address system memory (ATS), and the daemon counts the physical memory
// less the owner's reserve. DEVUDIZE_TEST_PHYSICAL_MEMORY_MIB stands in for
// the machine's RAM, so that no run depends on the machine it runs on.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "tests/e2e/daemon.h"
#include "tests/e2e/fake_dispatcher.h"
#include "tests/e2e/nvml_machine.h"
#include "tests/testutil/testutil.h"

namespace devudize::e2e {
namespace unified_memory_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = 30s;
// 120 GiB, about what a GB10's 128 GB leave the kernel to count.
constexpr const char* kPhysicalMiB = "122880";
constexpr const char* kMemoryLine =
    "gpu: GPU 0 reports no memory of its own (unified memory); counting 106496 MiB of system memory";

// A GPU that runs one process holding 8 GiB and no memory figures of its own.
std::string gb10Figures(const std::string& uuid, const std::string& addressing = "addressing=2 ") {
  return "gpu uuid=" + uuid + " " + addressing + "util=30 temp=48 procs=4242 pmem=4242:8589934592\n";
}

class UnifiedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher.registerAnswer = R"({"ok":true,"worker_token":"tok-um","heartbeat_sec":1,"assigned_models":[]})";
    dispatcher.defaults();
    dispatcher.server.start();
  }
  std::map<std::string, std::string> env(const NvmlMachine& machine, std::map<std::string, std::string> extra) {
    extra.emplace("TANDREL_DISPATCHER", dispatcher.url());
    extra.emplace("DEVUDIZE_TEST_PHYSICAL_MEMORY_MIB", kPhysicalMiB);
    return machine.env(std::move(extra));
  }
  // The GPU list of the latest register request.
  std::string registeredGPUs() {
    std::string gpus;
    for (const auto& r : dispatcher.server.requests()) {
      if (r.target != "/v1/provider/register") continue;
      const size_t from = r.body.find("\"gpus\":");
      const size_t to = r.body.find("],", from);
      gpus = from == std::string::npos || to == std::string::npos ? r.body : r.body.substr(from, to + 1 - from);
    }
    return gpus;
  }
  // Waits for a heartbeat whose body holds `fragment`.
  bool heartbeatWith(const std::string& fragment) const { return dispatcher.heartbeatWith(fragment, kWait); }
  FakeDispatcher dispatcher;
};

// The lines from the memory line (or, without it, from detection) on: the
// memory line, the detection line and the tier line.
std::vector<std::string> gpuLines(const std::vector<std::string>& lines) {
  auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("gpu: GPU 0 reports") || l.starts_with("detected ");
  });
  const auto end = std::min(lines.end(), at + (at != lines.end() && at->starts_with("gpu: ") ? 3 : 2));
  return {at, end};
}

// A GB10-like machine: the system's 120 GiB less the 16 GiB reserve is what
// it registers and what sorts it into the AI tier; its heartbeat's used
// memory is what its processes hold, as NVML gives it.
TEST_F(UnifiedMemoryTest, AGB10IsSortedIntoTheAITierWithTheSystemsMemory) {
  NvmlMachine machine("GPU-gb10-0", 0, GPUMemory::unified);
  ASSERT_TRUE(machine.started);
  machine.figures(gb10Figures("GPU-gb10-0"));
  Daemon d({"-id=prov-gb10"}, env(machine, {}));
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running", kWait)) << d.rawStderr();
  EXPECT_EQ(gpuLines(d.lines()),
            (std::vector<std::string>{
                kMemoryLine, "detected 1 GPU(s); primary: NVIDIA GB10 (106496 MiB)",
                "✓ AI-tier: NVIDIA GB10 (106496 MiB) — AI inference + PoW mining + validator"}))
      << d.rawStderr();
  EXPECT_EQ(registeredGPUs(),
            R"("gpus":[{"index":0,"name":"NVIDIA GB10","vram_mib":106496,"driver":"580.95.05","uuid":"GPU-gb10-0"}])");
  EXPECT_TRUE(heartbeatWith(R"("gpu_util":30,"vram_used_mib":8192,)")) << d.rawStderr();
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
}

// The reserve decides the tier; one larger than the memory counts 0 MiB.
TEST_F(UnifiedMemoryTest, TheReserveIsTheOwners) {
  struct Case {
    std::string reserve, mib, tierLine;
  } cases[] = {
      {"110000", "12880",
       "⚠ Image-gen tier: NVIDIA GB10 (12880 MiB) — SDXL + PoW mining + validator (no Llama 70B)"},
      {"122880", "0",
       "⚠ PoW-only tier: NVIDIA GB10 (0 MiB) — PoW mining + validator (upgrade to 24 GB+ for AI earnings)"},
      {"500000", "0",
       "⚠ PoW-only tier: NVIDIA GB10 (0 MiB) — PoW mining + validator (upgrade to 24 GB+ for AI earnings)"},
  };
  NvmlMachine machine("GPU-gb10-1", 0, GPUMemory::unified);
  machine.figures(gb10Figures("GPU-gb10-1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reserve);
    Daemon d({"-id=prov-gb10"}, env(machine, {{"DEVUDIZE_UNIFIED_RESERVE_MIB", c.reserve}}));
    ASSERT_TRUE(d.waitForLine("registered with pool", kWait)) << d.rawStderr();
    EXPECT_EQ(gpuLines(d.lines()),
              (std::vector<std::string>{"gpu: GPU 0 reports no memory of its own (unified memory); counting " + c.mib +
                                            " MiB of system memory",
                                        "detected 1 GPU(s); primary: NVIDIA GB10 (" + c.mib + " MiB)", c.tierLine}));
    d.signal(SIGINT);
    EXPECT_EQ(d.wait(), 0);
  }
}

// Without the evidence, the missing number alone changes nothing: the GPU
// is 0 MiB as ever, with no memory line. A GPU that gives a number keeps it
// even when NVML calls it unified, and detection then asks NVML nothing:
// the one NVML start-up is the telemetry's.
TEST_F(UnifiedMemoryTest, OnlyEvidenceCountsAndANumberStays) {
  {
    NvmlMachine machine("GPU-plain-0", 0, GPUMemory::unified);
    machine.figures(gb10Figures("GPU-plain-0", ""));
    Daemon d({"-id=prov-plain"}, env(machine, {}));
    ASSERT_TRUE(d.waitForLine("registered with pool", kWait)) << d.rawStderr();
    EXPECT_EQ(gpuLines(d.lines()),
              (std::vector<std::string>{
                  "detected 1 GPU(s); primary: NVIDIA GB10 (0 MiB)",
                  "⚠ PoW-only tier: NVIDIA GB10 (0 MiB) — PoW mining + validator (upgrade to 24 GB+ for AI earnings)"}));
    EXPECT_EQ(registeredGPUs(),
              R"("gpus":[{"index":0,"name":"NVIDIA GB10","vram_mib":0,"driver":"580.95.05","uuid":"GPU-plain-0"}])");
    // Nor does the telemetry take its processes' memory for its own: a
    // sampled heartbeat says 0.
    EXPECT_TRUE(heartbeatWith(R"("gpu_util":30,"vram_used_mib":0,)")) << d.rawStderr();
    d.signal(SIGINT);
    EXPECT_EQ(d.wait(), 0);
  }
  NvmlMachine machine("GPU-own-0");
  ASSERT_TRUE(machine.started);
  machine.figures("gpu uuid=GPU-own-0 addressing=2 util=30 memused=1048576 memtotal=25769803776\n");
  Daemon d({"-id=prov-own"}, env(machine, {}));
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running", kWait)) << d.rawStderr();
  EXPECT_EQ(gpuLines(d.lines()),
            (std::vector<std::string>{
                "detected 1 GPU(s); primary: NVIDIA GeForce RTX 4090 (24576 MiB)",
                "✓ AI-tier: NVIDIA GeForce RTX 4090 (24576 MiB) — AI inference + PoW mining + validator"}));
  EXPECT_EQ(registeredGPUs(),
            R"("gpus":[{"index":0,"name":"NVIDIA GeForce RTX 4090","vram_mib":24576,"driver":"550.54",)"
            R"("uuid":"GPU-own-0"}])");
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  const auto calls = testutil::readLines(machine.figuresFile().string() + ".calls");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "nvmlInit_v2"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "nvmlDeviceGetAddressingMode"), 0);
}

}  // namespace unified_memory_test
}  // namespace devudize::e2e
