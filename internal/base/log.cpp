#include "internal/base/log.h"

#include <ctime>
#include <mutex>

#include "internal/platform/platform.h"

namespace devudize::base {
namespace {
std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}
bool sealed = false;  // guarded by logMutex()

std::function<void(std::string_view)>& testSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}
}  // namespace

std::string localTimeText(std::time_t t) {
  const std::tm tm = platform::localTime(t);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string logPrefix(std::time_t t) { return localTimeText(t) + " "; }

namespace {
void write(std::string_view message, bool seal) {
  std::string line = logPrefix(std::time(nullptr));
  line += message;
  // The prefix ends in a blank, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(logMutex());
  if (sealed) return;
  sealed = seal;
  // The sink runs with the mutex held, so it must not log itself.
  if (auto& sink = testSink()) {
    sink(line);
    return;
  }
  platform::writeStderr(line);
}
}  // namespace

void logLine(std::string_view message) { write(message, false); }

void logFinal(std::string_view message) { write(message, true); }

void fatal(std::string_view prefix, std::string_view message) {
  std::string m(prefix);
  m += ": ";
  m += message;
  // Sealed like the shutdown line: a task still running (the config poller,
  // a heartbeat) must not log after the line that says why the daemon ends.
  logFinal(m);
  platform::exitNow(1);
}

void setLogSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(logMutex());
  testSink() = std::move(sink);
  sealed = false;
}

}  // namespace devudize::base
