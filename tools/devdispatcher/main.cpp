// devdispatcher: a local dispatcher for demos and end-to-end runs. See
// --help for the options and the rules it applies.
#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/platform/platform.h"
#include "tools/devdispatcher/dispatcher.h"

using namespace devudize;

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = devdispatcher::parseArgs(args);
  if (!parsed) {
    std::fprintf(stderr, "devdispatcher: %s\nRun 'devdispatcher --help' for the options.\n",
                 parsed.error().message.c_str());
    return 2;
  }
  if (parsed->helpRequested) {
    std::fputs(devdispatcher::usage().c_str(), stdout);
    return 0;
  }

  // Take over the stop signals before the "listening on" line, so a script
  // that signals as soon as it sees that line always gets a clean stop.
  if (auto installed = platform::installStopSignals(); !installed) base::fatal("devdispatcher", installed.error());

  auto dispatcher = devdispatcher::Dispatcher::New(std::move(parsed->options));
  if (!dispatcher) base::fatal("devdispatcher", dispatcher.error().message);
  if (auto port = (*dispatcher)->start(); !port) base::fatal("devdispatcher", port.error().message);

  const std::string signal = platform::waitStopSignal();
  base::logf("stopping on {}", signal);
  (*dispatcher)->stop();
  base::logLine("stopped");
  return 0;
}
