/*
 * Pins the exact text of the quoting and list helpers and the framing of log lines. The quoting
 * cases form a table, while the log test captures lines through a substitute sink and depends on
 * call order: the sink goes in first, and logFinal ends what gets through.
 */
#include "internal/base/quote.h"

#include <gtest/gtest.h>

#include "internal/base/log.h"

namespace devudize::base {
namespace {

TEST(Quote, EscapesLikePercentQ) {
  // in is a std::string so that a case can hold a NUL: it is built with an explicit length, where
  // a bare literal would end at the NUL.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"hash=0000a1b2c3d4… score=12.000", "\"hash=0000a1b2c3d4… score=12.000\""},
      {"\xff", R"("\xff")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"é日本", "\"é日本\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {std::string("\0", 1), R"("\x00")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(SplitList, TrimsAndDropsEmptyItems) {
  EXPECT_EQ(splitList(""), std::vector<std::string>{});
  EXPECT_EQ(splitList(" obs64.exe,\tXorg ,,"), (std::vector<std::string>{"obs64.exe", "Xorg"}));
  EXPECT_EQ(splitList("single"), std::vector<std::string>{"single"});
  EXPECT_EQ(splitList("a b, c"), (std::vector<std::string>{"a b", "c"}));
}

TEST(ListForm, BracketsAndSpaces) {
  EXPECT_EQ(listForm({}), "[]");
  EXPECT_EQ(listForm({"trell_pow"}), "[trell_pow]");
  EXPECT_EQ(listForm({"ai_inference", "trell_pow"}), "[ai_inference trell_pow]");
}

TEST(Log, PrefixAndLineBreaks) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // Leaves mktime to decide whether daylight saving applies; a wrong fixed value could shift the
  // hour.
  tm.tm_isdst = -1;
  EXPECT_EQ(logPrefix(std::mktime(&tm)), "2026/01/02 03:04:05 ");

  std::vector<std::string> got;
  setLogSinkForTesting([&](std::string_view line) { got.emplace_back(line); });
  logLine("one");
  logLine("two\nthree");
  logLine("ends\n");
  logFinal("shutdown");
  logLine("heartbeat: context canceled");  // too late: the log is sealed
  setLogSinkForTesting(nullptr);
  ASSERT_EQ(got.size(), 4u);
  // The prefix checked above is 20 characters long, so substr(20) leaves the message and its line
  // break.
  EXPECT_EQ(got[3].substr(20), "shutdown\n");
  EXPECT_EQ(got[0].substr(20), "one\n");
  EXPECT_EQ(got[1].substr(20), "two\nthree\n");
  EXPECT_EQ(got[2].substr(20), "ends\n");
}

}  // namespace
}  // namespace devudize::base
