// The real daemon against misbehaving peers: one row per kind of
// misbehaviour. A row passes when the exchange it hits ends within its
// bound, the daemon is still running, the next exchange of that kind
// succeeds, and the daemon's peak memory during the row stays under the
// body cap plus a few MiB.
//
// The rows hit the configuration fetch, the exchange the daemon repeats
// fastest (DEVUDIZE_CONFIG_INTERVAL=1) and whose failures it logs, with the
// exchange limit shortened to kBound (DEVUDIZE_EXCHANGE_TIMEOUT); the
// heartbeat gets the rows where it differs. Registration, TLS and the proxy
// variables, where a misbehaving peer is meant to stop the start, follow
// the table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "internal/platform/platform.h"
#include "tests/e2e/built.h"
#include "tests/e2e/daemon.h"
#include "tests/e2e/fake_dispatcher.h"
#include "tests/e2e/hostile_peer.h"
#include "tests/e2e/proc.h"

namespace devudize::e2e {
namespace hostile_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A sanitized daemon runs slower and keeps freed memory in quarantine or
// shadow: the bounds widen and its memory says nothing about the daemon's.
const bool kSanitized = built::sanitized();
const auto kBound = kSanitized ? 4s : 2s;  // the exchange limit the daemon runs with here
const auto kGrace = kSanitized ? 4s : 1s;  // for the test's own bookkeeping
// Under ThreadSanitizer a daemon that takes in tens of MiB at full speed
// does not finish within any bound worth keeping; those rows are about
// memory, which only the plain build can judge.
const bool kBulkRows = !built::threadSanitized();
constexpr size_t kBodyCap = 64u << 20;  // the HTTP layer's cap on a kept body
constexpr size_t kSlack = 16u << 20;    // the daemon itself, threads, buffers

const std::string kConfig = "/v1/provider/config";
const std::string kHeartbeat = "/v1/provider/heartbeat";
const std::string kFetchFailed = "[config] fetch failed: ";
const std::string kBeatFailed = "heartbeat: ";

size_t countLines(const Daemon& d, const std::string& prefix) {
  const auto lines = d.lines();
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

std::string chunk(std::string_view data) {
  std::ostringstream out;
  out << std::hex << data.size() << "\r\n" << data << "\r\n";
  return out.str();
}

// The good configuration turns proof of work off: the rows are about the
// exchanges, and a search beside them would only keep a core busy.
const Behaviour kGoodConfig = [](Conn& c, const RawRequest&) {
  return c.write(httpAnswer(200, R"({"workloads":[{"name":"trell_pow","enabled":false}]})"));
};

struct Row {
  std::string name;
  std::string path;                 // the exchange it hits
  std::vector<Behaviour> answers;   // the misbehaving answers, one per request
  std::string failure;              // the daemon's failure line, or "" when the exchange succeeds
  std::string detail;               // a part of that line, when it matters
  bool bulk = false;                // moves tens of MiB
};

std::vector<Row> rows() {
  const std::string json = R"({"workloads":[]})";
  std::vector<Row> r;
  r.push_back({"slow header", kConfig, {[](Conn& c, const RawRequest&) {
                 c.pause(kBound + 1s);
                 return false;
               }},
               kFetchFailed, "timed out"});
  r.push_back({"1 byte/s drip", kConfig, {[](Conn& c, const RawRequest&) {
                 if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")) return false;
                 for (int i = 0; i < 5 && c.write("{") && c.pause(1s); ++i) {
                 }
                 return false;
               }},
               // What arrived before the limit is decoded, and fails.
               kFetchFailed, "invalid character"});
  r.push_back({"stall mid-body", kConfig, {[json](Conn& c, const RawRequest&) {
                 c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + json.substr(0, 8));
                 c.pause(kBound + 1s);
                 return false;
               }},
               kFetchFailed, "unexpected end of JSON input"});
  r.push_back({"reset mid-body", kConfig, {[json](Conn& c, const RawRequest&) {
                 c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + json.substr(0, 8));
                 c.reset();
                 return false;
               }},
               kFetchFailed, ""});
  r.push_back({"endless chunked body", kConfig, {[](Conn& c, const RawRequest&) {
                 const std::string piece = chunk(std::string(1 << 16, ' '));
                 if (!c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return false;
                 while (c.write(piece)) {
                 }
                 return false;
               }},
               kFetchFailed, "response body exceeds the 64 MiB limit", true});
  r.push_back({"huge Content-Length", kConfig, {[json](Conn& c, const RawRequest&) {
                 c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000\r\n\r\n" + json);
                 return false;
               }},
               // What arrived is one whole value, which is all a broken-off
               // answer is read for: a success.
               "", ""});
  r.push_back({"truncated body", kConfig, {[json](Conn& c, const RawRequest&) {
                 c.write("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + json.substr(0, 10));
                 return false;
               }},
               kFetchFailed, ""});
  r.push_back({"garbage instead of HTTP", kConfig, {[](Conn& c, const RawRequest&) {
                 c.write(std::string("\x16\x03\x01\xff\xfe garbage\r\n\r\n", 17));
                 return false;
               }},
               kFetchFailed, ""});
  r.push_back({"non-UTF-8 bytes as the body", kConfig, {[](Conn& c, const RawRequest&) {
                 return c.write(httpAnswer(200, "\xff\xfe\xfd\x80"));
               }},
               kFetchFailed, "invalid character"});
  r.push_back({"non-UTF-8 bytes inside a string", kConfig, {[](Conn& c, const RawRequest&) {
                 return c.write(httpAnswer(200, "{\"workloads\":[{\"name\":\"\xff\xfe\x80\",\"enabled\":true}]}"));
               }},
               "", ""});
  // Made once, before the row starts: building 50 MiB must not eat into the
  // daemon's bound.
  auto deep = std::make_shared<const std::string>(httpAnswer(200, std::string(50u << 20, '[')));
  r.push_back({"50 MiB of nesting", kConfig, {[deep](Conn& c, const RawRequest&) { return c.write(*deep); }},
               kFetchFailed, "exceeded max depth", true});
  r.push_back({"redirect loop", kConfig, {[](Conn& c, const RawRequest&) {
                 return c.write("HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
               }},
               // Ten redirects followed, then the last answer counts.
               kFetchFailed, "config: 302"});
  r.push_back({"5xx storm", kConfig, std::vector<Behaviour>(4, [](Conn& c, const RawRequest&) {
                 return c.write(httpAnswer(503, "overloaded", "text/plain"));
               }),
               kFetchFailed, "config: 503"});
  r.push_back({"2xx heartbeat answer past the body cap", kHeartbeat, {[](Conn& c, const RawRequest&) {
                 const std::string piece = chunk(std::string(1 << 20, 'x'));
                 if (!c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return false;
                 for (int i = 0; i < 80; ++i) {
                   if (!c.write(piece)) return false;
                 }
                 return c.write("0\r\n\r\n");
               }},
               "", "", true});
  return r;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    peer.answer("/v1/provider/register", [](Conn& c, const RawRequest&) {
      return c.write(httpAnswer(200, R"({"ok":true,"worker_token":"tok","heartbeat_sec":1,"assigned_models":[]})"));
    });
    for (const std::string p : {"/v1/provider/jobs/result", "/v1/provider/jobs/next"}) {
      peer.answer(p, [](Conn& c, const RawRequest&) { return c.write("HTTP/1.1 204 No Content\r\n\r\n"); });
    }
    peer.answer(kHeartbeat, [this](Conn& c, const RawRequest&) {
      const bool ok = c.write(httpAnswer(200, R"({"ok":true})"));
      ++goodBeats;
      return ok;
    });
    peer.answer("/v1/provider/pow/submit",
                [](Conn& c, const RawRequest&) { return c.write(httpAnswer(200, R"({"score":1})")); });
    peer.answer("/v1/version",
                [](Conn& c, const RawRequest&) { return c.write(httpAnswer(200, R"({"version":"0.1.0"})")); });
    peer.answer(kConfig, [this](Conn& c, const RawRequest& req) {
      const bool ok = kGoodConfig(c, req);
      ++goodConfigs;
      return ok;
    });
    peer.answer("/loop", [](Conn& c, const RawRequest&) {
      return c.write("HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
    });
    peer.start();
  }
  std::map<std::string, std::string> env() {
    return {{"LOCALAPPDATA", dir.path().string()},
            {"TANDREL_DISPATCHER", peer.url()},
            {"TANDREL_MOCK_GPU", "1"},
            {"DEVUDIZE_CONFIG_INTERVAL", "1"},
            {"DEVUDIZE_EXCHANGE_TIMEOUT", std::to_string(std::chrono::seconds(kBound).count())}};
  }
  size_t goodAnswers(const std::string& path) const { return path == kConfig ? goodConfigs : goodBeats; }
  bool waitGood(const std::string& path, size_t n, std::chrono::milliseconds timeout) const {
    const auto end = Clock::now() + timeout;
    while (goodAnswers(path) < n) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::atomic<size_t> goodConfigs{0};
  std::atomic<size_t> goodBeats{0};
  testutil::TempDir dir;
  HostilePeer peer;
};

TEST_F(Hostile, EveryRowEndsInItsBoundAndTheDaemonCarriesOn) {
  Daemon d({"-id=prov-hostile"}, env());
  ASSERT_TRUE(d.waitForLine("running — provider=prov-hostile")) << d.rawStderr();
  ASSERT_TRUE(waitGood(kConfig, 1, 10s));

  size_t worstPeak = 0;
  std::string worstRow;
  for (const Row& row : rows()) {
    if (row.bulk && !kBulkRows) continue;
    SCOPED_TRACE(row.name);
    const std::string failLine = row.path == kConfig ? kFetchFailed : kBeatFailed;
    const size_t failedBefore = countLines(d, failLine);
    resetPeakRss(d.pid());
    // Each misbehaving answer notes when its request arrived.
    const size_t n = row.answers.size();
    std::atomic<size_t> started{0};
    std::vector<Behaviour> answers;
    for (const auto& a : row.answers) {
      answers.push_back([&started, a](Conn& c, const RawRequest& req) {
        ++started;
        return a(c, req);
      });
    }
    peer.queue(row.path, answers);

    // The misbehaving exchanges, each ended by the daemon within the bound:
    // a poll interval for the request to come, the bound for it to end.
    const auto start = Clock::now();
    const auto limit = n * (kBound + 1500ms) + kGrace;
    while (started < n && Clock::now() - start < limit) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(started.load(), n) << d.rawStderr();
    if (!row.failure.empty()) {
      ASSERT_TRUE(d.waitForCount(row.failure, failedBefore + n, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                    limit - (Clock::now() - start))))
          << d.rawStderr();
      const auto lines = d.lines();
      const auto last = std::find_if(lines.rbegin(), lines.rend(),
                                     [&](const std::string& l) { return l.rfind(row.failure, 0) == 0; });
      // Sanitized, a large body may take the whole bound to arrive, so it
      // can end by the time limit rather than the reason the row names.
      if (!kSanitized) {
        EXPECT_THAT(*last, ::testing::HasSubstr(row.detail));
      }
    }

    // The next exchange of the same kind succeeds: two more good answers
    // written whole, and no new failure line.
    const size_t failedAfterRow = countLines(d, failLine);
    const size_t good = goodAnswers(row.path);
    ASSERT_TRUE(waitGood(row.path, good + 2, 10s));
    EXPECT_EQ(countLines(d, failLine), failedAfterRow) << d.rawStderr();
    if (row.failure.empty()) {
      EXPECT_EQ(failedAfterRow, failedBefore) << d.rawStderr();
    }
    ASSERT_TRUE(running(d.pid()));

    const size_t peak = peakRss(d.pid());
    if (!kSanitized) {
      EXPECT_LT(peak, kBodyCap + kSlack) << peak / (1 << 20) << " MiB";
    }
    if (peak > worstPeak) {
      worstPeak = peak;
      worstRow = row.name;
    }
    std::printf("hostile row %-40s peak %6.1f MiB\n", row.name.c_str(), peak / 1048576.0);
  }
  std::printf("worst hostile row: %s, peak %.1f MiB\n", worstRow.c_str(), worstPeak / 1048576.0);
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
}

TEST_F(Hostile, ServerRestartBetweenRequestsIsNotAFailure) {
  Daemon d({"-id=prov-restart"}, env());
  ASSERT_TRUE(d.waitForLine("running — provider=prov-restart")) << d.rawStderr();
  for (int i = 0; i < 3; ++i) {
    // Between two polls every kept connection goes, as in a restart; the
    // daemon must find out on its own and connect again.
    const size_t good = goodConfigs;
    ASSERT_TRUE(waitGood(kConfig, good + 1, 10s));
    peer.dropIdleConnections();
  }
  ASSERT_TRUE(waitGood(kConfig, goodConfigs + 2, 10s));
  EXPECT_EQ(countLines(d, kFetchFailed), 0u) << d.rawStderr();
  EXPECT_EQ(countLines(d, kBeatFailed), 0u) << d.rawStderr();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
}

// Peers whose misbehaviour is meant to stop the start: the daemon ends at
// once with its fatal registration line, within the bound, and sends nothing
// further.
TEST(HostileStart, RefusedWithOneFatalLine) {
  testutil::TempDir dir;
  // A TLS server with a certificate nobody vouches for.
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  ASSERT_TRUE(platform::runCapture("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                               cert, "-days", "1", "-subj", "/CN=127.0.0.1"}));
  const int tlsPort = testutil::closedPort();
  Daemon tls({"s_server", "-accept", "127.0.0.1:" + std::to_string(tlsPort), "-cert", cert, "-key", key, "-www",
              "-quiet"},
             {}, "/usr/bin/openssl");
  ASSERT_TRUE(testutil::waitListening(tlsPort, 10s));

  HostilePeer peer;
  peer.answer("/v1/provider/register", [](Conn& c, const RawRequest&) {
    return c.write(httpAnswer(200, R"({"ok":true,"worker_token":"tok\r\nX-Injected: yes","heartbeat_sec":1})"));
  });
  peer.start();

  struct Case {
    std::string name;
    std::string dispatcher;
    std::string line;  // the fatal line, or its start
  } cases[] = {
      {"self-signed certificate", "https://127.0.0.1:" + std::to_string(tlsPort),
       "register: Post \"https://127.0.0.1:" + std::to_string(tlsPort) + "/v1/provider/register\": "},
      {"CR/LF in the worker token", peer.url(), "register: worker token holds a line break or NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    Daemon d({"-id=p"}, {{"LOCALAPPDATA", dir.path().string()},
                         {"TANDREL_DISPATCHER", c.dispatcher},
                         {"TANDREL_MOCK_GPU", "1"},
                         {"DEVUDIZE_EXCHANGE_TIMEOUT", std::to_string(std::chrono::seconds(kBound).count())}});
    EXPECT_EQ(d.wait(kBound + 5s), 1) << d.rawStderr();
    EXPECT_LT(Clock::now() - start, kBound + 3s);
    const auto lines = d.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), ::testing::StartsWith(c.line));
    if (c.name == "self-signed certificate") {
      EXPECT_THAT(lines.back(), ::testing::HasSubstr("certificate"));
    }
  }
  EXPECT_EQ(peer.served(kHeartbeat), 0u);
  EXPECT_EQ(peer.served(kConfig), 0u);
}

// Proxy variables that point nowhere, in both spellings: a dispatcher on
// the loopback address is reached directly, and the daemon runs.
TEST_F(Hostile, DeadProxiesDoNotStandBetweenTheDaemonAndALoopbackDispatcher) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(testutil::closedPort());
  auto e = env();
  for (const std::string v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    e[v] = dead;
  }
  Daemon d({"-id=prov-proxy"}, e);
  ASSERT_TRUE(d.waitForLine("running — provider=prov-proxy")) << d.rawStderr();
  ASSERT_TRUE(waitGood(kConfig, 2, 10s));
  ASSERT_TRUE(waitGood(kHeartbeat, 1, 10s));
  EXPECT_EQ(countLines(d, kFetchFailed), 0u) << d.rawStderr();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
}

}  // namespace hostile_test
}  // namespace devudize::e2e
