#include "internal/platform/platform.h"
#include "internal/platform/clean_path.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/testutil/testutil.h"

namespace devudize::platform {
namespace {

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

}  // namespace
}  // namespace devudize::platform
