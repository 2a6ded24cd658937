// DEVUDIZE_YIELD_GPU: while a program of the owner's wants the GPU (as the
// stand-in NVML lists it and its samples show), the daemon takes no work
// and unloads Ollama's models; once the GPU has been free for the quiet
// period, work goes on. Ollama's processes, the daemon itself, the
// desktop's compositor, ignored names and graphics that barely use the GPU
// do not count.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tests/e2e/daemon.h"
#include "tests/e2e/local_dispatcher.h"
#include "tests/e2e/nvml_machine.h"
#include "tests/e2e/status_client.h"
#include "tests/testutil/testutil.h"
#include "tools/standin-ollama/standin.h"

namespace devudize::e2e {
namespace yield_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = 40s;
constexpr const char* kQuiet = "10";  // the shortest quiet period the setting takes

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A program of the test's own that the system names `name`: a copy of
// sleep, killed and reaped at destruction.
class Program {
 public:
  Program(const fs::path& dir, const std::string& name) {
    const fs::path exe = dir / name;
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(exe.c_str(), name.c_str(), "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Program() { end(); }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The lines the in-process Ollama stand-in logged, by prefix.
size_t countLines(const testutil::LogCapture& log, const std::string& prefix) {
  const auto lines = log.lines();
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}
bool waitLine(const testutil::LogCapture& log, const std::string& prefix, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (countLines(log, prefix) == 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);  // the stand-in offers no event to wait on
  }
  return true;
}

TEST(Yield, TheOwnersProgramStopsTheWorkAndFreesTheGPUUntilItHasGone) {
  testutil::LogCapture ollamaLog;
  NvmlMachine machine("GPU-yield-0", 3);
  ASSERT_TRUE(machine.started);
  const testutil::TempDir& dir = machine.dir;
  LocalDispatcher dispatcher({"--heartbeat-sec", "1", "--models", "llama3:8b"});
  // A graphics process: its share of the GPU (percent) and its video memory
  // (MiB).
  struct Graphics {
    int pid, percent, mib;
  };
  auto onGPU = [&](const std::vector<int>& compute, const std::vector<Graphics>& graphics) {
    auto join = [](std::string& to, const std::string& item) { to += (to.empty() ? "" : ",") + item; };
    std::string procs, gfx, shares, memory;
    for (int pid : compute) join(procs, std::to_string(pid));
    for (const Graphics& g : graphics) {
      join(gfx, std::to_string(g.pid));
      join(shares, std::to_string(g.pid) + ":" + std::to_string(g.percent));
      join(memory, std::to_string(g.pid) + ":" + std::to_string(std::int64_t{g.mib} << 20));
    }
    machine.figures("gpu uuid=GPU-yield-0 util=50 memused=1073741824 memtotal=25757220864 procs=" + procs +
                    " gfx=" + gfx + " putil=" + shares + " pmem=" + memory + "\n");
  };
  onGPU({}, {});
  Daemon d({"-id=prov-yield", "-dispatcher=" + dispatcher.url()},
           machine.env({{"DEVUDIZE_YIELD_GPU", kQuiet},
                        {"DEVUDIZE_YIELD_IGNORE", "obs64, Helper-App"},
                        {"DEVUDIZE_POW_SEARCH_MS", "2000"}}));
  const int port = statusPort(d);
  ASSERT_GT(port, 0) << d.rawStderr();
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running", kWait)) << d.rawStderr();
  const std::string submit = "pow submit provider=prov-yield ";
  const std::string poll = "jobs next provider=prov-yield";
  const std::string beat = "heartbeat provider=prov-yield ";
  auto samples = [&] { return at(scrape(port), R"(devudize_gpu_telemetry_samples_total{result="ok"})"); };
  auto waitSamples = [&](double n) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    const double from = samples();
    while (samples() < from + n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
    return samples() >= from + n;
  };

  // Ollama's runner, a program the owner told us to ignore, the daemon
  // itself, the desktop's X server, a browser and a process gone before it
  // could be named, neither of them past a threshold, use the GPU: no yield.
  Program runner(dir.path(), "ollama_llama_server");
  Program helper(dir.path(), "helper-app");
  Program xorg(dir.path(), "Xorg");
  Program browser(dir.path(), "chromium");
  int gone = 0;
  {
    Program p(dir.path(), "short-lived");
    gone = p.pid();
  }
  const std::vector<Graphics> desktop = {
      {helper.pid(), 60, 2048}, {xorg.pid(), 35, 900}, {browser.pid(), 2, 300}, {gone, 1, 50}};
  onGPU({runner.pid(), d.pid()}, desktop);
  ASSERT_TRUE(waitSamples(3));
  ASSERT_TRUE(dispatcher.log().waitForLine(submit, kWait)) << dispatcher.log().rawStderr();
  {
    const auto e = scrape(port);
    EXPECT_EQ(at(e, "devudize_gpu_yielded"), 0);
    EXPECT_EQ(at(e, R"(devudize_gpu_foreign_processes{gpu="0"})"), 0);
  }
  EXPECT_TRUE(matching(d.lines(), "gpu: ").empty()) << d.rawStderr();

  // A game starts while the daemon mines: the search ends at once without
  // a submission, and the model is unloaded.
  {
    Program game(dir.path(), "RenderGame");
    const auto started = std::chrono::steady_clock::now();
    std::vector<Graphics> playing = desktop;
    playing.push_back({game.pid(), 40, 200});
    onGPU({runner.pid()}, playing);
    ASSERT_TRUE(d.waitForLine("gpu: RenderGame (pid " + std::to_string(game.pid()) + ") is using GPU 0: yielding the GPU",
                              kWait))
        << d.rawStderr();
    ASSERT_TRUE(waitLine(ollamaLog, "unload model=llama3:8b -> 200", kWait)) << d.rawStderr();
    const double freed = secondsSince(started);
    const size_t submits = dispatcher.count(submit), polls = dispatcher.count(poll);
    ASSERT_TRUE(dispatcher.log().waitForCount(beat, dispatcher.count(beat) + 3, kWait)) << "heartbeats go on";
    EXPECT_EQ(dispatcher.count(submit), submits);
    EXPECT_EQ(dispatcher.count(poll), polls);
    {
      const auto e = scrape(port);
      EXPECT_EQ(at(e, "devudize_gpu_yielded"), 1);
      EXPECT_EQ(at(e, R"(devudize_gpu_foreign_processes{gpu="0"})"), 1);
      auto st = httplib::Client("127.0.0.1", port).Get("/status");
      ASSERT_TRUE(st);
      EXPECT_NE(st->body.find(R"("foreign_processes":[{"pid":)" + std::to_string(game.pid()) + R"(,"name":"RenderGame"}])"),
                std::string::npos)
          << st->body;
      EXPECT_NE(st->body.find(R"("yielded":true)"), std::string::npos) << st->body;
    }
    std::printf("[ figures  ] game start to GPU free while mining: %.2f s\n", freed);

    game.end();
    onGPU({runner.pid()}, desktop);
    const auto gone = std::chrono::steady_clock::now();
    ASSERT_TRUE(d.waitForLine(std::string("gpu: GPU free for ") + kQuiet + " s: taking work again", kWait))
        << d.rawStderr();
    const double quiet = secondsSince(gone);
    EXPECT_GE(quiet, 9.0);
    std::printf("[ figures  ] game gone to work taken again: %.2f s (quiet period %s s)\n", quiet, kQuiet);
    ASSERT_TRUE(dispatcher.log().waitForCount(poll, polls + 1, kWait));
    ASSERT_TRUE(dispatcher.log().waitForCount(submit, submits + 1, kWait));
  }

  // A game starts during a job: the job runs to its end and is reported,
  // then the model is unloaded.
  ASSERT_EQ(dispatcher.queueJob("yield-job"), 201);
  ASSERT_TRUE(dispatcher.log().waitForLine("jobs next provider=prov-yield -> 200 job yield-job", kWait));
  const size_t unloads = countLines(ollamaLog, "unload model=");
  Program game(dir.path(), "RenderGame");
  const auto started = std::chrono::steady_clock::now();
  onGPU({game.pid()}, {});
  ASSERT_TRUE(d.waitForCount("gpu: RenderGame (pid ", 2, kWait)) << d.rawStderr();
  ASSERT_TRUE(dispatcher.log().waitForLine("jobs result job=yield-job ok=true", kWait)) << dispatcher.log().rawStderr();
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (countLines(ollamaLog, "unload model=") == unloads && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(countLines(ollamaLog, "unload model=llama3:8b -> 200"), unloads + 1);
  const double freed = secondsSince(started);
  // The generation's answer comes before the unload.
  const auto lines = ollamaLog.lines();
  const auto generated = std::find_if(lines.rbegin(), lines.rend(),
                                      [](const std::string& l) { return l.starts_with("generate model=llama3:8b"); });
  const auto unloaded = std::find_if(lines.rbegin(), lines.rend(),
                                     [](const std::string& l) { return l.starts_with("unload model="); });
  ASSERT_NE(generated, lines.rend());
  EXPECT_LT(unloaded - lines.rbegin(), generated - lines.rbegin()) << "unloaded before the generation ended";
  std::printf("[ figures  ] game start to GPU free during a 3 s generation: %.2f s\n", freed);

  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  EXPECT_EQ(d.lines().back(), "shutdown");
  machine.ollama.stop();
  EXPECT_EQ(dispatcher.stop(), 0);
}

// Without NVML (nvidia-smi's answer has no processes) or in mock mode, the
// setting has nothing to watch: one line says so and work goes on.
TEST(Yield, WithoutNVMLTheSettingSaysSoAndWorkGoesOn) {
  for (const bool mock : {false, true}) {
    SCOPED_TRACE(mock ? "mock" : "nvidia-smi");
    testutil::TempDir dir;
    fs::create_directories(dir / "bin");
    testutil::writeScript(dir / "bin" / "nvidia-smi", "echo '0, NVIDIA GeForce RTX 3060 Ti, 8192, 551.86, GPU-y-0'\n");
    LocalDispatcher dispatcher({"--heartbeat-sec", "1"});
    std::map<std::string, std::string> env{{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
                                           {"LOCALAPPDATA", dir.path().string()},
                                           {"LD_LIBRARY_PATH", (dir / "no-nvml").string()},
                                           {"DEVUDIZE_YIELD_GPU", "60"},
                                           {"DEVUDIZE_POW_SEARCH_MS", "500"}};
    if (mock) env["TANDREL_MOCK_GPU"] = "1";
    Daemon d({"-id=prov-ynone", "-dispatcher=" + dispatcher.url()}, env);
    ASSERT_TRUE(dispatcher.log().waitForLine("pow submit provider=prov-ynone ", kWait)) << d.rawStderr();
    d.signal(SIGINT);
    EXPECT_EQ(d.wait(), 0);
    EXPECT_EQ(matching(d.lines(), "gpu: DEVUDIZE_YIELD_GPU"),
              std::vector<std::string>{"gpu: DEVUDIZE_YIELD_GPU needs NVML; not yielding"})
        << d.rawStderr();
    EXPECT_EQ(dispatcher.stop(), 0);
  }
}

}  // namespace yield_test
}  // namespace devudize::e2e
