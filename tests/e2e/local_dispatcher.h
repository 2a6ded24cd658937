// The devdispatcher binary as the end-to-end roads drive it: a child
// process on a port of its own, its log read like the daemon's and its
// records read back from GET /admin/state.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "tests/e2e/daemon.h"

namespace devudize::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct RecordedResult {
  std::string jobID;
  std::string provider;
  bool ok = false;
  std::string result;
  std::string error;
  std::int64_t tokens = 0;
};

// GET /admin/state as the test reads it.
struct State {
  std::int64_t registrations = 0, heartbeats = 0, results = 0, powSubmissions = 0, jobsQueued = 0, jobsIssued = 0,
               unauthorized = 0, configServed = 0, downloads = 0;
  std::vector<RecordedResult> recentResults;
  std::vector<std::string> heartbeatProviders;
  std::vector<std::int64_t> heartbeatUptimes;
  std::vector<std::int64_t> recentScores;
  // Every body that reached the result endpoint, answered or not.
  std::vector<std::string> reportBodies;
  std::int64_t reportsFailed = 0;
};

inline State parseState(const std::string& body) {
  State s;
  auto results = [&s](std::string_view raw) {
    return base::json::decodeArray(raw, [&s](std::string_view el) {
      RecordedResult r;
      base::json::RawText result;
      auto st = base::json::decodeObject(el, {{"job_id", &r.jobID},
                                        {"provider_id", &r.provider},
                                        {"ok", &r.ok},
                                        {"result", &result},
                                        {"error", &r.error},
                                        {"tokens", &r.tokens}});
      r.result = result.text;
      s.recentResults.push_back(std::move(r));
      return st;
    });
  };
  auto beats = [&s](std::string_view raw) {
    return base::json::decodeArray(raw, [&s](std::string_view el) {
      std::string provider;
      std::int64_t uptime = 0;
      auto st = base::json::decodeObject(el, {{"provider_id", &provider}, {"uptime_sec", &uptime}});
      s.heartbeatProviders.push_back(provider);
      s.heartbeatUptimes.push_back(uptime);
      return st;
    });
  };
  auto scores = [&s](std::string_view raw) {
    return base::json::decodeArray(raw, [&s](std::string_view el) {
      std::int64_t n = 0;
      auto st = base::json::decodeInt(el, n);
      s.recentScores.push_back(n);
      return st;
    });
  };
  auto bodies = [&s](std::string_view raw) {
    return base::json::decodeArray(raw, [&s](std::string_view el) {
      std::string b;
      auto st = base::json::decodeString(el, b);
      s.reportBodies.push_back(std::move(b));
      return st;
    });
  };
  auto st = base::json::decodeFirst(body, {{"registrations", &s.registrations},
                                     {"heartbeats", &s.heartbeats},
                                     {"results", &s.results},
                                     {"pow_submissions", &s.powSubmissions},
                                     {"jobs_queued", &s.jobsQueued},
                                     {"jobs_issued", &s.jobsIssued},
                                     {"unauthorized", &s.unauthorized},
                                     {"config_served", &s.configServed},
                                     {"downloads", &s.downloads},
                                     {"recent_results", base::json::Field::Decoder(results)},
                                     {"recent_heartbeats", base::json::Field::Decoder(beats)},
                                     {"recent_scores", base::json::Field::Decoder(scores)},
                                     {"report_bodies", base::json::Field::Decoder(bodies)},
                                     {"reports_failed", &s.reportsFailed}});
  EXPECT_TRUE(st) << st.error().message << " in " << body;
  return s;
}

// The devdispatcher binary on a port of its own (--port 0 unless the
// arguments name one), its log read like the daemon's.
class LocalDispatcher {
 public:
  explicit LocalDispatcher(std::vector<std::string> args) : proc_(withPort(std::move(args)), {}, built::kDevdispatcher) {
    if (!proc_.waitForLine("listening on http://127.0.0.1:", 10s)) {
      ADD_FAILURE() << "devdispatcher did not start: " << proc_.rawStderr();
      return;
    }
    const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
    for (const auto& l : proc_.lines()) {
      std::smatch m;
      if (std::regex_match(l, m, listening)) port_ = std::stoi(m[1]);
    }
    EXPECT_GT(port_, 0) << proc_.rawStderr();
  }
  int port() const { return port_; }
  // Queues a job for `model` through the admin endpoint; the answer's status
  // (201: queued), 0 when none came.
  int queueJob(const std::string& id, const std::string& model = "llama3:8b") {
    httplib::Client admin("127.0.0.1", port_);
    const std::string job = R"({"id":")" + id + R"(","model":")" + model + R"(","payload":{"model":")" + model +
                            R"(","prompt":"x","stream":false}})";
    auto res = admin.Post("/admin/jobs", job, "application/json");
    return res ? res->status : 0;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Daemon& log() { return proc_; }
  std::vector<std::string> lines() const { return proc_.lines(); }
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : proc_.lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  State state() {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get("/admin/state");
    if (!res || res->status != 200) {
      ADD_FAILURE() << "GET /admin/state failed";
      return {};
    }
    return parseState(res->body);
  }
  // Interrupts it; returns its exit status after checking its last lines.
  int stop() {
    proc_.signal(SIGINT);
    const int status = proc_.wait();
    // An exchange in flight when the signal came is still answered and
    // logged between these two lines.
    const auto lines = proc_.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "stopping on interrupt"), lines.end());
    EXPECT_EQ(lines.empty() ? "" : lines.back(), "stopped") << proc_.rawStderr();
    return status;
  }

 private:
  static std::vector<std::string> withPort(std::vector<std::string> args) {
    if (std::find(args.begin(), args.end(), "--port") == args.end()) {
      args.insert(args.end(), {"--port", "0"});
    }
    return args;
  }
  Daemon proc_;
  int port_ = 0;
};

inline std::vector<std::string> matching(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.starts_with(prefix)) out.push_back(l);
  return out;
}

// The dispatcher's exchanges from the first line equal to `from` on, one
// letter each: J for a line starting with `poll`, P for one starting with
// `submit`. Reads how the daemon behaved after a configuration was served.
inline std::string exchangesSince(const std::vector<std::string>& lines, const std::string& from,
                                  const std::string& poll, const std::string& submit) {
  std::string seq;
  bool seen = false;
  for (const auto& l : lines) {
    seen = seen || l == from;
    if (!seen) continue;
    if (l.starts_with(poll)) seq += 'J';
    if (l.starts_with(submit)) seq += 'P';
  }
  return seq;
}

// The way an operator changes the served document: a whole new file put in
// place by rename, so the dispatcher never reads half of one.
inline void replaceFile(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc | std::ios::binary);
    f << text;
  }
  fs::rename(tmp, path);
}

}  // namespace devudize::e2e
