#include "tests/testutil/testutil.h"

#ifdef _WIN32
#include <winsock2.h>  // through httplib.h as well
#include <windows.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "internal/base/log.h"

namespace devudize::testutil {

FakeServer::FakeServer() = default;

void FakeServer::record(const httplib::Request& req) {
  Seen s;
  s.method = req.method;
  s.path = req.target;
  s.target = req.target;
  for (const auto& [k, v] : req.headers) s.headers.emplace(k, v);
  s.body = req.body;
  {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }
  cv_.notify_all();
}

httplib::Server::Handler FakeServer::recorded(httplib::Server::Handler handler) {
  // Recorded on arrival, before the handler runs, so a test can wait for a
  // request that the handler then holds.
  return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    record(req);
    handler(req, res);
  };
}

void FakeServer::Get(const std::string& pattern, httplib::Server::Handler handler) {
  server_.Get(pattern, recorded(std::move(handler)));
}

void FakeServer::Post(const std::string& pattern, httplib::Server::Handler handler) {
  server_.Post(pattern, recorded(std::move(handler)));
}

FakeServer::~FakeServer() { stop(); }

void FakeServer::start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeServer::stop() {
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::vector<Seen> FakeServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

static std::string pathOnly(const std::string& target) { return target.substr(0, target.find('?')); }

size_t FakeServer::count(const std::string& path) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& s : seen_) n += pathOnly(s.target) == path ? 1 : 0;
  return n;
}

bool FakeServer::waitFor(const std::string& path, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t c = 0;
    for (const auto& s : seen_) c += pathOnly(s.target) == path ? 1 : 0;
    return c >= n;
  });
}

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() / ("devudize-test-" + std::to_string(rd()) + std::to_string(::getpid()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

// In one bulk copy: a character at a time, a 20 MB executable takes seconds
// under the sanitizers, and the update roads read several.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream out;
  if (f) out << f.rdbuf();
  return std::move(out).str();
}

std::vector<std::string> readLines(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

void writeScript(const std::filesystem::path& path, const std::string& body) {
  {
    std::ofstream f(path, std::ios::trunc);
    f << "#!/bin/sh\n" << body;
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
}

LogCapture::LogCapture() {
  base::setLogSinkForTesting([this](std::string_view line) {
    std::string s(line.substr(20));  // "YYYY/MM/DD HH:MM:SS "
    if (!s.empty() && s.back() == '\n') s.pop_back();
    {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(s));
    }
    cv_.notify_all();
  });
}

LogCapture::~LogCapture() { base::setLogSinkForTesting(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::waitForCount(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return lines_.size() >= n; });
}

int closedPort() {
#ifdef _WIN32
  // httplib's servers have started Winsock before any test asks for this.
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
  using socklen_t = int;
#else
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
#ifdef _WIN32
  ::closesocket(fd);
#else
  ::close(fd);
#endif
  return port;
}

void setEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  // _putenv_s would remove a variable set to "": the daemon reads the
  // environment through the wide API, which keeps it set and empty.
  ::SetEnvironmentVariableW(std::filesystem::path(name).wstring().c_str(),
                            std::filesystem::path(value).wstring().c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

void unsetEnv(const std::string& name) {
#ifdef _WIN32
  ::SetEnvironmentVariableW(std::filesystem::path(name).wstring().c_str(), nullptr);
#else
  ::unsetenv(name.c_str());
#endif
}

void writeFakeTool(const std::filesystem::path& dir, const std::string& name, const FakeTool& tool) {
  namespace fs = std::filesystem;
#ifdef _WIN32
  // Windows starts only real executables: a copy of fake_tool.exe that reads
  // what to do from files named after itself. A tool written again keeps its
  // copy: the executable is the same, and Windows refuses to overwrite one
  // that is running, as it is whenever a sampler runs it every millisecond.
  const fs::path exe = dir / (name + ".exe");
  if (!fs::exists(exe)) fs::copy_file(DEVUDIZE_FAKE_TOOL, exe);
  const std::string base = exe.string();
#else
  const fs::path exe = dir / name;
  const std::string base = exe.string();
  // The PATH it runs under may hold nothing but itself: builtins and
  // absolute paths only.
  writeScript(exe,
              "base=\"$0\"\n"
              "if [ -f \"$base.args\" ]; then\n"
              "  expect=$(/bin/cat \"$base.args\"); got=$(printf '%s\\n' \"$@\")\n"
              "  [ \"$expect\" = \"$got\" ] || exit 9\n"
              "fi\n"
              "echo 'noise on standard error' >&2\n"
              "/bin/cat \"$base.out\"\n"
              "if [ -f \"$base.hang\" ]; then /bin/sleep 3600 & /bin/sleep 3600; fi\n"
              "read code < \"$base.code\"\n"
              "exit \"$code\"\n");
#endif
  {
    std::ofstream out(base + ".out", std::ios::binary | std::ios::trunc);
    out << tool.stdoutText;
  }
  {
    std::ofstream code(base + ".code", std::ios::trunc);
    code << tool.exitCode << "\n";
  }
  fs::remove(base + ".hang");
  if (tool.hang) std::ofstream(base + ".hang") << "1\n";
  fs::remove(base + ".args");
  if (!tool.expectArgs.empty()) {
    std::ofstream args(base + ".args", std::ios::binary | std::ios::trunc);
    for (size_t i = 0; i < tool.expectArgs.size(); ++i) args << (i ? "\n" : "") << tool.expectArgs[i];
  }
}

#ifdef _WIN32
bool processGone(unsigned long pid, std::chrono::milliseconds within) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no such process any more
  const bool gone = ::WaitForSingleObject(h, static_cast<DWORD>(within.count())) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return gone;
}

HeldFile::HeldFile(const std::filesystem::path& path)
    : handle_(::CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}

HeldFile::~HeldFile() {
  if (held()) ::CloseHandle(handle_);
}

bool HeldFile::held() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
#endif

}  // namespace devudize::testutil

namespace devudize::testutil {

bool waitListening(int port, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
#ifdef _WIN32
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
#else
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
#ifdef _WIN32
    ::closesocket(fd);
#else
    ::close(fd);
#endif
    if (up) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace devudize::testutil
