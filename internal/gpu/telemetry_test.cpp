/*
 * Checks GPU telemetry from raw figures to heartbeat numbers: reading them through NVML or
 * nvidia-smi, matching readings to the detected GPUs by UUID, sampling them on a thread, and
 * averaging and summing them. Nothing here needs a real GPU: one fixture steers a fake NVML
 * library through a text file, the other puts a fake nvidia-smi alone on PATH. Both must set the
 * environment before a source is opened or read. The sampler tests change what a source says while
 * a second thread reads it, so they wait on round counts instead of sleeping for a fixed time.
 */
#include "internal/gpu/telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "tests/testutil/testutil.h"

namespace devudize::gpu {

// googletest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the namespace of GPUSample and outside the unnamed one.
void PrintTo(const GPUSample& g, std::ostream* os) {
  auto opt = [&](const char* name, const auto& v) {
    *os << " " << name << "=";
    // An unknown figure prints as a dash, so it can be told from a figure of 0 in a failure
    // message.
    if (v) {
      *os << *v;
    } else {
      *os << "-";
    }
  };
  *os << "{" << g.Index << " " << g.UUID;
  opt("util", g.UtilizationPercent);
  opt("used", g.MemoryUsedBytes);
  opt("total", g.MemoryTotalBytes);
  opt("temp", g.TemperatureCelsius);
  opt("power", g.PowerWatts);
  opt("sm", g.SMClockMHz);
  opt("mem", g.MemoryClockMHz);
  opt("throttle", g.ThrottleReasons);
  opt("fan", g.FanPercent);
  // An unknown process list prints nothing, while a list that was read and is empty prints
  // procs=[]; the two compare unequal and must look different.
  if (g.Processes) {
    *os << " procs=[";
    for (const GPUProcess& p : *g.Processes) {
      *os << p.PID << (p.Compute ? "c" : "g");
      opt("mem", p.MemoryUsedBytes);
      opt("util", p.UtilizationPercent);
      *os << ",";
    }
    *os << "]";
  }
  // The reason is printed only together with the flag, so a sample that is not lost but carries a
  // reason looks like one without it.
  if (g.Lost) *os << " lost: " << g.LostReason;
  *os << "}";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build's paths are Linux paths; under Wine a full path needs a drive.
std::string built(const char* path) { return fs::absolute(path).string(); }

// Tests count on GPU-a being index 0 and GPU-b index 1: log lines, lost flags and matched samples
// are all checked in this order.
const std::vector<GPU> kDetected = {{0, "A", 24576, "550.54", "GPU-a"}, {1, "B", 24576, "550.54", "GPU-b"}};

// GPU-a with every figure, as the fake NVML serves it and as it reads back.
constexpr const char* kFullA =
    "gpu uuid=GPU-a util=37 memused=1073741824 memtotal=25757220864 temp=64 power=250500 sm=1755 memclock=10501 "
    "throttle=4 fan=41\n";
// Differs from the line above in two ways: power=250500 is read as 250.5, a thousandth, and the
// process list is present but empty, since the line names no process and the calls still succeed.
const GPUSample kReadA{.Index = 0,
                       .UUID = "GPU-a",
                       .UtilizationPercent = 37,
                       .MemoryUsedBytes = 1073741824,
                       .MemoryTotalBytes = 25757220864,
                       .TemperatureCelsius = 64,
                       .PowerWatts = 250.5,
                       .SMClockMHz = 1755,
                       .MemoryClockMHz = 10501,
                       .ThrottleReasons = 4,
                       .FanPercent = 41,
                       .Processes = std::vector<GPUProcess>{}};

// Both detected GPUs, GPU-b with one figure.
const std::string kBoth = std::string(kFullA) + "gpu uuid=GPU-b util=1\n";

// A directory holding the fake NVML's file, named to it by FAKE_NVML_FILE.
class FakeNvml : public ::testing::Test {
 protected:
  // Leaves an empty file in place, because several tests open the library before they write a
  // state of their own.
  void SetUp() override {
    testutil::setEnv("FAKE_NVML_FILE", file().string());
    write("");
  }
  // The directory is a member and goes only after this has run, so the variable never names a
  // deleted directory during a test.
  void TearDown() override { testutil::unsetEnv("FAKE_NVML_FILE"); }

  fs::path file() const { return dir / "nvml.txt"; }

  // Replaces the file in one step, so that no call reads half of it.
  void write(const std::string& text) {
    // The new text is written beside the target, which keeps the rename within one directory and
    // one file system.
    const fs::path next = dir / "nvml.txt.next";
    // The stream is a temporary that ends with this statement, so the text is flushed and closed
    // before the rename below.
    std::ofstream(next, std::ios::binary | std::ios::trunc) << text;
    // The overload taking an error code does not throw, which lets the loop try again.
    std::error_code ec;
    // Windows refuses to replace a file another thread is reading.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      fs::rename(next, file(), ec);
      if (!ec) return;
      // Gives the reading thread a chance to close the file before the next of at most 1000
      // attempts.
      std::this_thread::yield();
    }
    // FAIL returns from this helper only; the test that called it is marked as failed but carries
    // on with the old file.
    FAIL() << "rename: " << ec.message();
  }

  // How many calls the fake recorded as `line`.
  size_t calls(const std::string& line) const {
    // Lines are compared whole, so "nvmlInit_v2" and "hang nvmlInit_v2" are counted apart.
    // Replacing nvml.txt leaves this list alone, so counts add up over a test.
    const auto lines = testutil::readLines(dir / "nvml.txt.calls");
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

  // Gives null when the library does not open, after recording the failure, so callers check the
  // pointer with ASSERT_NE before using it. The error text is evaluated only if the check fails.
  std::unique_ptr<NvmlSource> open(const char* library = FAKE_NVML_LIB) {
    auto source = NvmlSource::Open({built(library)});
    EXPECT_TRUE(source.has_value()) << source.error().message;
    return source ? std::move(*source) : nullptr;
  }

  testutil::TempDir dir;
};

// --- NVML -------------------------------------------------------------------

TEST_F(FakeNvml, FiguresAreMatchedToTheDetectedGPUsByUUID) {
  // NVML's order differs from detection's, and it sees a GPU detection did
  // not report.
  write(std::string("gpu uuid=GPU-b util=90 memused=0 memtotal=1048576\n") + kFullA +
        "gpu uuid=GPU-unrented util=5\n");
  {
    // The inner block ends the source's life, so that the single shutdown can be counted after it.
    auto nvml = open();
    ASSERT_NE(nvml, nullptr);
    EXPECT_EQ(nvml->Name(), "nvml");
    auto read = nvml->Read();
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // The source reports all three GPUs NVML sees; dropping GPU-unrented is left to matchDetected.
    ASSERT_EQ(read->size(), 3u);
    const auto matched = matchDetected(kDetected, *read, kMissingReason);
    ASSERT_EQ(matched.size(), 2u);
    EXPECT_EQ(matched[0], kReadA);
    // NVML lists GPU-b first, yet the matched sample has Index 1, detection's number. Its
    // memused=0 is a known figure and stays 0, while the keys its line lacks stay unknown.
    EXPECT_EQ(matched[1], (GPUSample{.Index = 1,
                                     .UUID = "GPU-b",
                                     .UtilizationPercent = 90,
                                     .MemoryUsedBytes = 0,
                                     .MemoryTotalBytes = 1048576,
                                     .Processes = std::vector<GPUProcess>{}}));
    EXPECT_EQ(calls("nvmlInit_v2"), 1u);
    // Reading must not shut the library down; that belongs to the end of the source.
    EXPECT_EQ(calls("nvmlShutdown"), 0u);
  }
  EXPECT_EQ(calls("nvmlShutdown"), 1u);
}

// Each case feeds the fake one GPU line and compares the whole sample, so a figure that should be
// unknown fails the test if it turns up as 0. A value written !N makes that call fail with code N.
// Code 15 loses the whole GPU, while the other codes used on figures cost only what that call
// would have given.
TEST_F(FakeNvml, FiguresNotReadStayUnknown) {
  // The UUID survives here because it was read before the failing call; "lost from the start" has
  // none, and so cannot use this sample.
  const GPUSample lost{.Index = 0, .UUID = "GPU-a", .Lost = true, .LostReason = "GPU is lost"};
  struct Case {
    std::string name;
    const char* library;
    // One memory call gives both figures: with memused=!4 memtotal=5 the total is lost too, and
    // want has neither. Process lists are merged by PID: procs=30,10 and gfx=10,20 become 10, 20
    // and 30, with 10 marked as compute because procs names it.
    std::string line;
    // For addressing=2 with no memory figures, used memory is the sum over the processes: 1048576
    // + 2048 = 1050624. One process without a figure makes the sum unknown, since a partial sum
    // would look like a full one, but an empty list gives a known 0.
    GPUSample want;
  } cases[] = {
      {"every figure", FAKE_NVML_LIB, kFullA, kReadA},
      {"keys left out: not supported, and no process",
       FAKE_NVML_LIB,
       "gpu uuid=GPU-a\n",
       {.Index = 0, .UUID = "GPU-a", .Processes = std::vector<GPUProcess>{}}},
      {"calls failing quietly", FAKE_NVML_LIB,
       "gpu uuid=GPU-a util=!3 memused=!4 memtotal=5 temp=!999 power=!2 sm=!3 memclock=7 throttle=!3 fan=!3 procs=!3 "
       "gfx=!3\n",
       {.Index = 0, .UUID = "GPU-a", .MemoryClockMHz = 7}},
      {"both process lists, each process once, no per-process figures", FAKE_NVML_LIB,
       "gpu uuid=GPU-a procs=30,10 gfx=10,20\n",
       {.Index = 0,
        .UUID = "GPU-a",
        .Processes = std::vector<GPUProcess>{{.PID = 10, .Compute = true}, {.PID = 20}, {.PID = 30, .Compute = true}}}},
      // A sample of a process no list holds is dropped; a listed one
      // without a sample used none of the GPU.
      {"video memory and shares per process", FAKE_NVML_LIB,
       "gpu uuid=GPU-a procs=30 gfx=10,20,30 pmem=10:1048576,30:7 putil=20:12,99:50\n",
       {.Index = 0,
        .UUID = "GPU-a",
        .Processes =
            std::vector<GPUProcess>{{.PID = 10, .MemoryUsedBytes = 1048576, .UtilizationPercent = 0},
                                    {.PID = 20, .UtilizationPercent = 12},
                                    {.PID = 30, .Compute = true, .MemoryUsedBytes = 7, .UtilizationPercent = 0}}}},
      {"no sample since the last round", FAKE_NVML_LIB, "gpu uuid=GPU-a gfx=10 putil=\n",
       {.Index = 0, .UUID = "GPU-a", .Processes = std::vector<GPUProcess>{{.PID = 10, .UtilizationPercent = 0}}}},
      {"samples failing quietly", FAKE_NVML_LIB, "gpu uuid=GPU-a gfx=10 putil=!3\n",
       {.Index = 0, .UUID = "GPU-a", .Processes = std::vector<GPUProcess>{{.PID = 10}}}},
      {"lost while reading the samples", FAKE_NVML_LIB, "gpu uuid=GPU-a gfx=10 putil=!15\n", lost},
      {"more processes than the first call has room for", FAKE_NVML_LIB,
       [] {
         // Forty PIDs, 1000 to 1039, each followed by a comma. A list cut off at the room of the
         // first call would differ from the one built below.
         std::string line = "gpu uuid=GPU-a procs=";
         for (int pid = 1000; pid < 1040; ++pid) line += std::to_string(pid) + ",";
         return line + "\n";
       }(),
       [] {
         // The expected list is in ascending PID order, the order the merged lists take in the
         // other cases as well.
         GPUSample g{.Index = 0, .UUID = "GPU-a", .Processes = std::vector<GPUProcess>{}};
         for (std::uint32_t pid = 1000; pid < 1040; ++pid) g.Processes->push_back({.PID = pid, .Compute = true});
         return g;
       }()},
      {"entry points missing from an older library", FAKE_NVML_PARTIAL_LIB, kFullA,
       [] {
         // Starts from the full reading and clears only what the missing entry points would give,
         // so the rest must still be read. Processes becomes unknown, not empty, because nobody
         // could list them.
         GPUSample g = kReadA;
         g.PowerWatts.reset();
         g.ThrottleReasons.reset();
         g.FanPercent.reset();
         g.Processes.reset();
         return g;
       }()},
      // Figures read before the GPU went are dropped with it.
      {"lost in the middle", FAKE_NVML_LIB,
       "gpu uuid=GPU-a util=37 memused=1 memtotal=2 temp=!15 power=250500\n", lost},
      {"lost from the start", FAKE_NVML_LIB, "gpu uuid=GPU-a util=37 lost\n",
       {.Index = 0, .Lost = true, .LostReason = "GPU is lost"}},
      {"UUID unreadable", FAKE_NVML_LIB, "gpu uuid=!999 util=37\n",
       {.Index = 0, .Lost = true, .LostReason = "Unknown Error"}},
      {"no error strings in the library", FAKE_NVML_PARTIAL_LIB, "gpu uuid=GPU-a util=!15\n",
       {.Index = 0, .UUID = "GPU-a", .Lost = true, .LostReason = "NVML error 15"}},
      // A GPU whose memory is the system's (ATS) has no memory figures of
      // its own; what its processes hold is the used memory, the total
      // stays unknown.
      {"unified memory: used is what its processes hold", FAKE_NVML_LIB,
       "gpu uuid=GPU-a addressing=2 procs=10 gfx=20 pmem=10:1048576,20:2048\n",
       {.Index = 0,
        .UUID = "GPU-a",
        .MemoryUsedBytes = 1050624,
        .Processes = std::vector<GPUProcess>{{.PID = 10, .Compute = true, .MemoryUsedBytes = 1048576},
                                             {.PID = 20, .MemoryUsedBytes = 2048}}}},
      {"unified memory, no process: none used", FAKE_NVML_LIB, "gpu uuid=GPU-a addressing=2\n",
       {.Index = 0, .UUID = "GPU-a", .MemoryUsedBytes = 0, .Processes = std::vector<GPUProcess>{}}},
      {"unified memory, a process's figure unknown: no sum", FAKE_NVML_LIB,
       "gpu uuid=GPU-a addressing=2 procs=10,20 pmem=10:1048576\n",
       {.Index = 0,
        .UUID = "GPU-a",
        .Processes = std::vector<GPUProcess>{{.PID = 10, .Compute = true, .MemoryUsedBytes = 1048576},
                                             {.PID = 20, .Compute = true}}}},
      {"unified memory, processes not listed: no figure", FAKE_NVML_LIB,
       "gpu uuid=GPU-a addressing=2 procs=!3 gfx=!3\n", {.Index = 0, .UUID = "GPU-a"}},
      {"HMM is not the system's memory", FAKE_NVML_LIB, "gpu uuid=GPU-a addressing=1 procs=10 pmem=10:1048576\n",
       {.Index = 0,
        .UUID = "GPU-a",
        .Processes = std::vector<GPUProcess>{{.PID = 10, .Compute = true, .MemoryUsedBytes = 1048576}}}},
      {"ATS with memory figures of its own keeps them", FAKE_NVML_LIB,
       "gpu uuid=GPU-a addressing=2 memused=5 memtotal=9 procs=10 pmem=10:1048576\n",
       {.Index = 0,
        .UUID = "GPU-a",
        .MemoryUsedBytes = 5,
        .MemoryTotalBytes = 9,
        .Processes = std::vector<GPUProcess>{{.PID = 10, .Compute = true, .MemoryUsedBytes = 1048576}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.line);
    // Every case opens its own source, after its line is in place, as the library differs between
    // cases.
    auto nvml = open(c.library);
    ASSERT_NE(nvml, nullptr);
    auto read = nvml->Read();
    // A lost GPU does not fail the read: it comes back as an entry with Lost set, so one bad GPU
    // cannot hide the others.
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(read->at(0), c.want);
  }
}

// Which GPUs share the system's memory: ATS only; HMM (a discrete GPU that
// can also reach system memory), none, a failing call or a library without
// the entry point say nothing.
TEST_F(FakeNvml, SystemMemoryGPUsAreTheATSOnes) {
  // GPU-old leaves the key out and GPU-fails has a failing call, and both count as not ATS. The
  // entry with the unreadable UUID is ATS but has no name to be listed under, so it is skipped and
  // the GPU after it is still found.
  write("gpu uuid=GPU-ats addressing=2\ngpu uuid=GPU-hmm addressing=1\ngpu uuid=GPU-none addressing=0\n"
        "gpu uuid=GPU-old\ngpu uuid=GPU-fails addressing=!999\ngpu uuid=!999 addressing=2\n"
        "gpu uuid=GPU-ats2 addressing=2\n");
  auto nvml = open();
  ASSERT_NE(nvml, nullptr);
  EXPECT_EQ(nvml->SystemMemoryGPUs(), (std::vector<std::string>{"GPU-ats", "GPU-ats2"}));
  // The same file is read through the library lacking the entry point, so the empty answer is due
  // to the library and not to the data.
  auto partial = open(FAKE_NVML_PARTIAL_LIB);
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->SystemMemoryGPUs(), std::vector<std::string>{});
}

TEST_F(FakeNvml, ReadFailsWhenTheDeviceCountFails) {
  // The count fails but init does not, so the source opens and the error shows up only in Read, as
  // the name of the call followed by NVML's text for the code.
  write("count !9\n");
  auto nvml = open();
  ASSERT_NE(nvml, nullptr);
  auto read = nvml->Read();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "nvmlDeviceGetCount_v2: Driver Not Loaded");
}

// A system holds at most 32 GPUs; a count past that (a driver's garbage)
// fails the read instead of enumerating, or making room for, that many.
TEST_F(FakeNvml, ADeviceCountPastTheDriversLimitFailsTheRead) {
  // 32 and 33 sit on either side of the limit. 4000000000 does not fit a signed 32-bit integer, so
  // its message also shows that the count is kept and printed as unsigned.
  struct Case {
    std::string count;
    std::string error;  // empty: read, one entry per device
  } cases[] = {
      {"32", ""},
      {"33", "nvmlDeviceGetCount_v2: 33 devices, more than a system holds (32)"},
      {"4000000000", "nvmlDeviceGetCount_v2: 4000000000 devices, more than a system holds (32)"},
  };
  // One source serves all cases, which works because Read asks for the device count anew each
  // time.
  auto nvml = open();
  ASSERT_NE(nvml, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    write("quiet\ncount " + c.count + "\n" + kBoth);
    auto read = nvml->Read();
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      // The text describes two GPUs but the count says 32: there is one entry per counted device,
      // including those without a line.
      EXPECT_EQ(read->size(), 32u);
      EXPECT_EQ(read->at(0), kReadA);
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, c.error);
  }
}

TEST_F(FakeNvml, OpenFailsWithTheReason) {
  // A path inside the fixture's own empty directory, so that no library can be there.
  const std::string missing = (dir / "no-such-nvml-library").string();
  const std::string noV2 = built(FAKE_NVML_NO_V2_LIB);
  struct Case {
    std::string name, file;
    // Tried in order until one opens. If none does, the error joins the reason for each with a
    // comma, as the case with two bad libraries shows.
    std::vector<std::string> libraries;
    // Only the two ends are compared, because the loader's own message stands between them and
    // differs by platform.
    std::string wantPrefix, wantSuffix;  // of the reason; both empty: opens
  } cases[] = {
      {"no library", "", {missing}, missing + ": ", ""},
      {"nothing to try", "", {}, "no library to load", ""},
      {"init fails", "init 9\n", {built(FAKE_NVML_LIB)}, "nvmlInit_v2: Driver Not Loaded", ""},
      {"only the unversioned init", "", {noV2}, noV2 + " lacks nvmlInit_v2", ""},
      {"every library tried", "", {missing, noV2}, missing + ": ", ", " + noV2 + " lacks nvmlInit_v2"},
      {"the second one loads", "", {missing, built(FAKE_NVML_LIB)}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written before Open, since nvmlInit_v2 is called there and takes its result from this file.
    write(c.file);
    auto nvml = NvmlSource::Open(c.libraries);
    if (c.wantPrefix.empty()) {
      EXPECT_TRUE(nvml.has_value()) << nvml.error().message;
      continue;
    }
    ASSERT_FALSE(nvml.has_value());
    const std::string& why = nvml.error().message;
    // rfind with position 0 can match only at the very start, so this tests for a prefix without
    // searching the rest.
    EXPECT_EQ(why.rfind(c.wantPrefix, 0), 0u) << why;
    EXPECT_TRUE(why.ends_with(c.wantSuffix)) << why;
  }
}

TEST_F(FakeNvml, OpenSourceFallsBackToNvidiaSmiWithOneLine) {
  // The wording is fixed here once; the checks below build their expected line with the same
  // function.
  EXPECT_EQ(nvmlUnavailableLine(base::Error{"nvmlInit_v2: Driver Not Loaded"}),
            "gpu telemetry: NVML unavailable (nvmlInit_v2: Driver Not Loaded); reading nvidia-smi instead");
  write("init 9\n");
  {
    // Each block captures its own log, so the second can show that a working NVML logs nothing at
    // all.
    testutil::LogCapture log;
    auto source = OpenSource({built(FAKE_NVML_LIB)});
    EXPECT_EQ(source->Name(), "nvidia-smi");
    EXPECT_EQ(log.lines(), std::vector<std::string>{nvmlUnavailableLine(
                               base::Error{"nvmlInit_v2: Driver Not Loaded"})});
  }
  write("");
  {
    testutil::LogCapture log;
    auto source = OpenSource({built(FAKE_NVML_LIB)});
    EXPECT_EQ(source->Name(), "nvml");
    EXPECT_TRUE(log.lines().empty());
  }
}

// Opening must end by the deadline even if the driver never answers. The call itself cannot be
// interrupted, so the test also follows what becomes of the attempt left behind.
TEST_F(FakeNvml, AHungInitGivesWayToNvidiaSmiAndALateOpenIsClosed) {
  write("hang nvmlInit_v2\n");
  {
    testutil::LogCapture log;
    auto source = OpenSource({built(FAKE_NVML_LIB)}, 50ms);
    EXPECT_EQ(source->Name(), "nvidia-smi");
    EXPECT_EQ(log.lines(), std::vector<std::string>{nvmlUnavailableLine(base::Error{"no answer within 50 ms"})});
  }
  // The attempt left behind is still inside nvmlInit_v2. Released, it opens
  // the library and, with nobody to take it, shuts NVML down again.
  auto seen = [&](const std::string& line) {
    // The deadline makes a missing line end in a failed comparison with 0 instead of a test that
    // never finishes.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (calls(line) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    return calls(line);
  };
  // OpenSource gives up after 50 ms, perhaps before the attempt has reached the hanging call.
  // Waiting for its record makes sure that the release below meets an init that is really hung.
  ASSERT_EQ(seen("hang nvmlInit_v2"), 1u);
  // Dropping the hang line from the file is what releases the call.
  write("");
  EXPECT_EQ(seen("nvmlShutdown"), 1u);
}

#ifdef _WIN32
// Runs the search against a directory made for the test, with the fake library copied in as
// nvml.dll.
TEST_F(FakeNvml, WindowsLooksInProgramFilesAfterTheSystemDirectory) {
  testutil::TempDir programFiles;
  const fs::path nvsmi = programFiles / "NVIDIA Corporation" / "NVSMI";
  fs::create_directories(nvsmi);
  fs::copy_file(built(FAKE_NVML_LIB), nvsmi / "nvml.dll");
  const auto old = std::getenv("ProgramFiles");
  testutil::setEnv("ProgramFiles", programFiles.path().string());
  const auto libraries = NvmlLibraries();
  auto nvml = NvmlSource::Open(libraries);
  // Restored before the first assertion, because a failing ASSERT returns at once and would leave
  // later tests with the changed variable.
  testutil::setEnv("ProgramFiles", old != nullptr ? old : "");
  ASSERT_EQ(libraries.size(), 2u);
  EXPECT_EQ(libraries[0], "nvml.dll");
  EXPECT_TRUE(nvml.has_value()) << nvml.error().message;
}
#endif

// --- nvidia-smi ----------------------------------------------------------------

TEST(ParseTelemetryQuery, Fields) {
  // nvidia-smi's memory columns are in MiB and samples hold bytes, so 1024 in the output is
  // 1073741824 in the sample.
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    // The columns are UUID, utilization, memory used, memory total, temperature, power, SM clock
    // and memory clock. A line needs exactly these eight and a UUID to count; a figure that does
    // not parse is left unknown without losing the line.
    std::string name, output;
    // Index counts the lines kept, not the lines read: GPU-b follows three skipped lines and still
    // gets 0. In the range case 17592186044415 MiB is 2^64 - 2^20 bytes and fits, and 4294967295
    // is the largest 32-bit clock.
    std::vector<GPUSample> want;
  } cases[] = {
      {"every figure", "GPU-a, 45, 1024, 24564, 61, 70.54, 1755, 9501\n",
       {{.Index = 0,
         .UUID = "GPU-a",
         .UtilizationPercent = 45,
         .MemoryUsedBytes = 1024 * MiB,
         .MemoryTotalBytes = 24564 * MiB,
         .TemperatureCelsius = 61,
         .PowerWatts = 70.54,
         .SMClockMHz = 1755,
         .MemoryClockMHz = 9501}}},
      {"not available", "GPU-a, [N/A], [N/A], [N/A], [N/A], [N/A], [N/A], [N/A]\n", {{.Index = 0, .UUID = "GPU-a"}}},
      {"not supported",
       "GPU-a, [Not Supported], [Not Supported], 8, [Not Supported], [Not Supported], [Not Supported], "
       "[Not Supported]\n",
       {{.Index = 0, .UUID = "GPU-a", .MemoryTotalBytes = 8 * MiB}}},
      {"not numbers", "GPU-a, 4.5, -1, , x, 1e3, +5, 0x10\n", {{.Index = 0, .UUID = "GPU-a"}}},
      {"power neither infinite nor signed", "GPU-a, 1, 1, 1, 1, inf, 1, 1\nGPU-b, 1, 1, 1, 1, -3.5, 1, 1\n",
       {{.Index = 0,
         .UUID = "GPU-a",
         .UtilizationPercent = 1,
         .MemoryUsedBytes = MiB,
         .MemoryTotalBytes = MiB,
         .TemperatureCelsius = 1,
         .SMClockMHz = 1,
         .MemoryClockMHz = 1},
        {.Index = 1,
         .UUID = "GPU-b",
         .UtilizationPercent = 1,
         .MemoryUsedBytes = MiB,
         .MemoryTotalBytes = MiB,
         .TemperatureCelsius = 1,
         .SMClockMHz = 1,
         .MemoryClockMHz = 1}}},
      {"below freezing", "GPU-a, [N/A], [N/A], [N/A], -5, [N/A], [N/A], [N/A]\n",
       {{.Index = 0, .UUID = "GPU-a", .TemperatureCelsius = -5}}},
      // 2^44 MiB is 2^64 bytes: one past what the figure holds.
      {"out of range",
       "GPU-a, 4294967296, 17592186044416, 17592186044415, 2147483648, [N/A], 4294967296, 4294967295\n",
       {{.Index = 0, .UUID = "GPU-a", .MemoryTotalBytes = 17592186044415 * MiB, .MemoryClockMHz = 4294967295}}},
      {"short, long and nameless lines skipped, CRLF, no final line break",
       "GPU-x, 1, 2, 3, 4, 5, 6\r\n , 1, 2, 3, 4, 5, 6, 7\r\nGPU-y, 1, 2, 3, 4, 5, 6, 7, 8\r\n"
       "GPU-b,3,[N/A],[N/A],[N/A],[N/A],[N/A],[N/A]",
       {{.Index = 0, .UUID = "GPU-b", .UtilizationPercent = 3}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTelemetryQuery(c.output), c.want) << c.name;
}

// PATH holds nothing but the fixture's directory, so an nvidia-smi installed on the machine cannot
// answer in place of the fake one.
class SmiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    // Copied into a string before PATH is overwritten, because getenv's pointer may not outlive
    // the change.
    oldPath = path != nullptr ? path : "";
    testutil::setEnv("PATH", dir.path().string());
  }
  void TearDown() override { testutil::setEnv("PATH", oldPath); }
  // Called again, it replaces the tool, which is how a test changes the answer between reads. By
  // default the tool exits with 0 and does not hang.
  void fake(const std::string& out, int code = 0, bool hang = false) {
    testutil::writeFakeTool(dir.path(), "nvidia-smi", {out, code, smiTelemetryArgs(), hang});
  }
  testutil::TempDir dir;
  std::string oldPath;
};

TEST_F(SmiTest, Query) {
  {
    // No tool has been written yet, so PATH leads to an empty directory. Failing to start it must
    // come back as an error and not as an exception.
    auto missing = SmiSource().Read();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message.rfind("nvidia-smi: ", 0), 0u) << missing.error().message;
  }
  // Time enough for a tool to start under Wine, unless it is to be cut off.
  struct Case {
    std::string name, out;
    // The failing case prints a perfectly good answer and exits with 1: the exit status decides,
    // and the output is not used. The reverse, status 0 without a usable line, is an error too,
    // not an empty list.
    int code;
    bool hang;
    std::chrono::milliseconds timeout;
    std::string wantError;  // a prefix; empty: GPU-a is read
  } cases[] = {
      {"answer", "GPU-a, 45, 1024, 24564, 61, 70.54, 1755, 9501\n", 0, false, 30s, ""},
      {"failing", "GPU-a, 45, 1024, 24564, 61, 70.54, 1755, 9501\n", 1, false, 30s, "nvidia-smi: "},
      {"no GPU in the answer", "No devices were found\n", 0, false, 30s, "nvidia-smi: no GPU in its answer"},
      {"wedged", "", 0, true, 300ms, "nvidia-smi did not answer within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake(c.out, c.code, c.hang);
    SmiSource smi(c.timeout);
    EXPECT_EQ(smi.Name(), "nvidia-smi");
    auto read = smi.Read();
    if (c.wantError.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      ASSERT_EQ(read->size(), 1u);
      EXPECT_EQ(read->at(0).UUID, "GPU-a");
      // Exact comparison works because the parsed text and this literal round to the same double.
      EXPECT_EQ(read->at(0).PowerWatts, 70.54);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message.rfind(c.wantError, 0), 0u) << read.error().message;
    }
  }
}

// --- matching -------------------------------------------------------------------

TEST(MatchDetected, Cases) {
  // Indices 5 and 6 match no detected GPU, so an expected 0 or 1 can only come from matchDetected
  // rewriting them.
  const GPUSample a{.Index = 5, .UUID = "GPU-a", .UtilizationPercent = 10};
  const GPUSample b{.Index = 6, .UUID = "GPU-b", .UtilizationPercent = 20};
  auto at = [](GPUSample g, std::int64_t index) {
    g.Index = index;
    return g;
  };
  auto lostAt = [](std::int64_t index, std::string uuid, std::string reason) {
    return GPUSample{.Index = index, .UUID = std::move(uuid), .Lost = true, .LostReason = std::move(reason)};
  };
  struct Case {
    std::string name;
    std::vector<GPUSample> readings;
    // Two entries in detection's order, however many readings there are: a detected GPU nobody
    // read is filled in as lost with the reason passed in, here "gone".
    std::vector<GPUSample> want;
  } cases[] = {
      {"by UUID, not position", {b, a}, {at(a, 0), at(b, 1)}},
      {"missing", {b}, {lostAt(0, "GPU-a", "gone"), at(b, 1)}},
      {"nothing read", {}, {lostAt(0, "GPU-a", "gone"), lostAt(1, "GPU-b", "gone")}},
      {"not detected: dropped", {a, b, {.Index = 2, .UUID = "GPU-c"}}, {at(a, 0), at(b, 1)}},
      {"twice: the first", {a, at(a, 9), b}, {at(a, 0), at(b, 1)}},
      {"lost without a UUID: placed by index", {a, lostAt(1, "", "GPU is lost")},
       {at(a, 0), lostAt(1, "GPU-b", "GPU is lost")}},
      // The bare index 0 belongs to GPU-a, which its UUID has claimed.
      {"lost without a UUID: never over a UUID", {lostAt(0, "", "GPU is lost"), at(a, 1)},
       {at(a, 0), lostAt(1, "GPU-b", "gone")}},
      {"a reading without a UUID and not lost", {{.Index = 0, .UtilizationPercent = 1}, b},
       {lostAt(0, "GPU-a", "gone"), at(b, 1)}},
  };
  // A reading without a UUID is placed by index only if it is lost and the GPU there has no
  // reading of its own. Otherwise it is dropped, as with the index 0 that GPU-a claims by UUID.
  for (const auto& c : cases) EXPECT_EQ(matchDetected(kDetected, c.readings, "gone"), c.want) << c.name;
}

// --- the sampler ------------------------------------------------------------------

// Waits until `n` more rounds have ended; two ensure that one began after
// whatever the caller just changed.
void waitRounds(const Sampler& sampler, std::uint64_t n) {
  const SampleCounts now = sampler.Counts();
  // Good and failed rounds both count as ended, skipped ticks do not. With 5 good, 1 failed and n
  // = 2, the wait is for a total of 8.
  const std::uint64_t want = now.OK + now.Error + n;
  // A timeout returns from this helper only, with the test marked as failed; the caller goes on to
  // its own checks.
  ASSERT_TRUE(sampler.WaitCounts([&](const SampleCounts& c) { return c.OK + c.Error >= want; }, 30s))
      << "rounds: " << sampler.Counts().OK << " ok, " << sampler.Counts().Error << " failed";
}

// One step of a scripted run: what the source says, and what the sampler must then report and log.
struct Phase {
  std::string name;
  std::string state;               // what the source is made to say
  std::vector<bool> lost;          // per detected GPU; empty: the round fails
  std::vector<std::string> lines;  // logged in this phase
};

// Runs a sampler through the phases, checking each one's log lines and
// latest sample; `set` makes the source say a phase's state.
void runPhases(std::shared_ptr<Source> source, const std::vector<Phase>& phases,
               const std::function<void(const std::string&)>& set) {
  // Declared before the sampler and its thread, and so destroyed after them: the thread is joined
  // first, and no round can log or sample once its objects are gone.
  testutil::LogCapture log;
  Sampler sampler(kDetected, std::move(source), 1ms);
  // The first phase's state is in force before the first round and is not
  // written again: on Windows a round that reads the file while a rename
  // replaces it keeps what it read last, which for the first round is the
  // empty file the source was opened on, and both GPUs would be missing.
  set(phases.at(0).state);
  // At the end of the function the jthread's destructor requests a stop and joins, which also
  // holds when an ASSERT returns early.
  std::jthread run([&](std::stop_token stop) { sampler.Run(stop); });
  // Collects the lines of all phases so far, since the capture holds the whole run. A line
  // repeated from an earlier phase therefore shows up as well.
  std::vector<std::string> want;
  for (const auto& p : phases) {
    SCOPED_TRACE(p.name);
    // Comparing addresses picks out the first phase, whose state was set before the thread
    // started.
    if (&p != &phases.front()) set(p.state);
    waitRounds(sampler, 2);
    want.insert(want.end(), p.lines.begin(), p.lines.end());
    // More rounds of the same state log nothing more.
    waitRounds(sampler, 3);
    EXPECT_EQ(log.lines(), want);
    auto latest = sampler.Latest();
    ASSERT_NE(latest, nullptr);
    // An empty list of flags stands for a failed round, so OK must be false exactly then.
    EXPECT_EQ(latest->OK(), !p.lost.empty()) << latest->Error;
    std::vector<bool> lost;
    // A failed sample holds no GPUs, so this yields an empty list, which is what such a phase
    // expects.
    for (const auto& g : latest->GPUs) lost.push_back(g.Lost);
    EXPECT_EQ(lost, p.lost);
  }
}

TEST_F(FakeNvml, LostAndBackAreLoggedOnceEach) {
  // Lost is remembered across rounds. GPU-b going from lost to missing adds no second line, and
  // the failed rounds in between neither report it back nor forget it, so its return is logged
  // once. A failure while reading the fan loses all of GPU-a.
  runPhases(open(),
            {
                {"both there", kBoth, {false, false}, {}},
                {"GPU-b lost", std::string(kFullA) + "gpu uuid=GPU-b lost\n", {false, true},
                 {"gpu telemetry: GPU 1 (GPU-b) lost: GPU is lost"}},
                {"GPU-b then missing", kFullA, {false, true}, {}},
                {"NVML failing", "count !9\n", {}, {}},
                {"GPU-b back", kBoth, {false, false}, {"gpu telemetry: GPU 1 (GPU-b) back"}},
                {"GPU-a lost during a figure", "gpu uuid=GPU-a fan=!15\ngpu uuid=GPU-b util=1\n", {true, false},
                 {"gpu telemetry: GPU 0 (GPU-a) lost: GPU is lost"}},
                {"both back", kBoth, {false, false}, {"gpu telemetry: GPU 0 (GPU-a) back"}},
            },
            [&](const std::string& state) { write(state); });
}

TEST_F(SmiTest, MissingFromTheAnswerIsLost) {
  const std::string a = "GPU-a, 45, 1024, 24564, 61, 70.54, 1755, 9501\n";
  const std::string b = "GPU-b, 5, 1024, 24564, 41, 30.5, 1755, 9501\n";
  // The last phase lists GPU-b first, so a match by position would mix the two up. An empty state
  // is turned into exit status 1 below, as a round that fails.
  runPhases(std::make_shared<SmiSource>(),
            {
                {"both there", a + b, {false, false}, {}},
                {"GPU-a missing", b, {true, false}, {"gpu telemetry: GPU 0 (GPU-a) lost: missing from the sample"}},
                {"nvidia-smi failing", "", {}, {}},
                {"GPU-a back", b + a, {false, false}, {"gpu telemetry: GPU 0 (GPU-a) back"}},
            },
            [&](const std::string& state) { fake(state, state.empty() ? 1 : 0); });
}

TEST_F(FakeNvml, AHungCallNeitherBlocksReadersNorStacksRounds) {
  write(kBoth);
  Sampler sampler(kDetected, open(), 1ms);
  std::jthread run([&](std::stop_token stop) { sampler.Run(stop); });
  // One full round has to be published before the hang, or there would be no sample for readers to
  // get.
  waitRounds(sampler, 1);

  write("hang nvmlDeviceGetUtilizationRates\n" + kBoth);
  // Once a round hangs, every tick finds it running.
  const std::uint64_t skipped = sampler.Counts().Skipped;
  // Fifty more skipped ticks give the sampler ample chance to start a second round on top of the
  // hung one.
  ASSERT_TRUE(sampler.WaitCounts([&](const SampleCounts& c) { return c.Skipped >= skipped + 50; }, 10s));
  const SampleCounts during = sampler.Counts();
  // Still a single hung call after all those ticks, so a tick that finds a round running starts
  // nothing.
  EXPECT_EQ(calls("hang nvmlDeviceGetUtilizationRates"), 1u);
  // Readers get the last round's sample meanwhile, and no round has ended.
  const auto latest = sampler.Latest();
  ASSERT_NE(latest, nullptr);
  ASSERT_EQ(latest->GPUs.size(), 2u);
  EXPECT_EQ(latest->GPUs[0], kReadA);
  // Neither count has moved since the snapshot above: the hung round counts as neither good nor
  // failed until it ends.
  EXPECT_EQ(sampler.Counts().OK + sampler.Counts().Error, during.OK + during.Error);

  // Released, the round ends and is published, and rounds go on.
  write(kBoth);
  waitRounds(sampler, 2);
  // The earlier sample is still held here, so its time can be compared after newer ones have
  // replaced it as the latest.
  EXPECT_GT(sampler.Latest()->TakenAt, latest->TakenAt);
  EXPECT_EQ(calls("hang nvmlDeviceGetUtilizationRates"), 1u);
}

// Reads as a test tells it to: by throwing, or with one GPU-a.
class ThrowingSource : public Source {
 public:
  std::string_view Name() const override { return "nvml"; }
  base::Result<std::vector<GPUSample>> Read() override {
    if (throws.load()) throw std::bad_alloc();
    return std::vector<GPUSample>{kReadA};
  }
  // Atomic because the test flips it while the sampler's thread reads it. It starts as true, so
  // the first rounds fail.
  std::atomic<bool> throws{true};
};

// A round that throws (from the source, or from what is done with its
// sample) is a failed round with one line; the sampler goes on, and the
// next good round is published.
TEST(Sampler, ARoundThatThrowsIsAFailedRound) {
  testutil::LogCapture log;
  auto source = std::make_shared<ThrowingSource>();
  // The hook captures this by reference, so it is declared before the sampler and outlives it.
  std::atomic<bool> hookThrows{false};
  Sampler sampler({kDetected[0]}, source, 1ms, kTelemetryMaxAge, [&](const Sample&) {
    if (hookThrows.load()) throw std::runtime_error("no room for the figures");
  });
  std::jthread run([&](std::stop_token stop) { sampler.Run(stop); });
  // Two failed rounds show that the thread survived the first exception and went on.
  ASSERT_TRUE(sampler.WaitCounts([](const SampleCounts& c) { return c.Error >= 2; }, 30s));
  auto latest = sampler.Latest();
  ASSERT_NE(latest, nullptr);
  EXPECT_EQ(latest->Error, "std::bad_alloc");
  EXPECT_TRUE(latest->GPUs.empty());

  // Set before the source is healed, so the very first good round already meets a throwing hook.
  hookThrows.store(true);
  source->throws.store(false);
  waitRounds(sampler, 2);
  latest = sampler.Latest();
  ASSERT_NE(latest, nullptr);
  // The hook's exception costs a log line but not the sample, which is still handed out as good.
  EXPECT_TRUE(latest->OK()) << latest->Error;
  ASSERT_EQ(latest->GPUs.size(), 1u);
  EXPECT_EQ(latest->GPUs[0], kReadA);
  // Assigning an empty jthread stops and joins the running one, so no round adds lines while the
  // log is read.
  run = {};
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "gpu telemetry: round failed: std::bad_alloc");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "gpu telemetry: publishing a round failed: no room for the figures"),
            lines.end());
}

TEST_F(FakeNvml, AStaleSampleCountsAsNone) {
  write(kBoth);
  constexpr auto maxAge = 30s;
  // With an hour between rounds only the first can happen during the test, so the latest sample
  // cannot be replaced while its age is tested.
  Sampler sampler(kDetected, open(), 1h, maxAge);
  EXPECT_EQ(sampler.Latest(), nullptr);
  {
    // The first round, counted from none: with an hour between rounds, a
    // count read after the thread started may already include it.
    std::jthread run([&](std::stop_token stop) { sampler.Run(stop); });
    // Leaving the block requests a stop and joins, so the sampler has to wake from its wait of an
    // hour for the test to go on.
    ASSERT_TRUE(sampler.WaitCounts([](const SampleCounts& c) { return c.OK + c.Error >= 1; }, 30s));
  }
  const auto latest = sampler.Latest();
  ASSERT_NE(latest, nullptr);
  // The limit is inclusive: at exactly 30 s the same sample is returned, and one nanosecond later
  // there is none.
  EXPECT_EQ(sampler.LatestAt(latest->TakenAt + maxAge), latest);
  EXPECT_EQ(sampler.LatestAt(latest->TakenAt + maxAge + 1ns), nullptr);
}

// --- the heartbeat's figures ---------------------------------------------------------

TEST(HeartbeatFigures, MeanAndSum) {
  constexpr std::uint64_t MiB = 1 << 20;
  // Only the two figures the heartbeat uses are set; either can be unknown.
  auto gpu = [](std::optional<std::uint32_t> util, std::optional<std::uint64_t> used) {
    return GPUSample{.UtilizationPercent = util, .MemoryUsedBytes = used};
  };
  struct Case {
    std::string name;
    std::optional<Sample> sample;
    // Unknown GPUs are left out of the divisor too: 50, unknown and 100 give 150 / 2 = 75. Where
    // nothing is known the result is 0.
    double util;
    // Two GPUs with one and a half MiB each add up to 3 MiB, and a single byte short of one MiB
    // gives 0.
    std::int64_t mib;
  } cases[] = {
      {"no sample", std::nullopt, 0, 0},
      {"failed sample", Sample{.Error = "nvidia-smi: exit status 1"}, 0, 0},
      {"no GPUs", Sample{}, 0, 0},
      {"mean of those known", Sample{.GPUs = {gpu(50, 0), gpu(std::nullopt, 0), gpu(100, 0)}}, 75, 0},
      // Summed in bytes, then truncated: per GPU truncation would say 2.
      {"MiB truncated once", Sample{.GPUs = {gpu(1, MiB + MiB / 2), gpu(2, MiB + MiB / 2)}}, 1.5, 3},
      {"under a MiB", Sample{.GPUs = {gpu(0, MiB - 1)}}, 0, 0},
  };
  for (const auto& c : cases) {
    // No sample is passed as a null pointer, which must give zeros just as a failed or empty
    // sample does.
    const auto f = heartbeatFigures(c.sample ? &*c.sample : nullptr);
    // The means used here, 75 and 1.5, are exact in binary, so plain equality is enough.
    EXPECT_EQ(f.GPUUtil, c.util) << c.name;
    EXPECT_EQ(f.VRAMUsedMiB, c.mib) << c.name;
  }
}

}  // namespace
}  // namespace devudize::gpu
