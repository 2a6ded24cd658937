#include "tests/e2e/built.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/platform.h"

namespace devudize::e2e::built {
namespace {

// The build whose binaries the roads run: this one, or DEVUDIZE_E2E_BUILD.
const std::string& buildDir() {
  static const std::string dir = [] {
    const char* other = std::getenv("DEVUDIZE_E2E_BUILD");
    return std::string(other && *other ? other : E2E_BUILD_DIR);
  }();
  return dir;
}

// `path` as it lies in buildDir(); a path outside this build stays.
const char* rebased(std::string_view path) {
  static constexpr std::string_view here = E2E_BUILD_DIR;
  auto* out = new std::string(path);  // lives as long as the process
  if (path.starts_with(here) && (path.size() == here.size() || path[here.size()] == '/'))
    *out = buildDir() + std::string(path.substr(here.size()));
  return out->c_str();
}

std::string_view sanitizer() {
  if (const char* s = std::getenv("DEVUDIZE_E2E_SANITIZER"); s && *s) return s;
#if defined(__SANITIZE_THREAD__)
  return "thread";
#elif defined(__SANITIZE_ADDRESS__)
  return "address";
#else
  return "";
#endif
}

}  // namespace

const char* const kDevudize = rebased(DEVUDIZE_BINARY);
const char* const kDevdispatcher = rebased(DEVDISPATCHER_BINARY);
const char* const kDevudizectl = rebased(DEVUDIZECTL_BINARY);
const char* const kSignedDevudize = rebased(SIGNED_DEVUDIZE_BINARY);
const char* const kV9Devudize = rebased(V9_DEVUDIZE_BINARY);
const char* const kTestReleaseKey = rebased(TEST_RELEASE_KEY_PEM);
const char* const kFakeNvmlDir = rebased(FAKE_NVML_DIR);
const char* const kBuildDir = rebased(E2E_BUILD_DIR);
const char* const kGrafanaDashboard = rebased(GRAFANA_DASHBOARD);
const char* const kArch = [] {
  const char* a = std::getenv("DEVUDIZE_E2E_ARCH");
  return a && *a ? a : (new std::string(platform::archName()))->c_str();
}();

bool sanitized() { return !sanitizer().empty(); }
bool threadSanitized() { return sanitizer() == "thread"; }

}  // namespace devudize::e2e::built
