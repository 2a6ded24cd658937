#include "cmd/devudize/control.h"

#include <thread>
#include <utility>

#include "internal/base/log.h"
#include "internal/platform/platform.h"
#include "internal/platform/threads.h"

namespace devudize {

// A new token for this run (32 bytes of the system's random source, in
// hex) and the owner's pause, taken up from the store where an earlier run
// kept it. Without a token (the random source failed) the control paths
// are not served; the daemon works on, as it would without the control.
Control startControl(const std::string& stateDir, const std::shared_ptr<workload::WorkGate>& gate) {
  Control c;
  auto opened = store::Store::Open(stateDir, [](const std::string& line) { base::logLine(line); });
  if (opened) {
    c.store = std::move(*opened);
  } else {
    base::logf("owner's pause: {}; a pause ends with this run", opened.error().message);
  }
  workload::OwnerPause::Keeper keeper;
  if (c.store) {
    keeper.load = [db = c.store] { return db->LoadOwnerPause(); };
    keeper.keep = [db = c.store](const std::optional<store::OwnerPause>& p) { return db->KeepOwnerPause(p); };
  }
  c.pause = std::make_shared<workload::OwnerPause>(gate, std::move(keeper));
  c.pause->Restore();
  // Never joined: it ends timed pauses until the process ends.
  platform::startDetached([pause = c.pause] { pause->Run({}); });
  auto random = platform::randomBytes(32);
  if (!random) {
    base::logf("control: {}; the owner's control is off for this run", random.error());
    return c;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (const unsigned char b : *random) {
    c.requests.token += kHex[b >> 4];
    c.requests.token += kHex[b & 15];
  }
  c.requests.pause = [pause = c.pause](std::optional<std::chrono::milliseconds> length) {
    return pause->Pause(length);
  };
  c.requests.resume = [pause = c.pause] { return pause->Resume(); };
  return c;
}

// Writes the token (for this account alone) and the address the endpoint
// listens on into the state directory, where devudizectl finds them. A
// state directory that cannot take them costs the control tool, never the
// daemon's work: one line says so.
void publishControl(const std::string& stateDir, const status::Server& server, const Control& c) {
  if (c.requests.token.empty()) return;
  const std::string tokenPath = platform::joinPath(stateDir, kControlToken);
  if (auto written = platform::writePrivateFile(tokenPath, c.requests.token + "\n"); !written) {
    base::logf("control: {}; devudizectl cannot pause or resume this run", written.error());
    return;
  }
  if (auto written = platform::writePrivateFile(platform::joinPath(stateDir, kControlAddr), server.address() + "\n");
      !written) {
    base::logf("control: {}; devudizectl needs --addr for this run", written.error());
  }
}

}  // namespace devudize
