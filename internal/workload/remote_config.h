// The network configuration poller: fetches the dispatcher's configuration
// document at start and then every interval, and applies each entry to the
// registry, switching workloads on and off and handing them parameters.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/workload/registry.h"

namespace devudize::workload {

struct WorkloadConfig {
  std::string Name;
  bool Enabled = false;
  std::map<std::string, std::string> Params;
};

struct NetworkConfig {
  std::vector<WorkloadConfig> Workloads;
  std::int64_t UpdatedAt = 0;
};

// Reads a configuration document; a member of the wrong type anywhere fails
// the whole document.
base::Result<NetworkConfig> parseNetworkConfig(std::string_view body);

// The limit on one configuration request: a peer that stops answering must
// not wedge the poller for good.
inline constexpr std::chrono::seconds kConfigFetchTimeout{60};

class ConfigPoller {
 public:
  static std::shared_ptr<ConfigPoller> NewConfigPoller(std::string dispatcherURL, std::string token,
                                                       std::shared_ptr<Registry> registry,
                                                       std::chrono::milliseconds interval,
                                                       std::chrono::milliseconds fetchTimeout = kConfigFetchTimeout);
  ConfigPoller(std::string dispatcherURL, std::string token, std::shared_ptr<Registry> registry,
               std::chrono::milliseconds interval, std::chrono::milliseconds fetchTimeout);

  // Polls at once, then at every tick, until ctx is stopped.
  void Run(std::stop_token ctx);
  // One poll: fetch and apply, logging failures.
  void apply(std::stop_token ctx);
  base::Result<NetworkConfig> fetch(std::stop_token ctx);

  // constant after construction
  const std::string DispatcherURL;
  const std::string Token;
  const std::shared_ptr<Registry> Registry_;
  const std::chrono::milliseconds Interval;

 private:
  const std::unique_ptr<base::http::Client> http_;
};

}  // namespace devudize::workload
