// Starting threads. Every thread of the daemon starts through these, so
// that no start overlaps the process replacing its own image.
//
// While one thread of a process is inside execve, the kernel refuses to
// start another one (EAGAIN), and std::thread answers a refused start with
// an exception that, on a task that expects none, ends the process before
// the new image runs: an update that killed the daemon instead of
// restarting it. execReplace therefore waits for every start in progress
// and holds back the ones that come after it; those never return, since
// the new image takes the process's place.
#pragma once

#include <shared_mutex>
#include <thread>
#include <utility>

namespace devudize::platform {

// Shared for the length of each start; execReplace holds it exclusively from
// just before the exec, so it waits until no start is in progress.
std::shared_mutex& threadStarts();

// Runs `fn` on a thread of its own that nobody joins.
template <typename F>
void startDetached(F&& fn) {
  const std::shared_lock hold(threadStarts());
  std::thread(std::forward<F>(fn)).detach();
}

// Runs `fn(args...)` on a thread that its owner joins (std::jthread: `fn`
// may take the thread's stop token first).
template <typename F, typename... Args>
std::jthread startJoinable(F&& fn, Args&&... args) {
  const std::shared_lock hold(threadStarts());
  return std::jthread(std::forward<F>(fn), std::forward<Args>(args)...);
}

}  // namespace devudize::platform
