// The real daemon's status endpoint against hostile clients: one row per
// kind of attack, each run while the daemon mines and heartbeats under a
// descriptor limit of 64 (ulimit -n). A row passes when, during the attack,
// every scrape is answered 200 within the endpoint's deadline, heartbeats go
// on, the daemon's descriptors stay far below its limit and its memory grows
// by no more than a few MiB, and the attacker got the answer the row calls
// for. Nothing here is a rate or a latency target, which would hold on an
// idle machine only: the figures of each row (the slowest scrape, the
// heartbeats) are printed for the record, and what the attacks cost the
// proof-of-work rate is measured by bench/status_bench.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/built.h"
#include "tests/e2e/daemon.h"
#include "tests/e2e/local_dispatcher.h"
#include "tests/e2e/proc.h"
#include "tests/testutil/testutil.h"

namespace devudize::e2e {
namespace hostile_client_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const bool kSanitized = built::sanitized();
constexpr int kFdLimit = 64;
constexpr auto kAttack = 4s;    // how long each attack runs
constexpr auto kDeadline = 5s;  // the endpoint's whole-connection deadline

// A blocking client socket connected to 127.0.0.1:port, or -1.
int dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The status code of the answer on fd (0 when none came), reading until the
// head has arrived.
int readStatus(int fd) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  std::smatch m;
  if (std::regex_search(got, m, std::regex(R"(^HTTP/1\.1 (\d{3}) )"))) return std::stoi(m[1]);
  return 0;
}

// Sends `head` and then `filler` over and over, looking for the answer
// before every send, as a client like curl does in its one loop; returns the
// answer's status (0 when none came). The sending ends when the answer has
// come, the server stops taking bytes, or `cap` bytes went out. Nothing is
// sent once the answer is there to read, so the server's close after its
// linger never meets bytes of ours (a reset, which would destroy the answer
// before it is read), however long this thread waits for a core. The end
// of the attack never cuts a request short: a request ended before it broke
// the limit would be a request of another kind, which the server rightly
// leaves unanswered.
int floodRequest(int port, const std::string& head, const std::string& filler, size_t cap) {
  const int fd = dial(port);
  if (fd < 0) return 0;
  size_t sent = 0;
  std::string_view pending = head;
  while (sent < cap) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 5000) <= 0) break;  // neither taking bytes nor answering
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;
    const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
    pending.remove_prefix(static_cast<size_t>(n));
    if (pending.empty()) pending = filler;
  }
  ::shutdown(fd, SHUT_WR);
  const int status = readStatus(fd);
  ::close(fd);
  return status;
}

// GET /metrics: the status and how long the answer took.
struct Scrape {
  int status = 0;
  Clock::duration took{};
};
Scrape scrapeOnce(int port) {
  const auto start = Clock::now();
  Scrape s;
  const int fd = dial(port);
  if (fd < 0) return s;
  if (sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) s.status = readStatus(fd);
  s.took = Clock::now() - start;
  ::close(fd);
  return s;
}

// What an attack saw: the answers it got, and for held connections how
// many the server ended.
struct Seen {
  std::mutex mu;
  std::vector<int> statuses;
  int held = 0;
  int endedByServer = 0;
  long requests = 0;
  void status(int s) {
    std::lock_guard lock(mu);
    statuses.push_back(s);
  }
};

using Attack = std::function<void(int port, const std::atomic<bool>& stop, Seen& seen)>;

// Connections that say a little now and then and never finish: each must be
// ended by the server at its whole-request deadline.
Attack holdConnections(int count, std::chrono::milliseconds dripEvery) {
  return [count, dripEvery](int port, const std::atomic<bool>& stop, Seen& seen) {
    std::vector<int> fds;
    for (int i = 0; i < count && !stop.load(); ++i) {
      const int fd = dial(port);
      if (fd < 0) break;
      fds.push_back(fd);
      if (dripEvery.count() > 0) sendAll(fd, "GET /metrics HTTP/1.1\r\n");
    }
    // Past the backlog a connect waits for the kernel's SYN retry, so the
    // last ones may be accepted seconds late: each gets its whole deadline,
    // counted from when the last one went out.
    const auto lastDial = Clock::now();
    seen.held = static_cast<int>(fds.size());
    std::vector<bool> ended(fds.size(), false);
    auto allEnded = [&] { return std::find(ended.begin(), ended.end(), false) == ended.end(); };
    while (!(stop.load() && (allEnded() || Clock::now() > lastDial + kDeadline + 2s))) {
      for (size_t i = 0; i < fds.size(); ++i) {
        if (ended[i]) continue;
        char c;
        const ssize_t n = ::recv(fds[i], &c, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          ended[i] = true;
        } else if (dripEvery.count() > 0) {
          sendAll(fds[i], "X");
        }
      }
      std::this_thread::sleep_for(dripEvery.count() > 0 ? dripEvery : 200ms);
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (ended[i]) ++seen.endedByServer;
      ::close(fds[i]);
    }
  };
}

struct Row {
  std::string name;
  Attack attack;
  std::function<void(const Seen&)> check;
};

std::vector<Row> rows() {
  auto answeredOnly = [](int want) {
    return [want](const Seen& s) {
      ASSERT_FALSE(s.statuses.empty());
      for (int st : s.statuses) EXPECT_EQ(st, want);
    };
  };
  std::vector<Row> r;
  r.push_back({"request line of up to 512 MiB",
               [](int port, const std::atomic<bool>& stop, Seen& seen) {
                 const std::string filler(1 << 16, 'a');
                 while (!stop.load()) seen.status(floodRequest(port, "GET /", filler, 512u << 20));
               },
               answeredOnly(414)});
  r.push_back({"one header line of up to 512 MiB",
               [](int port, const std::atomic<bool>& stop, Seen& seen) {
                 const std::string filler(1 << 16, 'b');
                 while (!stop.load()) {
                   seen.status(floodRequest(port, "GET /metrics HTTP/1.1\r\nX-Pad: ", filler, 512u << 20));
                 }
               },
               answeredOnly(431)});
  r.push_back({"256 MiB of ordinary header lines",
               [](int port, const std::atomic<bool>& stop, Seen& seen) {
                 std::string filler;
                 while (filler.size() < (1 << 16)) filler += "X-Pad: " + std::string(90, 'c') + "\r\n";
                 while (!stop.load()) {
                   seen.status(floodRequest(port, "GET /metrics HTTP/1.1\r\n", filler, 256u << 20));
                 }
               },
               answeredOnly(431)});
  r.push_back({"GET /healthz with a 300 MiB body",
               [](int port, const std::atomic<bool>& stop, Seen& seen) {
                 const std::string filler(1 << 16, 'd');
                 while (!stop.load()) {
                   seen.status(floodRequest(port, "GET /healthz HTTP/1.1\r\nContent-Length: 314572800\r\n\r\n",
                                            filler, 300u << 20));
                 }
               },
               answeredOnly(413)});
  r.push_back({"four clients dripping a byte every 500 ms", holdConnections(4, 500ms), [](const Seen& s) {
                 EXPECT_EQ(s.held, 4);
                 EXPECT_EQ(s.endedByServer, 4) << "a slow request outlived its deadline";
               }});
  r.push_back({"200 idle connections", holdConnections(200, 0ms), [](const Seen& s) {
                 EXPECT_EQ(s.held, 200);
                 EXPECT_EQ(s.endedByServer, 200) << "an idle connection outlived its deadline";
               }});
  r.push_back({"scrape flood from two clients",
               [](int port, const std::atomic<bool>& stop, Seen& seen) {
                 auto flood = [&] {
                   while (!stop.load()) {
                     const Scrape s = scrapeOnce(port);
                     std::lock_guard lock(seen.mu);
                     ++seen.requests;
                     if (s.status != 200 || s.took >= kDeadline) seen.statuses.push_back(s.status);
                   }
                 };
                 std::thread a(flood), b(flood);
                 a.join();
                 b.join();
               },
               [](const Seen& s) {
                 // Each client's first scrape starts before the attack ends.
                 EXPECT_GE(s.requests, 2);
                 EXPECT_TRUE(s.statuses.empty()) << "a flood scrape was not answered 200 within the deadline";
               }});
  return r;
}

TEST(HostileClient, TheStatusEndpointHoldsAndTheDaemonWorksOn) {
  testutil::TempDir dir;
  // Proof of work off: the rows are about the endpoint and the heartbeats,
  // and a search beside them only kept a core busy for the whole minute.
  const std::string config = (dir.path() / "config.json").string();
  std::ofstream(config) << R"({"workloads":[{"name":"trell_pow","enabled":false}]})";
  LocalDispatcher dispatcher({"--heartbeat-sec", "1", "--config", config});
  const std::string cmd = "ulimit -n " + std::to_string(kFdLimit) + " && exec \"$0\" \"$@\"";
  Daemon d({"-c", cmd, binary(), "-id=prov-hostile-client", "-dispatcher=" + dispatcher.url()},
           {{"PATH", "/usr/bin:/bin"},
            {"LOCALAPPDATA", dir.path().string()},
            {"TANDREL_MOCK_GPU", "1"},
            {"DEVUDIZE_STATUS_ADDR", "127.0.0.1:0"}},
           "/bin/sh");
  ASSERT_TRUE(d.waitForLine("status endpoint: http://127.0.0.1:")) << d.rawStderr();
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running")) << d.rawStderr();
  int port = 0;
  for (const auto& l : d.lines()) {
    std::smatch m;
    if (std::regex_search(l, m, std::regex(R"(127\.0\.0\.1:(\d+)/metrics)"))) port = std::stoi(m[1]);
  }
  ASSERT_GT(port, 0);
  ASSERT_TRUE(dispatcher.log().waitForCount("heartbeat provider=prov-hostile-client", 2, 30s));
  const size_t baseFds = openDescriptors(d.pid());
  std::printf("baseline: %zu descriptors, %.1f MiB resident\n", baseFds,
              static_cast<double>(procStatusBytes(d.pid(), "VmRSS:")) / (1 << 20));

  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const size_t rssBefore = procStatusBytes(d.pid(), "VmRSS:");
    resetPeakRss(d.pid());
    const size_t beatsBefore = dispatcher.count("heartbeat provider=prov-hostile-client");
    std::atomic<bool> stop{false};
    std::atomic<size_t> maxFds{0};
    Seen seen;
    std::thread attacker([&] { row.attack(port, stop, seen); });
    std::thread sampler([&] {
      while (!stop.load()) {
        maxFds = std::max(maxFds.load(), openDescriptors(d.pid()));
        std::this_thread::sleep_for(20ms);
      }
    });
    // Scrapes in the middle of the attack.
    std::this_thread::sleep_for(kAttack / 2);
    Clock::duration slowest{};
    for (int i = 0; i < 3; ++i) {
      const Scrape s = scrapeOnce(port);
      EXPECT_EQ(s.status, 200) << "scrape " << i;
      slowest = std::max(slowest, s.took);
    }
    std::this_thread::sleep_for(kAttack / 2);
    // Held connections are checked once their deadline has surely passed.
    std::this_thread::sleep_for(2s);
    stop = true;
    attacker.join();
    sampler.join();
    const size_t beats = dispatcher.count("heartbeat provider=prov-hostile-client") - beatsBefore;
    const size_t peak = peakRss(d.pid());
    const double growthMiB = (static_cast<double>(peak) - static_cast<double>(rssBefore)) / (1 << 20);
    std::printf("%-45s scrape %4lld ms, descriptors max %zu (limit %d), peak RSS +%.1f MiB, heartbeats %zu in %lld s\n",
                row.name.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()),
                maxFds.load(), kFdLimit, growthMiB, beats,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kAttack + 2s).count()));
    ASSERT_TRUE(running(d.pid())) << d.rawStderr();
    // However busy the machine, a scraper is never held out until its
    // deadline by what the attackers hold.
    EXPECT_LT(slowest, kDeadline);
    // The endpoint's cap of 16 connections, and a few for the daemon's own
    // exchanges, which open and close connections of their own meanwhile.
    EXPECT_LE(maxFds.load(), baseFds + 16 + 6);
    EXPECT_LT(maxFds.load(), static_cast<size_t>(kFdLimit) - 16);
    if (!kSanitized) {
      EXPECT_LT(growthMiB, 8.0);
    }
    // One a second over six: the heartbeat went on through the attack. A
    // machine busy with other work may delay a beat or two, never all.
    EXPECT_GE(beats, 2u);
    row.check(seen);
  }
  const auto lines = d.lines();
  EXPECT_TRUE(matching(lines, "heartbeat:").empty()) << d.rawStderr();
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
  EXPECT_EQ(dispatcher.stop(), 0);
}

}  // namespace hostile_client_test
}  // namespace devudize::e2e
