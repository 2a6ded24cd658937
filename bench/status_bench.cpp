// What a scrape of the status endpoint costs the proof-of-work search.
//
// The search runs on this thread for `seconds` at a time, alternately
// alone and with a client on another thread scraping GET /metrics every
// 100 ms from an endpoint in this process (as Prometheus would, only far
// more often). The figure is the candidates-per-second ratio of the scraped
// rounds to the quiet ones (target: within 2%, i.e. at least 0.98). A
// third kind of round floods the endpoint from two clients that scrape as
// fast as they are answered, each on a new connection as an attacker
// would (target: within 10%, at least 0.90). Rounds alternate so that
// drift in clock speed or load hits every side alike.
//
//   status_bench [seconds per round] [rounds]   (default 3 and 4)
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <thread>

#include "internal/base/metrics.h"
#include "internal/status/status.h"
#include "bench/search_rate.h"
#include "internal/workload/trell_pow.h"

using namespace std::chrono_literals;
using devudize::bench::searchRate;
using devudize::workload::TrellPoW;

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 4;
  auto server = devudize::status::Server::Start({"127.0.0.1", 0}, {.version = "bench", .os = "x", .arch = "y"});
  if (!server) {
    std::fprintf(stderr, "status endpoint: %s\n", server.error().message.c_str());
    return 1;
  }
  const int port = (*server)->port();
  TrellPoW pow("bench-provider-0123456789", "token", {}, "http://127.0.0.1:1");

  double quiet = 0, scraped = 0, flooded = 0;
  std::atomic<std::uint64_t> floodScrapes{0};
  std::uint64_t scrapes = 0, scrapeBytes = 0;
  double scrapeSeconds = 0;
  for (int r = 0; r < rounds; ++r) {
    quiet += searchRate(pow, std::chrono::duration<double>(seconds));
    std::atomic<bool> done{false};
    std::thread scraper([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      while (!done.load()) {
        const auto t0 = std::chrono::steady_clock::now();
        auto res = client.Get("/metrics");
        scrapeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (res && res->status == 200) {
          ++scrapes;
          scrapeBytes += res->body.size();
        }
        std::this_thread::sleep_for(100ms);
      }
    });
    scraped += searchRate(pow, std::chrono::duration<double>(seconds));
    done = true;
    scraper.join();

    std::atomic<bool> flooding{true};
    auto flood = [&] {
      while (flooding.load()) {
        httplib::Client client("127.0.0.1", port);
        if (auto res = client.Get("/metrics"); res && res->status == 200) floodScrapes.fetch_add(1);
      }
    };
    std::thread f1(flood), f2(flood);
    flooded += searchRate(pow, std::chrono::duration<double>(seconds));
    flooding = false;
    f1.join();
    f2.join();
  }
  flooded /= rounds;
  quiet /= rounds;
  scraped /= rounds;
  std::printf("search alone:            %.3f M candidates/s\n", quiet / 1e6);
  std::printf("scraped every 100 ms:    %.3f M candidates/s\n", scraped / 1e6);
  std::printf("ratio:                   %.4f (target >= 0.98)\n", scraped / quiet);
  std::printf("flooded by two clients:  %.3f M candidates/s (%.0f scrapes/s answered)\n", flooded / 1e6,
              static_cast<double>(floodScrapes.load()) / (seconds * rounds));
  std::printf("ratio:                   %.4f (target >= 0.90)\n", flooded / quiet);
  if (scrapes > 0) {
    std::printf("scrapes:                 %llu, %.0f bytes each, %.3f ms each\n",
                static_cast<unsigned long long>(scrapes), static_cast<double>(scrapeBytes) / scrapes,
                1e3 * scrapeSeconds / static_cast<double>(scrapes));
  }
  return 0;
}
