// Heartbeat round trips per second through the dispatcher client against a
// local fake dispatcher, with kept connections and with a new connection for
// every request. Prints its figures; asserts nothing.
//
//   heartbeat_bench [requests-per-mode]
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/base/wait.h"
#include "internal/dispatcher/client.h"

namespace {

using namespace devudize;
using namespace std::chrono_literals;

struct Figures {
  int done = 0;
  int failed = 0;
  double seconds = 0;
};

Figures run(const std::string& url, bool reuse, int requests) {
  auto client = dispatcher::Client::New(url, "bench-provider",
                                        base::http::Options{.timeout = 60s, .reuseConnections = reuse});
  const dispatcher::HeartbeatReq req{.ProviderID = "bench-provider", .UptimeSec = 3600};
  for (int i = 0; i < 20; ++i) (void)client->Heartbeat({}, "bench-token", req);  // warm-up

  Figures f;
  const auto start = base::Clock::now();
  const auto limit = start + 20s;  // bounded in time as well as in count
  for (int i = 0; i < requests && base::Clock::now() < limit; ++i) {
    if (client->Heartbeat({}, "bench-token", req)) {
      ++f.done;
    } else {
      ++f.failed;
    }
  }
  f.seconds = std::chrono::duration<double>(base::Clock::now() - start).count();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 5000;

  httplib::Server server;
  server.set_keep_alive_max_count(1 << 30);
  server.Post("/v1/provider/heartbeat", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "cannot bind 127.0.0.1\n");
    return 1;
  }
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  std::printf("heartbeat round trips, %d sequential requests per mode, loopback fake dispatcher\n", requests);
  for (const bool reuse : {true, false}) {
    const Figures f = run(url, reuse, requests);
    std::printf("%-22s %8.0f req/s  %7.1f us/req  (%d ok, %d failed, %.2f s)\n",
                reuse ? "connection reuse:" : "new connection each:", f.done / f.seconds,
                1e6 * f.seconds / (f.done + f.failed), f.done, f.failed, f.seconds);
  }

  server.stop();
  listener.join();
  return 0;
}
