// What /proc tells of a running daemon: its memory, its descriptors, its
// state. Linux only, like the tests that read it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace devudize::e2e {

// A figure of /proc/PID/status in bytes ("VmHWM:", "VmRSS:"), 0 when absent.
inline std::size_t procStatusBytes(int pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}

// Peak resident memory of a process since the last reset, in bytes.
inline std::size_t peakRss(int pid) { return procStatusBytes(pid, "VmHWM:"); }
inline void resetPeakRss(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

inline bool running(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
  }
  return false;
}

// Descriptors the process holds open.
inline std::size_t openDescriptors(int pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace devudize::e2e
