// standin-ollama: a stand-in for Ollama for demos and tests; it is not
// Ollama and runs no model. See --help.
#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/platform/platform.h"
#include "tools/standin-ollama/standin.h"

using namespace devudize;

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = standin::parseArgs(args);
  if (!parsed) {
    std::fprintf(stderr, "standin-ollama: %s\nRun 'standin-ollama --help' for the options.\n",
                 parsed.error().message.c_str());
    return 2;
  }
  if (parsed->helpRequested) {
    std::fputs(standin::usage().c_str(), stdout);
    return 0;
  }

  // Take over the stop signals before the "listening on" line, so a script
  // that signals as soon as it sees that line always gets a clean stop.
  if (auto installed = platform::installStopSignals(); !installed) base::fatal("standin-ollama", installed.error());

  base::logLine("stand-in for Ollama, for demos: made-up pulls and canned replies, no model runs here");
  standin::Standin server(std::move(parsed->options));
  if (auto port = server.start(); !port) base::fatal("standin-ollama", port.error().message);

  const std::string signal = platform::waitStopSignal();
  base::logf("stopping on {}", signal);
  server.stop();
  base::logLine("stopped");
  return 0;
}
