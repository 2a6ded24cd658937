// devudize: the provider daemon of the compute pool (cmd/devudize/daemon.cpp).
// The version and the release key come from a header generated for each
// daemon executable (release_key.h.in).
#include "cmd/devudize/daemon.h"
#include "internal/base/release_key.h"

int main(int argc, char** argv) {
  devudize::daemonMain(argc, argv, devudize::build::kDaemonVersion, devudize::build::kReleasePublicKey);
}
