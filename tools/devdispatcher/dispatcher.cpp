#include "tools/devdispatcher/dispatcher.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"

namespace devudize::devdispatcher {
namespace json = base::json;
namespace fs = std::filesystem;

namespace {

// Set by a handler that wrote its own log line for the exchange; the server
// logger writes a plain line for every exchange that no handler described
// (a 404, or a 413 that httplib answered before any handler ran). httplib
// runs the handler and the logger of one request on the same thread.
thread_local bool exchangeLogged = false;

void note(const std::string& line) {
  base::logLine(line);
  exchangeLogged = true;
}

// How many records of each kind GET /admin/state lists.
constexpr std::size_t kStateListed = 50;

std::string hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0xf];
  }
  return out;
}

base::Result<std::string> randomToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return base::fail("random source failed");
  return hex(bytes, sizeof bytes);
}

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

base::Result<std::string> readFile(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return base::fail(path + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail(path + ": " + std::strerror(errno));
  // One bulk copy, not a character at a time: a release is megabytes.
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) return base::fail(path + ": read failed");
  return std::move(data).str();
}

std::string errorJSON(std::string_view message) {
  std::string out = "{\"error\":";
  json::appendString(out, message);
  out += '}';
  return out;
}

void answer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

std::string listJSON(const std::vector<std::string>& items) {
  json::ArrayWriter out;
  for (const auto& item : items) out.str(item);
  return out.finish();
}

// A long text cut for a log line.
std::string clip(std::string_view s, std::size_t max = 200) {
  if (s.size() <= max) return std::string(s);
  return std::string(s.substr(0, max)) + "…";
}

bool isLoopback(std::string_view addr) {
  return addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

template <typename T>
void pushBounded(std::vector<T>& v, T item) {
  if (v.size() >= Dispatcher::kMaxRecords) v.erase(v.begin());
  v.push_back(std::move(item));
}

std::string base64(const unsigned char* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// The Ed25519 private key of a PEM file.
base::Result<std::shared_ptr<EVP_PKEY>> loadReleaseKey(const std::string& path) {
  auto pem = readFile(path);
  if (!pem) return base::fail(pem.error());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                &BIO_free);
  std::shared_ptr<EVP_PKEY> key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
                                EVP_PKEY_free);
  ERR_clear_error();
  if (!key) return base::fail(path + ": not a PEM private key");
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return base::fail(path + ": not an Ed25519 key");
  return key;
}

// base64 of the Ed25519 signature of `message`.
base::Result<std::string> sign(EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  const bool ok = ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()) == 1;
  ERR_clear_error();
  if (!ok) return base::fail("signing failed");
  return base64(sig, len);
}

}  // namespace

std::string displayHost(const std::string& addr) {
  return addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
}

base::Result<int> bindServer(httplib::Server& server, const std::string& listen, int port) {
  errno = 0;
  const int bound = port == 0 ? server.bind_to_any_port(listen) : (server.bind_to_port(listen, port) ? port : -1);
  if (bound < 0) {
    const std::string why = errno != 0 ? std::strerror(errno) : "address not available";
    return base::fail("cannot bind " + displayHost(listen) + ":" + std::to_string(port) + ": " + why);
  }
  return bound;
}

int leadingZeroBits(std::string_view hexDigest) {
  int bits = 0;
  for (char c : hexDigest) {
    const int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) break;
    if (v == 0) {
      bits += 4;
      continue;
    }
    bits += std::countl_zero(static_cast<unsigned char>(v)) - 4;
    break;
  }
  return bits;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return hex(digest, len);
}

std::string tokenHint(std::string_view token) {
  if (token.empty()) return "(empty)";
  return std::string(token.substr(0, 6)) + "…";
}

base::Result<Job> parseJob(std::string_view text) {
  Job job;
  json::RawText payload;
  auto st = json::decodeSingleObject(text, {{"id", &job.id}, {"model", &job.model}, {"endpoint", &job.endpoint},
                              {"payload", &payload}});
  if (!st) return base::fail(st.error());
  job.payload = std::move(payload.text);
  return job;
}

Dispatcher::Dispatcher(Options options) : opts_(std::move(options)) {}

Dispatcher::~Dispatcher() { stop(); }

base::Result<std::unique_ptr<Dispatcher>> Dispatcher::New(Options options) {
  std::unique_ptr<Dispatcher> d(new Dispatcher(std::move(options)));
  const Options& o = d->opts_;

  if (!o.jobsDir.empty()) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(o.jobsDir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".json" && it->is_regular_file()) files.push_back(it->path());
    }
    if (ec) return base::fail("jobs dir " + o.jobsDir + ": " + ec.message());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      auto text = readFile(f.string());
      if (!text) return base::fail(base::wrap("job file", text.error()));
      auto job = parseJob(*text);
      if (!job) return base::fail(base::wrap("job file " + f.string(), job.error()));
      if (auto id = d->enqueue(std::move(*job)); !id) {
        return base::fail(base::wrap("job file " + f.string(), id.error()));
      }
    }
  }

  if (!o.configFile.empty()) {
    if (auto text = readFile(o.configFile); !text) return base::fail(base::wrap("config file", text.error()));
  }

  if (!o.releaseFile.empty()) {
    auto bytes = readFile(o.releaseFile);
    if (!bytes) return base::fail(base::wrap("release file", bytes.error()));
    d->releaseBytes_ = std::move(*bytes);
    d->releaseSHA256_ = sha256Hex(d->releaseBytes_);
  }

  if (!o.releaseKeyFile.empty()) {
    auto key = loadReleaseKey(o.releaseKeyFile);
    if (!key) return base::fail(base::wrap("release key", key.error()));
    d->releaseKey_ = std::move(*key);
  }

  d->routes();
  return d;
}

base::Result<int> Dispatcher::start() {
  if (thread_.joinable()) return port_;
  auto bound = bindServer(server_, opts_.listen, opts_.port);
  if (!bound) return base::fail(bound.error());
  port_ = *bound;
  if (releaseKey_) {
    // What an operator builds into the daemon that is to trust this key.
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(releaseKey_.get(), raw, &len) == 1) {
      base::logf("signing releases; the daemon must be built with DEVUDIZE_RELEASE_PUBKEY={}", base64(raw, len));
    }
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only takes effect once the accept loop runs; wait for it so a
  // quick start/stop pair cannot leave the thread serving for good.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  base::logf("listening on {}", url());
  return port_;
}

void Dispatcher::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopped_.notify_all();
  server_.stop();
  thread_.join();
}

std::string Dispatcher::url() const { return "http://" + displayHost(opts_.listen) + ":" + std::to_string(port_); }

base::Result<std::string> Dispatcher::enqueue(Job job) {
  std::lock_guard lock(mu_);
  auto known = [this](const std::string& id) {
    return issued_.contains(id) ||
           std::any_of(queue_.begin(), queue_.end(), [&id](const Job& q) { return q.id == id; });
  };
  if (job.id.empty()) {
    do {
      job.id = "job-" + std::to_string(nextJobNumber_++);
    } while (known(job.id));
  } else if (known(job.id)) {
    return base::fail("job id " + base::quote(job.id) + " is already queued or handed out");
  }
  std::string id = job.id;
  queue_.push_back(std::move(job));
  return id;
}

Snapshot Dispatcher::snapshot() const {
  std::lock_guard lock(mu_);
  Snapshot s = counts_;
  s.jobsQueued = static_cast<std::int64_t>(queue_.size());
  return s;
}

std::string Dispatcher::snapshotJSON() const {
  const Snapshot s = snapshot();
  json::ObjectWriter w;
  w.i64("registrations", s.registrations)
      .i64("heartbeats", s.heartbeats)
      .i64("results", s.results)
      .i64("pow_submissions", s.powSubmissions)
      .i64("best_score", s.bestScore)
      .i64("jobs_queued", s.jobsQueued)
      .i64("jobs_issued", s.jobsIssued)
      .i64("unauthorized", s.unauthorized)
      .i64("config_served", s.configServed)
      .i64("downloads", s.downloads);

  auto tail = [](const auto& v) { return v.size() > kStateListed ? v.end() - kStateListed : v.begin(); };
  json::ArrayWriter results;
  for (auto it = tail(s.recentResults); it != s.recentResults.end(); ++it) {
    json::ObjectWriter r;
    r.str("job_id", it->jobID)
        .str("provider_id", it->provider)
        .boolean("ok", it->ok)
        .rawOmitEmpty("result", it->result)
        .strOmitEmpty("error", it->error)
        .i64("duration_ms", it->durationMS)
        .i64("tokens", it->tokens);
    results.encoded(r.finish().value_or("{}"));
  }
  json::ArrayWriter beats;
  for (auto it = tail(s.recentHeartbeats); it != s.recentHeartbeats.end(); ++it) {
    json::ObjectWriter b;
    b.str("provider_id", it->provider).i64("uptime_sec", it->uptimeSec).i64("jobs_active", it->jobsActive);
    beats.encoded(b.finish().value_or("{}"));
  }
  json::ArrayWriter scores;
  for (auto it = tail(s.recentScores); it != s.recentScores.end(); ++it) scores.encoded(std::to_string(*it));
  w.encoded("recent_results", results.finish())
      .encoded("recent_heartbeats", beats.finish())
      .encoded("recent_scores", scores.finish());
  json::ArrayWriter bodies;
  for (auto it = tail(s.reportBodies); it != s.reportBodies.end(); ++it) {
    std::string quoted;
    json::appendString(quoted, *it);
    bodies.encoded(quoted);
  }
  w.encoded("report_bodies", bodies.finish()).i64("reports_failed", s.reportsFailed);
  return w.finish().value_or("{}");
}

void Dispatcher::routes() {
  server_.set_payload_max_length(opts_.maxBody);
  // httplib notices stop() on a kept-alive connection only when its idle
  // wait ends, so a daemon still connected would hold a clean stop for the
  // whole keep-alive timeout (5 s by default). Heartbeats come far apart,
  // so closing idle connections sooner costs nothing.
  server_.set_keep_alive_timeout(1);
  // Every connection holds a thread while it lasts, and a daemon with job
  // slots keeps one per slot besides its heartbeat's and its poller's;
  // the default pool (a thread per core) would make them queue.
  server_.new_task_queue = [] { return new httplib::ThreadPool(128); };
  // httplib's default adds SO_REUSEPORT, which lets a second dispatcher bind
  // the same port and silently take half the traffic; keep SO_REUSEADDR
  // only, so a port in use is an error at start.
  server_.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  });

  auto bind = [this](void (Dispatcher::*h)(const httplib::Request&, httplib::Response&)) {
    return [this, h](const httplib::Request& req, httplib::Response& res) { (this->*h)(req, res); };
  };
  server_.Post("/v1/provider/register", bind(&Dispatcher::onRegister));
  server_.Post("/v1/provider/heartbeat", bind(&Dispatcher::onHeartbeat));
  server_.Get("/v1/provider/jobs/next", bind(&Dispatcher::onJobsNext));
  server_.Post("/v1/provider/jobs/result", bind(&Dispatcher::onJobsResult));
  server_.Post("/v1/provider/pow/submit", bind(&Dispatcher::onPowSubmit));
  server_.Get("/v1/provider/config", bind(&Dispatcher::onConfig));
  server_.Get("/v1/version", bind(&Dispatcher::onVersion));
  server_.Get("/download/devudize", bind(&Dispatcher::onDownload));
  server_.Get("/admin/state", bind(&Dispatcher::onAdminState));
  server_.Post("/admin/jobs", bind(&Dispatcher::onAdminJobs));

  // Answers that httplib makes on its own (no route, body over the limit)
  // get a JSON body like every other error.
  server_.set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request&,
                                                                        httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 413) {
      answer(res, 413, errorJSON("request body over " + std::to_string(opts_.maxBody) + " bytes"));
    } else if (res.status == 404) {
      answer(res, 404, errorJSON("not found"));
    } else {
      answer(res, res.status, errorJSON("status " + std::to_string(res.status)));
    }
    return httplib::Server::HandlerResponse::Handled;
  }));
  server_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    if (!exchangeLogged) {
      std::string why;
      if (res.status == 413) why = " body over " + std::to_string(opts_.maxBody) + " bytes";
      base::logf("{} {} from {} -> {}{}", req.method, req.path, req.remote_addr, res.status, why);
    }
    exchangeLogged = false;
  });
}

std::optional<Dispatcher::Worker> Dispatcher::authorize(std::string_view exchange, const httplib::Request& req,
                                                        httplib::Response& res) {
  std::string reason;
  std::string token;
  if (!req.has_header("Authorization")) {
    reason = "missing bearer token";
  } else {
    const std::string value = req.get_header_value("Authorization");
    constexpr std::string_view scheme = "bearer ";
    const bool isBearer = value.size() >= scheme.size() &&
                          std::equal(scheme.begin(), scheme.end(), value.begin(), [](char a, char b) {
                            return a == std::tolower(static_cast<unsigned char>(b));
                          });
    if (!isBearer) {
      reason = "not a bearer token";
    } else {
      token = value.substr(scheme.size());
      if (token.empty()) reason = "empty bearer token";
    }
  }
  if (reason.empty()) {
    std::lock_guard lock(mu_);
    if (auto it = tokens_.find(token); it != tokens_.end()) return Worker{token, it->second};
    reason = "unknown worker token";
  }
  {
    std::lock_guard lock(mu_);
    ++counts_.unauthorized;
  }
  answer(res, 401, errorJSON(reason));
  std::string line = std::string(exchange) + " from " + req.remote_addr + " -> 401 " + reason;
  if (!token.empty()) line += " " + tokenHint(token);
  note(line);
  return std::nullopt;
}

void Dispatcher::onRegister(const httplib::Request& req, httplib::Response& res) {
  std::string provider, version, os, arch;
  std::int64_t gpus = 0;
  auto st = json::decodeSingleObject(req.body, {{"provider_id", &provider},
                                  {"gpus",
                                   [&gpus](std::string_view raw) -> base::Status {
                                     if (raw == "null") return {};
                                     if (raw.front() != '[') return base::fail("gpus: want an array");
                                     return json::decodeArray(raw, [&gpus](std::string_view el) -> base::Status {
                                       if (el.front() != '{') return base::fail("gpus: want objects");
                                       ++gpus;
                                       return {};
                                     });
                                   }},
                                  {"daemon_version", &version},
                                  {"os", &os},
                                  {"arch", &arch}});
  if (st && provider.empty()) st = base::fail("provider_id is required");
  if (!st) {
    answer(res, 400, errorJSON(st.error().message));
    note("register from " + req.remote_addr + " -> 400 " + st.error().message);
    return;
  }
  auto token = randomToken();
  if (!token) {
    answer(res, 500, errorJSON(token.error().message));
    note("register provider=" + provider + " -> 500 " + token.error().message);
    return;
  }
  {
    std::lock_guard lock(mu_);
    tokens_.emplace(*token, provider);
    ++counts_.registrations;
  }
  json::ObjectWriter w;
  w.boolean("ok", true)
      .str("worker_token", *token)
      .i64("heartbeat_sec", opts_.heartbeatSec)
      .encoded("assigned_models", listJSON(opts_.models));
  answer(res, 200, w.finish().value_or("{}"));
  note(fmt::format("register provider={} gpus={} version={} os={} arch={} -> 200 token {} issued, heartbeat {}s, "
                   "models {}",
                   provider, gpus, version, os, arch, tokenHint(*token), opts_.heartbeatSec,
                   base::listForm(opts_.models)));
}

void Dispatcher::onHeartbeat(const httplib::Request& req, httplib::Response& res) {
  auto worker = authorize("heartbeat", req, res);
  if (!worker) return;
  HeartbeatRecord rec;
  double gpuUtil = 0;
  std::int64_t vram = 0;
  auto st = json::decodeSingleObject(req.body, {{"provider_id", &rec.provider},
                                  {"uptime_sec", &rec.uptimeSec},
                                  {"gpu_util", &gpuUtil},
                                  {"vram_used_mib", &vram},
                                  {"jobs_active", &rec.jobsActive}});
  if (!st) {
    answer(res, 400, errorJSON(st.error().message));
    note("heartbeat provider=" + worker->provider + " -> 400 " + st.error().message);
    return;
  }
  std::int64_t total = 0;
  {
    std::lock_guard lock(mu_);
    total = ++counts_.heartbeats;
    pushBounded(counts_.recentHeartbeats, rec);
  }
  answer(res, 200, R"({"ok":true})");
  note(fmt::format("heartbeat provider={} uptime={}s jobs_active={} -> 200 recorded ({} so far)", rec.provider,
                   rec.uptimeSec, rec.jobsActive, total));
}

void Dispatcher::onJobsNext(const httplib::Request& req, httplib::Response& res) {
  auto worker = authorize("jobs next", req, res);
  if (!worker) return;
  const std::string provider = req.get_param_value("provider_id");
  std::optional<Job> job;
  std::size_t left = 0;
  {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
      job = std::move(queue_.front());
      queue_.pop_front();
      issued_[job->id] = worker->token;
      ++counts_.jobsIssued;
    }
    left = queue_.size();
  }
  if (!job) {
    res.status = 204;
    note("jobs next provider=" + provider + " -> 204 queue empty");
    return;
  }
  // The payload goes out exactly as it was stored (it was checked to be one
  // JSON value when queued), blanks and escapes included, so a test that
  // compares what reaches Ollama sees any change the daemon makes.
  json::ObjectWriter w;
  w.str("id", job->id).str("model", job->model).str("endpoint", job->endpoint);
  if (!job->payload.empty()) w.encoded("payload", job->payload);
  answer(res, 200, *w.finish());
  note(fmt::format("jobs next provider={} -> 200 job {} model={} ({} left)", provider, job->id, job->model, left));
}

void Dispatcher::onJobsResult(const httplib::Request& req, httplib::Response& res) {
  auto worker = authorize("jobs result", req, res);
  if (!worker) return;
  {
    std::unique_lock lock(mu_);
    pushBounded(counts_.reportBodies, req.body);
    if (resultsStalled_ < opts_.stallResults) {
      ++resultsStalled_;
      lock.unlock();
      note("jobs result provider=" + worker->provider + " -> held without an answer");
      lock.lock();
      stopped_.wait(lock, [this] { return stopping_; });
      res.status = 503;
      return;
    }
    if (opts_.failResultsStatus != 0 && (opts_.failResultsTimes < 0 || resultsFailed_ < opts_.failResultsTimes)) {
      ++resultsFailed_;
      ++counts_.reportsFailed;
      const int status = opts_.failResultsStatus;
      lock.unlock();
      answer(res, status, errorJSON("failing results on purpose"));
      note(fmt::format("jobs result provider={} -> {} on purpose", worker->provider, status));
      return;
    }
  }
  ResultRecord rec;
  rec.provider = worker->provider;
  json::RawText result;
  auto st = json::decodeSingleObject(req.body, {{"job_id", &rec.jobID},
                                  {"ok", &rec.ok},
                                  {"result", &result},
                                  {"error", &rec.error},
                                  {"duration_ms", &rec.durationMS},
                                  {"tokens", &rec.tokens}});
  if (st && rec.jobID.empty()) st = base::fail("job_id is required");
  if (!st) {
    answer(res, 400, errorJSON(st.error().message));
    note("jobs result provider=" + worker->provider + " -> 400 " + st.error().message);
    return;
  }
  if (result.text != "null") rec.result = std::move(result.text);
  const std::string what = fmt::format("jobs result job={} ok={} tokens={} duration={}ms", rec.jobID, rec.ok,
                                       rec.tokens, rec.durationMS) +
                           (rec.error.empty() ? "" : " error=" + base::quote(clip(rec.error, 120)));
  int status = 200;
  std::string outcome;
  {
    std::lock_guard lock(mu_);
    // A provider that registered again (a restart) holds a new token; the
    // job is still its own.
    auto it = issued_.find(rec.jobID);
    auto holder = it == issued_.end() ? tokens_.end() : tokens_.find(it->second);
    if (holder == tokens_.end() || holder->second != worker->provider) {
      status = 404;
      outcome = "job was not handed to this worker";
    } else if (reported_.contains(rec.jobID)) {
      status = 409;
      outcome = "result already recorded";
    } else {
      reported_.insert(rec.jobID);
      ++counts_.results;
      pushBounded(counts_.recentResults, rec);
    }
  }
  if (status != 200) {
    answer(res, status, errorJSON(outcome));
    note(what + " -> " + std::to_string(status) + " " + outcome);
    return;
  }
  answer(res, 200, R"({"ok":true})");
  note(what + " -> 200 recorded");
}

void Dispatcher::onPowSubmit(const httplib::Request& req, httplib::Response& res) {
  auto worker = authorize("pow submit", req, res);
  if (!worker) return;
  std::string hash;
  auto st = json::decodeSingleObject(req.body, {{"hash", &hash}});
  if (st && (hash.size() != 64 || !isLowerHex(hash))) st = base::fail("hash must be 64 lower-case hex characters");
  if (!st) {
    answer(res, 400, errorJSON(st.error().message));
    note("pow submit provider=" + worker->provider + " -> 400 " + st.error().message);
    return;
  }
  const int score = leadingZeroBits(hash);
  {
    std::lock_guard lock(mu_);
    ++counts_.powSubmissions;
    counts_.bestScore = std::max<std::int64_t>(counts_.bestScore, score);
    pushBounded<std::int64_t>(counts_.recentScores, score);
  }
  answer(res, 200, "{\"score\":" + std::to_string(score) + "}");
  note(fmt::format("pow submit provider={} hash={}… -> 200 score {}", worker->provider, hash.substr(0, 12), score));
}

void Dispatcher::onConfig(const httplib::Request& req, httplib::Response& res) {
  auto worker = authorize("config", req, res);
  if (!worker) return;
  std::string doc = R"({"workloads":[]})";
  if (!opts_.configFile.empty()) {
    auto text = readFile(opts_.configFile);
    std::string compact;
    base::Status st = text ? json::appendCompact(compact, *text) : base::Status(base::fail(text.error()));
    if (!st) {
      // A half-written or broken file is the operator's to fix; the daemon
      // sees a failed fetch and keeps its current state.
      const std::string msg =
          text ? "config file " + opts_.configFile + ": " + st.error().message : "config file " + st.error().message;
      answer(res, 500, errorJSON(msg));
      note("config provider=" + worker->provider + " -> 500 " + msg);
      return;
    }
    doc = std::move(compact);
  }
  {
    std::lock_guard lock(mu_);
    ++counts_.configServed;
  }
  answer(res, 200, doc);
  note("config provider=" + worker->provider + " -> 200 " + clip(doc));
}

void Dispatcher::onVersion(const httplib::Request& req, httplib::Response& res) {
  const std::string os = req.get_param_value("os");
  const std::string arch = req.get_param_value("arch");
  const std::string binary = req.get_param_value("binary");
  const std::string what = "version os=" + os + " arch=" + arch + " binary=" + binary;
  json::ObjectWriter w;
  if (opts_.releaseFile.empty()) {
    w.str("version", opts_.currentVersion);
    answer(res, 200, w.finish().value_or("{}"));
    note(what + " -> 200 " + opts_.currentVersion + " (no release)");
    return;
  }
  // The daemon fetches the release from wherever it reached us.
  std::string host = req.get_header_value("Host");
  if (host.empty()) host = displayHost(opts_.listen) + ":" + std::to_string(port_);
  w.str("version", opts_.releaseVersion)
      .str("download_url", "http://" + host + "/download/devudize")
      .str("sha256", releaseSHA256_)
      .str("changelog", opts_.changelog);
  if (releaseKey_) {
    // The message the daemon checks: these six fields, each ended by a line
    // feed but the last.
    const std::string message =
        fmt::format("devudize release\n{}\n{}\n{}\n{}\n{}", opts_.releaseVersion, os, arch, binary, releaseSHA256_);
    auto sig = sign(releaseKey_.get(), message);
    if (!sig) {
      answer(res, 500, errorJSON(sig.error().message));
      note(what + " -> 500 " + sig.error().message);
      return;
    }
    w.str("signature", *sig);
  }
  answer(res, 200, w.finish().value_or("{}"));
  note(what + " -> 200 " + opts_.releaseVersion + " sha256 " + releaseSHA256_.substr(0, 12) + "…" +
       (releaseKey_ ? " signed" : ""));
}

void Dispatcher::onDownload(const httplib::Request& req, httplib::Response& res) {
  if (opts_.releaseFile.empty()) {
    answer(res, 404, errorJSON("no release"));
    note("download from " + req.remote_addr + " -> 404 no release");
    return;
  }
  {
    std::lock_guard lock(mu_);
    ++counts_.downloads;
  }
  res.status = 200;
  res.set_content(releaseBytes_, "application/octet-stream");
  note(fmt::format("download devudize {} -> 200 {} bytes", opts_.releaseVersion, releaseBytes_.size()));
}

void Dispatcher::onAdminState(const httplib::Request& req, httplib::Response& res) {
  if (!isLoopback(req.remote_addr)) {
    answer(res, 403, errorJSON("admin endpoints answer 127.0.0.1 only"));
    note("admin state from " + req.remote_addr + " -> 403 not a loopback peer");
    return;
  }
  answer(res, 200, snapshotJSON());
  note("admin state -> 200");
}

void Dispatcher::onAdminJobs(const httplib::Request& req, httplib::Response& res) {
  if (!isLoopback(req.remote_addr)) {
    answer(res, 403, errorJSON("admin endpoints answer 127.0.0.1 only"));
    note("admin jobs from " + req.remote_addr + " -> 403 not a loopback peer");
    return;
  }
  auto job = parseJob(req.body);
  if (!job) {
    answer(res, 400, errorJSON(job.error().message));
    note("admin jobs -> 400 " + job.error().message);
    return;
  }
  const std::string model = job->model;
  auto id = enqueue(std::move(*job));
  if (!id) {
    answer(res, 409, errorJSON(id.error().message));
    note("admin jobs -> 409 " + id.error().message);
    return;
  }
  json::ObjectWriter w;
  w.boolean("ok", true).str("id", *id);
  answer(res, 201, w.finish().value_or("{}"));
  note("admin jobs -> 201 queued job " + *id + " model=" + model);
}

}  // namespace devudize::devdispatcher
