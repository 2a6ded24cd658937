#include "tests/e2e/built.h"

namespace devudize::e2e::built {

const char* const kDevudize = DEVUDIZE_BINARY;
const char* const kDevdispatcher = DEVDISPATCHER_BINARY;
const char* const kDevudizectl = DEVUDIZECTL_BINARY;
const char* const kSignedDevudize = SIGNED_DEVUDIZE_BINARY;
const char* const kV9Devudize = V9_DEVUDIZE_BINARY;
const char* const kTestReleaseKey = TEST_RELEASE_KEY_PEM;
const char* const kFakeNvmlDir = FAKE_NVML_DIR;
const char* const kBuildDir = E2E_BUILD_DIR;
const char* const kGrafanaDashboard = GRAFANA_DASHBOARD;

}  // namespace devudize::e2e::built
