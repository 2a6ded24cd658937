#include "internal/workload/ai_inference.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/base/json.h"
#include "tests/testutil/testutil.h"

namespace devudize::workload {
namespace {

using namespace std::chrono_literals;
using testutil::FakeServer;

struct Reply {
  int status = 200;
  std::string body;
};

// A dispatcher that hands out queued poll answers (204 once they run out)
// and answers reports with queued statuses (200 once they run out).
class FakeDispatcher {
 public:
  FakeDispatcher() {
    server.Get("/v1/provider/jobs/next", [this](const httplib::Request&, httplib::Response& res) {
      reply(polls_, res, Reply{204, ""});
    });
    server.Post("/v1/provider/jobs/result", [this](const httplib::Request&, httplib::Response& res) {
      reply(reports_, res, Reply{200, R"({"ok":true})"});
    });
    server.start();
  }
  void poll(Reply a) { push(polls_, std::move(a)); }
  void job(const std::string& json) { poll({200, json}); }
  void report(Reply a) { push(reports_, std::move(a)); }
  std::shared_ptr<dispatcher::Client> client() const { return dispatcher::Client::New(server.url(), "prov-1"); }
  std::vector<testutil::Seen> reports() const { return only("/v1/provider/jobs/result"); }
  std::vector<testutil::Seen> pollRequests() const { return only("/v1/provider/jobs/next?provider_id=prov-1"); }

 private:
  void push(std::deque<Reply>& q, Reply a) {
    std::lock_guard lock(mu_);
    q.push_back(std::move(a));
  }
  void reply(std::deque<Reply>& q, httplib::Response& res, const Reply& fallback) {
    Reply a = fallback;
    {
      std::lock_guard lock(mu_);
      if (!q.empty()) {
        a = std::move(q.front());
        q.pop_front();
      }
    }
    res.status = a.status;
    if (!a.body.empty()) res.set_content(a.body, "application/json");
  }
  std::vector<testutil::Seen> only(const std::string& target) const {
    std::vector<testutil::Seen> out;
    for (auto& s : server.requests())
      if (s.target == target) out.push_back(s);
    return out;
  }
  std::mutex mu_;
  std::deque<Reply> polls_;
  std::deque<Reply> reports_;

 public:
  // Last, so it stops before the state its handlers use is destroyed.
  FakeServer server;
};

class FakeOllama {
 public:
  explicit FakeOllama(std::function<void(httplib::Response&)> answer) : answer_(std::move(answer)) {
    server.Post("/api/generate", [this](const httplib::Request&, httplib::Response& res) { answer_(res); });
    server.start();
  }
  static std::function<void(httplib::Response&)> replying(int status, std::string body) {
    return [status, body](httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
  }
  std::shared_ptr<ollama::Client> client() const { return ollama::Client::New(server.url()); }
  std::vector<testutil::Seen> generations() const { return server.requests(); }

  // Declared after answer_ so the server stops (finishing any handler still
  // running) before the answer it calls is destroyed.
 private:
  std::function<void(httplib::Response&)> answer_;

 public:
  FakeServer server;
};

// One run against the fakes, with the report's duration checked against the
// Result's.
RunOutcome runOnce(FakeDispatcher& disp, FakeOllama& ollama, std::string token = "tok",
                   AIInference::NowFn now = base::Clock::now) {
  AIInference w(std::move(token), disp.client(), ollama.client(), std::move(now));
  return w.Run({});
}

constexpr const char* kJob = R"({"id":"j-1","model":"llama3","endpoint":"/api/generate","payload":{"prompt":"hi"}})";

TEST(AIInference, Contract) {
  AIInference w("tok", dispatcher::Client::New("http://127.0.0.1:1", "p"), ollama::Client::New("http://127.0.0.1:1"));
  EXPECT_EQ(w.Name(), "ai_inference");
  EXPECT_EQ(w.Priority(), 100);
  const std::vector<std::pair<std::int64_t, bool>> caps = {{0, false}, {1, false}, {2, true},
                                                           {3, true},  {4, false}, {15, true}};
  for (auto [bits, want] : caps) EXPECT_EQ(w.Eligible(gpu::Capability{bits}), want) << bits;
}

TEST(AIInference, NoJobWaitingTouchesNothingElse) {
  FakeDispatcher disp;
  disp.poll({204, "ignored body"});
  FakeOllama ollama(FakeOllama::replying(200, "{}"));
  auto out = runOnce(disp, ollama);
  EXPECT_FALSE(out.err.has_value());
  EXPECT_EQ(out.result, Result{});
  auto polls = disp.pollRequests();
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].method, "GET");
  EXPECT_EQ(polls[0].header("Authorization"), "Bearer tok");
  EXPECT_TRUE(disp.reports().empty());
  EXPECT_TRUE(ollama.generations().empty());
}

TEST(AIInference, FailedPollEndsTheRunWithItsError) {
  struct Case {
    const char* name;
    Reply answer;
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {"201", {201, "created"}, "poll job: 201 created"},
      {"500", {500, "down\nfor now"}, "poll job: 500 down\nfor now"},
      {"200 without a body", {200, ""}, ""},
      {"200 with a wrongly typed id", {200, R"({"id":7})"}, ""},
  };
  for (const auto& c : cases) {
    FakeDispatcher disp;
    disp.poll(c.answer);
    FakeOllama ollama(FakeOllama::replying(200, "{}"));
    auto out = runOnce(disp, ollama);
    ASSERT_TRUE(out.err.has_value()) << c.name;
    if (!c.wantPrefix.empty()) {
      EXPECT_EQ(out.err->message, c.wantPrefix) << c.name;
    }
    EXPECT_EQ(out.result, Result{}) << c.name;
    EXPECT_TRUE(ollama.generations().empty()) << c.name;
    EXPECT_TRUE(disp.reports().empty()) << c.name;
  }

  FakeOllama ollama(FakeOllama::replying(200, "{}"));
  const std::string gone = "http://127.0.0.1:" + std::to_string(testutil::closedPort());
  AIInference w("tok", dispatcher::Client::New(gone, "prov-1"), ollama.client());
  auto out = w.Run({});
  ASSERT_TRUE(out.err.has_value());
  EXPECT_TRUE(out.err->message.starts_with("Get \"" + gone + "/v1/provider/jobs/next?provider_id=prov-1\": "))
      << out.err->message;
  EXPECT_EQ(out.result, Result{});
  EXPECT_TRUE(ollama.generations().empty());
}

TEST(AIInference, SuccessfulJobIsGeneratedAndReported) {
  FakeDispatcher disp;
  disp.job(kJob);
  FakeOllama ollama(FakeOllama::replying(200, "{\"response\": \"a & b <c>\",\n \"done\": true, \"eval_count\": 42}\n"));
  auto out = runOnce(disp, ollama);
  ASSERT_FALSE(out.err.has_value()) << out.err->message;
  EXPECT_EQ(out.result, (Result{.WorkloadName = "ai_inference",
                                .OK = true,
                                .DurationMS = out.result.DurationMS,
                                .Tokens = 42,
                                .Note = ""}));

  auto gens = ollama.generations();
  ASSERT_EQ(gens.size(), 1u);
  EXPECT_EQ(gens[0].body, R"({"prompt":"hi"})");

  auto reports = disp.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(reports[0].header("Content-Type"), "application/json");
  // The reply is embedded compacted, with the HTML-safe escapes.
  EXPECT_EQ(reports[0].body, R"({"job_id":"j-1","ok":true,"result":{"response":"a \u0026 b \u003cc\u003e","done":true,)"
                             R"("eval_count":42},"duration_ms":)" +
                                 std::to_string(out.result.DurationMS) + R"(,"tokens":42})");
}

TEST(AIInference, PayloadGoesToOllamaUntouched) {
  struct Case {
    const char* name;
    std::string job;
    std::string wantBody;
  };
  const std::string nested =
      "{ \"model\": \"m\", \"prompt\": \"caf\\u00e9 \\ud83d\\ude00 <&>\",\n"
      "  \"options\": {\"temperature\": 1.50, \"num_predict\": 1e3, \"stop\": [\"\\n\", \"</s>\"]} }";
  const std::string huge = "\"" + std::string(2 << 20, 'q') + "\"";
  const std::vector<Case> cases = {
      {"nested object with escapes and numbers", R"({"id":"a","payload":)" + nested + "}", nested},
      {"no payload", R"({"id":"a"})", ""},
      {"null payload", R"({"id":"a","payload":null})", "null"},
      {"number", R"({"id":"a","payload":1.50})", "1.50"},
      {"exponent", R"({"id":"a","payload":1e3})", "1e3"},
      {"array", R"({"id":"a","payload":[ 1 , "x" ]})", R"([ 1 , "x" ])"},
      {"huge string", R"({"id":"a","payload":)" + huge + "}", huge},
      // Model and endpoint play no part in what reaches Ollama.
      {"model and endpoint set", R"({"id":"a","model":"other","endpoint":"/x","payload":{"p":1}})", R"({"p":1})"},
      {"model and endpoint empty", R"({"id":"a","model":"","endpoint":"","payload":{"p":1}})", R"({"p":1})"},
  };
  FakeDispatcher disp;
  for (const auto& c : cases) disp.job(c.job);
  FakeOllama ollama(FakeOllama::replying(200, R"({"eval_count":1})"));
  AIInference w("tok", disp.client(), ollama.client());
  for (const auto& c : cases) {
    auto out = w.Run({});
    ASSERT_FALSE(out.err.has_value()) << c.name << ": " << out.err->message;
  }
  auto gens = ollama.generations();
  ASSERT_EQ(gens.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(gens[i].body == cases[i].wantBody) << cases[i].name;
    EXPECT_EQ(gens[i].target, "/api/generate") << cases[i].name;
    EXPECT_EQ(gens[i].header("Content-Type"), "application/json") << cases[i].name;
  }
  EXPECT_EQ(disp.reports().size(), cases.size());
}

TEST(AIInference, FailedGenerationIsReportedAndLogged) {
  struct Case {
    const char* name;
    std::function<std::string(FakeOllama&)> ollamaURL;
    std::string wantNotePrefix;
    bool exact;
  };
  FakeOllama failing(FakeOllama::replying(500, "boom"));
  const std::string gone = "http://127.0.0.1:" + std::to_string(testutil::closedPort());
  const std::vector<Case> cases = {
      {"status 500", [](FakeOllama& o) { return o.server.url(); }, "ollama 500: boom", true},
      {"unreachable", [&](FakeOllama&) { return gone; }, "Post \"" + gone + "/api/generate\": ", false},
  };
  for (const auto& c : cases) {
    FakeDispatcher disp;
    disp.job(kJob);
    AIInference w("tok", disp.client(), ollama::Client::New(c.ollamaURL(failing)));
    auto out = w.Run({});
    ASSERT_FALSE(out.err.has_value()) << c.name;
    EXPECT_EQ(out.result.WorkloadName, "ai_inference");
    EXPECT_FALSE(out.result.OK);
    EXPECT_EQ(out.result.Tokens, 0);
    if (c.exact) {
      EXPECT_EQ(out.result.Note, c.wantNotePrefix);
    }
    EXPECT_TRUE(out.result.Note.starts_with(c.wantNotePrefix)) << c.name << ": " << out.result.Note;

    auto reports = disp.reports();
    ASSERT_EQ(reports.size(), 1u) << c.name;
    std::string wantError;
    base::json::appendString(wantError, out.result.Note);
    EXPECT_EQ(reports[0].body, R"({"job_id":"j-1","ok":false,"error":)" + wantError + R"(,"duration_ms":)" +
                                   std::to_string(out.result.DurationMS) + R"(,"tokens":0})")
        << c.name;
  }
}

TEST(AIInference, AReplyThatIsNotOneJSONValueIsReportedAsAFailedJob) {
  FakeDispatcher disp;
  disp.job(kJob);
  FakeOllama ollama(FakeOllama::replying(200, "{\"response\":\"a\"}\n{\"response\":\"b\",\"eval_count\":2}\n"));
  auto out = runOnce(disp, ollama);
  ASSERT_FALSE(out.err.has_value()) << out.err->message;
  EXPECT_EQ(out.result.WorkloadName, "ai_inference");
  EXPECT_FALSE(out.result.OK);
  EXPECT_EQ(out.result.Note, "reply is not one JSON value");
  const auto reports = disp.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body, R"({"job_id":"j-1","ok":false,"error":"reply is not one JSON value","duration_ms":)" +
                                 std::to_string(out.result.DurationMS) + R"(,"tokens":0})");
}

// A store in a folder of its own and an outbox over it for `disp`, retrying
// every 5 ms on a thread of its own: what the outbox rows share. `db` is
// null when the store could not be opened.
struct OutboxRig {
  testutil::TempDir dir;
  std::shared_ptr<store::Store> db;
  std::shared_ptr<ResultQueue> results = std::make_shared<ResultQueue>(4);
  std::shared_ptr<Outbox> box;
  std::jthread retries;

  explicit OutboxRig(FakeDispatcher& disp) {
    auto opened = store::Store::Open(dir.path().string(), nullptr);
    if (!opened) return;
    db = std::move(*opened);
    box = std::make_shared<Outbox>(db, disp.client(), "tok", results,
                                   Outbox::Settings{.backoffBase = 5ms, .backoffMax = 5ms, .horizon = 1h});
    retries = std::jthread([b = box](std::stop_token t) { b->Run(t); });
  }
};

TEST(AIInference, WithAnOutboxTheJobIsRecordedBeforeItsGenerationAndItsReportRetried) {
  FakeDispatcher disp;
  disp.job(kJob);
  disp.report({503, "later"});
  OutboxRig rig(disp);
  ASSERT_TRUE(rig.db);
  std::vector<store::OpenReport> duringGeneration;
  FakeOllama ollama([&](httplib::Response& res) {
    if (auto open = rig.db->Open()) duringGeneration = *open;
    res.set_content(R"({"response":"hi","eval_count":4})", "application/json");
  });
  AIInference w("tok", disp.client(), ollama.client(), base::Clock::now, AIInference::Hooks{.outbox = rig.box});
  auto out = w.Run({});
  ASSERT_EQ(duringGeneration.size(), 1u);
  EXPECT_EQ(duringGeneration[0].jobID, "j-1");
  EXPECT_EQ(duringGeneration[0].state, store::ReportState::taken);
  // The first attempt failed: the scheduler drops the result, and the line
  // comes once a retry delivers the report.
  ASSERT_TRUE(out.err.has_value());
  auto later = rig.results->Receive({});
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, out.result);
  const auto reports = disp.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].body, reports[1].body);
  EXPECT_EQ(reports[1].header("Authorization"), "Bearer tok");
}

// A job that came after a hold began is handed back through the outbox: a
// hand-back the dispatcher cannot take now is kept and sent again, so the
// pool still learns the job is free.
TEST(AIInference, WithAnOutboxAHandBackThatFailsIsRetried) {
  struct TooLate final : JobListener {
    bool JobTaken(const std::string&) override { return false; }
    void JobDone() override {}
  };
  const auto tooLate = std::make_shared<TooLate>();
  FakeDispatcher disp;
  disp.job(kJob);
  disp.report({503, "later"});
  OutboxRig rig(disp);
  ASSERT_TRUE(rig.db);
  FakeOllama ollama(FakeOllama::replying(200, R"({"eval_count":2})"));
  AIInference w("tok", disp.client(), ollama.client(), base::Clock::now,
                AIInference::Hooks{.jobs = tooLate, .outbox = rig.box});
  auto out = w.Run({});
  ASSERT_TRUE(out.err.has_value());
  EXPECT_EQ(out.result.Note, "provider stopping");
  ASSERT_TRUE(disp.server.waitFor("/v1/provider/jobs/result", 2)) << "the hand-back was not sent again";
  auto later = rig.results->Receive({});
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, out.result);
  const auto reports = disp.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].body, R"({"job_id":"j-1","ok":false,"error":"provider stopping","duration_ms":0,"tokens":0})");
  EXPECT_EQ(reports[1].body, reports[0].body);
  EXPECT_TRUE(ollama.generations().empty());
  auto open = rig.db->Open();
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty()) << "the hand-back is still open after its delivery";
}

TEST(AIInference, ReportFailuresComeBackWithTheFilledResult) {
  // An error answer to the report.
  {
    FakeDispatcher disp;
    disp.job(kJob);
    disp.report({500, "nope"});
    FakeOllama ollama(FakeOllama::replying(200, R"({"eval_count":42})"));
    auto out = runOnce(disp, ollama);
    ASSERT_TRUE(out.err.has_value());
    EXPECT_EQ(out.err->message, "/v1/provider/jobs/result: 500 nope");
    EXPECT_EQ(out.result.WorkloadName, "ai_inference");
    EXPECT_TRUE(out.result.OK);
    EXPECT_EQ(out.result.Tokens, 42);
    EXPECT_EQ(disp.reports().size(), 1u);
  }
}

TEST(AIInference, EmptyTokenStillSendsBearerOnThePollOnly) {
  FakeDispatcher disp;
  disp.job(kJob);
  FakeOllama ollama(FakeOllama::replying(200, "{}"));
  auto out = runOnce(disp, ollama, "");
  ASSERT_FALSE(out.err.has_value()) << out.err->message;
  auto polls = disp.pollRequests();
  ASSERT_EQ(polls.size(), 1u);
  ASSERT_TRUE(polls[0].hasHeader("Authorization"));
  // The scheme word with nothing behind it (the server may trim the blank).
  EXPECT_TRUE(polls[0].header("Authorization") == "Bearer" || polls[0].header("Authorization") == "Bearer ")
      << polls[0].header("Authorization");
  auto reports = disp.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].hasHeader("Authorization"));
}

// The generation alone is timed, in whole milliseconds, truncated: the
// clock is read just before the request reaches Ollama and just after it
// answered, and neither the poll nor the report falls inside.
TEST(AIInference, DurationCoversTheGenerationAloneTruncated) {
  FakeDispatcher disp;
  disp.job(kJob);
  FakeOllama ollama(FakeOllama::replying(200, R"({"eval_count":3})"));
  const auto t0 = base::Clock::time_point{} + 1h;
  struct Reading {
    size_t polls, generations, reports;
  };
  std::vector<Reading> readings;
  auto clock = [&] {
    readings.push_back({disp.pollRequests().size(), ollama.generations().size(), disp.reports().size()});
    return readings.size() == 1 ? t0 : t0 + std::chrono::microseconds(999'900);
  };
  auto out = runOnce(disp, ollama, "tok", clock);
  ASSERT_FALSE(out.err.has_value()) << out.err->message;
  EXPECT_EQ(out.result.DurationMS, 999);
  auto reports = disp.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].body.find(R"("duration_ms":999,)"), std::string::npos) << reports[0].body;
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(readings[0].polls, 1u);
  EXPECT_EQ(readings[0].generations, 0u);
  EXPECT_EQ(readings[1].generations, 1u);
  EXPECT_EQ(readings[1].reports, 0u);
}

TEST(AIInference, DurationOnTheRealClockIncludesOllamasTime) {
  FakeDispatcher disp;
  disp.job(kJob);
  FakeOllama ollama([](httplib::Response& res) {
    std::this_thread::sleep_for(120ms);  // Ollama thinking
    res.set_content(R"({"eval_count":1})", "application/json");
  });
  auto out = runOnce(disp, ollama);
  ASSERT_FALSE(out.err.has_value()) << out.err->message;
  EXPECT_GE(out.result.DurationMS, 120);
  EXPECT_NE(disp.reports().at(0).body.find("\"duration_ms\":" + std::to_string(out.result.DurationMS) + ","),
            std::string::npos);
}

// One run whose generation the stop ends: Ollama holds its answer until the
// run is over, and the stop comes once the generation was asked for.
struct StoppedRun {
  RunOutcome out;
  std::string ollamaURL;
};
StoppedRun runStoppedMidGeneration(FakeDispatcher& disp, AIInference::Hooks hooks = {}) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  FakeOllama ollama([&](httplib::Response& res) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return release; });
    res.set_content("{}", "application/json");
  });
  std::stop_source stop;
  std::jthread stopper([&] {
    ollama.server.waitFor("/api/generate", 1);
    stop.request_stop();
  });
  AIInference w("tok", disp.client(), ollama.client(), base::Clock::now, std::move(hooks));
  StoppedRun run{w.Run(stop.get_token()), ollama.server.url()};
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  return run;
}

// A stop during the generation aborts it, and the report under the same
// stopped context never goes out: the job stays unreported.
TEST(AIInference, StopDuringGenerationLeavesTheJobUnreported) {
  FakeDispatcher disp;
  disp.job(kJob);
  const auto [out, ollamaURL] = runStoppedMidGeneration(disp);
  ASSERT_TRUE(out.err.has_value());
  EXPECT_FALSE(out.result.OK);
  EXPECT_EQ(out.result.Note, "Post \"" + ollamaURL + "/api/generate\": context canceled");
  EXPECT_TRUE(disp.reports().empty());
}

// What a listener hears: the job taken, and its release only once its
// report has reached the dispatcher.
struct Listener : JobListener {
  explicit Listener(const FakeDispatcher& disp) : disp(disp) {}
  bool JobTaken(const std::string& id) override {
    heard.push_back("taken " + id);
    return true;
  }
  void JobDone() override { heard.push_back("done after " + std::to_string(disp.reports().size()) + " report(s)"); }
  const FakeDispatcher& disp;
  std::vector<std::string> heard;
};

// A stop during the generation: unset, the job stays unreported (above);
// with stop reports, it goes back to the pool as failed with "provider
// stopping", through the stop client, whatever the stop.
TEST(AIInference, DrainingStopHandsTheJobBackAsFailed) {
  FakeDispatcher disp;
  disp.job(kJob);
  auto listener = std::make_shared<Listener>(disp);
  const auto [out, ollamaURL] = runStoppedMidGeneration(
      disp, {.jobs = listener, .stopReports = dispatcher::Client::New(disp.server.url(), "prov-1", 5s)});
  ASSERT_FALSE(out.err.has_value()) << out.err->message;
  EXPECT_FALSE(out.result.OK);
  EXPECT_EQ(out.result.Note, "provider stopping");
  const auto reports = disp.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].body.starts_with(R"({"job_id":"j-1","ok":false,"error":"provider stopping",)"))
      << reports[0].body;
  EXPECT_EQ(listener->heard, (std::vector<std::string>{"taken j-1", "done after 1 report(s)"}));
}

// No job, no word to the listener; a job is held from the poll to its
// report.
TEST(AIInference, ListenerHearsOfEachJobUntilItsReport) {
  FakeDispatcher disp;
  FakeOllama ollama(FakeOllama::replying(200, R"({"eval_count":2})"));
  auto listener = std::make_shared<Listener>(disp);
  AIInference w("tok", disp.client(), ollama.client(), base::Clock::now, {.jobs = listener});
  EXPECT_FALSE(w.Run({}).err.has_value());
  EXPECT_TRUE(listener->heard.empty());
  disp.job(kJob);
  EXPECT_TRUE(w.Run({}).result.OK);
  EXPECT_EQ(listener->heard, (std::vector<std::string>{"taken j-1", "done after 1 report(s)"}));
}

// While the daemon says to take no jobs, nothing is asked of the
// dispatcher; once it no longer does, the next run polls.
TEST(AIInference, TakesNoJobWhileToldNotTo) {
  FakeDispatcher disp;
  disp.job(kJob);
  FakeOllama ollama(FakeOllama::replying(200, R"({"eval_count":2})"));
  bool hot = true;
  AIInference w("tok", disp.client(), ollama.client(), base::Clock::now, {.takeNoJobs = [&hot] { return hot; }});
  const RunOutcome held = w.Run({});
  EXPECT_FALSE(held.err.has_value());
  EXPECT_EQ(held.result, Result{});
  EXPECT_TRUE(disp.pollRequests().empty());
  hot = false;
  EXPECT_TRUE(w.Run({}).result.OK);
  EXPECT_EQ(disp.pollRequests().size(), 1u);
}

// Who hears of a failed generation: the watch on Ollama only when no answer
// came, the pulls only when Ollama refused the payload's model as missing;
// the job is reported failed in every case.
TEST(AIInference, FailuresThatMatterAreToldToTheirOwners) {
  struct Case {
    const char* name;
    int status;  // 0: nothing listens
    std::string body;
    std::string payloadModel;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no answer", 0, "", "llama3", {"unreachable Post \""}},
      {"model missing", 404, R"({"error":"model \"llama3\" not found, try pulling it first"})", "llama3", {"missing llama3"}},
      {"missing, but the payload names none", 404, R"({"error":"model not found"})", "", {}},
      {"another failure", 500, R"({"error":"boom"})", "llama3", {}},
  };
  for (const auto& c : cases) {
    FakeDispatcher disp;
    const std::string payload = c.payloadModel.empty() ? R"({"prompt":"hi"})"
                                                       : R"({"model":")" + c.payloadModel + R"(","prompt":"hi"})";
    disp.job(R"({"id":"j-1","payload":)" + payload + "}");
    FakeOllama ollama(FakeOllama::replying(c.status, c.body));
    const auto client =
        c.status == 0 ? ollama::Client::New("http://127.0.0.1:" + std::to_string(testutil::closedPort())) : ollama.client();
    std::vector<std::string> heard;
    AIInference w("tok", disp.client(), client, base::Clock::now,
                  {.ollamaUnreachable = [&](const std::string& why) { heard.push_back("unreachable " + why.substr(0, 6)); },
                   .modelMissing = [&](const std::string& model) { heard.push_back("missing " + model); }});
    const RunOutcome out = w.Run({});
    EXPECT_FALSE(out.err.has_value()) << c.name;
    EXPECT_FALSE(out.result.OK) << c.name;
    EXPECT_EQ(disp.reports().size(), 1u) << c.name;
    EXPECT_EQ(heard, c.want) << c.name;
  }
}

// A stand-in for proof of work: reports a record and, on its second turn,
// stops the scheduler.
class Miner : public Workload {
 public:
  explicit Miner(std::stop_source& stop) : stop_(stop) {}
  bool Eligible(gpu::Capability caps) const override { return caps.Has(gpu::CapPoW); }
  std::string Name() const override { return "trell_pow"; }
  int Priority() const override { return 50; }
  RunOutcome Run(std::stop_token) override {
    if (++calls_ == 2) stop_.request_stop();
    return {.result = {.WorkloadName = "trell_pow", .OK = true, .Note = std::to_string(calls_)}};
  }

 private:
  std::stop_source& stop_;
  int calls_ = 0;
};

// Through the real scheduler: a job whose report fails prints nothing and
// the same pass goes on to mining; a reported job ends its pass and the next
// pass asks for a job again first.
TEST(AIInference, SchedulerPasses) {
  FakeDispatcher disp;
  disp.job(R"({"id":"first","payload":{}})");
  disp.report({503, "busy"});
  disp.job(R"({"id":"second","payload":{}})");
  FakeOllama ollama(FakeOllama::replying(200, R"({"eval_count":5})"));
  std::stop_source stop;
  auto registry = Registry::NewRegistry(gpu::Capability{3});
  registry->Register(std::make_shared<AIInference>("tok", disp.client(), ollama.client()));
  registry->Register(std::make_shared<Miner>(stop));
  ResultQueue results;
  registry->Run(stop.get_token(), results, 1ms);

  std::vector<std::string> printed;
  while (results.size() > 0) {
    auto r = results.Receive({});
    printed.push_back(r->WorkloadName + " " + r->Note + " " + std::to_string(r->Tokens));
  }
  EXPECT_EQ(printed, (std::vector<std::string>{"trell_pow 1 0", "ai_inference  5", "trell_pow 2 0"}));
  // Three passes, each starting with a poll.
  EXPECT_EQ(disp.pollRequests().size(), 3u);
  auto reports = disp.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[0].body.starts_with(R"({"job_id":"first",)"));
  EXPECT_TRUE(reports[1].body.starts_with(R"({"job_id":"second",)"));
}

// A hold (a stop, an update) that begins while a poll is in flight: the job
// that poll brings is not run but handed back at once, failed with
// "provider stopping", so the pool can give it to another provider; the
// wait for the scheduler ends with its report, and nothing is asked of
// Ollama. With stop reports, the hand-back goes through the stop client.
TEST(AIInference, AJobHandedOutAfterAHoldBeganIsHandedBackAtOnce) {
  for (const bool stopReports : {false, true}) {
    SCOPED_TRACE(stopReports ? "draining stop" : "update");
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    testutil::FakeServer disp;
    disp.Get("/v1/provider/jobs/next", [&](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      res.set_content(kJob, "application/json");
    });
    disp.Post("/v1/provider/jobs/result", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    disp.start();
    FakeOllama ollama(FakeOllama::replying(200, R"({"eval_count":2})"));
    auto registry = Registry::NewRegistry(gpu::Capability{3});
    AIInference::Hooks hooks{.jobs = registry};
    if (stopReports) hooks.stopReports = dispatcher::Client::New(disp.url(), "prov-1", 5s);
    registry->Register(
        std::make_shared<AIInference>("tok", dispatcher::Client::New(disp.url(), "prov-1"), ollama.client(),
                                      base::Clock::now, std::move(hooks)));
    ResultQueue results;
    std::jthread scheduler([&](std::stop_token stop) { registry->Run(stop, results, 1ms); });
    ASSERT_TRUE(disp.waitFor("/v1/provider/jobs/next", 1));
    registry->Hold();
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    std::vector<std::string> waitedFor;
    EXPECT_TRUE(registry->WaitIdle(base::Clock::now() + 10s, {},
                                   [&](const std::string& id) { waitedFor.push_back(id); }));
    EXPECT_TRUE(waitedFor.empty());
    const auto reports = [&] {
      std::vector<testutil::Seen> out;
      for (auto& r : disp.requests())
        if (r.target == "/v1/provider/jobs/result") out.push_back(r);
      return out;
    }();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].body, R"({"job_id":"j-1","ok":false,"error":"provider stopping","duration_ms":0,"tokens":0})");
    EXPECT_TRUE(ollama.generations().empty());
    ASSERT_EQ(results.size(), 1u);
    const auto r = results.Receive({});
    EXPECT_EQ(*r, (Result{.WorkloadName = "ai_inference", .OK = false, .Note = "provider stopping"}));
    EXPECT_EQ(disp.count("/v1/provider/jobs/next"), 1u);
  }
}

}  // namespace
}  // namespace devudize::workload
