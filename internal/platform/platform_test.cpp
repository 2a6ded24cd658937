#include "internal/platform/platform.h"
#include "internal/platform/clean_path.h"
#include "internal/platform/threads.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/testutil/testutil.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#endif
#ifdef DEVUDIZE_HAVE_STUCKFS
#include "tests/testutil/stuck_fs.h"
#endif

#ifdef _WIN32
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>

#include "internal/platform/windows_seams.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#endif

namespace devudize::platform {
namespace {

// The figure the kernel shows as MemTotal (kB) on Linux; on Windows only
// its plausibility can be checked.
TEST(PhysicalMemory, IsTheMachinesTotal) {
  const auto bytes = physicalMemoryBytes();
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
#ifdef __linux__
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  while (meminfo >> key && key != "MemTotal:") meminfo.ignore(1 << 10, '\n');
  ASSERT_TRUE(meminfo >> kib);
  EXPECT_EQ(*bytes, kib * 1024);
#else
  EXPECT_GE(*bytes, std::uint64_t{64} << 20);
#endif
}

TEST(JoinPath, CleansLexically) {
  struct Case {
    std::string a, b, want;
  } cases[] = {
      {"", "Tandrel", "Tandrel"},
      {"/home/u/.local", "Tandrel", "/home/u/.local/Tandrel"},
      {"/home/u/", "Tandrel", "/home/u/Tandrel"},
      {"a/./b/../c", "Tandrel", "a/c/Tandrel"},
      {"..", "Tandrel", "../Tandrel"},
      {"/..", "Tandrel", "/Tandrel"},
  };
  for (auto c : cases) {
#ifdef _WIN32
    std::replace(c.want.begin(), c.want.end(), '/', '\\');
#endif
    EXPECT_EQ(joinPath(c.a, c.b), c.want) << c.a;
  }
}

TEST(CleanPath, WindowsForm) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\Users\\u\\AppData\\Local\\Tandrel", "C:\\Users\\u\\AppData\\Local\\Tandrel"},
      {"C:/Users/u/./x/../Tandrel", "C:\\Users\\u\\Tandrel"},
      {"C:\\..\\Tandrel", "C:\\Tandrel"},
      {"..\\Tandrel", "..\\Tandrel"},
      {"Tandrel", "Tandrel"},
      {"a\\..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in, '\\', true), c.want) << c.in;
}

TEST(RunCapture, CapturesStdoutAndReportsFailures) {
  testutil::TempDir dir;
  const std::string oldPath = std::getenv("PATH");
  testutil::setEnv("PATH", dir.path().string());
  testutil::writeFakeTool(dir.path(), "tool", {"out\n", 0, {"a b", "c"}});
  auto ok = runCapture("tool", {"a b", "c"});
  EXPECT_TRUE(ok.has_value() && ok->stdoutText == "out\n") << (ok ? ok->stdoutText : ok.error());
  EXPECT_FALSE(runCapture("tool", {"a", "b", "c"}).has_value()) << "arguments passed one for one";
  testutil::writeFakeTool(dir.path(), "tool", {"partial", 3});
  EXPECT_FALSE(runCapture("tool", {}).has_value());
  EXPECT_FALSE(runCapture("devudize-no-such-program", {}).has_value());
  testutil::setEnv("PATH", oldPath);
#ifndef _WIN32
  EXPECT_FALSE(runCapture("sh", {"-c", "kill -9 $$"}).has_value());
#endif
}

// A wedged tool (here one whose own child keeps the output open) is
// killed with what it started once the limit passes; a quick one is
// untouched by the limit.
TEST(RunCapture, KillsAToolThatOutlivesItsLimit) {
  using namespace std::chrono_literals;
  testutil::TempDir dir;
  const std::string oldPath = std::getenv("PATH");
  testutil::setEnv("PATH", dir.path().string());
  testutil::writeFakeTool(dir.path(), "quick", {"fine\n", 0});
  testutil::writeFakeTool(dir.path(), "wedged", {"half", 0, {}, /*hang=*/true});
  auto quick = runCapture("quick", {}, 5s);
  EXPECT_TRUE(quick.has_value() && quick->stdoutText == "fine\n") << (quick ? quick->stdoutText : quick.error());
  const auto start = std::chrono::steady_clock::now();
  auto wedged = runCapture("wedged", {}, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  testutil::setEnv("PATH", oldPath);
  ASSERT_FALSE(wedged.has_value());
  EXPECT_EQ(wedged.error(), kRunTimedOut);
  EXPECT_LT(took, 20s) << "returned long after its limit";
}

#ifndef _WIN32
// A tool wedged in the kernel, as in a hung driver (here in a file system
// that never answers), lives on after SIGKILL. The call gives up on it
// after a short grace and reports the time-out as for any other tool; once
// the tool can end, a later call reaps it.
TEST(RunCapture, GivesUpOnAToolTheKillCannotEnd) {
#ifndef DEVUDIZE_HAVE_STUCKFS
  GTEST_SKIP() << "built without libfuse3: no way to wedge a child in the kernel";
#else
  using namespace std::chrono_literals;
  auto mount = testutil::StuckMount::Start();
  if (!mount) GTEST_SKIP() << "no FUSE mount to wedge a child in the kernel: " << mount.error();
  testutil::TempDir dir;
  const std::string pidFile = (dir / "pid").string();
  const std::string stuck = ((*mount)->dir() / "gpu0").string();
  constexpr auto limit = 2s;
  auto call = std::async(std::launch::async, [&] {
    return runCapture("sh", {"-c", "echo $$ > '" + pidFile + "'; exec cat '" + stuck + "'"}, limit);
  });
  const bool returned = call.wait_for(limit + kKillGrace + 20s) == std::future_status::ready;
  const std::string pidText = testutil::readFile(pidFile);
  const unsigned long pid = pidText.empty() ? 0 : std::stoul(pidText);
  const char state = pid != 0 ? testutil::processState(pid) : 0;
  // Released, the mount lets the child end, and the call with it.
  if (!returned) mount->reset();
  ASSERT_TRUE(returned) << "the call waited for a child that SIGKILL could not end";
  auto out = call.get();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), kRunTimedOut);
  ASSERT_NE(pid, 0u) << "the tool never started";
  ASSERT_EQ(state, 'D') << "the tool was not wedged in the kernel when the call returned";

  mount->reset();
  ASSERT_TRUE(testutil::waitEnded(pid, 20s)) << "the released tool did not end";
  ASSERT_TRUE(runCapture("true", {}, 5s).has_value());
  EXPECT_EQ(testutil::processState(pid), 0) << "the abandoned child was never reaped";
#endif
}
#endif

#ifdef _WIN32
// The job object takes the whole tree: the wedged tool's own child, which
// held the output open, is gone too once the call returns. The limit leaves
// Wine room to start both processes before it passes.
TEST(RunCapture, KillsTheWedgedToolsChildrenWithIt) {
  using namespace std::chrono_literals;
  testutil::TempDir dir;
  const std::string oldPath = std::getenv("PATH");
  testutil::setEnv("PATH", dir.path().string());
  testutil::writeFakeTool(dir.path(), "wedged", {"half", 0, {}, /*hang=*/true});
  auto wedged = runCapture("wedged", {}, 3s);
  testutil::setEnv("PATH", oldPath);
  ASSERT_FALSE(wedged.has_value());
  EXPECT_EQ(wedged.error(), kRunTimedOut);
  const std::string pidText = testutil::readFile(dir / "wedged.exe.pid");
  ASSERT_FALSE(pidText.empty()) << "the tool was killed before it started its child";
  const unsigned long pid = std::stoul(pidText);
  ASSERT_NE(pid, 0u) << "the tool could not start its child";
  EXPECT_TRUE(testutil::processGone(pid, 10s)) << "the tool's child outlived the time-out";
}
#endif

// A process of the test's own, started under a name of the test's choosing,
// is named by that name (with ".exe" on Windows, as the system gives it);
// a process that is gone cannot be named. On Windows the process cannot be
// opened, as a service account cannot open the desktop user's programs.
TEST(ProcessName, NamesAProcessByItsProgram) {
  using namespace std::chrono_literals;
  testutil::TempDir dir;
#ifdef _WIN32
  testutil::writeFakeTool(dir.path(), "Game-Engine", {});
  const std::filesystem::path exe = dir / "Game-Engine.exe";
  std::ofstream(exe.string() + ".hold") << "";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"\"" + exe.wstring() + L"\"";
  // An empty access list: nobody is granted any right to the process.
  ACL acl{};
  ASSERT_TRUE(::InitializeAcl(&acl, sizeof acl, ACL_REVISION));
  SECURITY_DESCRIPTOR sd{};
  ASSERT_TRUE(::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&sd, TRUE, &acl, FALSE));
  SECURITY_ATTRIBUTES closed{
      .nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = &sd, .bInheritHandle = FALSE};
  ASSERT_TRUE(::CreateProcessW(exe.wstring().c_str(), cmd.data(), &closed, nullptr, FALSE, 0, nullptr, nullptr, &si,
                               &pi));
  const std::uint32_t pid = pi.dwProcessId;
  HANDLE opened = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  const bool refused = opened == nullptr;
  if (opened != nullptr) ::CloseHandle(opened);
  auto name = processName(pid);
  ::TerminateProcess(pi.hProcess, 0);
  ::WaitForSingleObject(pi.hProcess, 10000);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  EXPECT_TRUE(refused) << "the process could be opened";
  ASSERT_TRUE(name.has_value()) << name.error();
  EXPECT_EQ(*name, "Game-Engine.exe");
  EXPECT_FALSE(processName(pid).has_value()) << "named after it was gone";
#else
  const std::filesystem::path exe = dir / "Game-Engine";
  std::filesystem::copy_file("/bin/sleep", exe);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(exe.c_str(), "Game-Engine", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until the exec, the child still runs this test's program.
  Outcome<std::string> name;
  for (const auto until = std::chrono::steady_clock::now() + 10s;;) {
    name = processName(static_cast<std::uint32_t>(child));
    if ((name && *name == "Game-Engine") || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(1ms);  // nothing tells when the exec is done
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(name.has_value()) << name.error();
  EXPECT_EQ(*name, "Game-Engine");
  // Gone and reaped.
  EXPECT_FALSE(processName(static_cast<std::uint32_t>(child)).has_value());
#endif
  auto self = processName(processID());
  ASSERT_TRUE(self.has_value()) << self.error();
  EXPECT_TRUE(self->starts_with("platform_test")) << *self;
}

// The status endpoint's transport: a listener on a free port, a connection
// accepted without blocking, bytes both ways, and readiness reported.
TEST(Sockets, ListenAcceptExchangeAndPoll) {
  using namespace std::chrono_literals;
  auto listener = listenTCP("127.0.0.1", 0, 8);
  ASSERT_TRUE(listener.has_value()) << listener.error();
  ASSERT_GT(listener->port, 0);
  EXPECT_FALSE(acceptConn(listener->socket).valid()) << "nothing pending";
  auto taken = listenTCP("127.0.0.1", listener->port, 8);
  ASSERT_FALSE(taken.has_value()) << "a second listener on the same port";
  EXPECT_TRUE(taken.error().starts_with("listen tcp 127.0.0.1:" + std::to_string(listener->port) + ": "))
      << taken.error();

  httplib::Client client("127.0.0.1", listener->port);
  client.set_read_timeout(5, 0);
  std::thread asker([&] { (void)client.Get("/x"); });
  std::vector<PollEntry> wait{{.socket = listener->socket.native(), .wantRead = true}};
  ASSERT_EQ(pollSockets(wait, 5s), 1);
  EXPECT_TRUE(wait[0].readable);
  Socket conn = acceptConn(listener->socket);
  ASSERT_TRUE(conn.valid());
  std::string got;
  char buf[256];
  while (got.find("\r\n\r\n") == std::string::npos) {
    std::vector<PollEntry> r{{.socket = conn.native(), .wantRead = true}};
    ASSERT_EQ(pollSockets(r, 5s), 1);
    const auto n = recvSome(conn, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(got.starts_with("GET /x HTTP/1.1\r\n")) << got;
  EXPECT_EQ(recvSome(conn, buf, sizeof buf), kWouldBlock);
  const std::string answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(sendSome(conn, answer.data(), answer.size()), static_cast<std::ptrdiff_t>(answer.size()));
  shutdownSend(conn);
  asker.join();
  conn.close();
  EXPECT_FALSE(conn.valid());
}

TEST(MakeDirs, CreatesParentsAcceptsExistingRejectsFiles) {
  testutil::TempDir tmp;
  const auto base = tmp / "base";
  const auto deep = (base / "a" / "b").string();
  ASSERT_TRUE(makeDirs(deep, 0755).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(makeDirs(deep, 0755).has_value());
  std::ofstream(base / "file") << "x";
  auto err = makeDirs((base / "file").string(), 0755);
  ASSERT_FALSE(err.has_value());
#ifndef _WIN32
  EXPECT_EQ(err.error(), "mkdir " + (base / "file").string() + ": not a directory");
#endif
}

TEST(WriteFile, TruncatesAndReplaces) {
  testutil::TempDir dir;
  const auto path = (dir / "f.new").string();
  std::ofstream(path) << "stale content that is longer";
  {
    auto f = WriteFile::create(path, 0755);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->write("new").has_value());
  }
  EXPECT_EQ(testutil::readFile(path), "new");
  ASSERT_TRUE(renameReplace(path, (dir / "f").string()).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ReplaceExecutable, PutsTheNewFileInPlaceOrLeavesTheOldOne) {
  testutil::TempDir dir;
  const auto exe = (dir / "daemon.exe").string();
  const auto fresh = (dir / "daemon.exe.tmp").string();
  const auto aside = exe + ".old";
#ifdef _WIN32
  const bool movesAside = true;
#else
  const bool movesAside = false;
#endif
  std::ofstream(exe, std::ios::binary) << "old";
  std::ofstream(aside, std::ios::binary) << "leftover of an earlier update";
  std::ofstream(fresh, std::ios::binary) << "new";
  ASSERT_TRUE(replaceExecutable(fresh, exe).has_value());
  EXPECT_EQ(testutil::readFile(exe), "new");
  EXPECT_FALSE(std::filesystem::exists(fresh));
  EXPECT_EQ(testutil::readFile(aside), movesAside ? "old" : "leftover of an earlier update");

  // Nothing to put in place: the executable stays as it was.
  std::filesystem::remove(aside);
  auto failed = replaceExecutable((dir / "missing").string(), exe);
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(testutil::readFile(exe), "new");
  EXPECT_FALSE(std::filesystem::exists(aside)) << "the old executable was put back";
}

#ifndef _WIN32
// An exec waits for a thread start in progress: the kernel refuses a start
// while the image is replaced, and std::thread makes a refused start the end
// of the process, before the new image runs. The hold stands for the start
// in progress; the new image finds the mark it leaves just before it lets
// go. The hold lasts long enough that an unguarded exec would come first;
// there is no event to wait for, since the exec never returns to say it is
// waiting.
TEST(ExecReplaceDeathTest, WaitsForAThreadStartInProgress) {
  using namespace std::chrono_literals;
  // A plain fork: the arm64 build's tests run under qemu-user, where the
  // test executable cannot exec itself again. ctest gives each test a
  // process of its own, so the child misses no thread of another test.
  GTEST_FLAG_SET(death_test_style, "fast");
  const testutil::TempDir dir;
  const std::string mark = (dir.path() / "released").string();
  EXPECT_EXIT(
      {
        std::promise<void> holding;
        std::thread([&] {
          const std::shared_lock hold(threadStarts());
          holding.set_value();
          std::this_thread::sleep_for(300ms);
          std::ofstream(mark) << "released";
        }).detach();
        holding.get_future().wait();
        const std::string err =
            execReplace("/bin/sh", {"sh", "-c", "test -f \"$0\" && exit 7; exit 9", mark}, environment());
        std::fprintf(stderr, "exec: %s\n", err.c_str());
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(7), "");
}
#endif

#ifdef _WIN32
// The window between the two moves, where things can go wrong: each
// failure leaves an executable at the path (or says loudly that it could
// not), and the caller's new file where it was.
TEST(ReplaceExecutable, FailuresLeaveAnExecutableOrSaySo) {
  struct Paths {
    std::string exe, fresh, aside;
  };
  struct Case {
    std::string name;
    // Sets the scene; what it returns is held for the call.
    std::function<std::unique_ptr<testutil::HeldFile>(const Paths&)> arrange;
    std::function<std::string(const Paths&)> wantPrefix;
    std::string wantSubstr;
    std::string wantExe;    // "" for no file at the path
    std::string wantAside;  // "" for no file moved aside
  };
  const std::vector<Case> cases = {
      {"the moved-aside file is another daemon's running image",
       [](const Paths& p) {
         std::ofstream(p.aside, std::ios::binary) << "other daemon";
         return std::make_unique<testutil::HeldFile>(p.aside);
       },
       [](const Paths& p) { return "rename " + p.exe + " " + p.aside + ": "; }, "", "old", "other daemon"},
      {"the new file cannot be moved in",
       [](const Paths& p) { return std::make_unique<testutil::HeldFile>(p.fresh); },
       [](const Paths& p) { return "rename " + p.fresh + " " + p.exe + ": "; }, "", "old", ""},
      {"neither the new nor the old executable can be moved in",
       [](const Paths& p) {
         windows_seams::setBetweenMovesHook([p] { std::filesystem::create_directory(p.exe); });
         return std::unique_ptr<testutil::HeldFile>();
       },
       [](const Paths& p) { return "rename " + p.fresh + " " + p.exe + ": "; }, "; putting ", "", "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const Paths p{(dir / "daemon.exe").string(), (dir / "daemon.exe.new.0123456789abcdef").string(),
                  (dir / "daemon.exe.old").string()};
    std::ofstream(p.exe, std::ios::binary) << "old";
    std::ofstream(p.fresh, std::ios::binary) << "new";
    {
      auto held = c.arrange(p);
      if (held) {
        ASSERT_TRUE(held->held());
      }
      auto r = replaceExecutable(p.fresh, p.exe);
      windows_seams::setBetweenMovesHook(nullptr);
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().starts_with(c.wantPrefix(p))) << r.error();
      EXPECT_NE(r.error().find(c.wantSubstr), std::string::npos) << r.error();
      if (!c.wantSubstr.empty()) {
        EXPECT_NE(r.error().find(p.aside + " back failed: "), std::string::npos) << r.error();
      }
    }
    EXPECT_EQ(std::filesystem::is_regular_file(p.exe) ? testutil::readFile(p.exe) : "", c.wantExe);
    EXPECT_EQ(std::filesystem::exists(p.aside) ? testutil::readFile(p.aside) : "", c.wantAside);
    EXPECT_EQ(testutil::readFile(p.fresh), "new") << "the caller's file, for the caller to discard";
  }
}

// An exit while an update is between its two moves waits for the second
// one: the death test's child ends inside the window, and the executable
// must be the new one, not missing. The hook holds the window open long
// enough that an unguarded exit would land inside it; there is no event to
// wait for, since exitNow never returns to say it is waiting.
TEST(ExitNowDeathTest, WaitsForAnUpdateBetweenItsMoves) {
  using namespace std::chrono_literals;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Windows runs the whole test again in the child; it finds the
  // directory through the environment instead of making its own.
  static constexpr char kDirVar[] = "DEVUDIZE_TEST_EXIT_GATE_DIR";
  std::optional<testutil::TempDir> own;
  std::filesystem::path dir;
  if (auto given = lookupEnv(kDirVar)) {
    dir = *given;
  } else {
    own.emplace();
    dir = own->path();
    testutil::setEnv(kDirVar, dir.string());
    std::ofstream(dir / "daemon.exe", std::ios::binary) << "old";
    std::ofstream(dir / "daemon.exe.new", std::ios::binary) << "new";
  }
  const std::string exe = (dir / "daemon.exe").string();
  const std::string fresh = (dir / "daemon.exe.new").string();
  EXPECT_EXIT(
      {
        std::promise<void> inside;
        windows_seams::setBetweenMovesHook([&] {
          inside.set_value();
          std::this_thread::sleep_for(500ms);
        });
        std::thread([&] { (void)replaceExecutable(fresh, exe); }).detach();
        inside.get_future().wait();
        exitNow(7);
      },
      ::testing::ExitedWithCode(7), "");
  if (own) {
    testutil::unsetEnv(kDirVar);
    EXPECT_EQ(testutil::readFile(exe), "new");
    EXPECT_EQ(testutil::readFile(exe + ".old"), "old");
    EXPECT_FALSE(std::filesystem::exists(fresh));
  }
}

// The service log rotates by size, keeping three earlier files; every line
// kept is whole and in order, and no file but the newest passes the limit.
TEST(ServiceLog, RotatesBySizeKeepingThree) {
  testutil::TempDir dir;
  const auto log = dir / "devudize.log";
  const std::string earlier = "from an earlier run\n";
  std::ofstream(log, std::ios::binary) << earlier;
  constexpr std::uint64_t kLimit = 64;
  ASSERT_TRUE(windows_seams::openRotatingLog(log.string(), kLimit).has_value());
  std::string all = earlier;
  for (int i = 0; i < 40; ++i) {
    const std::string line = "line " + std::to_string(i) + (i % 3 == 0 ? " with more words" : "") + "\n";
    writeStderr(line);
    all += line;
  }
  const std::string huge(kLimit * 2, 'x');
  writeStderr(huge + "\n");
  all += huge + "\n";
  writeStderr("after the big one\n");
  all += "after the big one\n";
  windows_seams::closeRotatingLog();

  auto names = listDir(dir.path().string());
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(std::set<std::string>(names->begin(), names->end()),
            (std::set<std::string>{"devudize.log", "devudize.log.1", "devudize.log.2", "devudize.log.3"}));
  std::string kept;
  for (const char* suffix : {".3", ".2", ".1", ""}) {
    const std::string text = testutil::readFile(log.string() + suffix);
    SCOPED_TRACE(suffix);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "a line split across files";
    // Only a line longer than the limit makes a file pass it, alone.
    if (text.size() > kLimit) {
      EXPECT_EQ(text, huge + "\n");
    }
    kept += text;
  }
  EXPECT_EQ(testutil::readFile(log), "after the big one\n");
  ASSERT_LT(kept.size(), all.size()) << "the oldest lines were to be dropped";
  EXPECT_TRUE(all.ends_with(kept)) << kept;
  EXPECT_EQ(all[all.size() - kept.size() - 1], '\n') << "the kept files start at a line";
}

// The log names the provider: the files the service log creates, the first
// one and those a rotation starts, let nobody in but SYSTEM, the
// administrators and the account the daemon runs as.
TEST(ServiceLog, FilesAreForTheAdministratorsAndTheDaemonOnly) {
  testutil::TempDir dir;
  const auto log = dir / "devudize.log";
  ASSERT_TRUE(windows_seams::openRotatingLog(log.string(), 16).has_value());
  writeStderr("devudize running — provider=prov-x\n");
  writeStderr("a line for the next file\n");
  windows_seams::closeRotatingLog();

  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), size, &size));
  ::CloseHandle(token);
  auto sidText = [](PSID sid) {
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return std::wstring(L"?");
    std::wstring out(text);
    ::LocalFree(text);
    return out;
  };
  const std::wstring self = sidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  const std::set<std::wstring> allowed{L"S-1-5-18", L"S-1-5-32-544", self};
  for (const char* suffix : {"", ".1"}) {
    SCOPED_TRACE(suffix);
    const std::wstring path = log.wstring() + std::wstring(suffix, suffix + std::strlen(suffix));
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      &dacl, nullptr, &sd),
              ERROR_SUCCESS);
    ASSERT_NE(dacl, nullptr) << "no DACL: everyone may do anything";
    bool ownerIn = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      ASSERT_TRUE(::GetAce(dacl, i, &ace));
      if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      auto* allowedAce = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      const std::wstring who = sidText(&allowedAce->SidStart);
      EXPECT_TRUE(allowed.contains(who)) << std::string(who.begin(), who.end()) << " may open the log";
      ownerIn = ownerIn || who == self;
    }
    EXPECT_TRUE(ownerIn) << "the daemon's own account cannot write its log";
    ::LocalFree(sd);
  }
}

// Threads that write at once through rotations lose no line and tear none.
TEST(ServiceLog, RotationIsSafeUnderConcurrentWriters) {
  testutil::TempDir dir;
  const auto log = dir / "devudize.log";
  constexpr int kThreads = 4;
  constexpr int kLines = 100;
  // Room for everything in the kept files, but only after rotations.
  ASSERT_TRUE(windows_seams::openRotatingLog(log.string(), 2500).has_value());
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) writeStderr("writer " + std::to_string(t) + " line " + std::to_string(i) + "\n");
    });
  }
  for (auto& w : writers) w.join();
  windows_seams::closeRotatingLog();
  std::multiset<std::string> seen;
  for (const char* suffix : {".3", ".2", ".1", ""}) {
    for (const auto& line : testutil::readLines(log.string() + suffix)) seen.insert(line);
  }
  ASSERT_TRUE(std::filesystem::exists(log.string() + ".1")) << "no rotation happened";
  std::multiset<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) want.insert("writer " + std::to_string(t) + " line " + std::to_string(i));
  }
  EXPECT_EQ(seen, want);
}
#endif

// A secret's file: the whole new content or the old, never a part, never
// another account's to read, and no temporary file left beside it.
TEST(PrivateFile, ReplacesWholeForThisAccountAlone) {
  testutil::TempDir dir;
  const std::string path = (dir / "control.token").string();
  std::ofstream(path) << "old secret\n";
#ifndef _WIN32
  // Wide rights on the file it replaces, and a umask that would give more.
  std::filesystem::permissions(path, std::filesystem::perms::all);
  const mode_t before = ::umask(0);
#endif
  const auto written = writePrivateFile(path, "new secret\n");
#ifndef _WIN32
  ::umask(before);
#endif
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(testutil::readFile(path), "new secret\n");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"control.token"}));
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#else
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &sd),
            ERROR_SUCCESS);
  ASSERT_NE(dacl, nullptr) << "no DACL: everyone may read the secret";
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    wchar_t* who = nullptr;
    ASSERT_TRUE(::ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &who));
    const std::wstring sid(who);
    ::LocalFree(who);
    EXPECT_TRUE(sid != L"S-1-1-0" && sid != L"S-1-5-32-545" && sid != L"S-1-5-11") << "everyone or the users may read it";
  }
  ::LocalFree(sd);
#endif
}

TEST(RandomBytes, AsManyAsAskedAndNeverTheSame) {
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, std::string(32, '\0'));
}

TEST(LocalTime, FromLocalTimeUndoesLocalTime) {
  const std::time_t t = 1'798'675'200;  // 2027-01-01 00:00:00 UTC
  std::tm local = localTime(t);
  local.tm_isdst = -1;
  EXPECT_EQ(fromLocalTime(local), t);
  // Fields past their range are carried into the next ones.
  local.tm_mday += 31;
  EXPECT_EQ(fromLocalTime(local), t + 31 * 86400);
}

}  // namespace
}  // namespace devudize::platform
