// Windows-only parts of the platform seam that its own tests drive: the
// service log's rotation and the window of an executable replacement. The
// daemon reaches them only through platform.h (startServiceMode,
// replaceExecutable); nothing outside internal/platform includes this.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/platform/platform.h"

namespace devudize::platform {

// The service log: devudize.log beside the executable, rotated when a line
// would take it past the limit, keeping this many earlier files
// (devudize.log.1 the newest).
inline constexpr std::uint64_t kServiceLogLimitBytes = 10u << 20;
inline constexpr int kServiceLogsKept = 3;

namespace windows_seams {

// From now on writeStderr appends to `path` instead of the standard error
// handle, rotating as described above once a line would take the file past
// `limitBytes`. An existing file is appended to. startServiceMode calls it
// with kServiceLogLimitBytes.
Outcome<void> openRotatingLog(const std::string& path, std::uint64_t limitBytes);
// Closes the log; writeStderr goes back to the standard error handle.
void closeRotatingLog();

// Runs inside replaceExecutable after the running executable has moved
// aside and before the new file takes its place, with the exit gate held;
// empty for none. Tests use it to act inside that window.
void setBetweenMovesHook(std::function<void()> hook);

}  // namespace windows_seams
}  // namespace devudize::platform
