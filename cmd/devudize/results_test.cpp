#include "cmd/devudize/results.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/testutil/testutil.h"

namespace devudize {
namespace {

workload::Result record(std::string name, bool ok, std::int64_t ms, std::int64_t tokens, std::string note) {
  workload::Result r;
  r.WorkloadName = std::move(name);
  r.OK = ok;
  r.DurationMS = ms;
  r.Tokens = tokens;
  r.Note = std::move(note);
  r.USDCEarned = 1.5;  // never printed
  r.BytesServed = 99;
  return r;
}

TEST(DrainResults, OneLinePerRecordInQueueOrder) {
  struct Case {
    workload::Result r;
    std::string line;
  };
  const std::vector<Case> cases = {
      {record("ai_inference", true, 850, 42, ""), R"([ai_inference] ok=true dur=850ms tokens=42 note="")"},
      {record("trell_pow", true, 10004, 0, "hash=0000a1b2c3d4\xE2\x80\xA6 score=12.000"),
       "[trell_pow] ok=true dur=10004ms tokens=0 note=\"hash=0000a1b2c3d4\xE2\x80\xA6 score=12.000\""},
      {record("trell_pow", false, 10001, 0, "submit failed: dispatcher: 503"),
       R"([trell_pow] ok=false dur=10001ms tokens=0 note="submit failed: dispatcher: 503")"},
      {record("ai_inference", false, 3, 0, "say \"hi\"\\\nnext\t"),
       R"([ai_inference] ok=false dur=3ms tokens=0 note="say \"hi\"\\\nnext\t")"},
  };
  testutil::LogCapture logs;
  workload::ResultQueue queue(16);
  for (const auto& c : cases) queue.Send(c.r);
  std::stop_source src;
  std::thread drain([&] { drainResults(src.get_token(), queue); });
  ASSERT_TRUE(logs.waitForCount(cases.size()));
  src.request_stop();
  drain.join();
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].line);
}

TEST(DrainResults, ReturnsOnCancellationWithNothingQueued) {
  testutil::LogCapture logs;
  workload::ResultQueue queue;
  std::stop_source src;
  std::thread drain([&] { drainResults(src.get_token(), queue); });
  src.request_stop();
  drain.join();
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace devudize
