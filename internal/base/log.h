// The console log: one line per event on standard error, prefixed with the
// local time as "YYYY/MM/DD HH:MM:SS ". A message that holds line breaks of
// its own continues on the next lines without a prefix; a line break is
// added only when the message does not already end in one. Each line is
// written whole, with one write under a mutex, so tasks never interleave.
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace devudize::base {

// Writes one log line.
void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the process's last line and seals the log: whatever other tasks
// try to log afterwards (a request cut short by the shutdown, say) is
// dropped, so this line stays the last one.
void logFinal(std::string_view message);

// A fatal start-up line: "prefix: message", sealed as the last line like
// logFinal's, then the process ends at once with exit status 1. Nothing is
// cleaned up.
[[noreturn]] void fatal(std::string_view prefix, std::string_view message);

// The prefix for a given time, exposed for tests.
std::string logPrefix(std::time_t t);

// The prefix's time alone, "YYYY/MM/DD HH:MM:SS" in local time, for a line
// that names a moment as the log writes its own.
std::string localTimeText(std::time_t t);

// Tests may capture the finished lines (prefix included) instead of writing
// them to standard error. Pass nullptr to restore the console.
void setLogSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace devudize::base
