// What fake peers saw, in one order across all of them; shared between the
// peers' handler threads and the test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace devudize::e2e {

struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return events;
  }
};

}  // namespace devudize::e2e
