// Runs the built devudize binary as a child process and reads its log.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/built.h"

namespace devudize::e2e {

// Path of the devudize binary under test.
std::string binary();

// The emulator's command words to put before `program` when it is an
// executable of this build's processor and DEVUDIZE_TEST_EMULATOR names one
// (a cross build's tests); empty otherwise.
std::vector<std::string> emulatorFor(const std::string& program);

class Daemon {
 public:
  // Starts `program` (default: the binary under test) with `args` and an
  // environment made only of `env` plus PATH and HOME when not given.
  Daemon(std::vector<std::string> args, std::map<std::string, std::string> env, std::string program = binary(),
         std::string workdir = "");
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Waits until a log line contains `text`.
  bool waitForLine(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until `n` log lines contain `text`.
  bool waitForCount(const std::string& text, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Messages with the "YYYY/MM/DD HH:MM:SS " prefix removed where present.
  std::vector<std::string> lines() const;
  // Standard error exactly as written.
  std::string rawStderr() const;
  // Sends `sig` once the process has taken it over (SigCgt; under an
  // emulator, once its main thread waits for stop signals), so a signal
  // sent right after the banner does not race the handler installation.
  void signal(int sig);
  // Sends `sig` at once, whatever the process does with it.
  void signalNow(int sig);
  // Exit status (0-255), 128+N when ended by signal N, -1 on timeout.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  int pid() const { return pid_; }

 private:
  void readLoop();
  int pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  bool exited_ = false;
  bool emulated_ = false;  // run under DEVUDIZE_TEST_EMULATOR
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string raw_;
  bool eof_ = false;
  std::atomic<bool> abandon_{false};  // set by the destructor: stop reading
};

}  // namespace devudize::e2e
