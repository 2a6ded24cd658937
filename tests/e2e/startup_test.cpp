// Start-up, options and shutdown of the real binary.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "tests/e2e/built.h"
#include "tests/e2e/daemon.h"
#include "tests/e2e/fake_dispatcher.h"
#ifdef DEVUDIZE_HAVE_STUCKFS
#include "tests/testutil/stuck_fs.h"
#endif

namespace devudize::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An nvidia-smi that leaves a trace, on a private PATH.
    fs::create_directories(dir / "bin");
    testutil::writeScript(dir / "bin" / "nvidia-smi", "touch '" + (dir / "smi-ran").string() +
                                                          "'\necho '0, Test GPU, 8192, 1.0, GPU-t'\n");
    dispatcher.defaults();
    dispatcher.server.start();
  }
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> e{{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
                                         {"LOCALAPPDATA", dir.path().string()},
                                         {"TANDREL_DISPATCHER", dispatcher.url()}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  testutil::TempDir dir;
  FakeDispatcher dispatcher;
};

TEST_F(StartupTest, NoProviderIDIsTheOnlyLine) {
  Daemon d({}, env());
  EXPECT_EQ(d.wait(), 1);
  EXPECT_EQ(d.lines(), (std::vector<std::string>{
                           "config: provider ID required: pass --id=<id> or set TANDREL_PROVIDER_ID"}));
  EXPECT_FALSE(fs::exists(dir / "smi-ran"));
  EXPECT_FALSE(fs::exists(dir / "Tandrel"));
  EXPECT_EQ(dispatcher.server.requests().size(), 0u);
}

TEST_F(StartupTest, HelpAndOptionErrors) {
  {
    Daemon d({"-h"}, env({{"TANDREL_WALLET", "W1"}}));
    EXPECT_EQ(d.wait(), 0);
    const std::string out = d.rawStderr();
    EXPECT_EQ(out.rfind("Usage of " + binary() + ":\n  -dispatcher string\n    \tdispatcher base URL (default \"" +
                            dispatcher.url() + "\")\n  -id string\n",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("  -state string\n    \tstate directory (default \"" + (dir / "Tandrel").string() + "\")\n"),
              std::string::npos);
    EXPECT_NE(out.find("(default \"W1\")\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "Tandrel"));
  }
  {
    Daemon d({"--bogus", "x"}, env({{"TANDREL_PROVIDER_ID", "p"}}));
    EXPECT_EQ(d.wait(), 2);
    const std::string out = d.rawStderr();
    EXPECT_EQ(out.rfind("flag provided but not defined: -bogus\nUsage of " + binary() + ":\n", 0), 0u) << out;
    EXPECT_FALSE(fs::exists(dir / "smi-ran"));
  }
  {
    Daemon d({"-id"}, env());
    EXPECT_EQ(d.wait(), 2);
    EXPECT_EQ(d.rawStderr().rfind("flag needs an argument: -id\n", 0), 0u);
  }
}

TEST_F(StartupTest, NvidiaSmiMissingIsFatal) {
  Daemon d({"-id=p"}, env({{"PATH", (dir / "empty").string()}}));
  EXPECT_EQ(d.wait(), 1);
  EXPECT_EQ(d.lines(), (std::vector<std::string>{"gpu: nvidia-smi not found — install NVIDIA drivers (Tandrel "
                                                 "currently requires an NVIDIA GPU)"}));
  EXPECT_EQ(dispatcher.server.requests().size(), 0u);
}

// An nvidia-smi wedged in the driver, where SIGKILL does not reach it (here
// in a file system that never answers), still ends the start once the
// detection limit and the kill's short grace have passed.
TEST_F(StartupTest, NvidiaSmiWedgedInTheKernelEndsTheStartWithinItsLimit) {
#ifndef DEVUDIZE_HAVE_STUCKFS
  GTEST_SKIP() << "built without libfuse3: no way to wedge nvidia-smi in the kernel";
#else
  auto mount = testutil::StuckMount::Start();
  if (!mount) GTEST_SKIP() << "no FUSE mount to wedge nvidia-smi in the kernel: " << mount.error();
  testutil::writeScript(dir / "bin" / "nvidia-smi", "exec cat '" + ((*mount)->dir() / "gpu0").string() + "'\n");
  Daemon d({"-id=p"}, env({{"DEVUDIZE_DETECT_TIMEOUT", "3"}}));
  // Before, the daemon waited for the tool for as long as the mount held it.
  EXPECT_EQ(d.wait(30s), 1) << d.rawStderr();
  EXPECT_TRUE((*mount)->waitStuck(1, 0s)) << "nvidia-smi never reached the mount";
  EXPECT_EQ(d.lines(), (std::vector<std::string>{"gpu: nvidia-smi did not answer within 3 s"}));
  EXPECT_EQ(dispatcher.server.requests().size(), 0u);
#endif
}

TEST_F(StartupTest, StateDirOnAFileIsFatal) {
  std::ofstream(dir / "file") << "x";
  Daemon d({"-id=p", "-state", (dir / "file").string()}, env());
  EXPECT_EQ(d.wait(), 1);
  EXPECT_EQ(d.lines(), (std::vector<std::string>{"config: state dir: mkdir " + (dir / "file").string() +
                                                 ": not a directory"}));
}

// The mock lines come first and in order, the banner after them.
void expectMockStart(const std::vector<std::string>& lines) {
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "⚠ MOCK GPU MODE — for testing only, no real mining");
  EXPECT_EQ(lines[1], "detected 1 GPU(s); primary: Mock RTX 4090 (test mode) (24576 MiB)");
  EXPECT_EQ(lines[2], "✓ AI-tier: Mock RTX 4090 (test mode) (24576 MiB) — AI inference + PoW mining + validator");
}

TEST_F(StartupTest, MockModeInterruptAndTerminateShutDownCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    Daemon d({"--id", "prov-1"}, env({{"TANDREL_MOCK_GPU", "1"}}));
    ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running — provider=prov-1")) << d.rawStderr();
    expectMockStart(d.lines());
    EXPECT_FALSE(fs::exists(dir / "smi-ran"));
    EXPECT_TRUE(fs::is_directory(dir / "Tandrel"));
    d.signal(sig);
    EXPECT_EQ(d.wait(), 0);
    EXPECT_EQ(d.lines().back(), "shutdown");
  }
}

TEST_F(StartupTest, TwoQuickInterruptsGiveOneShutdown) {
  Daemon d({"-id=p"}, env({{"TANDREL_MOCK_GPU", "1"}}));
  ASSERT_TRUE(d.waitForLine("running — provider=p"));
  d.signal(SIGINT);
  d.signalNow(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  const auto lines = d.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "shutdown"), 1);
  EXPECT_EQ(lines.back(), "shutdown");
}

// Opt-in settings take a whole number in their range; anything else set ends
// the start-up with one line, before the pool hears of it.
TEST_F(StartupTest, AnOptInSettingOutOfRangeIsFatal) {
  struct Row {
    std::string name, area, want;
    std::vector<std::string> values;
  } rows[] = {
      {"DEVUDIZE_DRAIN_SEC", "drain", "whole seconds from 1 to 3600", {"0", "3601", "1.5", "60s", " 60", "-5", "ten"}},
      {"DEVUDIZE_GPU_TEMP_LIMIT", "gpu", "whole degrees from 40 to 110", {"39", "111", "85.5", "hot", " 85", "+85"}},
      {"DEVUDIZE_REPORT_HORIZON", "report", "whole hours from 1 to 720", {"0", "721", "1.5", "24h", " 24", "-1"}},
      {"DEVUDIZE_GPU_STALE_SEC", "gpu", "whole seconds from 3 to 3600", {"2", "3601", "2.5", "30s", " 30"}},
      {"DEVUDIZE_UNIFIED_RESERVE_MIB", "gpu", "whole MiB from 0 to 1073741824",
       {"-1", "1073741825", "1.5", "16G", " 16384", "+16384"}},
      {"DEVUDIZE_JOB_SLOTS", "slots", "a whole number from 1 to 64", {"0", "65", "1.5", " 4", "four", "-2"}},
  };
  for (const Row& row : rows) {
    for (const std::string& v : row.values) {
      SCOPED_TRACE(row.name + "=" + v);
      Daemon d({"-id=p"}, env({{"TANDREL_MOCK_GPU", "1"}, {row.name, v}}));
      EXPECT_EQ(d.wait(), 1);
      EXPECT_EQ(d.lines(), std::vector<std::string>{row.area + ": " + row.name + " \"" + v + "\": want " + row.want});
      EXPECT_EQ(dispatcher.server.requests().size(), 0u);
    }
  }
}

// DEVUDIZE_GPU_OLLAMA is judged against the detected GPUs: an entry at
// fault ends the start-up right after the detection lines, before the pool
// hears of it, with the entry named.
TEST_F(StartupTest, AGPUOllamaEntryAtFaultIsFatal) {
  struct Row {
    std::string value, entry, why;
  } rows[] = {
      {"0=http://127.0.0.1:11434,3=http://127.0.0.1:11435", "3=http://127.0.0.1:11435", "no GPU 3 detected (detected: 0)"},
      {"0=http://127.0.0.1:11434,0=http://127.0.0.1:11435", "0=http://127.0.0.1:11435", "GPU 0 listed twice"},
      {"0=127.0.0.1:11434", "0=127.0.0.1:11434", "want an http:// or https:// URL"},
      {"0", "0", "want <index>=<url>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    Daemon d({"-id=p"}, env({{"TANDREL_MOCK_GPU", "1"}, {"DEVUDIZE_GPU_OLLAMA", row.value}}));
    EXPECT_EQ(d.wait(), 1);
    const auto lines = d.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "slots: DEVUDIZE_GPU_OLLAMA \"" + row.value + "\": entry \"" + row.entry + "\": " + row.why);
    EXPECT_TRUE(lines.front().starts_with("⚠ MOCK GPU MODE")) << d.rawStderr();
    EXPECT_EQ(dispatcher.server.requests().size(), 0u);
  }
}

TEST_F(StartupTest, MockFlagMustBeExactlyOne) {
  for (const std::string v : {"true", "0", " 1", "", "01"}) {
    Daemon d({"-id=p"}, env({{"TANDREL_MOCK_GPU", v}}));
    ASSERT_TRUE(d.waitForLine("running — provider=p")) << v << d.rawStderr();
    const auto lines = d.lines();
    EXPECT_EQ(lines[0], "detected 1 GPU(s); primary: Test GPU (8192 MiB)") << v;
    EXPECT_EQ(lines[1], "⚠ PoW-only tier: Test GPU (8192 MiB) — PoW mining + validator (upgrade to 24 GB+ for AI earnings)");
    EXPECT_TRUE(fs::exists(dir / "smi-ran"));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0);
  }
}

}  // namespace
}  // namespace devudize::e2e

namespace devudize::e2e {
namespace {

TEST_F(StartupTest, SignalDuringStartUpHasTheDefaultEffect) {
  testutil::writeScript(dir / "bin" / "nvidia-smi", "touch '" + (dir / "smi-ran").string() + "'\nsleep 5\n");
  Daemon d({"-id=p"}, env());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(dir / "smi-ran") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  d.signalNow(SIGINT);
  EXPECT_EQ(d.wait(), 128 + SIGINT);
  EXPECT_TRUE(d.lines().empty());
}

}  // namespace
}  // namespace devudize::e2e

namespace devudize::e2e {
namespace {

// The stop-signal channel needs a descriptor of its own. When none can be
// had the daemon cannot be stopped cleanly, and it must say so and end,
// not take the failure for a stop.
TEST(StopSignals, NoDescriptorForTheChannelIsFatal) {
  // The sanitizer runtimes open descriptors of their own (UBSan probes
  // memory through a pipe); with none left they report errors that are
  // theirs, not the daemon's.
  if (built::sanitized()) GTEST_SKIP() << "needs a daemon that can live without any new descriptor";
  testutil::TempDir dir;
  std::atomic<int> daemonPid{0};
  FakeDispatcher dispatcher;
  dispatcher.server.Post("/v1/provider/register", [&](const httplib::Request&, httplib::Response& res) {
    // From here on the daemon can open nothing new; what it holds stays.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (daemonPid == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    rlimit none{0, 0};
    rlimit old{};
    ASSERT_EQ(::prlimit(daemonPid, RLIMIT_NOFILE, nullptr, &old), 0);
    none.rlim_max = old.rlim_max;
    ASSERT_EQ(::prlimit(daemonPid, RLIMIT_NOFILE, &none, nullptr), 0);
    res.set_content(dispatcher.registerAnswer, "application/json");
  });
  dispatcher.defaults();
  dispatcher.server.start();

  Daemon d({"-id=p"}, {{"LOCALAPPDATA", dir.path().string()},
                       {"TANDREL_DISPATCHER", dispatcher.url()},
                       {"TANDREL_MOCK_GPU", "1"}});
  daemonPid = d.pid();
  EXPECT_EQ(d.wait(), 1) << d.rawStderr();
  const auto lines = d.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "signals: pipe: too many open files") << d.rawStderr();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "shutdown"), 0);
}

}  // namespace
}  // namespace devudize::e2e
