// Windows implementation of the platform seam (x86-64 build).
//
// Text crosses this boundary as UTF-8; the wide-character API is used
// inside. The console control handler stands in for POSIX signals: Ctrl+C
// and Ctrl+Break are interrupt; closing the console, logging off and shutting
// down are terminate, and for those the handler keeps the process alive
// until the main task has logged "shutdown" and ended it.
#include "internal/platform/platform.h"
#include "internal/platform/clean_path.h"
#include "internal/platform/threads.h"
#include "internal/platform/windows_seams.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <psapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include "internal/platform/windows_text.h"

#include <climits>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

namespace devudize::platform {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The system's message for an error code, lower-case first letter, without
// the trailing period and line break.
std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? narrow(std::wstring_view(buf, n)) : "error " + std::to_string(code);
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

namespace {

std::string opError(std::string_view op, std::string_view path, DWORD code) {
  return std::string(op) + " " + std::string(path) + ": " + errorText(code);
}

std::vector<std::string>& argStore() {
  static std::vector<std::string> store;
  return store;
}

bool isSep(char c) { return c == '\\' || c == '/'; }

// An owned kernel handle, closed by the destructor. Both null and
// INVALID_HANDLE_VALUE mean none: the API returns one or the other.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  void reset() {
    if (valid()) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace

std::string_view osName() { return "windows"; }

std::string_view archName() {
#if defined(_M_X64) || defined(__x86_64__)
  return "amd64";
#elif defined(_M_ARM64) || defined(__aarch64__)
  return "arm64";
#else
  return "386";
#endif
}

Outcome<std::uint64_t> physicalMemoryBytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) {
    return std::unexpected("physical memory: " + errorText(::GetLastError()));
  }
  return static_cast<std::uint64_t>(status.ullTotalPhys);
}

// The Windows build is x86-64 only.
bool hasCpuFeature(CpuFeature) { return false; }

void setArgs(int argc, char** argv) {
  // The wide command line keeps non-ASCII arguments intact.
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  auto& store = argStore();
  store.clear();
  if (wide != nullptr) {
    for (int i = 0; i < n; ++i) store.push_back(narrow(wide[i]));
    ::LocalFree(wide);
  } else {
    store.assign(argv, argv + argc);
  }
}

const std::vector<std::string>& args() { return argStore(); }

std::optional<std::string> lookupEnv(const std::string& name) {
  const std::wstring wname = widen(name);
  const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(got);
  return narrow(value);
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != L'\0';) {
    std::wstring_view entry(p);
    out.push_back(narrow(entry));
    p += entry.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b, '\\', true);
  return cleanPath(std::string(a) + "\\" + std::string(b), '\\', true);
}

namespace {

bool writeAll(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// The log file a service writes instead of a console. A service runs for
// months, so the file is rotated by size: devudize.log moves to .1, .1 to
// .2 and so on, the oldest falls off, and a fresh devudize.log is opened.
//
// Lines reach it through writeStderr, which the logger already calls under
// its own mutex; this one makes rotation safe for any caller, and is held
// across the size check, the renames and the write so no line lands in a
// file that is being moved.
struct RotatingLog {
  std::mutex mu;
  // guarded by mu
  bool active = false;
  std::wstring path;
  std::uint64_t limit = 0;
  Handle file;
};

RotatingLog& rotatingLog() {
  // Never destroyed: a line may be written while the process ends.
  static RotatingLog* log = new RotatingLog;
  return *log;
}

// The log names the provider, and the provider ID is all it takes to
// register as it: a log file the daemon creates is for SYSTEM, the
// administrators and the account the daemon runs as, whatever the folder
// would hand down to it (a folder of ProgramData lets every user read).
// Null when the account cannot be told; the file then gets the folder's.
SECURITY_ATTRIBUTES* privateFileAttributes() {
  static SECURITY_ATTRIBUTES* attributes = [] () -> SECURITY_ATTRIBUTES* {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    Handle owned(token);
    DWORD size = 0;
    (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, user.data(), size, &size)) return nullptr;
    wchar_t* sid = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) return nullptr;
    const std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + std::wstring(sid) + L")";
    ::LocalFree(sid);
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
      return nullptr;
    }
    // Kept for the life of the process, like the log itself.
    return new SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  }();
  return attributes;
}

// Appending, shared so that an administrator can read it and so that
// another daemon of the same directory can rotate it under us. A file made
// here is private (privateFileAttributes); one that is there already keeps
// its rights.
Handle openAppend(const std::wstring& path) {
  return Handle(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              privateFileAttributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Shifts path.1 .. path.(kept-1) up by one, dropping path.<kept>, and moves
// path to path.1. Failures are not reported: there is nowhere to log them,
// and a file that would not move is simply written on, to be tried again at
// the next line.
void shiftLogs(const std::wstring& path) {
  auto numbered = [&](int i) { return path + L"." + std::to_wstring(i); };
  for (int i = kServiceLogsKept - 1; i >= 1; --i) {
    ::MoveFileExW(numbered(i).c_str(), numbered(i + 1).c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  ::MoveFileExW(path.c_str(), numbered(1).c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Called with log.mu held.
void appendLine(RotatingLog& log, std::string_view bytes) {
  if (!log.file.valid()) log.file = openAppend(log.path);  // a reopen that failed before
  if (!log.file.valid()) return;
  LARGE_INTEGER size{};
  // The size is asked of the file, not counted here: another daemon of the
  // same directory may append to it too. A line longer than the limit
  // still goes whole into a file of its own.
  if (::GetFileSizeEx(log.file.get(), &size) && size.QuadPart > 0 &&
      static_cast<std::uint64_t>(size.QuadPart) + bytes.size() > log.limit) {
    log.file.reset();
    shiftLogs(log.path);
    log.file = openAppend(log.path);
    if (!log.file.valid()) return;
  }
  writeAll(log.file.get(), bytes);
}

}  // namespace

namespace windows_seams {

Outcome<void> openRotatingLog(const std::string& path, std::uint64_t limitBytes) {
  RotatingLog& log = rotatingLog();
  std::lock_guard lock(log.mu);
  Handle file = openAppend(widen(path));
  if (!file.valid()) return std::unexpected(opError("open", path, ::GetLastError()));
  log.file = std::move(file);
  log.path = widen(path);
  log.limit = limitBytes;
  log.active = true;
  return {};
}

void closeRotatingLog() {
  RotatingLog& log = rotatingLog();
  std::lock_guard lock(log.mu);
  log.active = false;
  log.file.reset();
}

}  // namespace windows_seams

void writeStderr(std::string_view bytes) {
  {
    RotatingLog& log = rotatingLog();
    std::lock_guard lock(log.mu);
    if (log.active) {
      appendLine(log, bytes);
      return;
    }
  }
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;  // a service has no console
  // A console shows bytes through its code page, which is rarely UTF-8:
  // hand it wide characters so ✓ ⚠ — → read right. A file or a pipe gets
  // the UTF-8 bytes unchanged.
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    std::wstring wide = widen(bytes);
    std::wstring_view rest(wide);
    while (!rest.empty()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 16384));
      if (!::WriteConsoleW(h, rest.data(), chunk, &written, nullptr) || written == 0) return;
      rest.remove_prefix(written);
    }
    return;
  }
  writeAll(h, bytes);
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  ::localtime_s(&out, &t);
  return out;
}

std::optional<std::time_t> fromLocalTime(std::tm tm) {
  tm.tm_wday = -1;
  const std::time_t t = ::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && tm.tm_wday == -1) return std::nullopt;
  return t;
}

namespace {
// Looks `program` up in the directories of PATH, in their order, adding
// ".exe" to a name without an extension. Only PATH: SearchPathW and
// CreateProcessW's own search look in the application's directory and the
// current directory first, where a planted nvidia-smi.exe would run.
std::optional<std::wstring> lookPath(const std::string& program) {
  std::wstring name = widen(program);
  const size_t base = name.find_last_of(L"\\/");
  if (name.find(L'.', base == std::wstring::npos ? 0 : base + 1) == std::wstring::npos) name += L".exe";
  const std::string path = lookupEnv("PATH").value_or("");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    // An empty entry would mean the current directory: skipped, like the
    // two places above.
    if (dir.empty()) continue;
    std::wstring candidate = widen(dir);
    if (!isSep(dir.back())) candidate += L'\\';
    candidate += name;
    const DWORD attrs = ::GetFileAttributesW(candidate.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
  }
  return std::nullopt;
}
}  // namespace

namespace {

// The read end of a child's standard output, and the write end it inherits.
// An anonymous pipe can only be read blocking, with no deadline; a named
// pipe whose read end is overlapped can be waited for with one and the
// read cancelled. The name is random and the instance must be the first,
// so nobody else can have made or joined it.
struct OutputPipe {
  Handle read;
  Handle write;
};

Outcome<OutputPipe> makeOutputPipe() {
  for (int attempt = 0;; ++attempt) {
    const std::wstring name = widen(randomTempName("\\\\.\\pipe\\devudize-run-"));
    Handle read(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                   64 * 1024, 0, nullptr));
    if (!read.valid()) {
      const DWORD err = ::GetLastError();
      if ((err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY) && attempt < 16) continue;
      return std::unexpected("pipe: " + errorText(err));
    }
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    Handle write(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!write.valid()) return std::unexpected("pipe: " + errorText(::GetLastError()));
    return OutputPipe{std::move(read), std::move(write)};
  }
}

// A job that ends every process in it when its last handle closes; the
// child is put in it before it runs a single instruction, so whatever it
// starts is in it too and cannot leave (breakaway is not allowed).
Outcome<Handle> makeKillJob() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return std::unexpected("job object: " + errorText(::GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return std::unexpected("job object: " + errorText(::GetLastError()));
  }
  return job;
}

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left before `deadline` for a wait, INFINITE without one, 0
// once it has passed.
DWORD waitBudget(bool limited, SteadyClock::time_point deadline) {
  if (!limited) return INFINITE;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return static_cast<DWORD>(std::min<std::int64_t>(left, INFINITE - 1));
}

}  // namespace

namespace {
// runCapture and runExecutable: `found` is the program's file; `env` the
// child's environment block (UTF-16), or null for this process's.
Outcome<RunOutput> runChild(const std::string& program, const std::wstring& foundPath,
                            const std::vector<std::string>& argv, std::chrono::milliseconds timeout, wchar_t* env) {
  const wchar_t* found = foundPath.c_str();
  const bool limited = timeout.count() > 0;

  auto pipe = makeOutputPipe();
  if (!pipe) return std::unexpected(pipe.error());
  Handle job;
  if (limited) {
    auto made = makeKillJob();
    if (!made) return std::unexpected(made.error());
    job = std::move(*made);
  }
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr));

  std::wstring cmd = L"\"" + std::wstring(found) + L"\"";
  for (const auto& a : argv) cmd += L" \"" + widen(a) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul.get();
  si.hStdOutput = pipe->write.get();
  si.hStdError = nul.get();
  PROCESS_INFORMATION pi{};
  // Suspended when it goes in a job, so that it starts nothing before.
  const DWORD flags =
      CREATE_NO_WINDOW | (limited ? CREATE_SUSPENDED : 0) | (env != nullptr ? CREATE_UNICODE_ENVIRONMENT : 0);
  const BOOL started = ::CreateProcessW(found, cmd.data(), nullptr, nullptr, TRUE, flags, env, nullptr, &si, &pi);
  const DWORD startErr = ::GetLastError();
  // Only the child (and what it starts) may hold the write end now, so the
  // read sees the end of the output once they are all done with it.
  pipe->write.reset();
  nul.reset();
  if (!started) return std::unexpected("exec: \"" + program + "\": " + errorText(startErr));
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  if (limited) {
    // Refused only where this process sits in a job that allows no nested
    // one (before Windows 8): the child itself can still be killed.
    if (!::AssignProcessToJobObject(job.get(), process.get())) job.reset();
    ::ResumeThread(thread.get());
  }
  thread.reset();
  const auto deadline = SteadyClock::now() + timeout;

  RunOutput result;
  bool readFailed = false;
  bool timedOut = false;
  Handle readDone(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!readDone.valid()) readFailed = true;
  char buf[8192];
  while (!readFailed) {
    OVERLAPPED ov{};
    ov.hEvent = readDone.get();
    DWORD n = 0;
    if (!::ReadFile(pipe->read.get(), buf, sizeof buf, &n, &ov)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_IO_PENDING) {
        if (::WaitForSingleObject(readDone.get(), waitBudget(limited, deadline)) != WAIT_OBJECT_0) {
          // The read must be over before `ov` and `buf` go away.
          ::CancelIoEx(pipe->read.get(), &ov);
          ::GetOverlappedResult(pipe->read.get(), &ov, &n, TRUE);
          timedOut = true;
          break;
        }
        err = ::GetOverlappedResult(pipe->read.get(), &ov, &n, FALSE) ? ERROR_SUCCESS : ::GetLastError();
      }
      if (err == ERROR_BROKEN_PIPE) break;  // every writer is done: the end of the output
      if (err != ERROR_SUCCESS && err != ERROR_MORE_DATA) {
        readFailed = true;
        break;
      }
    }
    result.stdoutText.append(buf, n);
  }
  pipe->read.reset();

  // The output ended; the child may still linger. Give it what is left.
  if (!timedOut && ::WaitForSingleObject(process.get(), waitBudget(limited, deadline)) == WAIT_TIMEOUT) timedOut = true;
  // Strays that outlived the child go too, or everything on a time-out.
  if (job.valid()) {
    ::TerminateJobObject(job.get(), 1);
  } else if (timedOut) {
    ::TerminateProcess(process.get(), 1);
  }
  if (timedOut) {
    // A process stuck in the kernel (inside a driver that never answers)
    // ends only when the driver lets it go: after the grace it is left to
    // end on its own, its handle closed here.
    ::WaitForSingleObject(process.get(), static_cast<DWORD>(kKillGrace.count()));
    return std::unexpected(std::string(kRunTimedOut));
  }
  if (readFailed) return std::unexpected(std::string("read output failed"));
  DWORD code = 1;
  ::GetExitCodeProcess(process.get(), &code);
  if (code != 0) return std::unexpected("exit status " + std::to_string(code));
  return result;
}
}  // namespace

Outcome<RunOutput> runCapture(const std::string& program, const std::vector<std::string>& argv,
                              std::chrono::milliseconds timeout) {
  const std::optional<std::wstring> lookedUp = lookPath(program);
  if (!lookedUp) return std::unexpected("exec: \"" + program + "\": executable file not found in %PATH%");
  return runChild(program, *lookedUp, argv, timeout, nullptr);
}

Outcome<RunOutput> runExecutable(const std::string& path, const std::vector<std::string>& extraEnv,
                                 std::chrono::milliseconds timeout) {
  std::wstring block;
  for (const std::string& entry : environment()) {
    const bool replaced = std::any_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& extra) {
      const size_t eq = extra.find('=');
      return entry.size() > eq && _strnicmp(entry.c_str(), extra.c_str(), eq + 1) == 0;
    });
    if (replaced) continue;
    block += widen(entry);
    block += L'\0';
  }
  for (const std::string& extra : extraEnv) {
    block += widen(extra);
    block += L'\0';
  }
  block += L'\0';
  return runChild(path, widen(path), {}, timeout, block.data());
}

// --- stop signals ----------------------------------------------------------
namespace {
HANDLE stopEvent = nullptr;        // auto-reset: wakes the one waiter
std::atomic<int> stopQueued{0};    // the first stop: 1 interrupt, 2 terminate
std::atomic<unsigned> stopsSeen{0};  // how many arrived
std::atomic<bool> stopsTaken{false};

// Queues a stop once the daemon takes stops (the first one is acted on,
// later ones are counted); says whether it did.
bool queueStop(int kind) {
  if (!stopsTaken.load()) return false;
  int expected = 0;
  stopQueued.compare_exchange_strong(expected, kind);
  stopsSeen.fetch_add(1);
  ::SetEvent(stopEvent);
  return true;
}

// Blocks until `n` stops have arrived. Only the count ends the wait; a wait
// that fails for another reason falls back to watching it.
void waitStops(unsigned n) {
  while (stopsSeen.load() < n) {
    if (::WaitForSingleObject(stopEvent, INFINITE) != WAIT_OBJECT_0) ::Sleep(50);
  }
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  int kind = 0;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: kind = 1; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: kind = 2; break;
    default: return FALSE;
  }
  queueStop(kind);
  if (kind == 2) {
    // Returning would let the system end the process at once; stay here
    // while the main task logs "shutdown" and exits.
    ::Sleep(INFINITE);
  }
  return TRUE;
}
}  // namespace

Outcome<void> installStopSignals() {
  if (stopEvent == nullptr) stopEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Without the event no wait could ever end on a stop: a start-up failure.
  if (stopEvent == nullptr) return std::unexpected("CreateEvent: " + errorText(::GetLastError()));
  stopsTaken.store(true);
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  return {};
}

// --- service manager ---------------------------------------------------------
namespace {
// Set once by the service's main function before startServiceMode returns;
// read-only afterwards.
SERVICE_STATUS_HANDLE serviceStatus = nullptr;
std::atomic<bool> asService{false};
HANDLE serviceDecided = nullptr;
// Set once the daemon says a stop may take its time: the service then takes
// the pre-shutdown notice.
std::atomic<bool> preshutdown{false};

// What the service manager was last told while stopping, guarded by
// reportMu(): the state reports of the control handler, the stopping
// reporter and the exit never interleave, and the checkpoint only grows.
struct Reported {
  DWORD checkpoint = 0;
  DWORD waitHint = 10000;  // until the daemon says more
  bool stopped = false;
};
std::mutex& reportMu() {
  static std::mutex* mu = new std::mutex;  // never destroyed: used at exit
  return *mu;
}
Reported& reported() {
  static Reported* r = new Reported;
  return *r;
}

void reportService(DWORD state, DWORD exitCode) {
  std::lock_guard lock(reportMu());
  Reported& r = reported();
  // Nothing after the end, and no way back from stopping.
  if (r.stopped || (state == SERVICE_RUNNING && r.checkpoint > 0)) return;
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  if (state == SERVICE_RUNNING) {
    st.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    if (preshutdown.load()) st.dwControlsAccepted |= SERVICE_ACCEPT_PRESHUTDOWN;
  }
  if (exitCode != 0) {
    st.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    st.dwServiceSpecificExitCode = exitCode;
  }
  if (state == SERVICE_STOP_PENDING) {
    st.dwCheckPoint = ++r.checkpoint;
    st.dwWaitHint = r.waitHint;
  }
  r.stopped = state == SERVICE_STOPPED;
  ::SetServiceStatus(serviceStatus, &st);
}

DWORD WINAPI onServiceControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
      // Terminate. Before the daemon takes stops there is nothing to shut
      // down in order: the default effect, as for a console, is to end.
      reportService(SERVICE_STOP_PENDING, 0);
      if (!queueStop(2)) exitNow(0);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  // The service's own name comes first; Windows would take any name for a
  // service of its own process, Wine's service manager wants the real one.
  serviceStatus = ::RegisterServiceCtrlHandlerExW(argc > 0 ? argv[0] : L"devudize", onServiceControl, nullptr);
  if (serviceStatus != nullptr) {
    reportService(SERVICE_RUNNING, 0);
    asService.store(true);
  }
  ::SetEvent(serviceDecided);
  // The service lives as long as the process; exitNow reports it stopped.
  ::Sleep(INFINITE);
}
}  // namespace

bool startServiceMode() {
  serviceDecided = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (serviceDecided == nullptr) return false;
  // The dispatcher call blocks for the life of a service and fails at once
  // in a process that the service control manager did not start.
  startDetached([] {
    static wchar_t name[] = L"devudize";
    SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) ::SetEvent(serviceDecided);
  });
  ::WaitForSingleObject(serviceDecided, INFINITE);
  if (!asService.load()) return false;
  // A service has no console: its log lines go to devudize.log beside the
  // executable, appended to across restarts and rotated by size. Should it
  // not open, the lines are lost, as they were to a service with no file.
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) {
    if (auto exe = executablePath()) {
      const size_t sep = exe->find_last_of("\\/");
      const std::string logPath = (sep == std::string::npos ? std::string() : exe->substr(0, sep + 1)) + "devudize.log";
      (void)windows_seams::openRotatingLog(logPath, kServiceLogLimitBytes);
    }
  }
  return true;
}

void allowStopTime(std::chrono::seconds) {
  preshutdown.store(true);
  // Tell the service manager of the new control at once.
  if (asService.load()) reportService(SERVICE_RUNNING, 0);
}

void reportStopping(std::chrono::milliseconds expected) {
  if (!asService.load()) return;
  {
    std::lock_guard lock(reportMu());
    // Room for the last report and the exit on top of the drain itself.
    reported().waitHint = static_cast<DWORD>(expected.count()) + 10000;
  }
  reportService(SERVICE_STOP_PENDING, 0);
  // Detached: it reports until the process ends, which reports stopped.
  startDetached([] {
    for (;;) {
      ::Sleep(1000);
      reportService(SERVICE_STOP_PENDING, 0);
    }
  });
}

std::string waitStopSignal() {
  waitStops(1);
  return stopQueued.load() == 2 ? "terminated" : "interrupt";
}

void waitSecondStopSignal() { waitStops(2); }

// --- process end and replacement ---------------------------------------

namespace {
// Held by replaceExecutable from the moment the running executable moves
// aside until the new file has taken its place (or the old one is back):
// a process that ended in between would leave no executable at the path
// the service manager starts. exitNow takes it and never lets go, so an
// exit from any thread (a fatal start-up line, a service stop before the
// stops are taken over, the restart after an update) waits for the window
// to close, and no update starts once the process is on its way out.
std::mutex& replaceGate() {
  static std::mutex* gate = new std::mutex;  // never destroyed: taken for good at exit
  return *gate;
}

std::function<void()>& betweenMovesHook() {
  static std::function<void()>* hook = new std::function<void()>;
  return *hook;
}
}  // namespace

void windows_seams::setBetweenMovesHook(std::function<void()> hook) { betweenMovesHook() = std::move(hook); }

void exitNow(int code) {
  replaceGate().lock();
  std::fflush(stdout);
  std::fflush(stderr);
  if (asService.load()) reportService(SERVICE_STOPPED, static_cast<DWORD>(code));
  std::_Exit(code);
}

void exitForRestart() { exitNow(asService.load() ? kRestartExitCode : 0); }

Outcome<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(errorText(::GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Outcome<std::string> evalSymlinks(const std::string& path) {
  HANDLE h = ::CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(opError("lstat", path, ::GetLastError()));
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  }
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (n == 0) return std::unexpected(opError("lstat", path, err));
  buf.resize(n);
  std::string out = narrow(buf);
  if (out.rfind("\\\\?\\UNC\\", 0) == 0) {
    out = "\\\\" + out.substr(8);
  } else if (out.rfind("\\\\?\\", 0) == 0) {
    out = out.substr(4);
  }
  return out;
}

std::string execReplace(const std::string&, const std::vector<std::string>&, const std::vector<std::string>&) {
  // The process image cannot be replaced here: the service manager starts
  // the new executable once this process has ended.
  return "not supported by windows";
}

// --- files -------------------------------------------------------------------

Outcome<void> makeDirs(const std::string& path, unsigned) {
  const std::wstring wpath = widen(path);
  const DWORD attrs = ::GetFileAttributesW(wpath.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return std::unexpected(opError("mkdir", path, ERROR_PATH_NOT_FOUND));
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && isSep(trimmed.back())) trimmed.pop_back();
  const size_t sep = trimmed.find_last_of("\\/");
  if (sep != std::string::npos && sep > 0 && !(sep == 2 && trimmed[1] == ':')) {
    auto parent = makeDirs(trimmed.substr(0, sep), 0);
    if (!parent) return parent;
  }
  if (!::CreateDirectoryW(widen(trimmed).c_str(), nullptr)) {
    const DWORD err = ::GetLastError();
    const DWORD now = ::GetFileAttributesW(widen(trimmed).c_str());
    if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return std::unexpected(opError("mkdir", path, err));
  }
  return {};
}

Outcome<WriteFile> WriteFile::create(const std::string& path, unsigned) {
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(opError("open", path, ::GetLastError()));
  return WriteFile(reinterpret_cast<intptr_t>(h), path);
}

Outcome<void> keepPrivate(const std::string& path, bool create) {
  if (!create) return {};
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(opError("open", path, ::GetLastError()));
  ::CloseHandle(h);
  return {};
}

Outcome<WriteFile> WriteFile::createTemp(const std::string& prefix, unsigned) {
  for (int attempt = 0;; ++attempt) {
    std::string path = randomTempName(prefix);
    // Held while open: removeIfUnheld needs a handle of its own with no
    // sharing at all, which Windows refuses while this one exists. Delete
    // sharing lets this process rename the file while it still holds it.
    HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      if ((err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) && attempt < 16) continue;
      return std::unexpected(opError("open", path, err));
    }
    return WriteFile(reinterpret_cast<intptr_t>(h), std::move(path));
  }
}

Outcome<void> WriteFile::write(std::string_view bytes) {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30)), &written, nullptr)) {
      return std::unexpected(opError("write", path_, ::GetLastError()));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

Outcome<void> WriteFile::sync() {
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) {
    return std::unexpected(opError("sync", path_, ::GetLastError()));
  }
  return {};
}

Outcome<void> WriteFile::keepForReading() {
  // Opened while the writer is still open, so the file is held throughout;
  // removeIfUnheld's handle, which shares nothing, stays refused.
  HANDLE h = ::CreateFileW(widen(path_).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD err = ::GetLastError();
  close();
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(opError("open", path_, err));
  handle_ = reinterpret_cast<intptr_t>(h);
  return {};
}

void WriteFile::close() {
  if (handle_ != -1) {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
  }
}

Outcome<void> writePrivateFile(const std::string& path, std::string_view bytes) {
  // Without the account the rights cannot be set, and the folder's may let
  // every user read: refused rather than written.
  if (privateFileAttributes() == nullptr) return std::unexpected("open " + path + ": the account this runs as cannot be told");
  for (int attempt = 0;; ++attempt) {
    const std::string temp = randomTempName(path + ".new-");
    // Born with its own rights (privateFileAttributes), never the folder's.
    Handle file(::CreateFileW(widen(temp).c_str(), GENERIC_WRITE, 0, privateFileAttributes(), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
      const DWORD err = ::GetLastError();
      if ((err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) && attempt < 16) continue;
      return std::unexpected(opError("open", temp, err));
    }
    DWORD err = 0;
    for (std::string_view rest = bytes; !rest.empty() && err == 0;) {
      DWORD written = 0;
      if (!::WriteFile(file.get(), rest.data(), static_cast<DWORD>(std::min<size_t>(rest.size(), 1u << 30)), &written,
                       nullptr)) {
        err = ::GetLastError();
      }
      rest.remove_prefix(written);
    }
    if (err == 0 && !::FlushFileBuffers(file.get())) err = ::GetLastError();
    file.reset();
    if (err != 0) {
      ::DeleteFileW(widen(temp).c_str());
      return std::unexpected(opError("write", temp, err));
    }
    auto moved = renameReplace(temp, path);
    if (!moved) ::DeleteFileW(widen(temp).c_str());
    return moved;
  }
}

Outcome<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  const NTSTATUS rc = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (rc != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "BCryptGenRandom: status 0x%08lx", static_cast<unsigned long>(rc));
    return std::unexpected(std::string(text));
  }
  return out;
}

Outcome<void> renameReplace(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected("rename " + from + " " + to + ": " + errorText(::GetLastError()));
  }
  return {};
}

Outcome<void> replaceExecutable(const std::string& from, const std::string& to) {
  const std::string aside = to + ".old";
  const std::wstring wideFrom = widen(from);
  const std::wstring wideTo = widen(to);
  const std::wstring wideAside = widen(aside);
  // What an earlier update moved aside. Usually nothing runs it any more;
  // when another daemon sharing this executable still runs from it, it can
  // be neither removed nor replaced, and the move below fails with the
  // executable untouched.
  ::DeleteFileW(wideAside.c_str());

  std::lock_guard gate(replaceGate());
  bool movedAside = true;
  if (!::MoveFileExW(wideTo.c_str(), wideAside.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    // Nothing to move aside: a plain rename will do.
    if (err != ERROR_FILE_NOT_FOUND) return std::unexpected("rename " + to + " " + aside + ": " + errorText(err));
    movedAside = false;
  }
  if (const auto& hook = betweenMovesHook()) hook();
  if (!::MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    std::string why = "rename " + from + " " + to + ": " + errorText(::GetLastError());
    // Without the old executable back the service manager has nothing to
    // start: say so, loudly, in the one message the updater logs.
    if (movedAside && !::MoveFileExW(wideAside.c_str(), wideTo.c_str(), MOVEFILE_WRITE_THROUGH)) {
      why += "; putting " + aside + " back failed: " + errorText(::GetLastError());
    }
    return std::unexpected(why);
  }
  return {};
}

void removeFile(const std::string& path) { ::DeleteFileW(widen(path).c_str()); }

Outcome<void> keepPreviousExecutable(const std::string&) { return {}; }

Outcome<void> restorePreviousExecutable(const std::string& previous, const std::string& target) {
  const std::string aside = target + ".rejected";
  const std::wstring wideTarget = widen(target);
  const std::wstring wideAside = widen(aside);
  ::DeleteFileW(wideAside.c_str());
  std::lock_guard gate(replaceGate());
  if (!::MoveFileExW(wideTarget.c_str(), wideAside.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected("rename " + target + " " + aside + ": " + errorText(::GetLastError()));
  }
  if (!::MoveFileExW(widen(previous).c_str(), wideTarget.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    std::string why = "rename " + previous + " " + target + ": " + errorText(::GetLastError());
    if (!::MoveFileExW(wideAside.c_str(), wideTarget.c_str(), MOVEFILE_WRITE_THROUGH)) {
      why += "; putting " + aside + " back failed: " + errorText(::GetLastError());
    }
    return std::unexpected(why);
  }
  return {};
}

Outcome<std::string> readSmallFile(const std::string& path, std::size_t maxBytes) {
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(opError("open", path, ::GetLastError()));
  std::string out;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      ::CloseHandle(h);
      return std::unexpected(opError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, n);
    if (out.size() > maxBytes) {
      ::CloseHandle(h);
      return std::unexpected("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes");
    }
  }
  ::CloseHandle(h);
  return out;
}

bool removeIfUnheld(const std::string& path) {
  const std::wstring wpath = widen(path);
  const DWORD attrs = ::GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return false;
  // No sharing: refused while any other handle is open, in any process.
  HANDLE h = ::CreateFileW(wpath.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

Outcome<std::vector<std::string>> listDir(const std::string& dir) {
  WIN32_FIND_DATAW found;
  HANDLE h = ::FindFirstFileW(widen(dir + "\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(opError("open", dir, ::GetLastError()));
  std::vector<std::string> names;
  do {
    const std::string name = narrow(found.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (::FindNextFileW(h, &found));
  ::FindClose(h);
  return names;
}

PathParts splitPath(std::string_view path) {
  const size_t sep = path.find_last_of("\\/");
  if (sep == std::string_view::npos) {
    if (path.size() >= 2 && path[1] == ':') return {std::string(path.substr(0, 2)), std::string(path.substr(2))};
    return {".", std::string(path)};
  }
  // A root keeps its separator: "\\" and "C:\\".
  const bool root = sep == 0 || (sep == 2 && path[1] == ':');
  return {std::string(path.substr(0, root ? sep + 1 : sep)), std::string(path.substr(sep + 1))};
}

std::uint32_t processID() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

// From the system's process snapshot rather than by opening the process:
// a service account (LocalService) is refused a handle to the desktop
// user's programs, while the snapshot lists every process to any account.
Outcome<std::string> processName(std::uint32_t pid) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return std::unexpected("CreateToolhelp32Snapshot: " + errorText(::GetLastError()));
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::optional<std::wstring> name;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) {
      name.emplace(entry.szExeFile);
      break;
    }
  }
  ::CloseHandle(snapshot);
  if (!name || name->empty()) return std::unexpected("process " + std::to_string(pid) + " is not running");
  const size_t slash = name->find_last_of(L"\\/");
  return narrow(slash == std::wstring::npos ? *name : name->substr(slash + 1));
}

std::uint64_t peakRssBytes() {
  PROCESS_MEMORY_COUNTERS pmc{};
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &pmc, sizeof(pmc))) return 0;
  return pmc.PeakWorkingSetSize;
}

// --- sockets -------------------------------------------------------------------
namespace {

// Winsock must be started before the first call; once for the process, and
// never cleaned up (the process ends with _Exit).
bool winsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

SOCKET nativeOf(const Socket& s) { return static_cast<SOCKET>(s.native()); }

// Non-blocking, and kept from child processes: a tool started by
// runCapture must not hold the status port open after the daemon ends.
bool prepareSocket(SOCKET s) {
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) return false;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return true;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    native_ = std::exchange(other.native_, kInvalid);
  }
  return *this;
}

void Socket::close() {
  if (native_ != kInvalid) {
    ::closesocket(static_cast<SOCKET>(native_));
    native_ = kInvalid;
  }
}

Outcome<Listener> listenTCP(const std::string& host, int port, int backlog) {
  const std::string shown = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  if (!winsockReady()) return std::unexpected("listen tcp " + shown + ": " + errorText(static_cast<DWORD>(WSAGetLastError())));
  addrinfoW hints{};
  hints.ai_family = host.empty() ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfoW* found = nullptr;
  const std::wstring service = std::to_wstring(port);
  const std::wstring wideHost = widen(host);
  if (const int rc = ::GetAddrInfoW(host.empty() ? nullptr : wideHost.c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    return std::unexpected("listen tcp " + shown + ": " + errorText(static_cast<DWORD>(rc)));
  }
  std::string why = "no address";
  for (addrinfoW* ai = found; ai != nullptr; ai = ai->ai_next) {
    Socket s(static_cast<std::intptr_t>(::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
    if (!s.valid() || !prepareSocket(nativeOf(s))) {
      why = errorText(static_cast<DWORD>(::WSAGetLastError()));
      continue;
    }
    prepareExclusiveListener(static_cast<std::uintptr_t>(nativeOf(s)));
    if (::bind(nativeOf(s), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0 ||
        ::listen(nativeOf(s), backlog) != 0) {
      why = errorText(static_cast<DWORD>(::WSAGetLastError()));
      continue;
    }
    sockaddr_storage bound{};
    int len = sizeof bound;
    int boundPort = port;
    if (::getsockname(nativeOf(s), reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
      boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    ::FreeAddrInfoW(found);
    return Listener{std::move(s), boundPort};
  }
  ::FreeAddrInfoW(found);
  return std::unexpected("listen tcp " + shown + ": " + why);
}

Outcome<Socket> connectTCP(const std::string& host, int port) {
  const std::string shown = host + ":" + std::to_string(port);
  if (!winsockReady()) return std::unexpected("dial tcp " + shown + ": " + errorText(static_cast<DWORD>(WSAGetLastError())));
  addrinfoW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfoW* found = nullptr;
  const std::wstring service = std::to_wstring(port);
  const std::wstring wideHost = widen(host);
  if (const int rc = ::GetAddrInfoW(wideHost.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return std::unexpected("dial tcp " + shown + ": " + errorText(static_cast<DWORD>(rc)));
  }
  std::string why = "no address";
  for (addrinfoW* ai = found; ai != nullptr; ai = ai->ai_next) {
    Socket s(static_cast<std::intptr_t>(::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
    if (!s.valid() || ::connect(nativeOf(s), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0 ||
        !prepareSocket(nativeOf(s))) {
      why = errorText(static_cast<DWORD>(::WSAGetLastError()));
      continue;
    }
    ::FreeAddrInfoW(found);
    return s;
  }
  ::FreeAddrInfoW(found);
  return std::unexpected("dial tcp " + shown + ": " + why);
}

Socket acceptConn(const Socket& listener) {
  for (;;) {
    const SOCKET s = ::accept(nativeOf(listener), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      // Windows hands the listener's non-blocking mode on; not inheriting
      // is asked for again, as nothing documents that it is handed on.
      Socket conn(static_cast<std::intptr_t>(s));
      if (!prepareSocket(s)) return Socket();
      return conn;
    }
    // A connection reset before it was taken: try the next one.
    if (::WSAGetLastError() == WSAECONNRESET) continue;
    return Socket();
  }
}

std::ptrdiff_t recvSome(const Socket& s, char* buf, std::size_t n) {
  const int got = ::recv(nativeOf(s), buf, static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
  if (got >= 0) return got;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kIoFailed;
}

std::ptrdiff_t sendSome(const Socket& s, const char* buf, std::size_t n) {
  const int put = ::send(nativeOf(s), buf, static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
  if (put >= 0) return put;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kIoFailed;
}

void shutdownSend(const Socket& s) { ::shutdown(nativeOf(s), SD_SEND); }

int pollSockets(std::vector<PollEntry>& entries, std::chrono::milliseconds timeout) {
  const int wait = timeout.count() < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(timeout.count(), 3'600'000));
  if (entries.empty()) {
    // WSAPoll refuses an empty set; waiting on nothing is just waiting.
    ::Sleep(wait < 0 ? INFINITE : static_cast<DWORD>(wait));
    return 0;
  }
  std::vector<WSAPOLLFD> fds(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    fds[i].fd = static_cast<SOCKET>(entries[i].socket);
    // Only the normal-data bits: WSAPoll fails the whole call on others.
    fds[i].events = static_cast<short>((entries[i].wantRead ? POLLRDNORM : 0) | (entries[i].wantWrite ? POLLWRNORM : 0));
  }
  const int ready = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), wait);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const short r = ready > 0 ? fds[i].revents : 0;
    entries[i].readable = (r & POLLRDNORM) != 0;
    entries[i].writable = (r & POLLWRNORM) != 0;
    entries[i].failed = (r & (POLLERR | POLLNVAL)) != 0 || ((r & POLLHUP) != 0 && (r & POLLRDNORM) == 0);
  }
  return std::max(ready, 0);
}

void lowerThreadPriority() { ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_IDLE); }

void prepareExclusiveListener(std::uintptr_t socket) {
  // Windows lets SO_REUSEADDR take over a port someone listens on; the
  // exclusive option is what refuses that.
  const BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

}  // namespace devudize::platform
