#include "internal/gpu/detect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>

#include "tests/testutil/testutil.h"

namespace devudize::gpu {
namespace {

TEST(ParseQuery, Lines) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string name, output;
    std::vector<GPU> want;
  } cases[] = {
      {"one", "0, NVIDIA GeForce RTX 4090, 24576, 550.54, GPU-abc\n",
       {{0, "NVIDIA GeForce RTX 4090", 24576, "550.54", "GPU-abc"}}},
      {"crlf", "0, A, 8192, 1, U0\r\n1, B, 24576, 1, U1\r\n", {{0, "A", 8192, "1", "U0"}, {1, "B", 24576, "1", "U1"}}},
      {"skip short and empty", "0, A, 1, 2\n\n1, B, 2, d, u\n", {{1, "B", 2, "d", "u"}}},
      {"six fields shift", "0, Tesla, T4, 16000, 1, u\n", {{0, "Tesla", 0, "16000", "1"}}},
      {"not numbers", "x, A, lots, d, u\n", {{0, "A", 0, "d", "u"}}},
      {"signs and bounds", "+3, A, -1, d, u\n99999999999999999999, B, -99999999999999999999, d, u\n",
       {{3, "A", -1, "d", "u"}, {max, "B", min, "d", "u"}}},
      {"padding", "  0 ,  A  , 100 , d , u  \n", {{0, "A", 100, "d", "u"}}},
      {"only junk", "a, b\n\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseQuery(c.output), c.want) << c.name;
}

TEST(Capabilities, Thresholds) {
  auto one = [](std::int64_t mib) { return std::vector<GPU>{{0, "g", mib, "d", "u"}}; };
  EXPECT_EQ(Capabilities(one(24576)).bits, 15);
  EXPECT_EQ(Capabilities(one(23000)).bits, 15);
  EXPECT_EQ(Capabilities(one(22999)).bits, 13);
  EXPECT_EQ(Capabilities(one(11000)).bits, 13);
  EXPECT_EQ(Capabilities(one(10999)).bits, 9);
  EXPECT_EQ(Capabilities(one(-1)).bits, 9);
  EXPECT_EQ(Capabilities({}).bits, 8);
  EXPECT_EQ(Capabilities({{0, "s", 8192, "", ""}, {1, "b", 24576, "", ""}}).bits, 15);
  EXPECT_TRUE(Capability{15}.Has(CapInference));
  EXPECT_FALSE(Capability{13}.Has(CapInference));
  EXPECT_EQ(Capabilities(MockGPU()).bits, 15);
  EXPECT_EQ(MockGPU().at(0), (GPU{0, "Mock RTX 4090 (test mode)", 24576, "mock", "mock-gpu-0"}));
}

class DetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldPath = std::getenv("PATH");
    testutil::setEnv("PATH", dir.path().string());
  }
  void TearDown() override { testutil::setEnv("PATH", oldPath); }
  void fake(std::string out, int code = 0, std::vector<std::string> args = {}) {
    testutil::writeFakeTool(dir.path(), "nvidia-smi", {std::move(out), code, std::move(args)});
  }
  testutil::TempDir dir;
  std::string oldPath;
};

TEST_F(DetectTest, RunsWithTheTwoArguments) {
  fake("0, RTX A5000, 24564, 535.1, GPU-1\n", 0,
       {"--query-gpu=index,name,memory.total,driver_version,uuid", "--format=csv,noheader,nounits"});
  auto gpus = Detect();
  ASSERT_TRUE(gpus.has_value()) << gpus.error().message;
  EXPECT_EQ(gpus->at(0).Name, "RTX A5000");
}

TEST_F(DetectTest, Failures) {
  auto missing = Detect();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, kNotFound);
  fake("0, A, 1, d, u\n", 1);
  EXPECT_EQ(Detect().error().message, kNotFound);
  fake("garbage\n");
  EXPECT_EQ(Detect().error().message, kNoGPUs);
  fake("");
  EXPECT_EQ(Detect().error().message, kNoGPUs);
}

TEST_F(DetectTest, LooksInThePathOnlyNotTheCurrentDirectory) {
  testutil::TempDir cwd;
  testutil::writeFakeTool(cwd.path(), "nvidia-smi", {"0, Planted, 1, d, u\n"});
  const auto oldCwd = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  auto gpus = Detect();
  std::filesystem::current_path(oldCwd);
  ASSERT_FALSE(gpus.has_value());
  EXPECT_EQ(gpus.error().message, kNotFound);
}

}  // namespace
}  // namespace devudize::gpu
