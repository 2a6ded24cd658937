// Shared test helpers: fake HTTP peers on 127.0.0.1, temporary
// directories, captured log lines and fake tools on a private PATH.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devudize::testutil {

// One request as the fake peer saw it.
struct Seen {
  std::string method;
  std::string path;    // path with the query string, as sent
  std::string target;  // same as path
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string body;
  bool hasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A real HTTP server on 127.0.0.1 and a free port, serving handlers in its
// own thread and recording every request.
class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  // Routes whose requests are recorded (with their bodies) on arrival.
  void Get(const std::string& pattern, httplib::Server::Handler handler);
  void Post(const std::string& pattern, httplib::Server::Handler handler);
  httplib::Server& server() { return server_; }
  // Starts listening; call after the handlers are set.
  void start();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<Seen> requests() const;
  size_t count(const std::string& path) const;
  // Waits until at least n requests to `path` were seen, or the timeout.
  bool waitFor(const std::string& path, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void stop();

 private:
  void record(const httplib::Request& req);
  httplib::Server::Handler recorded(httplib::Server::Handler handler);
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Seen> seen_;
};

// A fresh directory removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole content of a file ("" when it cannot be read).
std::string readFile(const std::filesystem::path& path);
// The file's lines, without their line breaks.
std::vector<std::string> readLines(const std::filesystem::path& path);

// Writes an executable shell script.
void writeScript(const std::filesystem::path& path, const std::string& body);

// Captures log lines for its lifetime.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;  // messages without the time prefix
  bool waitForCount(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A port on 127.0.0.1 with nothing listening.
int closedPort();
// Waits until something accepts connections on 127.0.0.1:port.
bool waitListening(int port, std::chrono::milliseconds timeout);

// Sets an environment variable of this process; an empty value stays set.
void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);

// A stand-in for a command-line tool, put in `dir` under `name` (with
// ".exe" on Windows): it writes a line to standard error, prints
// `stdoutText` exactly and exits with `exitCode`. With `expectArgs` set, any
// other argument list makes it exit with status 9 and print nothing.
// With `hang` set it prints `stdoutText`, then starts a child of its own
// that keeps standard output open, and both wait for ever: a wedged tool
// whose output never ends.
struct FakeTool {
  std::string stdoutText;
  int exitCode = 0;
  std::vector<std::string> expectArgs;
  bool hang = false;
};
void writeFakeTool(const std::filesystem::path& dir, const std::string& name, const FakeTool& tool);

#ifdef _WIN32
// Whether the process with this id has ended, or ends within `within`.
bool processGone(unsigned long pid, std::chrono::milliseconds within);

// Holds a file open the way Windows holds a running program's image: others
// may read it, nobody may delete, rename or replace it while it is held.
class HeldFile {
 public:
  explicit HeldFile(const std::filesystem::path& path);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool held() const;

 private:
  void* handle_;
};
#endif

}  // namespace devudize::testutil
