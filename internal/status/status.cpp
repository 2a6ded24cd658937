#include "internal/status/status.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/platform/platform.h"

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

std::int64_t i64(const metrics::Counter& c) { return static_cast<std::int64_t>(c.value()); }

class HTTPServer final : public Server {
 public:
  HTTPServer(Identity id) : id_(std::move(id)) {
    // Scrapes are rare and quick: two workers, and no client may hold one
    // for long.
    server_.new_task_queue = [] { return new httplib::ThreadPool(2); };
    server_.set_read_timeout(5, 0);
    server_.set_write_timeout(5, 0);
    server_.set_keep_alive_timeout(5);
    server_.set_socket_options(
        [](socket_t sock) { platform::prepareExclusiveListener(static_cast<std::uintptr_t>(sock)); });
    server_.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(renderMetrics(metrics::daemon(), id_, metrics::steadyNowNs()), std::string(kMetricsContentType));
    });
    server_.Get("/status", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(renderStatus(metrics::daemon(), id_, metrics::steadyNowNs()) + "\n", "application/json");
    });
    server_.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
      const Health h = health(metrics::daemon(), metrics::steadyNowNs());
      res.status = h.ok ? 200 : 503;
      res.set_content(h.ok ? std::string("ok\n") : h.reason + "\n", "text/plain; charset=utf-8");
    });
  }

  base::Status bind(const Address& addr) {
    host_ = addr.host.empty() ? "0.0.0.0" : addr.host;
    const std::string& host = host_;
    if (addr.port == 0) {
      port_ = server_.bind_to_any_port(host);
      if (port_ < 0) return base::fail(fmt::format("cannot listen on {}", hostPort(addr.host, addr.port)));
    } else {
      if (!server_.bind_to_port(host, addr.port)) {
        return base::fail(fmt::format("cannot listen on {}", hostPort(addr.host, addr.port)));
      }
      port_ = addr.port;
    }
    return {};
  }

  void serve() { server_.listen_after_bind(); }
  int port() const override { return port_; }
  std::string address() const override { return hostPort(host_, port_); }

 private:
  const Identity id_;
  httplib::Server server_;
  std::string host_;
  int port_ = 0;
};

}  // namespace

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

std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Health health(const metrics::Metrics& m, std::int64_t nowSteadyNs) {
  if (m.registered.value() != 1) return {false, "not registered"};
  const std::int64_t started = m.heartbeatStartedSteadyNs.load();
  if (started == 0) return {false, "heartbeats not started"};
  const std::int64_t last = std::max(m.lastHeartbeatSteadyNs.load(), started);
  const double period = m.heartbeatPeriodSeconds.value();
  const double quiet = secondsSince(last, nowSteadyNs);
  if (quiet > 3 * period) {
    return {false, fmt::format("no successful heartbeat for {:.0f} s (period {} s)", quiet,
                               base::json::formatNumber(period))};
  }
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

  e.family("devudize_config_polls_total", "counter", "Network configuration polls, by result.")
      .okError(m.configPolls);
  e.family("devudize_update_checks_total", "counter",
           "Self-update checks: already current, release installed, release refused, or failed.")
      .sample("result=\"current\"", m.updateCurrent.value())
      .sample("result=\"installed\"", m.updateInstalled.value())
      .sample("result=\"refused\"", m.updateRefused.value())
      .sample("result=\"error\"", m.updateFailed.value());
  e.family("devudize_model_pulls_total", "counter", "Model pulls at start-up, by result.").okError(m.modelPulls);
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
          .str("provider_id", id.providerID)
          .f64("uptime_seconds", secondsSince(m.startedSteadyNs.load(), nowSteadyNs))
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
                                 .encoded("pulls", okErrorJSON(m.modelPulls))
                                 .encoded("last_error", lastErrorJSON(m.ollamaError))
                                 .finish()
                                 .value_or("null"))
          .finish();
  return out ? *out : std::string("{}");
}

base::Result<std::shared_ptr<Server>> Server::Start(const Address& addr, Identity id) {
  auto server = std::make_shared<HTTPServer>(std::move(id));
  if (auto st = server->bind(addr); !st) return base::fail(st.error());
  // Never joined: the endpoint serves for the life of the process.
  std::thread([server] { server->serve(); }).detach();
  return std::static_pointer_cast<Server>(server);
}

}  // namespace devudize::status
