// The status endpoint of a daemon under test, as a scraper and a
// supervisor read it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "tests/e2e/daemon.h"
#include "tests/testutil/prometheus.h"

namespace devudize::e2e {

// The port of the "status endpoint: http://127.0.0.1:PORT/..." line.
inline int statusPort(Daemon& d, std::chrono::milliseconds within = std::chrono::seconds(40)) {
  if (!d.waitForLine("status endpoint: http://127.0.0.1:", within)) return 0;
  const std::regex line(R"(status endpoint: http://127\.0\.0\.1:(\d+)/metrics, /status, /healthz)");
  for (const auto& l : d.lines()) {
    std::smatch m;
    if (std::regex_match(l, m, line)) return std::stoi(m[1]);
  }
  return 0;
}

inline testutil::Exposition scrape(int port) {
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/metrics");
  if (!res) {
    ADD_FAILURE() << "GET /metrics: " << httplib::to_string(res.error());
    return {};
  }
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4");
  auto parsed = testutil::parseExposition(res->body);
  EXPECT_EQ(parsed.error, "") << res->body;
  if (const auto said = testutil::promtoolCheckMetrics(res->body)) {
    EXPECT_EQ(*said, "") << res->body;
  }
  return parsed;
}

inline double at(const testutil::Exposition& e, const std::string& series) {
  const auto it = e.samples.find(series);
  if (it == e.samples.end()) {
    ADD_FAILURE() << series << " is not exposed";
    return -1;
  }
  return it->second;
}

// /healthz's answer and /status's stage, read together.
struct Seen {
  int health = 0;
  std::string reason;
  std::string stage;
};
inline Seen look(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(5, 0);
  Seen s;
  if (auto h = client.Get("/healthz")) {
    s.health = h->status;
    s.reason = h->body;
  }
  if (auto st = client.Get("/status")) {
    const std::regex stage(R"re("stage":"([a-z]+)")re");
    std::smatch m;
    if (std::regex_search(st->body, m, stage)) s.stage = m[1];
  }
  return s;
}

// Polls until `pred` holds for what the endpoint says, or the time is up.
template <typename Pred>
Seen lookUntil(int port, Pred pred, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  Seen s = look(port);
  while (!pred(s) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a scraper's pace; the daemon offers no event to wait for
    s = look(port);
  }
  return s;
}

}  // namespace devudize::e2e
