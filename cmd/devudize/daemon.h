// The daemon, all of it but its main(): compiled once into a library, while
// each daemon executable (the shipped one and the tests' twins) compiles
// only the few lines of main.cpp that hand over its version and release key.
#pragma once

namespace devudize {

// Runs the daemon as `version`, installing only releases signed by
// `releaseKey` (base64, or empty for none); does not return.
[[noreturn]] void daemonMain(int argc, char** argv, const char* version, const char* releaseKey);

}  // namespace devudize
