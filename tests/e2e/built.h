// Where this build put what the roads run and read. Only built.cpp is
// compiled with these paths, which differ from one checkout to the next, so
// every other file of the roads compiles the same in any checkout and the
// compiler cache can serve it to a fresh clone.
//
// One harness can drive the binaries of another build of the same checkout:
// DEVUDIZE_E2E_BUILD names that build's top folder, and every path below
// that lies in this build's folder moves there. The sanitizer and arm64
// builds run their roads so, with the plain build's harness (see
// tests/e2e/CMakeLists.txt); DEVUDIZE_E2E_SANITIZER and DEVUDIZE_E2E_ARCH
// then say what those binaries are.
#pragma once

namespace devudize::e2e::built {

extern const char* const kDevudize;         // the daemon under test
extern const char* const kDevdispatcher;    // the local dispatcher
extern const char* const kDevudizectl;      // the owner's control tool
extern const char* const kSignedDevudize;   // a twin that trusts the test release key
extern const char* const kV9Devudize;       // a twin that is release 9.9.9
extern const char* const kTestReleaseKey;   // the test release key's PEM file
extern const char* const kFakeNvmlDir;      // the folder of the stand-in NVML
extern const char* const kBuildDir;         // the build's top folder
extern const char* const kGrafanaDashboard; // the example Grafana dashboard
extern const char* const kArch;             // the architecture the daemon reports

// The daemon runs under AddressSanitizer or ThreadSanitizer: it is slower,
// and its runtime holds descriptors and memory of its own.
bool sanitized();
bool threadSanitized();

}  // namespace devudize::e2e::built
