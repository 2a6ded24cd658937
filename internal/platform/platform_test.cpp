#include "internal/platform/platform.h"
#include "internal/platform/clean_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.a, c.b), c.want) << c.a;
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
  auto ok = runCapture("sh", {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->stdoutText, "out\n");
  EXPECT_FALSE(runCapture("sh", {"-c", "echo partial; exit 3"}).has_value());
  EXPECT_FALSE(runCapture("sh", {"-c", "kill -9 $$"}).has_value());
  EXPECT_FALSE(runCapture("devudize-no-such-program", {}).has_value());
}

TEST(MakeDirs, CreatesParentsAcceptsExistingRejectsFiles) {
  auto base = std::filesystem::temp_directory_path() / ("platform-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  const auto deep = (base / "a" / "b").string();
  ASSERT_TRUE(makeDirs(deep, 0755).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(makeDirs(deep, 0755).has_value());
  std::ofstream(base / "file") << "x";
  auto err = makeDirs((base / "file").string(), 0755);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error(), "mkdir " + (base / "file").string() + ": not a directory");
  std::filesystem::remove_all(base);
}

TEST(WriteFile, TruncatesAndReplaces) {
  auto dir = std::filesystem::temp_directory_path() / ("platform-wf-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "f.new").string();
  std::ofstream(path) << "stale content that is longer";
  {
    auto f = WriteFile::create(path, 0755);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->write("new").has_value());
  }
  std::ifstream in(path);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "new");
  ASSERT_TRUE(renameReplace(path, (dir / "f").string()).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace devudize::platform
