#include "internal/platform/dynlib.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/testutil/testutil.h"

namespace devudize::platform {
namespace {

namespace fs = std::filesystem;

// The build's paths are Linux paths; under Wine a full path needs a drive.
std::string built(const char* path) { return fs::absolute(path).string(); }

TEST(SharedLibrary, ExportsAsBuilt) {
  // The partial stand-in really lacks what it leaves out: the loader, not a
  // flag, says the entry point is missing.
  struct Case {
    std::string library;
    const char* symbol;
    bool present;
  } cases[] = {
      {built(FAKE_NVML_LIB), "nvmlInit_v2", true},
      {built(FAKE_NVML_LIB), "nvmlDeviceGetFanSpeed", true},
      {built(FAKE_NVML_LIB), "nvmlNoSuchEntryPoint", false},
      {built(FAKE_NVML_PARTIAL_LIB), "nvmlDeviceGetFanSpeed", false},
      {built(FAKE_NVML_PARTIAL_LIB), "nvmlDeviceGetUUID", true},
  };
  for (const auto& c : cases) {
    auto lib = SharedLibrary::open(c.library);
    ASSERT_TRUE(lib.has_value()) << lib.error();
    EXPECT_EQ(lib->symbol(c.symbol) != nullptr, c.present) << c.library << " " << c.symbol;
  }
}

TEST(SharedLibrary, FailureNamesTheLibrary) {
#ifdef _WIN32
  const std::string missing = "devudize-no-such-library.dll";
#else
  const std::string missing = "libdevudize-no-such-library.so.7";
#endif
  auto lib = SharedLibrary::open(missing);
  ASSERT_FALSE(lib.has_value());
  EXPECT_EQ(lib.error().rfind(missing + ": ", 0), 0u) << lib.error();
}

TEST(SharedLibrary, BareNameIsNotLookedForInTheCurrentDirectory) {
  testutil::TempDir cwd;
#ifdef _WIN32
  const std::string planted = "devudize-planted.dll";
#else
  const std::string planted = "libdevudize-planted.so";
#endif
  fs::copy_file(built(FAKE_NVML_LIB), cwd / planted);
  const auto oldCwd = fs::current_path();
  fs::current_path(cwd.path());
  auto lib = SharedLibrary::open(planted);
  fs::current_path(oldCwd);
  EXPECT_FALSE(lib.has_value());
  // The same file is fine when named in full.
  EXPECT_TRUE(SharedLibrary::open((cwd / planted).string()).has_value());
}

#ifdef _WIN32
TEST(SharedLibrary, RelativePathIsRefused) {
  auto lib = SharedLibrary::open("sub\\nvml.dll");
  ASSERT_FALSE(lib.has_value());
  EXPECT_EQ(lib.error(), "sub\\nvml.dll: not a full path");
}
#endif

}  // namespace
}  // namespace devudize::platform
