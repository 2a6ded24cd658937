// The roads test what they were pointed at: with another build named, every
// binary they start is that build's, and a sanitizer build's daemon is
// instrumented, or its whole suite would quietly test the plain daemon.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/e2e/built.h"
#include "tests/testutil/testutil.h"

namespace devudize::e2e {
namespace built_test {

namespace fs = std::filesystem;

TEST(Built, TheRoadsRunTheBinariesOfTheBuildTheyTest) {
  const char* other = std::getenv("DEVUDIZE_E2E_BUILD");
  const fs::path build = other && *other ? other : built::kBuildDir;
  EXPECT_EQ(fs::path(built::kBuildDir), build);
  for (const char* binary : {built::kDevudize, built::kDevdispatcher, built::kDevudizectl, built::kSignedDevudize,
                             built::kV9Devudize}) {
    const fs::path p(binary);
    EXPECT_TRUE(fs::is_regular_file(p)) << p;
    EXPECT_EQ(fs::relative(p, build).string().rfind("..", 0), std::string::npos) << p << " lies outside " << build;
  }
  EXPECT_TRUE(fs::is_directory(built::kFakeNvmlDir)) << built::kFakeNvmlDir;
  // The sources the roads read stay where they are.
  EXPECT_TRUE(fs::is_regular_file(built::kTestReleaseKey)) << built::kTestReleaseKey;
  EXPECT_TRUE(fs::is_regular_file(built::kGrafanaDashboard)) << built::kGrafanaDashboard;
  const std::string runtime = built::threadSanitized() ? "__tsan_init" : built::sanitized() ? "__asan_init" : "";
  if (!runtime.empty()) {
    for (const char* binary : {built::kDevudize, built::kDevdispatcher, built::kSignedDevudize, built::kV9Devudize})
      EXPECT_NE(testutil::readFile(binary).find(runtime), std::string::npos)
          << binary << " is not instrumented (" << runtime << ")";
  }
}

}  // namespace built_test
}  // namespace devudize::e2e
