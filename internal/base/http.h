// The daemon's one HTTP client, over libcurl.
//
// HTTPS with certificate verification, redirects followed, proxy settings
// from the environment (see ProxyEnv), connections reused. A Client is safe to share between threads: it keeps a pool of
// curl handles and lends each request one handle, so no handle is ever used
// by two threads at once (libcurl's thread rule) and each handle keeps its
// live connections for the next request that borrows it.
//
// Every request is bound to a std::stop_token: a stop request wakes the
// transfer at once (curl_multi_wakeup) and the call returns the error
// "context canceled".
//
// A header whose name or value holds CR, LF or NUL is refused before
// anything is sent: `Get "URL": invalid header field value for "Name"`.
//
// Errors read like `Post "URL": detail`. A failure that happens after the
// status line arrived (the body broke off, the overall timeout hit while
// reading) is not a transport failure: the Response comes back with its
// status, what arrived of the body, and readError set.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace devudize::base::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // Sent with its Content-Length when present (POST).
  std::optional<std::string> body;
  // For an answer the caller only reads to its end and drops: the body of a
  // 2xx answer is discarded as it arrives, with no cap and nothing held
  // (only the exchange's time limit bounds it). Other answers' bodies are
  // kept, capped as usual.
  bool discardSuccessBody = false;
};

struct Response {
  long status = 0;
  std::string body;
  std::optional<Error> readError;
};

// Receives the body chunk by chunk; an error aborts the transfer and becomes
// the call's readError.
using Sink = std::function<Status(std::string_view chunk)>;

inline constexpr std::size_t kDefaultMaxBody = 64u << 20;

struct Options {
  // Overall limit for one exchange (connect, send, wait, read the body);
  // zero means none.
  std::chrono::milliseconds timeout{0};
  // Abort when fewer than lowSpeedBytes per second arrive for lowSpeedTime;
  // off when either is zero.
  long lowSpeedBytes = 0;
  std::chrono::seconds lowSpeedTime{0};
  // Abort when no byte of the answer (head or body) arrives for this long,
  // counted from the start: "no data for N s". Zero means no such limit.
  // Checked about once a second.
  std::chrono::milliseconds silence{0};
  // Cap on a body held in memory by send(); a larger body fails the exchange.
  std::size_t maxBodyBytes = kDefaultMaxBody;
  // Keep connections between requests.
  bool reuseConnections = true;
};

// The proxy variables, read the way the rest of the ecosystem reads them:
// each in both spellings (http_proxy or HTTP_PROXY, https_proxy or
// HTTPS_PROXY, all_proxy or ALL_PROXY, no_proxy or NO_PROXY), the lower
// case winning when both are set, an empty value counting as unset.
struct ProxyEnv {
  std::string http;
  std::string https;
  std::string all;
  std::string no;
  static ProxyEnv from(const std::function<std::optional<std::string>(const std::string&)>& lookup);
  static ProxyEnv fromEnvironment();
};

// How one request goes out: through `proxy` ("" for straight to the host),
// except for the hosts in `noProxy` (libcurl's list syntax).
struct ProxyRoute {
  std::string proxy;
  std::string noProxy;
};

// Loopback hosts (localhost, 127.0.0.0/8, ::1) never go through a proxy: a
// local dispatcher or Ollama must not depend on a proxy that may not even
// reach them. Others take the proxy of their scheme, else all_proxy. The
// loopback hosts also head the no-proxy list, so a redirect to one goes
// direct as well.
ProxyRoute proxyRoute(std::string_view url, const ProxyEnv& env);

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and returns the whole body (up to maxBodyBytes).
  Result<Response> send(const Request& request, std::stop_token token) const;
  // Sends the request and hands the body to `sink` as it arrives; the
  // returned Response has an empty body.
  Result<Response> stream(const Request& request, std::stop_token token, const Sink& sink) const;

  const Options& options() const { return options_; }

 private:
  struct Handle;
  struct Pool;
  Result<Response> perform(const Request& request, std::stop_token token, const Sink* sink) const;

  Options options_;
  // Read once, when the client is made.
  ProxyEnv proxyEnv_;
  std::unique_ptr<Pool> pool_;
};

// "Get", "Post", ...: the method as error messages show it.
std::string methodWord(std::string_view method);

}  // namespace devudize::base::http
