// Where this build put what the roads run and read. Only built.cpp is
// compiled with these paths, which differ from one checkout to the next, so
// every other file of the roads compiles the same in any checkout and the
// compiler cache can serve it to a fresh clone.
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

}  // namespace devudize::e2e::built
