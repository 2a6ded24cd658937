#include "internal/gpu/yield.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/quote.h"
#include "tests/testutil/testutil.h"

namespace devudize::gpu {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kSelf = 100;

// The system's names of the processes in these tests; 404 has none.
std::optional<std::string> nameOf(std::uint32_t pid) {
  static const std::map<std::uint32_t, std::string> names = {
      {kSelf, "devudize"},          {200, "Game.exe"},      {201, "blender"},
      {300, "ollama"},              {301, "OLLAMA_LLAMA_SERVER.EXE"}, {302, "C:\\Tools\\ollama app.exe"},
      {400, "obs64.exe"},           {401, "Xorg"},
  };
  const auto it = names.find(pid);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

Sample twoGPUs(std::optional<std::vector<std::uint32_t>> on0, std::optional<std::vector<std::uint32_t>> on1,
               bool lost1 = false) {
  Sample s;
  s.GPUs = {GPUSample{.Index = 0, .UUID = "GPU-0", .Processes = std::move(on0)},
            GPUSample{.Index = 1, .UUID = "GPU-1", .Processes = std::move(on1), .Lost = lost1}};
  return s;
}

TEST(ForeignProcesses, OnlyTheOwnersCount) {
  const std::vector<std::string> ignore = base::splitList("OBS64, xorg.exe");
  struct Case {
    const char* name;
    Sample sample;
    std::vector<ForeignProcess> want;
  } cases[] = {
      {"none", twoGPUs(std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{}), {}},
      {"the daemon and Ollama's, whatever the case and directory",
       twoGPUs(std::vector<std::uint32_t>{kSelf, 300, 301}, std::vector<std::uint32_t>{302}),
       {}},
      {"ignored names, without .exe and case", twoGPUs(std::vector<std::uint32_t>{400, 401}, std::nullopt), {}},
      {"a game and a renderer, GPU by GPU",
       twoGPUs(std::vector<std::uint32_t>{300, 201}, std::vector<std::uint32_t>{200}),
       {{0, 201, "blender"}, {1, 200, "Game.exe"}}},
      {"a name that cannot be read counts", twoGPUs(std::vector<std::uint32_t>{404}, std::nullopt), {{0, 404, "?"}}},
      {"unknown lists and lost GPUs have none", twoGPUs(std::nullopt, std::vector<std::uint32_t>{200}, true), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(foreignProcesses(c.sample, kSelf, ignore, nameOf), c.want);
  }
  Sample failed;
  failed.Error = "nvmlDeviceGetCount_v2: Unknown Error";
  EXPECT_TRUE(foreignProcesses(failed, kSelf, ignore, nameOf).empty());
}

// Yields on the first round that shows the owner, once; resumes only after a
// quiet period measured from the last round that showed the owner; a failed
// round neither shows the owner nor counts as quiet.
TEST(YieldGate, YieldsOnceAndResumesAfterTheQuietPeriod) {
  testutil::LogCapture log;
  int yields = 0, resumes = 0;
  YieldGate gate(30s, kSelf, {}, nameOf, {.yield = [&] { ++yields; }, .resume = [&] { ++resumes; }});
  const auto t0 = base::Clock::now();
  Sample failed;
  failed.Error = "boom";
  const Sample quiet = twoGPUs(std::vector<std::uint32_t>{300}, std::vector<std::uint32_t>{});
  const Sample game = twoGPUs(std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{200});
  const Sample both = twoGPUs(std::vector<std::uint32_t>{201}, std::vector<std::uint32_t>{200});
  struct Step {
    const Sample* sample;
    std::chrono::seconds at;
    bool yielded;
    int yields, resumes;
  } steps[] = {
      {&quiet, 0s, false, 0, 0},   {&game, 5s, true, 1, 0},    {&both, 10s, true, 1, 0},
      {&quiet, 15s, true, 1, 0},  {&failed, 60s, true, 1, 0}, {&quiet, 39s, true, 1, 0},
      {&quiet, 40s, false, 1, 1}, {&quiet, 90s, false, 1, 1}, {&game, 95s, true, 2, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    gate.observe(*s.sample, t0 + s.at);
    EXPECT_EQ(gate.yielded(), s.yielded);
    EXPECT_EQ(yields, s.yields);
    EXPECT_EQ(resumes, s.resumes);
  }
  EXPECT_EQ(gate.foreign(), (std::vector<ForeignProcess>{{1, 200, "Game.exe"}}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"gpu: Game.exe (pid 200) is using GPU 1: yielding the GPU",
                                                   "gpu: GPU free for 30 s: taking work again",
                                                   "gpu: Game.exe (pid 200) is using GPU 1: yielding the GPU"}));
}

}  // namespace
}  // namespace devudize::gpu
