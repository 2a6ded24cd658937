// The history's batching, down-sampling and retention, on a fake clock.
#include "internal/store/history.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "tests/testutil/testutil.h"

namespace devudize::store {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMinute = 60000;
constexpr std::int64_t kDay = 86400000;
// A Monday at midnight UTC, so that hours and days fall on round times.
constexpr std::int64_t kT0 = 1767571200000;

void sqlShell(const fs::path& db, const std::string& sqlText) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.string().c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sqlText.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(h);
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(dir.path().string(), nullptr);
    ASSERT_TRUE(s) << s.error().message;
    db = std::move(*s);
  }
  std::unique_ptr<History> history(History::ProblemFn problem = nullptr) {
    return std::make_unique<History>(db, History::Settings{}, [this] { return now; }, std::move(problem));
  }
  // One GPU reading with every figure `v` (temperature v + 10).
  static History::GpuReading reading(std::int64_t gpu, std::int64_t v) {
    History::GpuReading r{.gpu = gpu, .figures = {}};
    for (auto& f : r.figures) f = v;
    r.figures[static_cast<std::size_t>(GpuFigure::temperature)] = v + 10;
    return r;
  }
  testutil::TempDir dir;
  std::shared_ptr<Store> db;
  std::int64_t now = kT0;
};

const Aggregate& fig(const GpuSpan& s, GpuFigure f) { return s.figures[static_cast<std::size_t>(f)]; }

TEST_F(HistoryTest, SamplesAreKeptPerMinuteAndPerHourAndReadBackInBuckets) {
  auto h = history();
  // Two GPUs sampled every 5 s for two hours; GPU 0's utilisation counts
  // up within each minute (0, 1, ... 11), GPU 1 is flat at 50 and lacks a
  // fan. Flushed every minute, so minutes are written whole and in parts.
  for (std::int64_t t = kT0; t < kT0 + 2 * 60 * kMinute; t += 5000) {
    now = t;
    auto g1 = reading(1, 50);
    g1.figures[static_cast<std::size_t>(GpuFigure::fan)].reset();
    h->Gpu(t, {reading(0, (t - kT0) % kMinute / 5000), g1});
    if ((t - kT0) % (7 * 5000) == 0) {
      ASSERT_TRUE(h->Flush());
    }
  }
  ASSERT_TRUE(h->Flush());
  // Per minute: twelve samples each, mean 5.5, max 11.
  auto minutes = db->GpuHistory(kT0, kT0 + 60 * kMinute, kMinute);
  ASSERT_TRUE(minutes);
  ASSERT_EQ(minutes->size(), 120u);  // 60 buckets for each GPU
  const GpuSpan& m0 = (*minutes)[0];
  EXPECT_EQ(m0.gpu, 0);
  EXPECT_EQ(m0.atUnixMs, kT0);
  EXPECT_EQ(fig(m0, GpuFigure::util).n, 12);
  EXPECT_DOUBLE_EQ(fig(m0, GpuFigure::util).mean(), 5.5);
  EXPECT_EQ(fig(m0, GpuFigure::util).max, 11);
  EXPECT_EQ(fig(m0, GpuFigure::temperature).max, 21);
  const GpuSpan& m1 = (*minutes)[60];
  EXPECT_EQ(m1.gpu, 1);
  EXPECT_DOUBLE_EQ(fig(m1, GpuFigure::power).mean(), 50);
  EXPECT_EQ(fig(m1, GpuFigure::fan).n, 0) << "a figure the GPU lacks has no samples, not zeros";

  // Down-sampled: 5-minute buckets of the first hour, aligned, with the
  // same mean and maximum; a range of two hours in 1-hour buckets reads the
  // hourly table and agrees.
  auto five = db->GpuHistory(kT0, kT0 + 60 * kMinute, 5 * kMinute);
  ASSERT_TRUE(five);
  ASSERT_EQ(five->size(), 24u);
  for (const GpuSpan& s : *five) {
    EXPECT_EQ((s.atUnixMs - kT0) % (5 * kMinute), 0);
    EXPECT_EQ(fig(s, GpuFigure::util).n, 60);
    EXPECT_DOUBLE_EQ(fig(s, GpuFigure::util).mean(), s.gpu == 0 ? 5.5 : 50);
    EXPECT_EQ(fig(s, GpuFigure::util).max, s.gpu == 0 ? 11 : 50);
  }
  auto hours = db->GpuHistory(kT0, kT0 + 2 * kHourMs, kHourMs);
  ASSERT_TRUE(hours);
  ASSERT_EQ(hours->size(), 4u);
  EXPECT_EQ(fig((*hours)[0], GpuFigure::util).n, 720);
  EXPECT_DOUBLE_EQ(fig((*hours)[0], GpuFigure::util).mean(), 5.5);
  EXPECT_EQ(fig((*hours)[1], GpuFigure::util).max, 11);
  // A year in daily buckets: one point per day with data.
  auto year = db->GpuHistory(kT0 - 364 * kDay, kT0 + kDay, kDay);
  ASSERT_TRUE(year);
  EXPECT_EQ(year->size(), 2u);
}

TEST_F(HistoryTest, AMinuteWrittenInPartsAndAcrossARestartKeepsItsTrueMeanAndMax) {
  {
    auto h = history();
    h->Gpu(kT0 + 1000, {reading(0, 10)});
    ASSERT_TRUE(h->Flush());
    h->Gpu(kT0 + 6000, {reading(0, 40)});
    ASSERT_TRUE(h->Flush());
  }
  auto again = history();
  again->Gpu(kT0 + 11000, {reading(0, 70)});
  ASSERT_TRUE(again->Flush());
  auto m = db->GpuHistory(kT0, kT0 + kMinute, kMinute);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ(fig((*m)[0], GpuFigure::util), (Aggregate{.n = 3, .sum = 120, .max = 70}));
}

TEST_F(HistoryTest, RetentionTrimsEachKindAsItGoes) {
  auto h = history();
  h->Gpu(kT0, {reading(0, 30)});
  h->Pow(kT0, true, 2.5);
  h->Pow(kT0 + 1000, false, 0);
  ASSERT_TRUE(h->Flush());
  // A job closed at kT0, and one still open (never folded).
  auto closed = db->Taken("job-old", kT0 - 1000);
  ASSERT_TRUE(closed);
  ASSERT_TRUE(db->Finish(*closed, Finished{.ok = true, .durationMs = 900, .tokens = 42, .note = "", .body = "{}",
                                           .atUnixMs = kT0}));
  ASSERT_TRUE(db->Close(*closed, ReportState::delivered, 1, kT0));
  auto open = db->Taken("job-open", kT0);
  ASSERT_TRUE(open);

  struct Step {
    std::int64_t at;
    std::size_t minutes, hours, powResults, powHours, jobRows;
  };
  const Step steps[] = {
      {kT0 + 6 * kDay, 1, 1, 1, 1, 2},     // everything kept (both results in one minute)
      {kT0 + 8 * kDay, 0, 1, 0, 1, 2},     // per minute and single results gone
      {kT0 + 36 * kDay, 0, 1, 0, 1, 1},    // the closed job folded into its hour
      {kT0 + 401 * kDay, 0, 0, 0, 0, 1},   // the hours gone; the open job stays
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    now = s.at;
    ASSERT_TRUE(h->Flush());
    auto minutes = db->GpuHistory(0, s.at + 1, kMinute);
    auto hours = db->GpuHistory(0, s.at + 1, kHourMs);
    auto results = db->PowHistory(0, s.at + 1, kMinute);
    auto powHours = db->PowHistory(0, s.at + 1, kHourMs);
    auto jobs = db->LastJobs(100);
    ASSERT_TRUE(minutes && hours && results && powHours && jobs);
    EXPECT_EQ(minutes->size(), s.minutes);
    EXPECT_EQ(hours->size(), s.hours);
    EXPECT_EQ(results->size(), s.powResults);
    EXPECT_EQ(powHours->size(), s.powHours);
    if (!powHours->empty()) {
      EXPECT_EQ((*powHours)[0].ok, 1);
      EXPECT_EQ((*powHours)[0].failed, 1);
      EXPECT_DOUBLE_EQ((*powHours)[0].scoreMax, 2.5);
    }
    EXPECT_EQ(jobs->size(), s.jobRows);
    // A folded job still counts, in the totals and the report states.
    auto all = db->JobsSince(0);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (JobTotals{.done = 1, .failed = 0, .tokens = 42}));
    auto counts = db->Count();
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->delivered, 1);
    EXPECT_EQ(counts->pending, 1);
  }
}

TEST_F(HistoryTest, StatesAreSpansAndARestartClosesTheOnesLeftOpen) {
  {
    auto h = history();
    h->States(kT0, {"registering"});
    h->States(kT0 + 1000, {"running"});
    h->States(kT0 + 5000, {"thermal", "ollama_down"});
    h->States(kT0 + 8000, {"ollama_down"});
    now = kT0 + 9000;
    ASSERT_TRUE(h->Flush());
    auto spans = db->StateHistory(0, now + 1, 100);
    ASSERT_TRUE(spans);
    const std::vector<StateSpan> want = {
        {"registering", kT0, kT0 + 1000, false},   {"running", kT0 + 1000, kT0 + 5000, false},
        {"ollama_down", kT0 + 5000, kT0 + 9000, true}, {"thermal", kT0 + 5000, kT0 + 8000, false}};
    EXPECT_EQ(*spans, want);
  }
  // The next run: what was open ended where it was last seen.
  now = kT0 + 60000;
  auto h = history();
  h->States(now, {"running"});
  ASSERT_TRUE(h->Flush());
  auto spans = db->StateHistory(kT0 + 8500, now + 1, 100);
  ASSERT_TRUE(spans);
  const std::vector<StateSpan> want = {{"ollama_down", kT0 + 5000, kT0 + 9000, false},
                                       {"running", now, now, true}};
  EXPECT_EQ(*spans, want);
  // The limit keeps the latest.
  auto last = db->StateHistory(0, now + 1, 1);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ((*last)[0].state, "running");
}

TEST_F(HistoryTest, AStoreThatCannotBeWrittenLosesTheBatchAndTellsOnce) {
  std::vector<std::string> told;
  auto h = history([&told](const std::string& line) { told.push_back(line); });
  // Every write of GPU figures fails inside the transaction, as a full disk
  // would: nothing of the batch may land.
  sqlShell(dir / "devudize.db",
        "CREATE TRIGGER no_room BEFORE INSERT ON gpu_minutes BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  for (int i = 0; i < 3; ++i) {
    h->Gpu(kT0 + i * 5000, {reading(0, 10)});
    h->Pow(kT0 + i * 5000, true, 1);
    EXPECT_FALSE(h->Flush());
  }
  EXPECT_EQ(h->problem(), "history: database or disk is full");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "history: database or disk is full; history is not kept while the store cannot be written");
  auto pow = db->PowHistory(0, kT0 + kDay, kMinute);
  ASSERT_TRUE(pow);
  EXPECT_TRUE(pow->empty());
  // Room again: the next batch is written, the lost ones stay lost.
  sqlShell(dir / "devudize.db", "DROP TRIGGER no_room;");
  h->Gpu(kT0 + 20000, {reading(0, 90)});
  EXPECT_TRUE(h->Flush());
  EXPECT_EQ(h->problem(), "");
  auto m = db->GpuHistory(0, kT0 + kDay, kMinute);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ(fig((*m)[0], GpuFigure::util), (Aggregate{.n = 1, .sum = 90, .max = 90}));
}

// What the daemon's figures say becomes history in the history's units:
// each sampling round once, a lost GPU not at all, and the states from the
// stage and the reasons work waits for.
TEST_F(HistoryTest, PollTakesEachRoundOnceInItsUnitsAndTheStatesFromTheFigures) {
  auto h = history();
  base::metrics::Metrics m;
  auto round = [&](std::int64_t takenNs, double util) {
    auto t = std::make_shared<base::metrics::GPUTelemetry>();
    t->ok = true;
    t->takenSteadyNs = takenNs;
    base::metrics::GPUReading g0;
    g0.index = 0;
    g0.utilizationRatio = util;
    g0.memoryUsedBytes = 5120.0 * (1 << 20);
    g0.temperatureCelsius = 61;
    g0.powerWatts = 212.54;
    g0.fanRatio = 0.3;
    base::metrics::GPUReading g1;
    g1.index = 1;
    g1.lost = true;
    t->gpus = {g0, g1};
    m.gpuTelemetry.store(t);
  };
  m.stage.store(base::metrics::Stage::pulling);
  round(1, 0.37);
  h->Poll(m);
  h->Poll(m);  // the same round again: not a second sample
  now += 1000;
  m.stage.store(base::metrics::Stage::running);
  round(2, 0.5);
  h->Poll(m);
  now += 1000;
  m.pausedFor.store(1u << 3);  // ollama_down
  h->Poll(m);
  ASSERT_TRUE(h->Flush());
  auto spans = db->GpuHistory(kT0, kT0 + kMinute, kMinute);
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->size(), 1u) << "a lost GPU has no figures to keep";
  const GpuSpan& s = (*spans)[0];
  EXPECT_EQ(fig(s, GpuFigure::util), (Aggregate{.n = 2, .sum = 87, .max = 50}));
  EXPECT_EQ(fig(s, GpuFigure::memory).max, 5120);
  EXPECT_EQ(fig(s, GpuFigure::temperature).max, 61);
  EXPECT_EQ(fig(s, GpuFigure::power).max, 2125) << "tenths of a watt";
  EXPECT_EQ(fig(s, GpuFigure::fan).max, 30);
  auto states = db->StateHistory(0, now + 1, 10);
  ASSERT_TRUE(states);
  const std::vector<StateSpan> want = {{"pulling", kT0, kT0 + 1000, false},
                                       {"running", kT0 + 1000, kT0 + 2000, false},
                                       {"ollama_down", kT0 + 2000, kT0 + 2000, true}};
  EXPECT_EQ(*states, want);
}

}  // namespace
}  // namespace devudize::store
