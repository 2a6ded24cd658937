// POSIX implementation of the platform seam.
#include "internal/platform/platform.h"
#include "internal/platform/clean_path.h"
#include "internal/platform/threads.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__) && defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <vector>

extern char** environ;

namespace devudize::platform {
namespace {

// Error text the way the daemon prints OS errors: lower-case, no period.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string opError(std::string_view op, std::string_view path, int err) {
  std::string m(op);
  m += ' ';
  m += path;
  m += ": ";
  m += errnoText(err);
  return m;
}

std::vector<std::string>& argStore() {
  static std::vector<std::string> store;
  return store;
}

}  // namespace

std::string_view osName() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string_view archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

Outcome<std::uint64_t> physicalMemoryBytes() {
  // glibc counts these from sysinfo(2), the kernel's MemTotal.
  errno = 0;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return std::unexpected(std::string("physical memory: ") + std::strerror(errno));
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

bool hasCpuFeature(CpuFeature feature) {
  switch (feature) {
    case CpuFeature::kArmSha2:
#if defined(__linux__) && defined(__aarch64__)
      return (::getauxval(AT_HWCAP) & HWCAP_SHA2) != 0;
#else
      return false;
#endif
  }
  return false;
}

void setArgs(int argc, char** argv) {
  auto& store = argStore();
  store.assign(argv, argv + argc);
}

const std::vector<std::string>& args() { return argStore(); }

std::optional<std::string> lookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b, '/', false);
  return cleanPath(std::string(a) + "/" + std::string(b), '/', false);
}

void writeStderr(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  ::localtime_r(&t, &out);
  return out;
}

std::optional<std::time_t> fromLocalTime(std::tm tm) {
  // mktime answers -1 both for failure and for the second before the
  // epoch; the fields it normalised tell the two apart.
  tm.tm_wday = -1;
  const std::time_t t = ::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && tm.tm_wday == -1) return std::nullopt;
  return t;
}

namespace {
// Children killed on a time-out that had not ended within the grace (stuck
// in the kernel): each run reaps those that have ended since, without
// waiting, so that none stays a zombie for longer than the next run.
std::mutex abandonedMu;
std::vector<pid_t> abandoned;  // guarded by abandonedMu

void reapAbandoned() {
  std::lock_guard lock(abandonedMu);
  std::erase_if(abandoned, [](pid_t pid) {
    int status = 0;
    pid_t got = 0;
    do {
      got = ::waitpid(pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    return got != 0;  // reaped, or no longer ours to reap
  });
}

// Reaps the killed child `pid` within kKillGrace, or leaves it to a later
// run: a process asleep in the kernel does not act on SIGKILL until the
// kernel lets it go, and nobody may wait for that.
void reapKilled(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + kKillGrace;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= until) break;
    ::usleep(5'000);
  }
  std::lock_guard lock(abandonedMu);
  abandoned.push_back(pid);
}
}  // namespace

namespace {
// runCapture and runExecutable: `search` looks `program` up on the search
// path; `env` is the child's environment.
Outcome<RunOutput> runChild(const std::string& program, const std::vector<std::string>& argv,
                            std::chrono::milliseconds timeout, bool search, char* const* env) {
  reapAbandoned();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errnoText(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // A child that may have to be killed gets a process group of its own, so
  // that whatever it started (a wrapper script's own child) goes with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (timeout.count() > 0) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }

  std::vector<char*> cargv;
  cargv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = 0;
  int rc = 0;
  {
    // A spawn is refused during an exec as a thread start is.
    const std::shared_lock starting(threadStarts());
    rc = search ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, cargv.data(), env)
                : ::posix_spawn(&pid, program.c_str(), &actions, &attr, cargv.data(), env);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::unexpected("exec: \"" + program + "\": " + errnoText(rc));
  }

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  RunOutput result;
  bool readFailed = false;
  bool timedOut = false;
  char buf[8192];
  for (;;) {
    if (timeout.count() > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        timedOut = true;
        break;
      }
      pollfd p{out[0], POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
      if (ready < 0) {
        readFailed = true;
        break;
      }
    }
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      result.stdoutText.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      readFailed = true;
      break;
    }
  }
  ::close(out[0]);

  int status = 0;
  if (timeout.count() > 0 && !timedOut) {
    // The output ended; the child may still linger. Give it what is left.
    for (;;) {
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) break;
      if (got < 0 && errno != EINTR) return std::unexpected("wait: " + errnoText(errno));
      if (Clock::now() >= deadline) {
        timedOut = true;
        break;
      }
      ::usleep(10'000);
    }
    if (!timedOut) ::kill(-pid, SIGKILL);  // strays of the group that still hold on
  }
  if (timedOut) {
    ::kill(-pid, SIGKILL);
    reapKilled(pid);
    return std::unexpected(std::string(kRunTimedOut));
  }
  if (timeout.count() == 0) {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::unexpected("wait: " + errnoText(errno));
    }
  }
  if (readFailed) return std::unexpected(std::string("read output failed"));
  if (WIFSIGNALED(status)) return std::unexpected("signal: " + std::string(strsignal(WTERMSIG(status))));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return result;
}
}  // namespace

Outcome<RunOutput> runCapture(const std::string& program, const std::vector<std::string>& argv,
                              std::chrono::milliseconds timeout) {
  return runChild(program, argv, timeout, true, ::environ);
}

Outcome<RunOutput> runExecutable(const std::string& path, const std::vector<std::string>& extraEnv,
                                 std::chrono::milliseconds timeout) {
  std::vector<std::string> entries;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const bool replaced = std::any_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& extra) {
      const size_t eq = extra.find('=');
      return entry.size() > eq && entry.substr(0, eq + 1) == std::string_view(extra).substr(0, eq + 1);
    });
    if (!replaced) entries.emplace_back(entry);
  }
  entries.insert(entries.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  return runChild(path, {}, timeout, false, envp.data());
}

// --- stop signals ------------------------------------------------------------
namespace {
int stopPipe[2] = {-1, -1};
std::atomic<int> stopQueued{0};     // the first signal's number
std::atomic<unsigned> stopsSeen{0};  // how many arrived

extern "C" void onStopSignal(int sig) {
  // The first signal is the one acted on; later ones are counted. Each
  // wakes the waiter; the pipe's write end never blocks, so a storm of
  // signals cannot wedge the handler, and a byte it drops changes nothing
  // since the waiter reads the count.
  int expected = 0;
  stopQueued.compare_exchange_strong(expected, sig);
  stopsSeen.fetch_add(1);
  const int saved = errno;
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(stopPipe[1], &b, 1);
  errno = saved;
}

// Blocks until `n` stop signals have arrived. The pipe is what wakes it;
// should a read ever fail for another reason than a signal, the count alone
// is watched, so a broken channel can delay a stop but never invent one.
void waitStops(unsigned n) {
  while (stopsSeen.load() < n) {
    char b = 0;
    const ssize_t got = stopPipe[0] >= 0 ? ::read(stopPipe[0], &b, 1) : -1;
    if (got == 1 || (got < 0 && errno == EINTR)) continue;
    ::poll(nullptr, 0, 50);
  }
}
}  // namespace

Outcome<void> installStopSignals() {
  if (stopPipe[0] < 0 && ::pipe2(stopPipe, O_CLOEXEC) != 0) {
    const int err = errno;
    stopPipe[0] = stopPipe[1] = -1;
    return std::unexpected("pipe: " + errnoText(err));
  }
  ::fcntl(stopPipe[1], F_SETFL, ::fcntl(stopPipe[1], F_GETFL) | O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: the main task's read of the pipe must come back with
  // EINTR so that runtimes that defer handlers to the end of a system call
  // (sanitizers) run the handler at all; every read loop here retries EINTR.
  sa.sa_flags = 0;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  return {};
}

std::string waitStopSignal() {
  waitStops(1);
  return stopQueued.load() == SIGTERM ? "terminated" : "interrupt";
}

void waitSecondStopSignal() { waitStops(2); }

// --- process end and replacement -------------------------------------------

bool startServiceMode() { return false; }
void allowStopTime(std::chrono::seconds) {}
void reportStopping(std::chrono::milliseconds) {}

void exitNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// systemd and the like restart the daemon after any exit.
void exitForRestart() { exitNow(0); }

Outcome<std::string> executablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(opError("readlink", "/proc/self/exe", errno));
  buf.resize(static_cast<size_t>(n));
  // The kernel marks an unlinked image with this suffix; the path itself is
  // what a restart should run.
  static constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

Outcome<std::string> evalSymlinks(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(opError("lstat", path, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

namespace {

// Marks every descriptor above standard error close-on-exec. Libraries open
// descriptors without that flag (libcurl's sockets and wake-up socket
// pairs), and each replacement of the image would carry them over, open and
// unowned, for as long as the process lives.
void closeInheritedOnExec() {
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  // Kernels before 5.11: walk the descriptors that are actually open.
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd < 3 || fd == own) continue;
      const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
      if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(d);
    return;
  }
  // No /proc either: every possible descriptor number.
  rlimit lim{};
  const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : 65536;
  for (rlim_t fd = 3; fd < top; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

std::string execReplace(const std::string& path, const std::vector<std::string>& argv,
                        const std::vector<std::string>& env) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  if (cargv.empty()) cargv.push_back(const_cast<char*>(path.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  std::fflush(stderr);
  closeInheritedOnExec();
  // No thread or child may start while the image is replaced (threads.h).
  const std::unique_lock barred(threadStarts());
  ::execve(path.c_str(), cargv.data(), cenv.data());
  return errnoText(errno);
}

// --- files ---------------------------------------------------------------------

Outcome<void> makeDirs(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(opError("mkdir", path, ENOTDIR));
  }
  // Create the parent first, then this element.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    auto parent = makeDirs(trimmed.substr(0, slash), mode);
    if (!parent) return parent;
  }
  if (::mkdir(trimmed.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(opError("mkdir", path, err));
  }
  return {};
}

Outcome<WriteFile> WriteFile::create(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(opError("open", path, errno));
  return WriteFile(fd, path);
}

Outcome<WriteFile> WriteFile::createTemp(const std::string& prefix, unsigned mode) {
  for (int attempt = 0;; ++attempt) {
    std::string path = randomTempName(prefix);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd < 0) {
      if (errno == EEXIST && attempt < 16) continue;
      return std::unexpected(opError("open", path, errno));
    }
    // The hold is an exclusive lock, which the kernel drops when the file
    // is closed or the process ends however it ends, so a file that nobody
    // holds is a leftover.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(opError("lock", path, err));
    }
    return WriteFile(fd, std::move(path));
  }
}

Outcome<void> WriteFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(opError("write", path_, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Outcome<void> WriteFile::keepForReading() {
  // Opened before the writer closes and locked once it has, so the file is
  // held but for that moment; whoever removed it then is noticed below.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    close();
    return std::unexpected(opError("open", path_, err));
  }
  close();
  struct stat held {}, named {};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &held) != 0 || ::stat(path_.c_str(), &named) != 0 ||
      held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
    ::close(fd);
    return std::unexpected(path_ + ": taken away while held");
  }
  handle_ = fd;
  return {};
}

Outcome<void> WriteFile::sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) return std::unexpected(opError("sync", path_, errno));
  return {};
}

void WriteFile::close() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

Outcome<void> keepPrivate(const std::string& path, bool create) {
  if (create) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (fd < 0) return std::unexpected(opError("open", path, errno));
    const int rc = ::fchmod(fd, S_IRUSR | S_IWUSR);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(opError("chmod", path, err));
    return {};
  }
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 && errno != ENOENT) {
    return std::unexpected(opError("chmod", path, errno));
  }
  return {};
}

Outcome<void> writePrivateFile(const std::string& path, std::string_view bytes) {
  auto file = WriteFile::createTemp(path + ".new-", S_IRUSR | S_IWUSR);
  if (!file) return std::unexpected(file.error());
  const std::string temp = file->path();
  // createTemp's mode is masked by the umask; this is the mode asked for.
  Outcome<void> done;
  if (::fchmod(static_cast<int>(file->handle_), S_IRUSR | S_IWUSR) != 0) done = std::unexpected(opError("chmod", temp, errno));
  if (done) done = file->write(bytes);
  if (done) done = file->sync();
  file->close();
  if (done) done = renameReplace(temp, path);
  if (!done) ::unlink(temp.c_str());
  return done;
}

Outcome<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

Outcome<void> renameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected("rename " + from + " " + to + ": " + errnoText(errno));
  }
  return {};
}

Outcome<void> replaceExecutable(const std::string& from, const std::string& to) { return renameReplace(from, to); }

Outcome<void> keepPreviousExecutable(const std::string& target) {
  const std::string previous = target + std::string(kPreviousSuffix);
  ::unlink(previous.c_str());
  if (::link(target.c_str(), previous.c_str()) == 0) return {};
  // No hard links here: a copy, complete on disk before it counts.
  const int in = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(opError("open", target, errno));
  struct stat st {};
  ::fstat(in, &st);
  const int out = ::open(previous.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(opError("open", previous, err));
  }
  char buf[65536];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    for (ssize_t done = 0; done < n && err == 0;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno != EINTR) err = errno;
      if (w > 0) done += w;
    }
    if (err != 0) break;
  }
  if (err == 0 && ::fsync(out) != 0) err = errno;
  ::close(in);
  ::close(out);
  if (err != 0) {
    ::unlink(previous.c_str());
    return std::unexpected(opError("copy", previous, err));
  }
  return {};
}

Outcome<void> restorePreviousExecutable(const std::string& previous, const std::string& target) {
  return renameReplace(previous, target);
}

Outcome<std::string> readSmallFile(const std::string& path, std::size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(opError("open", path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(opError("read", path, err));
    }
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > maxBytes) {
      ::close(fd);
      return std::unexpected("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes");
    }
  }
  ::close(fd);
  return out;
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

bool removeIfUnheld(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (!S_ISREG(st.st_mode)) return ::unlink(path.c_str()) == 0;  // a link or the like: never anyone's temp
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  bool removed = false;
  // Removed while this lock is held, so a holder cannot take the file back
  // in between; a file somebody holds is left alone.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) removed = ::unlink(path.c_str()) == 0;
  ::close(fd);
  return removed;
}

Outcome<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(opError("open", dir, errno));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

PathParts splitPath(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  return {slash == 0 ? "/" : std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

std::uint32_t processID() { return static_cast<std::uint32_t>(::getpid()); }

Outcome<std::string> processName(std::uint32_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  char target[PATH_MAX];
  const ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string_view path(target, static_cast<size_t>(n));
    // A program replaced or removed while it runs.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
    const std::string_view base = path.substr(path.rfind('/') + 1);
    if (!base.empty()) return std::string(base);
  }
  const int fd = ::open((dir + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(opError("open", dir + "/comm", errno));
  char comm[64];
  const ssize_t got = ::read(fd, comm, sizeof comm);
  const int err = errno;
  ::close(fd);
  if (got <= 0) return std::unexpected(opError("read", dir + "/comm", got < 0 ? err : EIO));
  std::string name(comm, static_cast<size_t>(got));
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  if (name.empty()) return std::unexpected("process " + std::to_string(pid) + " has no name");
  return name;
}

std::uint64_t peakRssBytes() {
  struct rusage ru {};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  return static_cast<std::uint64_t>(ru.ru_maxrss) * 1024;
}

// --- sockets -------------------------------------------------------------------

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    native_ = other.native_;
    other.native_ = kInvalid;
  }
  return *this;
}

void Socket::close() {
  if (native_ != kInvalid) {
    ::close(static_cast<int>(native_));
    native_ = kInvalid;
  }
}

Outcome<Listener> listenTCP(const std::string& host, int port, int backlog) {
  const std::string shown = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = host.empty() ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return std::unexpected("listen tcp " + shown + ": " + ::gai_strerror(rc));
  }
  std::string why = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!s.valid()) {
      why = errnoText(errno);
      continue;
    }
    prepareExclusiveListener(static_cast<std::uintptr_t>(s.native()));
    if (::bind(static_cast<int>(s.native()), ai->ai_addr, ai->ai_addrlen) != 0 ||
        ::listen(static_cast<int>(s.native()), backlog) != 0) {
      why = errnoText(errno);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    int boundPort = port;
    if (::getsockname(static_cast<int>(s.native()), reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
      boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    ::freeaddrinfo(found);
    return Listener{std::move(s), boundPort};
  }
  ::freeaddrinfo(found);
  return std::unexpected("listen tcp " + shown + ": " + why);
}

Outcome<Socket> connectTCP(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const std::string shown = host + ":" + service;
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return std::unexpected("dial tcp " + shown + ": " + ::gai_strerror(rc));
  }
  std::string why = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!s.valid() || ::connect(static_cast<int>(s.native()), ai->ai_addr, ai->ai_addrlen) != 0) {
      why = errnoText(errno);
      continue;
    }
    const int fd = static_cast<int>(s.native());
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::freeaddrinfo(found);
    return s;
  }
  ::freeaddrinfo(found);
  return std::unexpected("dial tcp " + shown + ": " + why);
}

Socket acceptConn(const Socket& listener) {
  for (;;) {
    const int fd = ::accept4(static_cast<int>(listener.native()), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return Socket(fd);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return Socket();
  }
}

std::ptrdiff_t recvSome(const Socket& s, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::recv(static_cast<int>(s.native()), buf, n, 0);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kIoFailed;
  }
}

std::ptrdiff_t sendSome(const Socket& s, const char* buf, std::size_t n) {
  for (;;) {
    const ssize_t put = ::send(static_cast<int>(s.native()), buf, n, MSG_NOSIGNAL);
    if (put >= 0) return put;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kIoFailed;
  }
}

void shutdownSend(const Socket& s) { ::shutdown(static_cast<int>(s.native()), SHUT_WR); }

int pollSockets(std::vector<PollEntry>& entries, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    fds[i].fd = static_cast<int>(entries[i].socket);
    fds[i].events = static_cast<short>((entries[i].wantRead ? POLLIN : 0) | (entries[i].wantWrite ? POLLOUT : 0));
  }
  const int wait = timeout.count() < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(timeout.count(), 3'600'000));
  const int ready = ::poll(fds.data(), fds.size(), wait);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const short r = ready > 0 ? fds[i].revents : 0;
    entries[i].readable = (r & POLLIN) != 0;
    entries[i].writable = (r & POLLOUT) != 0;
    entries[i].failed = (r & (POLLERR | POLLNVAL)) != 0 || ((r & POLLHUP) != 0 && (r & POLLIN) == 0);
  }
  return std::max(ready, 0);
}

void lowerThreadPriority() {
#if defined(__linux__)
  // Linux keeps a nice value per thread. The lowest one rather than
  // SCHED_IDLE: either yields to every other thread of normal priority,
  // but SCHED_IDLE starves outright on a busy machine, where an answer
  // that should take a millisecond then takes seconds.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
#else
  ::setpriority(PRIO_PROCESS, 0, 19);
#endif
}

void prepareExclusiveListener(std::uintptr_t socket) {
  // SO_REUSEADDR only passes over connections left in TIME_WAIT; without
  // SO_REUSEPORT a live listener keeps the address to itself.
  const int yes = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace devudize::platform
