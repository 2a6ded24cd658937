/*
 * Checks Prometheus text in two independent ways: a line-by-line parser that stops at the first
 * broken rule, and promtool run through the shell. The parser remembers the last HELP and TYPE
 * names as it goes, so the order of lines decides what is accepted. On an error it returns what it
 * had gathered up to then, with the message beside it.
 */
#include "tests/testutil/prometheus.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace devudize::testutil {

Exposition parseExposition(const std::string& text) {
  Exposition out;
  if (text.empty() || text.back() != '\n') {
    out.error = "the text does not end in a line feed";
    return out;
  }
  static const std::regex help(R"(^# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*$)");
  static const std::regex type(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped)$)");
  // Group 2 is the whole label block, braces included, and is empty for a bare name. Inside a
  // label value a backslash may only precede a backslash, a quote or an n.
  static const std::regex sample(
      R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*"(?:,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*")*\})? (\S+)$)");
  std::istringstream in(text);
  std::string line, helped, family;
  std::set<std::string> seen;
  for (int n = 1; std::getline(in, line); ++n) {
    std::smatch m;
    auto fail = [&](const std::string& why) {
      out.error = "line " + std::to_string(n) + ": " + why + ": " + line;
      return out;
    };
    if (std::regex_match(line, m, help)) {
      if (!seen.insert(m[1]).second) return fail("family declared twice");
      helped = m[1];
      // Until the matching TYPE sets it again, a sample has no family and is refused.
      family.clear();
    } else if (std::regex_match(line, m, type)) {
      if (m[1] != helped) return fail("TYPE without its HELP just before");
      family = m[1];
      out.types[family] = m[2];
      if (m[2] == "counter" && !family.ends_with("_total")) return fail("counter not ending in _total");
    } else if (std::regex_match(line, m, sample)) {
      if (family.empty() || m[1] != family) return fail("sample outside its family");
      char* end = nullptr;
      const std::string value = m[3];
      const double v = std::strtod(value.c_str(), &end);
      // The whole token must be consumed: "1.5x" stops at the x and fails, while strtod takes
      // "NaN" and "+Inf".
      if (end != value.c_str() + value.size()) return fail("value is not a number");
      // The key is name and labels exactly as written, so the same labels in another order count
      // as a different series.
      if (!out.samples.emplace(std::string(m[1]) + std::string(m[2]), v).second) return fail("series twice");
    } else {
      return fail("not an exposition line");
    }
  }
  return out;
}

std::optional<std::string> promtoolCheckMetrics(const std::string& text) {
#ifdef _WIN32
  (void)text;
  return std::nullopt;
#else
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) return std::nullopt;
  const auto dir = std::filesystem::temp_directory_path();
  const auto in = dir / ("devudize-metrics-" + std::to_string(::getpid()) + ".txt");
  const auto report = dir / ("devudize-promtool-" + std::to_string(::getpid()) + ".txt");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // shell opens it.
  std::ofstream(in, std::ios::binary) << text;
  const std::string cmd = "promtool check metrics < '" + in.string() + "' > '" + report.string() + "' 2>&1";
  const int status = std::system(cmd.c_str());
  std::ifstream r(report);
  std::string said((std::istreambuf_iterator<char>(r)), std::istreambuf_iterator<char>());
  std::filesystem::remove(in);
  std::filesystem::remove(report);
  if (status != 0 && said.empty()) said = "promtool failed with status " + std::to_string(status);
  // Output printed by a passing run is dropped, since an empty string means success.
  return status == 0 ? std::string() : said;
#endif
}

}  // namespace devudize::testutil
