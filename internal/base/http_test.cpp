/*
 * Exercises the HTTP client end to end against FakeServer peers on the loopback interface, and
 * checks the choice of proxy separately as a table. A typical test registers handlers, starts the
 * peer, sends through a Client, then compares the result or the error text and, where it matters,
 * the requests the peer recorded. Failed requests arrive as an error in the result, while a sink
 * that fails during streaming is reported in readError beside a response. The proxy tests share
 * the process environment, which ScopedEnv clears and restores around each case. Handlers that
 * wait on a flag need it released before the test can end.
 */
#include "internal/base/http.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "internal/base/wait.h"
#include "tests/testutil/testutil.h"

namespace devudize::base::http {
namespace {

using namespace std::chrono_literals;
using testutil::FakeServer;

TEST(Http, SendsOnlyTheHeadersAsked) {
  FakeServer peer;
  peer.Post("/p", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  peer.start();
  Client client;
  auto resp = client.send({.method = "POST", .url = peer.url() + "/p", .headers = {}, .body = std::string("{}")}, {});
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "pong");
  auto seen = peer.requests().at(0);
  EXPECT_EQ(seen.body, "{}");
  // The length is derived from the body: the two bytes of {} give 2.
  EXPECT_EQ(seen.header("Content-Length"), "2");
  // libcurl adds Accept by default, a form Content-Type to a POST, and Expect to some larger
  // bodies. None of them was asked for here, so none may reach the peer.
  EXPECT_FALSE(seen.hasHeader("Content-Type"));
  EXPECT_FALSE(seen.hasHeader("Accept"));
  EXPECT_FALSE(seen.hasHeader("Expect"));
  EXPECT_FALSE(seen.hasHeader("Authorization"));
}

TEST(Http, EmptyHeaderValueIsSentBare) {
  FakeServer peer;
  peer.Get("/g", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  peer.start();
  Client client;
  auto resp = client.send({.method = "GET", .url = peer.url() + "/g", .headers = {{"Authorization", "Bearer "}}}, {});
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 204);
  // "Bearer " with nothing behind it; the peer trims the trailing blank.
  EXPECT_EQ(peer.requests().at(0).header("Authorization").substr(0, 6), "Bearer");
}

TEST(Http, HeadersWithLineBreaksOrNulAreRefusedBeforeSending) {
  FakeServer peer;
  peer.Get("/g", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  peer.start();
  Client client;
  const std::string url = peer.url() + "/g";
  // Each case pairs one bad header with the tail of its error message. Strings holding a NUL are
  // built with an explicit length, 15 and 5 bytes, because the constructor from a plain literal
  // would stop at the NUL and the case would lose the byte it is about. Control characters in a
  // name come back escaped, so the message stays on one line.
  struct Case {
    Header header;
    std::string error;
  } cases[] = {
      {{"Authorization", "Bearer tok\r\nX-Injected: yes"}, "invalid header field value for \"Authorization\""},
      {{"Authorization", "Bearer tok\nX-Injected: yes"}, "invalid header field value for \"Authorization\""},
      {{"Authorization", "Bearer tok\r"}, "invalid header field value for \"Authorization\""},
      {{"Authorization", std::string("Bearer tok\0rest", 15)}, "invalid header field value for \"Authorization\""},
      {{"X-A\r\nX-Injected", "yes"}, "invalid header field name \"X-A\\r\\nX-Injected\""},
      {{std::string("X-A\0B", 5), "yes"}, "invalid header field name \"X-A\\x00B\""},
  };
  for (const auto& c : cases) {
    // No method is given and the error below starts with Get, so GET is the default. The valid
    // Accept comes first so that checking only the first header would not be enough to pass.
    auto resp = client.send({.url = url, .headers = {{"Accept", "*/*"}, c.header}}, {});
    ASSERT_FALSE(resp.has_value()) << c.error;
    // The value may be a credential: the message names the header only.
    EXPECT_EQ(resp.error().message, "Get \"" + url + "\": " + c.error);
  }
  // Checked once after the loop: a single case that got through would leave an entry here.
  EXPECT_TRUE(peer.requests().empty());
  // A tab and bytes beyond ASCII are fine in a value.
  auto fine = client.send({.url = url, .headers = {{"X-Note", "a\tb \xC3\xA9"}}}, {});
  ASSERT_TRUE(fine.has_value()) << fine.error().message;
  // The count is 1, not 7, because the six refused requests left nothing behind.
  EXPECT_EQ(peer.requests().size(), 1u);
}

// Sets environment variables for its lifetime and restores them after.
class ScopedEnv {
 public:
  // Removes every listed variable before setting the ones given, so a proxy configured on the
  // machine that runs the tests cannot leak into a case. Names passed in must come from
  // kProxyVars, since only those are saved, and later removed again.
  explicit ScopedEnv(std::map<std::string, std::string> vars) {
    for (const auto& name : kProxyVars) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      testutil::unsetEnv(name);
    }
    for (const auto& [k, v] : vars) testutil::setEnv(k, v);
  }
  // Clears before restoring, so a variable that was unset on entry ends up unset again instead of
  // keeping the value of the case.
  ~ScopedEnv() {
    for (const auto& name : kProxyVars) testutil::unsetEnv(name);
    for (const auto& [k, v] : saved_) testutil::setEnv(k, v);
  }
  // Both spellings are listed because the cases depend on which one is set; a leftover in either
  // could change the route.
  static constexpr const char* kProxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                               "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

 private:
  // Holds only the variables that were set on entry. One set to an empty value is saved as such
  // and comes back empty, not unset.
  std::map<std::string, std::string> saved_;
};

// Routes are told apart by who answers: the direct server says direct, the proxy echoes the target
// it was given, and the dead address yields an error. A wrong route therefore shows as a different
// body or a failed request.
TEST(Http, ProxiesFromTheEnvironment) {
  FakeServer direct;
  direct.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  direct.start();
  // A forward proxy: it gets the absolute URL as the request target.
  FakeServer proxy;
  proxy.server().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("via proxy for " + req.path, "text/plain");
  });
  proxy.start();
  // Nothing listens on this port, so a request routed here fails instead of returning a body.
  const std::string dead = "http://127.0.0.1:" + std::to_string(testutil::closedPort());
  // The top-level domain .invalid is reserved and does not resolve, so this URL can succeed only
  // through the proxy.
  const std::string remote = "http://remote.invalid/x";
  const std::string port = std::to_string(direct.port());
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string url;
    std::string want;  // the body, or "" for a failed request
  } cases[] = {
      {"loopback address bypasses a dead proxy", {{"http_proxy", dead}}, direct.url() + "/x", "direct"},
      {"localhost bypasses a dead proxy", {{"HTTP_PROXY", dead}, {"ALL_PROXY", dead}},
       "http://localhost:" + port + "/x", "direct"},
      {"anywhere in 127/8", {{"all_proxy", dead}}, "http://127.0.0.1:" + port + "/x", "direct"},
      {"upper-case HTTP_PROXY is honoured", {{"HTTP_PROXY", proxy.url()}}, remote, "via proxy for " + remote},
      {"lower case wins", {{"http_proxy", proxy.url()}, {"HTTP_PROXY", dead}}, remote, "via proxy for " + remote},
      {"lower case wins, also when it is the dead one", {{"http_proxy", dead}, {"HTTP_PROXY", proxy.url()}}, remote,
       ""},
      {"ALL_PROXY when nothing more specific", {{"ALL_PROXY", proxy.url()}}, remote, "via proxy for " + remote},
      {"the scheme's own variable before all_proxy", {{"http_proxy", proxy.url()}, {"all_proxy", dead}}, remote,
       "via proxy for " + remote},
      {"an https proxy is not used for http", {{"HTTPS_PROXY", dead}}, direct.url() + "/x", "direct"},
      // no_proxy=* sends everything direct: the remote name then fails to
      // resolve instead of reaching the proxy.
      {"no_proxy=* bypasses the proxy for every host", {{"http_proxy", proxy.url()}, {"no_proxy", "*"}}, remote, ""},
      {"a * among other entries too", {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "a.example, *"}}, remote, ""},
      {"no_proxy=* still reaches loopback", {{"http_proxy", dead}, {"no_proxy", "*"}}, direct.url() + "/x", "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In place before the client is built and until the send returns, so the case holds whichever
    // of the two reads the environment.
    ScopedEnv env(c.env);
    Client client({.timeout = 5s});
    auto resp = client.send({.url = c.url}, {});
    if (c.want.empty()) {
      EXPECT_FALSE(resp.has_value());
      continue;
    }
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    EXPECT_EQ(resp->body, c.want);
  }
}

TEST(Http, ProxyRouteTable) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string proxy;    // "" for a direct connection
    std::string noProxy;  // what follows the loopback entries
  } cases[] = {
      {{}, "http://dispatcher.example/v1", "", ""},
      {{{"https_proxy", "http://p1:3128"}, {"HTTPS_PROXY", "http://p2:3128"}}, "https://d.example/", "http://p1:3128",
       ""},
      {{{"HTTPS_PROXY", "http://p2:3128"}}, "HTTPS://d.example/", "http://p2:3128", ""},
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "http://p2:3128"}}, "https://d.example/", "http://p2:3128", ""},
      {{{"all_proxy", "socks5://s:1080"}, {"ALL_PROXY", "socks5://t:1080"}}, "https://d.example/", "socks5://s:1080",
       ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "a.example"}, {"NO_PROXY", "b.example"}}, "http://d.example/",
       "http://p:1", "a.example"},
      {{{"http_proxy", "http://p:1"}, {"NO_PROXY", "b.example,.c"}}, "http://d.example/", "http://p:1", "b.example,.c"},
      {{{"http_proxy", "http://p:1"}}, "http://127.255.0.9:80/", "", ""},
      {{{"http_proxy", "http://p:1"}}, "http://[::1]:80/", "", ""},
      {{{"http_proxy", "http://p:1"}}, "http://LocalHost/", "", ""},
      {{{"http_proxy", "http://p:1"}}, "http://128.0.0.1/", "http://p:1", ""},
      {{{"http_proxy", "http://p:1"}}, "http://127.0.0.1.example/", "http://p:1", ""},
      // "*" counts for libcurl only as the whole list.
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "*"}}, "http://d.example/", "", "*"},
      {{{"all_proxy", "http://p:1"}, {"NO_PROXY", " * ,b.example"}}, "https://d.example/", "", "*"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "*.example"}}, "http://d.example/", "http://p:1", "*.example"},
  };
  for (const auto& c : cases) {
    // Gives nullopt for a missing name but an empty string for one set to nothing. The case with
    // an empty https_proxy relies on that difference.
    const auto lookup = [&c](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    const ProxyRoute route = proxyRoute(c.url, ProxyEnv::from(lookup));
    EXPECT_EQ(route.proxy, c.proxy) << c.url;
    const std::string wantNoProxy = c.noProxy == "*"   ? "*"
                                    : c.noProxy.empty() ? "localhost,127.0.0.0/8,::1"
                                                        : "localhost,127.0.0.0/8,::1," + c.noProxy;
    EXPECT_EQ(route.noProxy, wantNoProxy) << c.url;
  }
}

// A 204 has no body by the rules of HTTP, so bytes a server sends after it could stay on a reused
// connection and be taken for the start of the next reply. Alternating the two paths three times
// on one client gives such leftovers a chance to show.
TEST(Http, NoContentWithABodyDoesNotPoisonTheNextExchange) {
  FakeServer peer;
  peer.Get("/none", [](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
    res.set_content("stray bytes", "text/plain");
  });
  peer.Get("/next", [](const httplib::Request&, httplib::Response& res) { res.set_content("fine", "text/plain"); });
  peer.start();
  Client client;
  for (int i = 0; i < 3; ++i) {
    auto none = client.send({.url = peer.url() + "/none"}, {});
    ASSERT_TRUE(none.has_value()) << none.error().message;
    EXPECT_EQ(none->status, 204);
    auto next = client.send({.url = peer.url() + "/next"}, {});
    ASSERT_TRUE(next.has_value()) << next.error().message;
    EXPECT_EQ(next->body, "fine");
  }
}

// The first reply carries only a relative target, so the body "here" proves that the client
// resolved it against the peer's address and sent a second request.
TEST(Http, FollowsRedirects) {
  FakeServer peer;
  peer.Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new"); });
  peer.Get("/new", [](const httplib::Request&, httplib::Response& res) { res.set_content("here", "text/plain"); });
  peer.start();
  Client client;
  auto resp = client.send({.url = peer.url() + "/old"}, {});
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->body, "here");
}

TEST(Http, BuildErrorsSendNothing) {
  Client client;
  auto noScheme = client.send({.method = "POST", .url = "/v1/provider/register", .body = std::string("{}")}, {});
  ASSERT_FALSE(noScheme.has_value());
  EXPECT_EQ(noScheme.error().message, "Post \"/v1/provider/register\": unsupported protocol scheme \"\"");
  auto refused = client.send({.url = "http://127.0.0.1:" + std::to_string(testutil::closedPort()) + "/x"}, {});
  ASSERT_FALSE(refused.has_value());
  // Searching backwards from position 0 tests the prefix only; the rest holds a port that varies
  // and a system-dependent reason.
  EXPECT_EQ(refused.error().message.rfind("Get \"http://127.0.0.1:", 0), 0u) << refused.error().message;
}

TEST(Http, StopAbortsARequestInFlight) {
  std::atomic<bool> release{false};  // outlives the server's handlers
  FakeServer peer;
  peer.Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    while (!release) std::this_thread::sleep_for(5ms);
    res.set_content("late", "text/plain");
  });
  peer.start();
  Client client;
  std::stop_source src;
  // The stop is requested only once the peer has seen the request, so it lands during the exchange
  // and not before it. The short pause lets the client settle into waiting for the reply.
  std::jthread stopper([&] {
    peer.waitFor("/hang", 1);
    std::this_thread::sleep_for(50ms);
    src.request_stop();
  });
  auto start = Clock::now();
  auto resp = client.send({.url = peer.url() + "/hang"}, src.get_token());
  auto stoppedAfter = Clock::now() - start;
  // Comes before the first ASSERT, which may leave the test early: the handler would otherwise go
  // on looping while the server is torn down.
  release = true;
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().message, "Get \"" + peer.url() + "/hang\": context canceled");
  // The peer never answers and the client has no time limit: returning at
  // all is the stop's doing. The bound only catches a stop noticed by
  // polling on a long period rather than by the wake-up; sanitizers and
  // Wine on a loaded machine add their own latency.
  EXPECT_LT(stoppedAfter, 50ms + 2s);
}

TEST(Http, OverallTimeoutAndBodyCap) {
  std::atomic<bool> release{false};  // outlives the server's handlers
  FakeServer peer;
  peer.Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    while (!release) std::this_thread::sleep_for(5ms);
    res.status = 200;
  });
  peer.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(4096, 'x'), "text/plain");
  });
  peer.start();
  // The handler does not answer until release is set after this call, so the 100 ms limit is what
  // ends it.
  Client quick({.timeout = 100ms});
  auto timedOut = quick.send({.url = peer.url() + "/hang"}, {});
  release = true;
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_NE(timedOut.error().message.find("timed out"), std::string::npos) << timedOut.error().message;

  Client capped({.maxBodyBytes = 1024});
  // The reply has 4096 bytes against a cap of 1024. The send fails as a whole instead of handing
  // back a shortened body.
  auto big = capped.send({.url = peer.url() + "/big"}, {});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message, "Get \"" + peer.url() + "/big\": response body exceeds the 1024 bytes limit");
}

TEST(Http, StreamsToSink) {
  FakeServer peer;
  // 3 << 20 is 3 MiB, 3072 times the cap set below, so a cap applied to streams would be noticed.
  const std::string payload(3 << 20, 'z');
  peer.Get("/file", [&](const httplib::Request&, httplib::Response& res) { res.set_content(payload, "application/octet-stream"); });
  peer.start();
  Client client({.maxBodyBytes = 1024});  // the cap applies to held bodies only
  size_t got = 0;
  auto resp = client.stream({.url = peer.url() + "/file"}, {}, [&](std::string_view chunk) -> Status {
    got += chunk.size();
    return {};
  });
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(got, payload.size());
  EXPECT_FALSE(resp->readError.has_value());

  // A failing sink does not turn the result into an error: the response is still returned, with
  // the sink's own message in readError.
  auto aborted = client.stream({.url = peer.url() + "/file"}, {}, [](std::string_view) -> Status { return fail("disk full"); });
  ASSERT_TRUE(aborted.has_value());
  ASSERT_TRUE(aborted->readError.has_value());
  EXPECT_EQ(aborted->readError->message, "disk full");
}

TEST(Http, SharedBetweenThreads) {
  FakeServer peer;
  peer.Get("/n", [](const httplib::Request&, httplib::Response& res) { res.set_content("1", "text/plain"); });
  peer.start();
  Client client;
  // Atomic because four threads add to it at the same time; 4 threads with 20 requests each make
  // the 80 expected below.
  std::atomic<int> ok{0};
  {
    // Each jthread joins when the vector is destroyed at the end of this block, so the count is
    // final when it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) ok += client.send({.url = peer.url() + "/n"}, {}).has_value() ? 1 : 0;
      });
    }
  }
  EXPECT_EQ(ok.load(), 80);
}

}  // namespace
}  // namespace devudize::base::http
