// Yielding the GPU to its owner: while a program of the owner's uses a
// detected GPU, the daemon takes no work, and it takes work again once no
// such program has been seen for a quiet period.
//
// A YieldGate looks at each telemetry sample's process lists. A process is
// the owner's unless it is this daemon or one of Ollama's: a program whose
// name (without its directory and ".exe", regardless of case) starts with
// "ollama", or is one of the names the owner listed to ignore. A process
// whose name cannot be read counts as the owner's.
//
//   gpu: <name> (pid <pid>) is using GPU <index>: yielding the GPU
//   gpu: GPU free for <seconds> s: taking work again
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/wait.h"
#include "internal/gpu/telemetry.h"

namespace devudize::gpu {

// A process of the owner's on a detected GPU.
struct ForeignProcess {
  std::int64_t GPU = 0;  // the detected GPU's index
  std::uint32_t PID = 0;
  std::string Name;  // as the system gives it; "?" when it cannot be read
  bool operator==(const ForeignProcess&) const = default;
};

// The name of process `pid`, or nullopt when it cannot be read.
using ProcessNamer = std::function<std::optional<std::string>(std::uint32_t pid)>;

// Whether a program of this name is Ollama's or one the owner ignores.
bool isOllamaOrIgnored(std::string_view name, const std::vector<std::string>& ignore);

// The owner's processes in `sample`, GPU by GPU, each in ascending pid order.
// A GPU that is lost or whose processes are unknown has none.
std::vector<ForeignProcess> foreignProcesses(const Sample& sample, std::uint32_t self,
                                             const std::vector<std::string>& ignore, const ProcessNamer& nameOf);

class YieldGate {
 public:
  struct Hooks {
    std::function<void()> yield;   // the owner came: stop taking work
    std::function<void()> resume;  // the quiet period has passed
  };
  YieldGate(std::chrono::seconds quiet, std::uint32_t self, std::vector<std::string> ignore, ProcessNamer nameOf,
            Hooks hooks);

  // One round's sample, taken at `now`; calls the hooks and logs the lines
  // as the state changes. A failed round changes nothing: it neither sees
  // the owner nor shows the GPU free. Called by one thread at a time.
  void observe(const Sample& sample, base::Clock::time_point now);

  bool yielded() const;
  // The owner's processes of the latest successful round.
  std::vector<ForeignProcess> foreign() const;

 private:
  const std::chrono::seconds quiet_;
  const std::uint32_t self_;
  const std::vector<std::string> ignore_;
  const ProcessNamer nameOf_;
  const Hooks hooks_;

  mutable std::mutex mu_;
  bool yielded_ = false;
  base::Clock::time_point lastSeen_;
  std::vector<ForeignProcess> foreign_;
};

}  // namespace devudize::gpu
