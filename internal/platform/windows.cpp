// Windows implementation of the platform seam (x86-64 build).
//
// Text crosses this boundary as UTF-8; the wide-character API is used
// inside. The console control handler stands in for POSIX signals: Ctrl+C
// and Ctrl+Break are interrupt; closing the console, logging off and shutting
// down are terminate, and for those the handler keeps the process alive
// until the main task has logged "shutdown" and ended it.
#include "internal/platform/platform.h"
#include "internal/platform/clean_path.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

namespace devudize::platform {
namespace {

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

std::string opError(std::string_view op, std::string_view path, DWORD code) {
  return std::string(op) + " " + std::string(path) + ": " + errorText(code);
}

std::vector<std::string>& argStore() {
  static std::vector<std::string> store;
  return store;
}

bool isSep(char c) { return c == '\\' || c == '/'; }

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

void writeStderr(std::string_view bytes) {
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
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  ::localtime_s(&out, &t);
  return out;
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

Outcome<RunOutput> runCapture(const std::string& program, const std::vector<std::string>& argv) {
  const std::optional<std::wstring> lookedUp = lookPath(program);
  if (!lookedUp) return std::unexpected("exec: \"" + program + "\": executable file not found in %PATH%");
  const wchar_t* found = lookedUp->c_str();
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE readOut = nullptr;
  HANDLE writeOut = nullptr;
  if (!::CreatePipe(&readOut, &writeOut, &sa, 0)) return std::unexpected(errorText(::GetLastError()));
  ::SetHandleInformation(readOut, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr);

  std::wstring cmd = L"\"" + std::wstring(found) + L"\"";
  for (const auto& a : argv) cmd += L" \"" + widen(a) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = writeOut;
  si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(found, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                        &si, &pi);
  const DWORD startErr = ::GetLastError();
  ::CloseHandle(writeOut);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  if (!started) {
    ::CloseHandle(readOut);
    return std::unexpected("exec: \"" + program + "\": " + errorText(startErr));
  }
  RunOutput result;
  char buf[8192];
  DWORD n = 0;
  while (::ReadFile(readOut, buf, sizeof buf, &n, nullptr) && n > 0) result.stdoutText.append(buf, n);
  ::CloseHandle(readOut);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  if (code != 0) return std::unexpected("exit status " + std::to_string(code));
  return result;
}

// --- stop signals ----------------------------------------------------------
namespace {
HANDLE stopEvent = nullptr;
std::atomic<int> stopQueued{0};  // 1 interrupt, 2 terminate
std::atomic<bool> stopsTaken{false};

// Queues the first stop once the daemon takes stops; says whether it did.
bool queueStop(int kind) {
  if (!stopsTaken.load()) return false;
  int expected = 0;
  if (stopQueued.compare_exchange_strong(expected, kind)) ::SetEvent(stopEvent);
  return true;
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
  if (stopEvent == nullptr) stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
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

void reportService(DWORD state, DWORD exitCode) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  if (exitCode != 0) {
    st.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    st.dwServiceSpecificExitCode = exitCode;
  }
  st.dwWaitHint = state == SERVICE_STOP_PENDING ? 10000 : 0;
  ::SetServiceStatus(serviceStatus, &st);
}

DWORD WINAPI onServiceControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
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
  std::thread([] {
    static wchar_t name[] = L"devudize";
    SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) ::SetEvent(serviceDecided);
  }).detach();
  ::WaitForSingleObject(serviceDecided, INFINITE);
  if (!asService.load()) return false;
  // A service has no console: its log lines go to devudize.log beside the
  // executable, appended to across restarts.
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) {
    if (auto exe = executablePath()) {
      const size_t sep = exe->find_last_of("\\/");
      const std::string logPath = (sep == std::string::npos ? std::string() : exe->substr(0, sep + 1)) + "devudize.log";
      HANDLE log = ::CreateFileW(widen(logPath).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (log != INVALID_HANDLE_VALUE) ::SetStdHandle(STD_ERROR_HANDLE, log);
    }
  }
  return true;
}

std::string waitStopSignal() {
  // Only a queued stop ends the wait; a wait that fails for another reason
  // falls back to watching the flag.
  while (stopQueued.load() == 0) {
    if (::WaitForSingleObject(stopEvent, INFINITE) != WAIT_OBJECT_0) ::Sleep(50);
  }
  return stopQueued.load() == 2 ? "terminated" : "interrupt";
}

// --- process end and replacement ---------------------------------------

void exitNow(int code) {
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

void WriteFile::close() {
  if (handle_ != -1) {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
  }
}

Outcome<void> renameReplace(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected("rename " + from + " " + to + ": " + errorText(::GetLastError()));
  }
  return {};
}

Outcome<void> replaceExecutable(const std::string& from, const std::string& to) {
  const std::string aside = to + ".old";
  // What an earlier update moved aside; that executable no longer runs.
  ::DeleteFileW(widen(aside).c_str());
  if (!::MoveFileExW(widen(to).c_str(), widen(aside).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    // Nothing to move aside: a plain rename will do.
    if (err != ERROR_FILE_NOT_FOUND) return std::unexpected("rename " + to + " " + aside + ": " + errorText(err));
  }
  if (auto placed = renameReplace(from, to); !placed) {
    ::MoveFileExW(widen(aside).c_str(), widen(to).c_str(), MOVEFILE_WRITE_THROUGH);
    return placed;
  }
  return {};
}

void removeFile(const std::string& path) { ::DeleteFileW(widen(path).c_str()); }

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

std::uint64_t peakRssBytes() {
  PROCESS_MEMORY_COUNTERS pmc{};
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &pmc, sizeof(pmc))) return 0;
  return pmc.PeakWorkingSetSize;
}

void prepareExclusiveListener(std::uintptr_t socket) {
  // Windows lets SO_REUSEADDR take over a port someone listens on; the
  // exclusive option is what refuses that.
  const BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

}  // namespace devudize::platform
