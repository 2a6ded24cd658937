#include "internal/status/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cctype>
#include <charconv>
#include <optional>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/round.h"
#include "internal/platform/platform.h"
#include "internal/platform/threads.h"

namespace devudize::status {
namespace {

namespace metrics = base::metrics;

double secondsSince(std::int64_t fromNs, std::int64_t nowNs) {
  return fromNs == 0 ? 0 : static_cast<double>(std::max<std::int64_t>(nowNs - fromNs, 0)) / 1e9;
}

// Backslash, double quote and line feed are the three characters a label
// value escapes.
std::string labelValue(std::string_view v) {
  std::string out;
  for (const char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// One family at a time: HELP and TYPE, then its samples.
class Exposition {
 public:
  Exposition& family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    return *this;
  }
  // `labels` is the inside of the braces, already escaped, or empty.
  Exposition& sample(std::string_view labels, double value) {
    out_ += name_;
    if (!labels.empty()) fmt::format_to(std::back_inserter(out_), "{{{}}}", labels);
    out_ += ' ';
    out_ += base::json::formatNumber(value);
    out_ += '\n';
    return *this;
  }
  Exposition& sample(std::string_view labels, std::uint64_t value) {
    out_ += name_;
    if (!labels.empty()) fmt::format_to(std::back_inserter(out_), "{{{}}}", labels);
    fmt::format_to(std::back_inserter(out_), " {}\n", value);
    return *this;
  }
  Exposition& okError(const metrics::OkError& c, std::string_view extra = {}) {
    const std::string pre = extra.empty() ? std::string() : std::string(extra) + ",";
    sample(pre + "result=\"ok\"", c.ok.value());
    sample(pre + "result=\"error\"", c.error.value());
    return *this;
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::string name_;
};

// {"line":...,"time":...} or null.
std::string lastErrorJSON(const metrics::LastError& e) {
  const auto entry = e.get();
  if (!entry) return "null";
  auto obj = base::json::ObjectWriter().str("line", entry->line).f64("time", entry->unixTime).finish();
  return obj ? *obj : "null";
}

std::string okErrorJSON(const metrics::OkError& c) {
  return base::json::ObjectWriter()
      .i64("ok", static_cast<std::int64_t>(c.ok.value()))
      .i64("error", static_cast<std::int64_t>(c.error.value()))
      .finish()
      .value_or("null");
}

// "pulling model llama3:8b (1.2 GiB of 4.7 GiB, 26%)", or without the
// figures while Ollama has named no size.
std::string pullText(const metrics::Metrics& m) {
  const auto model = m.pullModel.load();
  std::string text = "pulling model " + (model ? *model : std::string());
  const std::int64_t total = m.pullTotalBytes.load();
  const std::int64_t done = std::clamp<std::int64_t>(m.pullCompletedBytes.load(), 0, total);
  if (total > 0) {
    constexpr double kGiB = 1 << 30;
    text += fmt::format(" ({:.1f} GiB of {:.1f} GiB, {}%)", static_cast<double>(done) / kGiB,
                        static_cast<double>(total) / kGiB, done * 100 / total);
  }
  return text;
}

// The pull in progress, or null outside the pulling stage.
std::string pullJSON(const metrics::Metrics& m) {
  if (m.stage.load() != metrics::Stage::pulling) return "null";
  const auto model = m.pullModel.load();
  return base::json::ObjectWriter()
      .str("model", model ? *model : std::string())
      .i64("completed_bytes", m.pullCompletedBytes.load())
      .i64("total_bytes", m.pullTotalBytes.load())
      .finish()
      .value_or("null");
}

std::int64_t i64(const metrics::Counter& c) { return static_cast<std::int64_t>(c.value()); }

struct Answer {
  int status = 200;
  std::string contentType;
  std::string body;
  std::string allow;  // for 405
  std::string headers;  // further header lines, each ending in CRLF
};

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

Answer plain(int status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body), {}, {}};
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

// Where the head of a request ends (just past its blank line), 0 while it
// has not ended yet, or an error answer once it breaks a limit. Lines may
// end in CRLF or a bare LF.
struct HeadScan {
  std::size_t end = 0;
  std::optional<Answer> refusal;
};
HeadScan scanHead(std::string_view in) {
  std::size_t lineStart = 0;
  bool first = true;
  while (lineStart <= in.size()) {
    const std::size_t nl = in.find('\n', lineStart);
    const std::size_t lineLen = (nl == std::string_view::npos ? in.size() : nl) - lineStart;
    if (lineLen > kMaxLine) {
      return {0, first ? plain(414, "request line too long\n") : plain(431, "header line too long\n")};
    }
    if (nl == std::string_view::npos) break;
    const std::string_view line = trimBlanks(in.substr(lineStart, lineLen));
    if (line.empty() && !first) return {nl + 1, std::nullopt};
    // Blank lines before the request line are tolerated, as RFC 9112 asks.
    if (!line.empty()) first = false;
    lineStart = nl + 1;
  }
  if (in.size() >= kMaxHead) return {0, plain(431, "request head too large\n")};
  return {};
}

class HTTPServer final : public Server {
 public:
  HTTPServer(Identity id, Limits limits, Access access, Control control)
      : id_(std::move(id)), limits_(limits), access_(std::move(access)), control_(std::move(control)) {}

  base::Status bind(const Address& addr) {
    host_ = addr.host.empty() ? "0.0.0.0" : addr.host;
    auto listener = platform::listenTCP(addr.host, addr.port, 64);
    if (!listener) return base::fail(fmt::format("cannot listen on {}", hostPort(addr.host, addr.port)));
    listener_ = std::move(listener->socket);
    port_ = listener->port;
    return {};
  }

  // The serving loop, for the life of the process: one thread, every socket
  // non-blocking, each connection bounded in time and bytes.
  void serve() {
    platform::lowerThreadPriority();
    std::vector<platform::PollEntry> wait;
    for (;;) {
      const Clock::time_point now = Clock::now();
      std::erase_if(conns_, [&](const Conn& c) { return c.done || now >= c.deadline; });
      Clock::time_point next = now + std::chrono::hours(1);
      wait.clear();
      // While accepting fails (no descriptor left, say) the listener stays
      // ready; it is left alone for a moment rather than spun on.
      wait.push_back({.socket = listener_.native(), .wantRead = now >= acceptPausedUntil_});
      if (now < acceptPausedUntil_) next = std::min(next, acceptPausedUntil_);
      for (const Conn& c : conns_) {
        next = std::min(next, c.deadline);
        wait.push_back({.socket = c.socket.native(), .wantRead = c.phase != Phase::writing,
                        .wantWrite = c.phase == Phase::writing});
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now);
      if (platform::pollSockets(wait, std::max(left, std::chrono::milliseconds(1))) == 0) continue;
      // conns_[i] is wait[i + 1]; new connections are appended after this.
      const std::size_t polled = conns_.size();
      for (std::size_t i = 0; i < polled; ++i) {
        const platform::PollEntry& e = wait[i + 1];
        if (e.failed) {
          conns_[i].done = true;
        } else if (e.readable || e.writable) {
          // A request whose serving throws ends its connection alone.
          Conn& c = conns_[i];
          if (!base::runRound("status: serving a request", [&] { step(c); })) c.done = true;
        }
      }
      if (wait[0].readable) {
        int taken = 0;
        (void)base::runRound("status: accepting", [&] { taken = acceptPending(); });
        if (taken == 0) acceptPausedUntil_ = Clock::now() + std::chrono::milliseconds(100);
      }
    }
  }

  int port() const override { return port_; }
  std::string address() const override { return hostPort(host_, port_); }
  void attachHistory(std::shared_ptr<const HistorySource> src) override { history_.store(std::move(src)); }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Phase { reading, writing, draining };
  struct Conn {
    platform::Socket socket;
    Clock::time_point accepted;
    Clock::time_point deadline;
    Phase phase = Phase::reading;
    std::string in;
    std::string out;
    std::size_t sent = 0;
    bool done = false;
  };

  // Returns how many connections it took.
  int acceptPending() {
    // A bounded batch per round, so a connection flood cannot keep the
    // loop from the connections it already holds.
    int n = 0;
    for (; n < 64; ++n) {
      platform::Socket s = platform::acceptConn(listener_);
      if (!s.valid()) break;
      const Clock::time_point now = Clock::now();
      if (static_cast<int>(conns_.size()) >= limits_.maxConnections) makeRoom();
      conns_.push_back(Conn{.socket = std::move(s), .accepted = now, .deadline = now + limits_.deadline});
      // A scraper sends its request with the connection: it is usually
      // there already, and answering it now means no flood of connections
      // behind it can push it out unanswered.
      step(conns_.back());
    }
    return n;
  }

  // Drops one connection to make room for a new one: one already answered
  // (only waiting for its client to close), else the oldest, which has had
  // the most time to say what it wants.
  void makeRoom() {
    auto victim = std::find_if(conns_.begin(), conns_.end(),
                               [](const Conn& c) { return c.done || c.phase == Phase::draining; });
    if (victim == conns_.end()) {
      victim = std::min_element(conns_.begin(), conns_.end(),
                                [](const Conn& a, const Conn& b) { return a.accepted < b.accepted; });
    }
    if (victim != conns_.end()) conns_.erase(victim);
  }

  void step(Conn& c) {
    char buf[4096];
    switch (c.phase) {
      case Phase::reading: {
        const std::ptrdiff_t n = platform::recvSome(c.socket, buf, sizeof buf);
        if (n == platform::kWouldBlock) return;
        if (n <= 0) {
          c.done = true;
          return;
        }
        c.in.append(buf, static_cast<std::size_t>(n));
        const HeadScan head = scanHead(c.in);
        if (head.refusal) return respond(c, *head.refusal, false);
        if (head.end == 0) return;
        bool headOnly = false;
        const Answer a = answer(std::string_view(c.in).substr(0, head.end), headOnly);
        return respond(c, a, headOnly);
      }
      case Phase::writing: {
        const std::ptrdiff_t n = platform::sendSome(c.socket, c.out.data() + c.sent, c.out.size() - c.sent);
        if (n == platform::kWouldBlock) return;
        if (n <= 0) {
          c.done = true;
          return;
        }
        c.sent += static_cast<std::size_t>(n);
        if (c.sent < c.out.size()) return;
        // Answered. Closing now, with bytes of the client's still unread,
        // would reset the connection and could destroy the answer on its
        // way; so the sending side ends and the rest is read and dropped
        // until the client closes or the linger is over.
        platform::shutdownSend(c.socket);
        c.phase = Phase::draining;
        c.deadline = Clock::now() + limits_.linger;
        std::string().swap(c.out);
        std::string().swap(c.in);
        return;
      }
      case Phase::draining: {
        const std::ptrdiff_t n = platform::recvSome(c.socket, buf, sizeof buf);
        if (n != platform::kWouldBlock && n <= 0) c.done = true;
        return;
      }
    }
  }

  void respond(Conn& c, const Answer& a, bool headOnly) {
    c.out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", a.status,
                        reasonPhrase(a.status), a.contentType, a.body.size());
    if (!a.allow.empty()) fmt::format_to(std::back_inserter(c.out), "Allow: {}\r\n", a.allow);
    c.out += a.headers;
    c.out += "Connection: close\r\n\r\n";
    if (!headOnly) c.out += a.body;
    c.sent = 0;
    c.phase = Phase::writing;
    step(c);  // most answers fit the socket's buffer at once
  }

  // The answer to a complete request head.
  Answer answer(std::string_view head, bool& headOnly) const {
    while (head.starts_with('\r') || head.starts_with('\n')) head.remove_prefix(1);
    const std::size_t eol = head.find('\n');
    const std::string_view requestLine = trimBlanks(head.substr(0, eol));
    const std::size_t sp1 = requestLine.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || !requestLine.substr(sp2 + 1).starts_with("HTTP/1.")) {
      return plain(400, "bad request\n");
    }
    const std::string_view method = requestLine.substr(0, sp1);
    const std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    // A body is refused whatever it holds, before a byte of it is read.
    std::optional<std::string_view> host;
    std::optional<std::string_view> authorization;
    std::optional<std::string_view> origin;
    for (std::string_view rest = head.substr(eol + 1); !rest.empty();) {
      const std::size_t nl = rest.find('\n');
      const std::string_view line = trimBlanks(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      const std::size_t colon = line.find(':');
      if (line.empty()) continue;
      if (colon == std::string_view::npos) return plain(400, "bad request\n");
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = trimBlanks(line.substr(colon + 1));
      if (equalsNoCase(name, "Transfer-Encoding") || (equalsNoCase(name, "Content-Length") && value != "0")) {
        return plain(413, "no request body is accepted\n");
      }
      if (equalsNoCase(name, "Host")) {
        // Two are a request no client sends and proxies read differently.
        if (host) return plain(400, "bad request\n");
        host = value;
      }
      if (equalsNoCase(name, "Authorization")) {
        if (authorization) return plain(400, "bad request\n");
        authorization = value;
      }
      if (equalsNoCase(name, "Origin")) {
        if (origin) return plain(400, "bad request\n");
        origin = value;
      }
    }
    if (!host || !hostAllowed(*host, access_.hostNames)) return plain(421, "misdirected request\n");
    const std::size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    if (!control_.token.empty() && (path == "/control/pause" || path == "/control/resume")) {
      return controlAnswer(method, target, *host, authorization, origin);
    }
    const bool known = path == "/metrics" || path == "/status" || path == "/healthz" || path == "/" ||
                       path == "/history";
    if (!known) return plain(404, "404 page not found\n");
    if (method != "GET" && method != "HEAD") {
      return {405, "text/plain; charset=utf-8", "method not allowed\n", "GET, HEAD", {}};
    }
    headOnly = method == "HEAD";
    const std::int64_t now = metrics::steadyNowNs();
    if (path == "/metrics") {
      return {200, std::string(kMetricsContentType), renderMetrics(metrics::daemon(), id_, now), {}, {}};
    }
    if (path == "/status") return {200, "application/json", renderStatus(metrics::daemon(), id_, now) + "\n", {}};
    if (path == "/") return {200, "text/html; charset=utf-8", dashboardPage(), {}, std::string(kDashboardHeaders)};
    if (path == "/history") {
      const auto range = historyRange(query);
      if (!range) return plain(400, "range: want 1h, 24h, 7d, 30d or 1y\n");
      const auto src = history_.load();
      const std::int64_t nowMs = static_cast<std::int64_t>(metrics::unixNow() * 1000);
      const std::tm local = platform::localTime(static_cast<std::time_t>(nowMs / 1000));
      const DayStarts days =
          dayStarts(nowMs, local.tm_wday, std::int64_t{local.tm_hour} * 3600 + local.tm_min * 60 + local.tm_sec);
      return {200, "application/json", renderHistory(src ? *src : HistorySource{}, *range, nowMs, days) + "\n", {},
              "Cache-Control: no-store\r\n"};
    }
    const Health h = health(metrics::daemon(), now);
    return plain(h.ok ? 200 : 503, h.ok ? std::string("ok\n") : h.reason + "\n");
  }

  // A control request, its Host already allowed. Nothing here says why a
  // token was refused, nor echoes what was sent.
  Answer controlAnswer(std::string_view method, std::string_view target, std::string_view host,
                       std::optional<std::string_view> authorization, std::optional<std::string_view> origin) const {
    // A preflight, like any other method, is refused without a CORS
    // header: no page elsewhere may send what a preflight asks for.
    if (method != "POST") return {405, "text/plain; charset=utf-8", "method not allowed\n", "POST", {}};
    // A page of this very endpoint (the dashboard) names it as its origin;
    // any other origin is a page elsewhere.
    if (origin && *origin != "http://" + std::string(host)) return plain(403, "cross-origin request refused\n");
    constexpr std::string_view kScheme = "Bearer ";
    const bool bearer = authorization && authorization->size() > kScheme.size() &&
                        equalsNoCase(authorization->substr(0, kScheme.size()), kScheme);
    if (!bearer || !sameSecret(trimBlanks(authorization->substr(kScheme.size())), control_.token)) {
      Answer a = plain(401, "the control token is required\n");
      a.headers = "WWW-Authenticate: Bearer realm=\"devudize\"\r\n";
      return a;
    }
    const std::size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    if (path == "/control/resume") {
      if (!query.empty()) return plain(400, "resume takes no parameters\n");
      return plain(200, control_.resume() + "\n");
    }
    std::optional<std::chrono::milliseconds> length;
    if (!query.empty()) {
      if (!query.starts_with("for=") || query.find('&') != std::string_view::npos) {
        return plain(400, "pause takes one parameter, for=<length>\n");
      }
      if (query.size() > 4) {
        auto parsed = parsePauseLength(query.substr(4));
        if (!parsed) return plain(400, parsed.error().message + "\n");
        length = *parsed;
      }
    }
    return plain(200, control_.pause(length) + "\n");
  }

  // constant after construction
  const Identity id_;
  const Limits limits_;
  const Access access_;
  const Control control_;
  platform::Socket listener_;
  std::string host_;
  int port_ = 0;
  // set once the store is open; read by the serving thread
  std::atomic<std::shared_ptr<const HistorySource>> history_;
  // used by the serving thread only
  std::vector<Conn> conns_;
  Clock::time_point acceptPausedUntil_{};
};

}  // namespace

bool sameSecret(std::string_view given, std::string_view secret) {
  // Every byte of the secret is looked at, whatever the given text holds.
  unsigned diff = given.size() == secret.size() ? 0u : 1u;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(secret[i]);
  }
  return diff == 0;
}

base::Result<std::chrono::milliseconds> parsePauseLength(std::string_view text) {
  auto bad = [&] {
    return base::fail(fmt::format("for {}: want a length such as 30m, 2h, 1h30m or 1d", base::quote(text)));
  };
  constexpr std::string_view kUnits = "dhms";
  constexpr std::int64_t kSeconds[] = {86400, 3600, 60, 1};
  std::int64_t total = 0;
  std::size_t lastUnit = 0;  // units go largest first, each once
  std::string_view rest = text;
  if (rest.empty()) return bad();
  while (!rest.empty()) {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc() || end == rest.data() || *rest.data() == '-' || n > 366 * 86400) return bad();
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    if (rest.empty()) return bad();
    const std::size_t unit = kUnits.find(rest.front());
    if (unit == std::string_view::npos || unit < lastUnit || (total > 0 && unit == lastUnit)) return bad();
    lastUnit = unit;
    total += n * kSeconds[unit];
    rest.remove_prefix(1);
    if (total > 366 * 86400) return bad();
  }
  if (total <= 0) return bad();
  return std::chrono::milliseconds(total * 1000);
}

base::Result<Address> parseAddress(std::string_view text) {
  auto bad = [&] {
    return base::fail(fmt::format("DEVUDIZE_STATUS_ADDR {}: want host:port, for example 127.0.0.1:9464", base::quote(text)));
  };
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']') || host.size() < 3) return bad();
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return bad();  // an IPv6 address without its brackets
  }
  if (host.find_first_of(" \t/") != std::string_view::npos) return bad();
  int n = -1;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 0 || n > 65535) return bad();
  return Address{std::string(host), n};
}

namespace {

// Four decimal parts from 0 to 255, as a browser's URL bar writes an IPv4
// address.
bool isIPv4(std::string_view s) {
  int parts = 0;
  for (;;) {
    const std::size_t dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    int n = -1;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() || n < 0 || n > 255) {
      return false;
    }
    if (++parts > 4) return false;
    if (dot == std::string_view::npos) return parts == 4;
    s.remove_prefix(dot + 1);
  }
}

// What goes between the brackets of an IPv6 literal: hex digits, colons
// (at least two, as in "::") and the dots of an embedded IPv4 address. No
// DNS name holds a colon, so nothing here can be a name.
bool isIPv6(std::string_view s) {
  if (std::count(s.begin(), s.end(), ':') < 2) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; });
}

}  // namespace

bool hostAllowed(std::string_view host, const std::vector<std::string>& names) {
  std::string_view name;
  std::string_view port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    if (!isIPv6(host.substr(1, close - 1))) return false;
    port = host.substr(close + 1);
  } else {
    const std::size_t colon = host.find(':');
    name = host.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  // ":" and digits, or nothing; which port does not matter.
  if (!port.empty() && (!port.starts_with(':') || !std::all_of(port.begin() + 1, port.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))) {
    return false;
  }
  if (host.starts_with('[')) return true;
  if (name.empty()) return false;
  if (isIPv4(name) || equalsNoCase(name, "localhost")) return true;
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return equalsNoCase(name, n); });
}

std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

// The per-GPU figures of the endpoint: name, help, and how to read the
// value off a reading (empty when the sample lacks it).
struct GPUFamily {
  std::string_view metric;
  std::string_view json;
  std::string_view help;
  std::optional<double> metrics::GPUReading::*field;
};
constexpr GPUFamily kGPUFamilies[] = {
    {"devudize_gpu_utilization_ratio", "utilization_ratio", "GPU utilisation, 0 to 1.",
     &metrics::GPUReading::utilizationRatio},
    {"devudize_gpu_memory_used_bytes", "memory_used_bytes", "GPU memory in use.", &metrics::GPUReading::memoryUsedBytes},
    {"devudize_gpu_memory_total_bytes", "memory_total_bytes", "GPU memory in all.",
     &metrics::GPUReading::memoryTotalBytes},
    {"devudize_gpu_temperature_celsius", "temperature_celsius", "GPU temperature.",
     &metrics::GPUReading::temperatureCelsius},
    {"devudize_gpu_power_watts", "power_watts", "GPU power draw.", &metrics::GPUReading::powerWatts},
    {"devudize_gpu_sm_clock_hertz", "sm_clock_hertz", "GPU SM clock.", &metrics::GPUReading::smClockHertz},
    {"devudize_gpu_memory_clock_hertz", "memory_clock_hertz", "GPU memory clock.",
     &metrics::GPUReading::memoryClockHertz},
    {"devudize_gpu_fan_ratio", "fan_ratio", "GPU fan speed, 0 to 1.", &metrics::GPUReading::fanRatio},
    {"devudize_gpu_throttle_reasons", "throttle_reasons", "The GPU's current clock-throttle reasons as a bit set.",
     &metrics::GPUReading::throttleReasons},
};

std::string gpuLabels(const metrics::GPUReading& g) {
  return fmt::format("gpu=\"{}\",uuid=\"{}\"", g.index, labelValue(g.uuid));
}

void renderGPUs(Exposition& e, const metrics::Metrics& m, std::int64_t nowSteadyNs) {
  const auto t = m.gpuTelemetry.load();
  const bool up = t && t->up(nowSteadyNs);
  e.family("devudize_gpu_telemetry_up", "gauge", "1 while the latest GPU sample succeeded and is fresh.")
      .sample({}, up ? 1.0 : 0.0);
  e.family("devudize_gpu_telemetry_source", "gauge", "Where GPU figures are read from: nvml, nvidia-smi or none.")
      .sample(fmt::format("source=\"{}\"", t ? labelValue(t->source) : std::string("none")), 1.0);
  e.family("devudize_gpu_telemetry_samples_total", "counter", "GPU sampling rounds, by result.").okError(m.gpuSamples);
  if (const int paused = m.gpuThermalPaused.load(); paused >= 0) {
    e.family("devudize_gpu_thermal_paused", "gauge", "1 while inference jobs pause for the GPU temperature limit.")
        .sample({}, static_cast<double>(paused));
  }
  if (const int yielded = m.gpuYielded.load(); yielded >= 0) {
    e.family("devudize_gpu_yielded", "gauge", "1 while work pauses for the owner's programs on the GPUs.")
        .sample({}, static_cast<double>(yielded));
  }
  if (!t) return;
  e.family("devudize_gpu_info", "gauge", "The detected GPUs: index, UUID, name and driver.");
  for (const auto& g : t->gpus) {
    e.sample(fmt::format("{},name=\"{}\",driver=\"{}\"", gpuLabels(g), labelValue(g.name), labelValue(g.driver)),
             1.0);
  }
  // A stale sample's figures no longer describe the GPUs: left out.
  if (!up) return;
  for (const GPUFamily& f : kGPUFamilies) {
    e.family(f.metric, "gauge", f.help);
    for (const auto& g : t->gpus) {
      if (g.lost || !(g.*f.field)) continue;
      e.sample(gpuLabels(g), *(g.*f.field));
    }
  }
  if (std::any_of(t->gpus.begin(), t->gpus.end(), [](const auto& g) { return g.foreign.has_value(); })) {
    e.family("devudize_gpu_foreign_processes", "gauge", "The owner's processes on the GPU (not the daemon's or Ollama's).");
    for (const auto& g : t->gpus) {
      if (!g.lost && g.foreign) e.sample(fmt::format("gpu=\"{}\"", g.index), static_cast<double>(g.foreign->size()));
    }
  }
}

// {"source":...,"up":...,"samples":{...},"gpus":[...]}, or null without
// telemetry.
std::string gpuJSON(const metrics::Metrics& m, std::int64_t nowSteadyNs) {
  const auto t = m.gpuTelemetry.load();
  if (!t) return "null";
  const bool up = t->up(nowSteadyNs);
  base::json::ArrayWriter gpus;
  for (const auto& g : t->gpus) {
    base::json::ObjectWriter w;
    w.i64("index", g.index).str("uuid", g.uuid).str("name", g.name).str("driver", g.driver).boolean("lost", g.lost);
    w.strOmitEmpty("lost_reason", g.lostReason);
    if (up && !g.lost) {
      for (const GPUFamily& f : kGPUFamilies) {
        if (g.*f.field) w.f64(f.json, *(g.*f.field));
      }
      if (g.foreign) {
        base::json::ArrayWriter list;
        for (const auto& p : *g.foreign) {
          list.encoded(base::json::ObjectWriter().i64("pid", p.pid).str("name", p.name).finish().value_or("null"));
        }
        w.encoded("foreign_processes", list.finish());
      }
    }
    gpus.encoded(w.finish().value_or("null"));
  }
  base::json::ObjectWriter out;
  out.str("source", t->source).boolean("up", up);
  if (const int yielded = m.gpuYielded.load(); yielded >= 0) out.boolean("yielded", yielded == 1);
  return out
      .encoded("samples", okErrorJSON(m.gpuSamples))
      .encoded("gpus", gpus.finish())
      .finish()
      .value_or("null");
}

}  // namespace

namespace {

double oldestPendingSeconds(const metrics::Metrics& m) {
  const std::int64_t oldest = m.reportsOldestPendingUnixMs.load();
  if (oldest == 0) return 0;
  return std::max(0.0, metrics::unixNow() - static_cast<double>(oldest) / 1000.0);
}

// The outbox's figures; null while the daemon has none.
std::string reportsJSON(const metrics::Metrics& m) {
  using base::json::ObjectWriter;
  const auto problem = m.storeProblem.load();
  if (m.reportsPending.load() < 0 && !problem) return "null";
  return ObjectWriter()
      .i64("pending", std::max<std::int64_t>(0, m.reportsPending.load()))
      .i64("delivered", m.reportsDelivered.load())
      .i64("refused", m.reportsRefused.load())
      .i64("expired", m.reportsExpired.load())
      .f64("oldest_pending_seconds", oldestPendingSeconds(m))
      .encoded("attempts", ObjectWriter()
                               .i64("delivered", i64(m.reportAttemptsDelivered))
                               .i64("failed", i64(m.reportAttemptsFailed))
                               .i64("refused", i64(m.reportAttemptsRefused))
                               .finish()
                               .value_or("null"))
      .strOmitEmpty("store_problem", problem ? *problem : std::string())
      .finish()
      .value_or("null");
}

}  // namespace

namespace {

// The bit of the reason at `index` of metrics::kPauseReasons.
constexpr std::uint32_t pauseBit(std::size_t index) { return std::uint32_t{1} << index; }
constexpr std::size_t kOllamaDown = 3;
static_assert(metrics::kPauseReasons[kOllamaDown] == "ollama_down");

// Each assigned model as its pulls left it: pulled, pulling (with how far
// it got) or failed (with the error and when it is tried again); an empty
// list before the first pull.
std::string assignedModelsJSON(const metrics::Metrics& m) {
  base::json::ArrayWriter list;
  const auto models = m.models.load();
  if (!models) return list.finish();
  for (const metrics::ModelState& model : *models) {
    base::json::ObjectWriter w;
    w.str("name", model.name);
    switch (model.state) {
      case metrics::ModelState::pulled:
        w.str("state", "pulled");
        break;
      case metrics::ModelState::pulling:
        w.str("state", "pulling")
            .i64("completed_bytes", m.pullCompletedBytes.load())
            .i64("total_bytes", m.pullTotalBytes.load());
        break;
      case metrics::ModelState::failed:
        w.str("state", "failed").str("error", model.error).f64("next_attempt_time", model.nextAttemptUnix);
        break;
    }
    list.encoded(w.finish().value_or("null"));
  }
  return list.finish();
}

// The reasons that hold job slot `s`: the daemon's own and, where the slot
// is pinned to a GPU, its GPU's and its Ollama's.
std::uint32_t slotPausedFor(const metrics::Metrics& m, const metrics::SlotFigures& s) {
  std::uint32_t bits = m.pausedFor.load();
  if (s.gpuPausedFor) bits |= s.gpuPausedFor->load();
  if (s.ollamaPausedFor) bits |= s.ollamaPausedFor->load();
  return bits;
}

std::string slotLabels(std::size_t index, const metrics::SlotFigures& s) {
  return fmt::format("slot=\"{}\",gpu=\"{}\",ollama=\"{}\"", index, s.gpu < 0 ? std::string() : std::to_string(s.gpu),
                     labelValue(s.ollama));
}

// The job slots, one object each in slot order; empty (the key left out)
// without them.
std::string slotsJSON(const metrics::Metrics& m) {
  const auto slots = m.slots.load();
  if (!slots) return {};
  base::json::ArrayWriter list;
  for (std::size_t i = 0; i < slots->size(); ++i) {
    const metrics::SlotFigures& s = *(*slots)[i];
    const auto job = s.job.load();
    base::json::ArrayWriter paused;
    const std::uint32_t bits = slotPausedFor(m, s);
    for (std::size_t r = 0; r < std::size(metrics::kPauseReasons); ++r) {
      if ((bits & pauseBit(r)) != 0) paused.str(metrics::kPauseReasons[r]);
    }
    base::json::ObjectWriter w;
    w.i64("slot", static_cast<std::int64_t>(i));
    if (s.gpu >= 0) {
      w.i64("gpu", s.gpu);
    } else {
      w.encoded("gpu", "null");
    }
    w.str("ollama", s.ollama);
    if (job) {
      w.str("state", "job").str("job", *job);
    } else {
      w.str("state", bits != 0 ? "paused" : "idle").encoded("job", "null");
    }
    w.i64("jobs_done", static_cast<std::int64_t>(s.jobsDone.value())).encoded("paused_for", paused.finish());
    list.encoded(w.finish().value_or("null"));
  }
  return list.finish();
}

// The reasons in force, by name.
std::string pausedForJSON(const metrics::Metrics& m) {
  base::json::ArrayWriter list;
  const std::uint32_t paused = m.pausedFor.load();
  for (std::size_t i = 0; i < std::size(metrics::kPauseReasons); ++i) {
    if ((paused & pauseBit(i)) != 0) list.str(metrics::kPauseReasons[i]);
  }
  return list.finish();
}

// Each reason in force with since when and, where known, until when (Unix
// seconds).
std::string pausesJSON(const metrics::Metrics& m) {
  base::json::ArrayWriter list;
  const std::uint32_t paused = m.pausedFor.load();
  for (std::size_t i = 0; i < std::size(metrics::kPauseReasons); ++i) {
    if ((paused & pauseBit(i)) == 0) continue;
    base::json::ObjectWriter w;
    w.str("reason", metrics::kPauseReasons[i]);
    const std::int64_t since = m.pausedSinceUnixMs[i].load();
    const std::int64_t until = m.pausedUntilUnixMs[i].load();
    if (since > 0) {
      w.f64("since_time", static_cast<double>(since) / 1000);
    } else {
      w.encoded("since_time", "null");
    }
    if (until > 0) {
      w.f64("until_time", static_cast<double>(until) / 1000);
    } else {
      w.encoded("until_time", "null");
    }
    list.encoded(w.finish().value_or("null"));
  }
  return list.finish();
}

}  // namespace

Health health(const metrics::Metrics& m, std::int64_t nowSteadyNs) {
  const metrics::Stage stage = m.stage.load();
  if (m.registered.value() != 1) {
    if (stage == metrics::Stage::detecting) return {false, "not registered: detecting GPUs"};
    if (stage == metrics::Stage::registering) return {false, "not registered: registering with the pool"};
    return {false, "not registered"};
  }
  const std::int64_t started = m.heartbeatStartedSteadyNs.load();
  if (started == 0) {
    if (stage == metrics::Stage::pulling) return {false, "heartbeats not started: " + pullText(m)};
    return {false, "heartbeats not started"};
  }
  const std::int64_t last = std::max(m.lastHeartbeatSteadyNs.load(), started);
  const double period = m.heartbeatPeriodSeconds.value();
  const double quiet = secondsSince(last, nowSteadyNs);
  if (quiet > 3 * period) {
    return {false, fmt::format("no successful heartbeat for {:.0f} s (period {} s)", quiet,
                               base::json::formatNumber(period))};
  }
  if (const auto telemetry = m.gpuTelemetry.load()) {
    if (std::string why = telemetry->unreadable(nowSteadyNs); !why.empty()) return {false, std::move(why)};
  }
  if ((m.pausedFor.load() & pauseBit(kOllamaDown)) != 0) return {false, "ollama not answering"};
  if (const auto problem = m.storeProblem.load()) return {false, *problem};
  return {true, {}};
}

std::string renderMetrics(const metrics::Metrics& m, const Identity& id, std::int64_t nowSteadyNs) {
  Exposition e;
  e.family("devudize_build_info", "gauge", "The running build: version, operating system and architecture.")
      .sample(fmt::format("version=\"{}\",os=\"{}\",arch=\"{}\"", labelValue(id.version), labelValue(id.os),
                          labelValue(id.arch)),
              1.0);
  e.family("devudize_registered", "gauge", "1 once the pool has accepted the registration.")
      .sample({}, m.registered.value());
  e.family("devudize_uptime_seconds", "gauge", "Seconds since the daemon started.")
      .sample({}, secondsSince(m.startedSteadyNs.load(), nowSteadyNs));
  e.family("devudize_heartbeat_period_seconds", "gauge", "The heartbeat period the pool asked for.")
      .sample({}, m.heartbeatPeriodSeconds.value());
  e.family("devudize_heartbeats_total", "counter", "Heartbeats sent, by result.").okError(m.heartbeats);
  e.family("devudize_last_heartbeat_timestamp_seconds", "gauge",
           "Unix time of the last successful heartbeat; 0 before the first.")
      .sample({}, m.lastHeartbeatUnix.value());

  e.family("devudize_workload_enabled", "gauge", "1 while the network configuration lets a workload run.");
  for (std::size_t i = 0; i < std::size(metrics::kWorkloadNames); ++i) {
    if (!m.workloads[i].registered.load()) continue;
    e.sample(fmt::format("workload=\"{}\"", metrics::kWorkloadNames[i]), m.workloads[i].enabled.load() ? 1.0 : 0.0);
  }
  e.family("devudize_workload_runs_total", "counter", "Results of workload runs, by workload and result.");
  for (std::size_t i = 0; i < std::size(metrics::kWorkloadNames); ++i) {
    if (!m.workloads[i].registered.load()) continue;
    e.okError(m.workloads[i].runs, fmt::format("workload=\"{}\"", metrics::kWorkloadNames[i]));
  }

  e.family("devudize_pow_candidates_total", "counter", "Proof-of-work candidates hashed.")
      .sample({}, m.powCandidates.value());
  e.family("devudize_pow_last_search_candidates_per_second", "gauge",
           "Candidates per second of the last search that ran its whole budget.")
      .sample({}, m.powLastRate.value());
  e.family("devudize_pow_last_score", "gauge", "The score of the last accepted proof-of-work submission.")
      .sample({}, m.powLastScore.value());
  e.family("devudize_pow_submissions_total", "counter",
           "Proof-of-work submissions: accepted, rejected by the pool, or failed without an answer.")
      .sample("result=\"accepted\"", m.powAccepted.value())
      .sample("result=\"rejected\"", m.powRejected.value())
      .sample("result=\"error\"", m.powFailed.value());
  e.family("devudize_pow_last_accepted_timestamp_seconds", "gauge",
           "Unix time of the last accepted proof-of-work submission; 0 before the first.")
      .sample({}, m.powLastAcceptedUnix.value());

  e.family("devudize_inference_jobs_total", "counter", "Inference jobs run, by the generation's result.")
      .okError(m.inferenceJobs);
  e.family("devudize_inference_tokens_total", "counter", "Tokens generated for inference jobs.")
      .sample({}, m.inferenceTokens.value());
  e.family("devudize_inference_reply_bytes_total", "counter", "Bytes of generation replies reported to the pool.")
      .sample({}, m.inferenceReplyBytes.value());

  if (m.reportsPending.load() >= 0) {
    e.family("devudize_reports", "gauge", "Job reports in the local store, by state (pending: not yet delivered).")
        .sample("state=\"pending\"", static_cast<double>(m.reportsPending.load()))
        .sample("state=\"delivered\"", static_cast<double>(m.reportsDelivered.load()))
        .sample("state=\"refused\"", static_cast<double>(m.reportsRefused.load()))
        .sample("state=\"expired\"", static_cast<double>(m.reportsExpired.load()));
    e.family("devudize_reports_oldest_pending_seconds", "gauge",
             "Seconds since the oldest job whose report is not yet delivered was taken; 0 with none.")
        .sample({}, oldestPendingSeconds(m));
    e.family("devudize_report_attempts_total", "counter",
             "Attempts at sending a job report: delivered, failed for now (tried again) or refused.")
        .sample("result=\"delivered\"", m.reportAttemptsDelivered.value())
        .sample("result=\"failed\"", m.reportAttemptsFailed.value())
        .sample("result=\"refused\"", m.reportAttemptsRefused.value());
  }
  e.family("devudize_config_polls_total", "counter", "Network configuration polls, by result.")
      .okError(m.configPolls);
  e.family("devudize_update_checks_total", "counter",
           "Self-update checks: already current, release installed, release refused, or failed.")
      .sample("result=\"current\"", m.updateCurrent.value())
      .sample("result=\"installed\"", m.updateInstalled.value())
      .sample("result=\"refused\"", m.updateRefused.value())
      .sample("result=\"error\"", m.updateFailed.value());
  e.family("devudize_model_pulls_total", "counter", "Model pulls at start-up, by result.").okError(m.modelPulls);
  e.family("devudize_jobs_active", "gauge", "Inference jobs between their hand-out and their report.")
      .sample({}, static_cast<double>(m.jobsActive.load()));
  if (const std::uint32_t watched = m.pauseWatched.load(); watched != 0) {
    const std::uint32_t paused = m.pausedFor.load();
    e.family("devudize_work_paused", "gauge", "1 while no new job is taken for the reason.");
    for (std::size_t i = 0; i < std::size(metrics::kPauseReasons); ++i) {
      if ((watched & pauseBit(i)) == 0) continue;
      e.sample(fmt::format("reason=\"{}\"", metrics::kPauseReasons[i]), (paused & pauseBit(i)) != 0 ? 1.0 : 0.0);
    }
  }
  if (const auto slots = m.slots.load()) {
    e.family("devudize_slot_busy", "gauge", "1 while the job slot holds a job.");
    for (std::size_t i = 0; i < slots->size(); ++i) {
      e.sample(slotLabels(i, *(*slots)[i]), (*slots)[i]->job.load() ? 1.0 : 0.0);
    }
    e.family("devudize_slot_jobs_total", "counter", "Jobs the job slot ran and reported.");
    for (std::size_t i = 0; i < slots->size(); ++i) e.sample(slotLabels(i, *(*slots)[i]), (*slots)[i]->jobsDone.value());
    e.family("devudize_slot_paused", "gauge", "1 while the job slot takes no job, by reason.");
    const std::uint32_t watched = m.pauseWatched.load() | pauseBit(kOllamaDown);
    for (std::size_t i = 0; i < slots->size(); ++i) {
      const metrics::SlotFigures& s = *(*slots)[i];
      const std::uint32_t bits = slotPausedFor(m, s);
      for (std::size_t r = 0; r < std::size(metrics::kPauseReasons); ++r) {
        if ((watched & pauseBit(r)) == 0) continue;
        e.sample(slotLabels(i, s) + fmt::format(",reason=\"{}\"", metrics::kPauseReasons[r]),
                 (bits & pauseBit(r)) != 0 ? 1.0 : 0.0);
      }
    }
  }
  renderGPUs(e, m, nowSteadyNs);
  return e.take();
}

std::string renderStatus(const metrics::Metrics& m, const Identity& id, std::int64_t nowSteadyNs) {
  using base::json::ObjectWriter;
  const Health h = health(m, nowSteadyNs);
  ObjectWriter workloads;
  for (std::size_t i = 0; i < std::size(metrics::kWorkloadNames); ++i) {
    if (!m.workloads[i].registered.load()) continue;
    workloads.encoded(metrics::kWorkloadNames[i], ObjectWriter()
                                                      .boolean("enabled", m.workloads[i].enabled.load())
                                                      .encoded("runs", okErrorJSON(m.workloads[i].runs))
                                                      .finish()
                                                      .value_or("null"));
  }
  auto out =
      ObjectWriter()
          .str("version", id.version)
          .str("os", id.os)
          .str("arch", id.arch)
          .f64("uptime_seconds", secondsSince(m.startedSteadyNs.load(), nowSteadyNs))
          .str("stage", std::string(metrics::stageName(m.stage.load())))
          .encoded("pull", pullJSON(m))
          .boolean("registered", m.registered.value() == 1)
          .boolean("healthy", h.ok)
          .strOmitEmpty("unhealthy_reason", h.reason)
          .encoded("heartbeat", ObjectWriter()
                                    .f64("period_seconds", m.heartbeatPeriodSeconds.value())
                                    .encoded("sent", okErrorJSON(m.heartbeats))
                                    .f64("last_ok_time", m.lastHeartbeatUnix.value())
                                    .encoded("last_error", lastErrorJSON(m.heartbeatError))
                                    .finish()
                                    .value_or("null"))
          .encoded("workloads", workloads.finish().value_or("null"))
          .encoded("pow", ObjectWriter()
                              .i64("candidates", i64(m.powCandidates))
                              .f64("last_search_candidates_per_second", m.powLastRate.value())
                              .f64("last_score", m.powLastScore.value())
                              .encoded("submissions", ObjectWriter()
                                                          .i64("accepted", i64(m.powAccepted))
                                                          .i64("rejected", i64(m.powRejected))
                                                          .i64("error", i64(m.powFailed))
                                                          .finish()
                                                          .value_or("null"))
                              .f64("last_accepted_time", m.powLastAcceptedUnix.value())
                              .encoded("last_error", lastErrorJSON(m.powError))
                              .finish()
                              .value_or("null"))
          .encoded("inference", ObjectWriter()
                                    .encoded("jobs", okErrorJSON(m.inferenceJobs))
                                    .i64("tokens", i64(m.inferenceTokens))
                                    .i64("reply_bytes", i64(m.inferenceReplyBytes))
                                    .encoded("last_error", lastErrorJSON(m.inferenceError))
                                    .finish()
                                    .value_or("null"))
          .encoded("reports", reportsJSON(m))
          .encoded("config", ObjectWriter()
                                 .encoded("polls", okErrorJSON(m.configPolls))
                                 .encoded("last_error", lastErrorJSON(m.configError))
                                 .finish()
                                 .value_or("null"))
          .encoded("updater", ObjectWriter()
                                  .encoded("checks", ObjectWriter()
                                                         .i64("current", i64(m.updateCurrent))
                                                         .i64("installed", i64(m.updateInstalled))
                                                         .i64("refused", i64(m.updateRefused))
                                                         .i64("error", i64(m.updateFailed))
                                                         .finish()
                                                         .value_or("null"))
                                  .encoded("last_error", lastErrorJSON(m.updaterError))
                                  .finish()
                                  .value_or("null"))
          .encoded("models", ObjectWriter()
                                 .encoded("assigned", assignedModelsJSON(m))
                                 .encoded("pulls", okErrorJSON(m.modelPulls))
                                 .encoded("last_error", lastErrorJSON(m.ollamaError))
                                 .finish()
                                 .value_or("null"))
          .i64("jobs_active", m.jobsActive.load())
          .encoded("paused_for", pausedForJSON(m))
          .encoded("pauses", pausesJSON(m))
          .rawOmitEmpty("slots", slotsJSON(m))
          .encoded("gpu_telemetry", gpuJSON(m, nowSteadyNs))
          .finish();
  return out ? *out : std::string("{}");
}

base::Result<std::shared_ptr<Server>> Server::Start(const Address& addr, Identity id, Limits limits, Access access,
                                                   Control control) {
  auto server = std::make_shared<HTTPServer>(std::move(id), limits, std::move(access), std::move(control));
  if (auto st = server->bind(addr); !st) return base::fail(st.error());
  // Never joined: the endpoint serves for the life of the process.
  platform::startDetached([server] { server->serve(); });
  return std::static_pointer_cast<Server>(server);
}

}  // namespace devudize::status
