#include "internal/base/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <mutex>

#include "internal/base/quote.h"
#include "internal/platform/platform.h"

namespace devudize::base::http {
namespace {

constexpr std::string_view kBreaksAndNul{"\r\n\0", 3};

// Bodies of unknown length grow by doubling up to this size, then take the
// whole cap at once.
constexpr std::size_t kGrowWhole = 1u << 20;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct Transfer {
  const Sink* sink = nullptr;
  std::string* body = nullptr;
  std::size_t maxBody = 0;
  bool discardSuccess = false;
  bool overLimit = false;
  // Status of the latest response head, 0 until one arrived.
  long status = 0;
  std::optional<Error> sinkError;
  // Content-Length of the latest response head, -1 when none was given.
  long long announced = -1;
  // For Options::silence: when the last byte arrived (or the start), and
  // whether the silence ended the transfer.
  std::chrono::steady_clock::time_point lastByte;
  std::chrono::milliseconds silence{0};
  bool silenced = false;
};

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (std::chrono::steady_clock::now() - t->lastByte < t->silence) return 0;
  t->silenced = true;
  return 1;  // aborts the transfer
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->lastByte = std::chrono::steady_clock::now();
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->announced = -1;  // a new response (after a redirect or 100 Continue)
    // "HTTP/1.1 200 OK", "HTTP/2 204": the code follows the first blank.
    t->status = 0;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && i < sp + 4; ++i) {
        t->status = t->status * 10 + (line[i] - '0');
      }
    }
    return n;
  }
  constexpr std::string_view kName = "content-length:";
  if (line.size() > kName.size()) {
    bool match = true;
    for (size_t i = 0; i < kName.size() && match; ++i) {
      match = std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
    }
    if (match) {
      long long v = 0;
      bool digits = false;
      for (char c : line.substr(kName.size())) {
        if (c >= '0' && c <= '9') {
          if (v < (1LL << 50)) v = v * 10 + (c - '0');
          digits = true;
        } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
          digits = false;
          break;
        }
      }
      t->announced = digits ? v : -1;
    }
  }
  return n;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->lastByte = std::chrono::steady_clock::now();
  if (t->sink != nullptr) {
    if (auto st = (*t->sink)(std::string_view(data, n)); !st) {
      t->sinkError = st.error();
      return 0;
    }
    return n;
  }
  if (t->discardSuccess && t->status >= 200 && t->status < 300) return n;
  if (t->body->size() + n > t->maxBody) {
    t->overLimit = true;
    return 0;
  }
  std::string& body = *t->body;
  if (body.empty() && t->announced > 0) {
    // Size the buffer once from the announced length, so a large body is
    // not copied over and over (and held twice) while it grows.
    body.reserve(std::min(static_cast<std::size_t>(t->announced), t->maxBody));
  } else if (body.size() + n > body.capacity()) {
    // Without a (truthful) length, grow by doubling while small; past
    // kGrowWhole go straight to the cap, whose untouched pages cost
    // nothing. Doubling all the way would end with a buffer of twice the
    // cap, half of it copied: 126 MiB held for a 64 MiB body.
    std::size_t want = std::max(body.size() + n, 2 * body.capacity());
    if (want > kGrowWhole) want = t->maxBody;
    body.reserve(std::min(want, t->maxBody));
  }
  body.append(data, n);
  return n;
}

std::string sizeWords(std::size_t bytes) {
  if (bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A dotted-quad IPv4 literal whose first byte is 127.
bool isLoopbackIPv4(std::string_view host) {
  int parts = 0;
  int first = -1;
  size_t i = 0;
  while (i <= host.size()) {
    const size_t dot = std::min(host.find('.', i), host.size());
    const std::string_view part = host.substr(i, dot - i);
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    i = dot + 1;
  }
  return parts == 4 && first == 127;
}

bool isLoopbackHost(std::string host) {
  host = lowerCase(host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.ends_with('.')) host.pop_back();
  return host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1" || isLoopbackIPv4(host);
}

constexpr std::string_view kLoopbackNoProxy = "localhost,127.0.0.0/8,::1";

}  // namespace

ProxyEnv ProxyEnv::from(const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  auto either = [&](const std::string& lower) {
    if (auto v = lookup(lower); v && !v->empty()) return *v;
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (auto v = lookup(upper); v && !v->empty()) return *v;
    return std::string();
  };
  return ProxyEnv{either("http_proxy"), either("https_proxy"), either("all_proxy"), either("no_proxy")};
}

ProxyEnv ProxyEnv::fromEnvironment() { return from(platform::lookupEnv); }

// Whether the no-proxy list holds the entry "*" (every host). libcurl
// honours "*" only as the whole list, so the loopback entries put in front
// of it would turn it into a name that matches nothing.
static bool bypassesAll(std::string_view list) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry == "*") return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

ProxyRoute proxyRoute(std::string_view url, const ProxyEnv& env) {
  ProxyRoute route;
  if (bypassesAll(env.no)) return ProxyRoute{"", "*"};
  route.noProxy = kLoopbackNoProxy;
  if (!env.no.empty()) route.noProxy += "," + env.no;
  CURLU* u = curl_url();
  char* host = nullptr;
  char* scheme = nullptr;
  const std::string text(url);
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  }
  const std::string h = host ? host : "";
  const std::string sc = scheme ? lowerCase(scheme) : "";
  curl_free(host);
  curl_free(scheme);
  curl_url_cleanup(u);
  if (isLoopbackHost(h)) return route;
  route.proxy = sc == "https" ? env.https : sc == "http" ? env.http : "";
  if (route.proxy.empty()) route.proxy = env.all;
  return route;
}

std::string methodWord(std::string_view method) {
  std::string w;
  for (size_t i = 0; i < method.size(); ++i) {
    const char c = method[i];
    w += i == 0 ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return w;
}

struct Client::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// Idle handles; a request borrows one and gives it back when done.
struct Client::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> idle;

  std::unique_ptr<Handle> take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    return std::make_unique<Handle>();
  }
  void give(std::unique_ptr<Handle> h) {
    std::lock_guard lock(mu);
    idle.push_back(std::move(h));
  }
};

Client::Client(Options options)
    : options_(options), proxyEnv_(ProxyEnv::fromEnvironment()), pool_(std::make_unique<Pool>()) {
  globalInit();
}
Client::~Client() = default;

Result<Response> Client::send(const Request& request, std::stop_token token) const {
  return perform(request, std::move(token), nullptr);
}

Result<Response> Client::stream(const Request& request, std::stop_token token, const Sink& sink) const {
  return perform(request, std::move(token), &sink);
}

Result<Response> Client::perform(const Request& request, std::stop_token token, const Sink* sink) const {
  const std::string prefix = fmt::format("{} \"{}\": ", methodWord(request.method), request.url);

  // Build the request before anything touches the network.
  const size_t schemeEnd = request.url.find("://");
  const std::string scheme = schemeEnd == std::string::npos ? "" : request.url.substr(0, schemeEnd);
  std::string lowerScheme;
  for (char c : scheme) lowerScheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowerScheme != "http" && lowerScheme != "https") {
    return fail(fmt::format("{}unsupported protocol scheme \"{}\"", prefix, scheme));
  }
  {
    CURLU* u = curl_url();
    const CURLUcode uc = curl_url_set(u, CURLUPART_URL, request.url.c_str(), 0);
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) return fail(fmt::format("parse \"{}\": {}", request.url, curl_url_strerror(uc)));
  }

  // A line break would end the header early and let the rest of the value
  // pose as headers of its own; a NUL cuts it short where libcurl reads it
  // as a C string. Either way the request would say something other than
  // what the caller asked, so it is not sent at all. The value is not shown:
  // it may be a credential.
  for (const auto& h : request.headers) {
    if (h.name.find_first_of(kBreaksAndNul) != std::string::npos) {
      return fail(fmt::format("{}invalid header field name {}", prefix, quote(h.name)));
    }
    if (h.value.find_first_of(kBreaksAndNul) != std::string::npos) {
      return fail(fmt::format("{}invalid header field value for {}", prefix, quote(h.name)));
    }
  }

  if (token.stop_requested()) return fail(prefix + "context canceled");

  auto handle = pool_->take();
  if (handle->multi == nullptr || handle->easy == nullptr) return fail(prefix + "cannot create transfer");
  CURL* easy = handle->easy;
  curl_easy_reset(easy);

  Response response;
  Transfer transfer;
  transfer.sink = sink;
  transfer.body = &response.body;
  transfer.maxBody = options_.maxBodyBytes;
  transfer.discardSuccess = request.discardSuccessBody;
  char errbuf[CURL_ERROR_SIZE] = {0};

  Slist headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  bool callerContentType = false;
  for (const auto& h : request.headers) {
    if (h.value.empty()) {
      addHeader(h.name + ";");  // curl's way to send a header with no value
    } else {
      addHeader(h.name + ": " + h.value);
    }
    if (methodWord(h.name) == "Content-type") callerContentType = true;
  }
  // Only what the caller asked for: no default Accept, no Expect handshake,
  // and no form content type on a POST that names none.
  addHeader("Accept:");
  addHeader("Expect:");
  if (request.body && !callerContentType) addHeader("Content-Type:");

  // The proxy is chosen here, not by libcurl from the environment: libcurl
  // ignores HTTP_PROXY and sends loopback hosts through a proxy too.
  const ProxyRoute route = proxyRoute(request.url, proxyEnv_);
  curl_easy_setopt(easy, CURLOPT_PROXY, route.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, route.noProxy.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "devudize");
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  // Streamed bodies (model pulls, releases) are large: bigger reads mean
  // fewer, larger writes downstream.
  if (sink != nullptr) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  if (!options_.reuseConnections) {
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (options_.timeout.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  if (options_.silence.count() > 0) {
    transfer.silence = options_.silence;
    transfer.lastByte = std::chrono::steady_clock::now();
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  }
  if (options_.lowSpeedBytes > 0 && options_.lowSpeedTime.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, options_.lowSpeedBytes);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.lowSpeedTime.count()));
  }
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
  }

  CURLM* multi = handle->multi;
  curl_multi_add_handle(multi, easy);
  std::atomic<bool> cancelled{false};
  CURLcode code = CURLE_OK;
  bool done = false;
  {
    // Runs on the thread that requests the stop: flag and wake, nothing more.
    std::stop_callback onStop(token, [&] {
      cancelled.store(true);
      curl_multi_wakeup(multi);
    });
    while (!done) {
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        done = true;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          code = msg->data.result;
          done = true;
        }
      }
      if (done || cancelled.load()) break;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi, easy);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  if (!done) {
    // Removing the unfinished transfer closed its connection; the handle
    // and its other cached connections stay usable.
    pool_->give(std::move(handle));
    return fail(prefix + "context canceled");
  }
  // A peer that announces a body with a 204 or 304 leaves those bytes on the
  // connection, where they would break the next exchange; such a connection
  // is closed rather than kept.
  if ((status == 204 || status == 304) && transfer.announced > 0) {
    handle.reset();
  } else {
    pool_->give(std::move(handle));
  }

  response.status = status;
  if (code == CURLE_OK) return response;
  if (transfer.overLimit) {
    return fail(fmt::format("{}response body exceeds the {} limit", prefix, sizeWords(options_.maxBodyBytes)));
  }
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  if (transfer.silenced) detail = "no data for " + durationWords(options_.silence);
  if (transfer.sinkError) {
    response.readError = transfer.sinkError;
    return response;
  }
  if (status > 0) {
    // The answer arrived; its body broke off.
    response.readError = Error{prefix + detail};
    return response;
  }
  return fail(prefix + detail);
}

}  // namespace devudize::base::http
