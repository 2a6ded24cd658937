#include "tests/e2e/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace devudize::e2e {

std::string binary() { return built::kDevudize; }

namespace {

// The e_type and e_machine fields (bytes 16 to 19) of an ELF file, or ""
// for any other file.
std::string elfHead(const std::string& path) {
  char head[20] = {};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(head, sizeof head) || std::string_view(head, 4) != "\x7f" "ELF") return "";
  return std::string(head + 16, 4);  // e_type and e_machine
}

}  // namespace

// The emulator that runs this build's executables on the build machine,
// from DEVUDIZE_TEST_EMULATOR: its command words separated by spaces (the
// arm64 build's tests set "/usr/bin/qemu-aarch64 -cpu max" under ctest, see
// tests/e2e/CMakeLists.txt); empty to run them directly. qemu-user passes
// an emulated program's exec to the host kernel, which runs no arm64
// executable unless a binfmt handler is registered, so each spawned
// executable of the build's processor gets the emulator in front (the
// harness may be the build's own, itself under the emulator, or the build
// machine's). Those are the executables made for the daemon's processor;
// scripts (the stand-in nvidia-smi and the like) and the build machine's
// programs (/bin/sh) run directly.
std::vector<std::string> emulatorFor(const std::string& program) {
  const char* command = std::getenv("DEVUDIZE_TEST_EMULATOR");
  if (command == nullptr || *command == 0) return {};
  const std::string head = elfHead(program);
  if (head.empty() || head.substr(2) != elfHead(built::kDevudize).substr(2)) return {};
  std::vector<std::string> words;
  std::istringstream split(command);
  for (std::string w; split >> w;) words.push_back(w);
  return words;
}

Daemon::Daemon(std::vector<std::string> args, std::map<std::string, std::string> env, std::string program,
               std::string workdir) {
  if (!env.count("PATH")) env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  if (!env.count("HOME")) env["HOME"] = std::getenv("HOME") ? std::getenv("HOME") : "/tmp";
  std::vector<std::string> argv = emulatorFor(program);
  emulated_ = !argv.empty();
  const std::string path = argv.empty() ? program : argv.front();
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envv;
  for (const auto& [k, v] : env) envv.push_back(k + "=" + v);

  // Built before the fork: the child of a threaded runner must not
  // allocate, as another thread may have held the allocator's lock at the
  // fork (under AddressSanitizer the child then hangs for good).
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envv) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test runner that dies (a timeout, a crash) takes its daemons along.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(pipefd[1], STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    // Signals start at their defaults in the child, whatever the runner set.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) ::_exit(126);
    ::execve(path.c_str(), cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  fd_ = pipefd[0];
  reader_ = std::thread([this] { readLoop(); });
}

Daemon::~Daemon() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  // The process is gone and wait() gave the reader time to drain; a pipe
  // still open then is held by something the process left behind (Wine's
  // own services inherit the standard error of the program that started
  // them), and its end would never come.
  abandon_.store(true);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

void Daemon::readLoop() {
  char buf[4096];
  for (;;) {
    pollfd pfd{.fd = fd_, .events = POLLIN, .revents = 0};
    // The 100 ms limit lets the loop notice `abandon_` on a silent pipe. The flag is looked at
    // only when nothing is ready, so output already in the pipe is still read first.
    const int ready = ::poll(&pfd, 1, 100);
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
      if (abandon_.load()) {
        std::lock_guard lock(mu_);
        eof_ = true;
        cv_.notify_all();
        return;
      }
      continue;
    }
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      eof_ = true;
      cv_.notify_all();
      return;
    }
    raw_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
}

static bool hasPrefix(const std::string& line) {
  // "YYYY/MM/DD HH:MM:SS "
  if (line.size() < 20) return false;
  // In "2024/01/02 03:04:05 ready" the slashes sit at 4 and 7, the spaces at 10 and 19, the colons
  // at 13 and 16, and the message starts at 20. Digits are not checked.
  for (size_t i : {4u, 7u}) {
    if (line[i] != '/') return false;
  }
  return line[10] == ' ' && line[13] == ':' && line[16] == ':' && line[19] == ' ';
}

static std::vector<std::string> splitLines(const std::string& raw) {
  std::vector<std::string> out;
  std::istringstream in(raw);
  std::string line;
  while (std::getline(in, line)) out.push_back(hasPrefix(line) ? line.substr(20) : line);
  return out;
}

std::vector<std::string> Daemon::lines() const {
  std::lock_guard lock(mu_);
  return splitLines(raw_);
}

std::string Daemon::rawStderr() const {
  std::lock_guard lock(mu_);
  return raw_;
}

bool Daemon::waitForCount(const std::string& text, size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Counts lines, not occurrences: a line holding `text` twice adds one. Callers must hold `mu_`.
  auto count = [&] {
    size_t c = 0;
    for (const auto& l : splitLines(raw_)) c += l.find(text) != std::string::npos ? 1 : 0;
    return c;
  };
  // Stop waiting early once the process closed its standard error.
  cv_.wait_for(lock, timeout, [&] { return count() >= n || eof_; });
  // Counted again because the wait also ends on timeout or end of output; a process that wrote
  // enough lines and then exited still passes.
  return count() >= n;
}

bool Daemon::waitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  return waitForCount(text, 1, timeout);
}

static bool caught(int pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      // Signal N is bit N-1 of this hexadecimal mask: SIGTERM, 15, is bit 14, so 4000 means it is
      // caught.
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (sig - 1)) & 1ULL;
    }
  }
  return false;
}

// Whether the process's main thread waits in read(2) (the host's system
// call 0 on x86-64), as the daemon's does for its stop signals once it has
// taken them over.
static bool mainThreadReads(int pid) {
  std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
  std::string number;
  return syscall >> number && number == "0";
}

void Daemon::signal(int sig) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // An emulator takes over every signal itself at its start, so SigCgt
  // tells nothing of the program's handlers. After its banner the daemon's
  // main thread installs them and then blocks reading its stop pipe: under
  // emulation that read is the sign.
  while (!(caught(pid_, sig) && (!emulated_ || mainThreadReads(pid_))) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid_, sig);
}

void Daemon::signalNow(int sig) { ::kill(pid_, sig); }

int Daemon::wait(std::chrono::milliseconds timeout) {
  // A process can be reaped only once, so later calls return the stored status.
  if (exited_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // Exit code 3 gives 3; death by SIGKILL, 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Let the reader drain what the process wrote last.
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(5), [&] { return eof_; });
      return status_;
    }
    // Checked after waitpid, so even a zero timeout looks once. -1 leaves `exited_` false, and the
    // caller may wait again.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace devudize::e2e
