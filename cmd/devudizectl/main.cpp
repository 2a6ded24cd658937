// devudizectl: the owner's control tool. It talks to the daemon's status
// endpoint on this machine: reads /status, and sends the control requests
// with the token the daemon wrote into its state directory.
//
//   devudizectl [options] status            the state in a few lines
//   devudizectl [options] pause [--for D]   no new work, for D or until resumed
//   devudizectl [options] resume            work goes on
//   devudizectl [options] dashboard         prints the dashboard's address
//
// Options: --addr HOST:PORT (else control.addr of the state directory, else
// 127.0.0.1:9464, the packages' port), --state-dir DIR (else the daemon's
// own default, then the packages' state directory), --token-file FILE (else
// control.token of the state directory).
//
// Exit status: 0 done; 1 the daemon could not be reached, refused the
// request or the token could not be read; 2 a usage error.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/platform/platform.h"
#include "internal/status/status.h"

namespace devudize::ctl {
namespace {

constexpr std::string_view kUsage =
    "usage: devudizectl [--addr HOST:PORT] [--state-dir DIR] [--token-file FILE] COMMAND\n"
    "\n"
    "commands:\n"
    "  status              the daemon's state in a few lines\n"
    "  pause [--for D]     no new work until resumed, or for D (30m, 2h, 1h30m, 1d)\n"
    "  resume              work goes on\n"
    "  dashboard           prints the dashboard's address, with the control token\n"
    "\n"
    "The endpoint's address and the token are read from the daemon's state\n"
    "directory (control.addr, control.token); the token is readable only by\n"
    "the daemon's account, root and the administrators.\n"
    "Exit status: 0 done, 1 the daemon refused or could not be reached, 2 usage.\n";

struct Options {
  std::string command;
  std::optional<std::string> addr;
  std::optional<std::string> stateDir;
  std::optional<std::string> tokenFile;
  std::optional<std::string> length;  // pause --for
};

[[noreturn]] void usageError(const std::string& why) {
  std::fputs(("devudizectl: " + why + "\n" + std::string(kUsage)).c_str(), stderr);
  std::fflush(stderr);
  platform::exitNow(2);
}

[[noreturn]] void fail(const std::string& why) {
  std::fputs(("devudizectl: " + why + "\n").c_str(), stderr);
  std::fflush(stderr);
  platform::exitNow(1);
}

Options parse(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help" || a == "-help" || a == "help") {
      std::fputs(std::string(kUsage).c_str(), stdout);
      platform::exitNow(0);
    }
    if (!a.starts_with("--")) {
      if (!o.command.empty()) usageError("one command at a time: " + o.command + " and " + a);
      o.command = a;
      continue;
    }
    std::string name = a.substr(2);
    std::optional<std::string> value;
    if (const std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    }
    std::optional<std::string>* slot = name == "addr"         ? &o.addr
                                       : name == "state-dir"  ? &o.stateDir
                                       : name == "token-file" ? &o.tokenFile
                                       : name == "for"        ? &o.length
                                                              : nullptr;
    if (slot == nullptr) usageError("unknown option --" + name);
    if (!value) usageError("--" + name + " needs a value");
    *slot = *value;
  }
  if (o.command.empty()) usageError("no command given");
  if (o.command != "status" && o.command != "pause" && o.command != "resume" && o.command != "dashboard") {
    usageError("unknown command " + o.command);
  }
  if (o.length && o.command != "pause") usageError("--for goes with pause only");
  return o;
}

// Where the daemon keeps its state: the one given, else the first of the
// daemon's own default and the packages' that holds control.addr.
std::vector<std::string> stateDirs(const Options& o) {
  if (o.stateDir) return {*o.stateDir};
  std::vector<std::string> dirs{config::defaultStateDir()};
  if (platform::osName() == "windows") {
    // The installer's: the LocalService account's local application data.
    const std::string windir = platform::lookupEnv("WINDIR").value_or("C:\\Windows");
    dirs.push_back(platform::joinPath(windir, "ServiceProfiles\\LocalService\\AppData\\Local\\Tandrel"));
  } else {
    dirs.emplace_back("/var/lib/devudize/Tandrel");  // the .deb's
  }
  return dirs;
}

std::string firstLine(std::string text) {
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

struct Target {
  std::string host;  // as connectTCP takes it: IPv6 without brackets
  int port = 0;
  std::string hostPort;  // as a URL and the Host header write it
};

Target findTarget(const Options& o, const std::vector<std::string>& dirs) {
  std::string text;
  if (o.addr) {
    text = *o.addr;
  } else {
    for (const std::string& dir : dirs) {
      if (auto read = platform::readSmallFile(platform::joinPath(dir, "control.addr"), 4096)) {
        text = firstLine(*read);
        break;
      }
    }
    if (text.empty()) text = "127.0.0.1:" + std::to_string(status::kPackagedPort);
  }
  auto addr = status::parseAddress(text);
  if (!addr) usageError(fmt::format("--addr {}: want host:port, for example 127.0.0.1:9464", text));
  // An endpoint that listens on every address is reached on loopback.
  if (addr->host.empty() || addr->host == "0.0.0.0") addr->host = "127.0.0.1";
  if (addr->host == "::") addr->host = "::1";
  return Target{addr->host, addr->port, status::hostPort(addr->host, addr->port)};
}

std::string readToken(const Options& o, const std::vector<std::string>& dirs) {
  std::vector<std::string> paths;
  if (o.tokenFile) {
    paths.push_back(*o.tokenFile);
  } else {
    for (const std::string& dir : dirs) paths.push_back(platform::joinPath(dir, "control.token"));
  }
  std::string lastError;
  for (const std::string& path : paths) {
    auto read = platform::readSmallFile(path, 4096);
    if (!read) {
      lastError = read.error();
      continue;
    }
    const std::string token = firstLine(*read);
    if (!token.empty()) return token;
    lastError = path + ": empty";
  }
  fail("cannot read the control token: " + lastError +
       " (it is readable by the daemon's account only: run as root or an administrator, or pass --token-file)");
}

struct Reply {
  int status = 0;
  std::string body;
};

// One request on a connection of its own, answered in full before the
// endpoint closes it; 10 seconds at most.
base::Result<Reply> exchange(const Target& t, std::string_view method, std::string_view target,
                             const std::string& token) {
  auto conn = platform::connectTCP(t.host, t.port);
  if (!conn) return base::fail(fmt::format("cannot reach the daemon at {}: {}", t.hostPort, conn.error()));
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: devudizectl\r\n", method, target, t.hostPort);
  if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
  if (method == "POST") head += "Content-Length: 0\r\n";
  head += "Connection: close\r\n\r\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto left = [&] {
    return std::max<std::chrono::milliseconds>(
        std::chrono::milliseconds(1),
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  for (std::size_t sent = 0; sent < head.size();) {
    if (std::chrono::steady_clock::now() >= deadline) return base::fail("the daemon did not take the request");
    const std::ptrdiff_t n = platform::sendSome(*conn, head.data() + sent, head.size() - sent);
    if (n == platform::kWouldBlock) {
      std::vector<platform::PollEntry> wait{{.socket = conn->native(), .wantWrite = true}};
      platform::pollSockets(wait, left());
      continue;
    }
    if (n < 0) return base::fail("the connection to the daemon broke off");
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  char buf[8192];
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return base::fail("the daemon did not answer in time");
    std::vector<platform::PollEntry> wait{{.socket = conn->native(), .wantRead = true}};
    platform::pollSockets(wait, left());
    const std::ptrdiff_t n = platform::recvSome(*conn, buf, sizeof buf);
    if (n == platform::kWouldBlock) continue;
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    if (in.size() > (16u << 20)) return base::fail("the daemon's answer is too long");
  }
  const std::size_t split = in.find("\r\n\r\n");
  if (!in.starts_with("HTTP/1.") || in.size() < 12 || split == std::string::npos) {
    return base::fail(fmt::format("{} is not a devudize status endpoint", t.hostPort));
  }
  Reply r;
  r.status = std::atoi(in.substr(9, 3).c_str());
  r.body = in.substr(split + 4);
  return r;
}

std::string localText(double unixSeconds) {
  return base::localTimeText(static_cast<std::time_t>(std::floor(unixSeconds)));
}

std::string uptimeText(double seconds) {
  const auto s = static_cast<std::int64_t>(seconds);
  if (s >= 86400) return fmt::format("{}d {:02}h", s / 86400, s % 86400 / 3600);
  if (s >= 3600) return fmt::format("{}h {:02}m", s / 3600, s % 3600 / 60);
  return fmt::format("{}m {:02}s", s / 60, s % 60);
}

// The few lines of `devudizectl status`, from the /status body.
std::string describe(std::string_view body) {
  namespace json = base::json;
  std::string version, os, arch, stage, unhealthy;
  double uptime = 0;
  bool healthy = false;
  std::int64_t jobsActive = 0;
  json::RawText pauses, inference, pow, reports;
  auto read = json::decodeFirst(body, {{"version", &version},
                                       {"os", &os},
                                       {"arch", &arch},
                                       {"stage", &stage},
                                       {"unhealthy_reason", &unhealthy},
                                       {"uptime_seconds", &uptime},
                                       {"healthy", &healthy},
                                       {"jobs_active", &jobsActive},
                                       {"pauses", &pauses},
                                       {"inference", &inference},
                                       {"pow", &pow},
                                       {"reports", &reports}});
  if (!read) fail("the daemon's /status does not read: " + read.error().message);
  std::string out = fmt::format("devudize {} on {}/{}, up {}, {}, {}\n", version, os, arch, uptimeText(uptime), stage,
                                healthy ? std::string("healthy") : "unhealthy: " + unhealthy);
  std::vector<std::string> waits;
  if (!pauses.text.empty()) {
    (void)json::decodeArray(pauses.text, [&](std::string_view raw) -> base::Status {
      std::string reason;
      double since = 0, until = 0;
      if (auto st = json::decodeObject(raw, {{"reason", &reason}, {"since_time", &since}, {"until_time", &until}}); !st) {
        return st;
      }
      std::string line = reason == "owner_pause" ? "paused by owner" : "waits for " + reason;
      if (since > 0) line += " since " + localText(since);
      if (until > 0) {
        line += " until " + localText(until);
      } else if (reason == "owner_pause") {
        line += " until resumed";
      }
      waits.push_back(std::move(line));
      return {};
    });
  }
  if (waits.empty()) {
    out += "work: goes on\n";
  } else {
    for (std::size_t i = 0; i < waits.size(); ++i) out += (i == 0 ? "work: " : "      ") + waits[i] + "\n";
  }
  std::int64_t ok = 0, failed = 0, tokens = 0;
  if (!inference.text.empty()) {
    json::RawText jobs;
    (void)json::decodeObject(inference.text, {{"jobs", &jobs}, {"tokens", &tokens}});
    if (!jobs.text.empty()) (void)json::decodeObject(jobs.text, {{"ok", &ok}, {"error", &failed}});
  }
  out += fmt::format("jobs: {} done, {} failed, {} tokens, {} in progress\n", ok, failed, tokens, jobsActive);
  if (!reports.text.empty() && reports.text != "null") {
    std::int64_t pending = 0, delivered = 0, refused = 0, expired = 0;
    (void)json::decodeObject(reports.text,
                             {{"pending", &pending}, {"delivered", &delivered}, {"refused", &refused}, {"expired", &expired}});
    out += fmt::format("reports: {} pending, {} delivered, {} refused, {} expired\n", pending, delivered, refused,
                       expired);
  }
  if (!pow.text.empty()) {
    json::RawText submissions;
    double score = 0;
    (void)json::decodeObject(pow.text, {{"submissions", &submissions}, {"last_score", &score}});
    std::int64_t accepted = 0;
    if (!submissions.text.empty()) (void)json::decodeObject(submissions.text, {{"accepted", &accepted}});
    out += fmt::format("proof of work: {} accepted, last score {}\n", accepted, json::formatNumber(score));
  }
  return out;
}

int run(const std::vector<std::string>& args) {
  const Options o = parse(args);
  std::optional<std::chrono::milliseconds> length;
  if (o.length && !o.length->empty()) {
    auto parsed = status::parsePauseLength(*o.length);
    if (!parsed) usageError("--" + parsed.error().message);
    length = *parsed;
  }
  const std::vector<std::string> dirs = stateDirs(o);
  const Target target = findTarget(o, dirs);
  if (o.command == "dashboard") {
    // The token goes in the fragment, which a browser never sends.
    std::fputs(fmt::format("http://{}/#token={}\n", target.hostPort, readToken(o, dirs)).c_str(), stdout);
    return 0;
  }
  std::string path = "/status";
  std::string token;
  if (o.command == "pause") {
    path = "/control/pause";
    if (length) path += "?for=" + *o.length;
    token = readToken(o, dirs);
  } else if (o.command == "resume") {
    path = "/control/resume";
    token = readToken(o, dirs);
  }
  auto reply = exchange(target, o.command == "status" ? "GET" : "POST", path, token);
  if (!reply) fail(reply.error().message);
  if (reply->status == 401) fail(fmt::format("the daemon at {} refused the control token", target.hostPort));
  if (reply->status != 200) {
    fail(fmt::format("the daemon at {} answered {}: {}", target.hostPort, reply->status, firstLine(reply->body)));
  }
  const std::string out = o.command == "status" ? describe(reply->body) : firstLine(reply->body) + "\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

}  // namespace
}  // namespace devudize::ctl

int main(int argc, char** argv) {
  devudize::platform::setArgs(argc, argv);
  const std::vector<std::string>& all = devudize::platform::args();
  devudize::platform::exitNow(devudize::ctl::run(std::vector<std::string>(all.begin() + (all.empty() ? 0 : 1), all.end())));
}
