// The report outbox on the whole road: the devudize binary on an AI-tier
// machine (a fake nvidia-smi and a fake Ollama) against the devdispatcher
// binary told to fail or hold its result endpoint, with the daemon killed
// and started again over the same state directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>

#include "tests/e2e/daemon.h"
#include "tests/e2e/local_dispatcher.h"
#include "tests/testutil/testutil.h"

namespace devudize::e2e {
namespace outbox_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sends one job through the daemon and checks what becomes of its report when the result endpoint
// fails or hangs, the daemon dies or the store is unusable. Each test starts a LocalDispatcher and
// then a Daemon with the fixture's environment, and waits on a log line or a request to know how
// far the job has got. The proof then comes from the daemon's log, the dispatcher's state and the
// SQLite table `reports`. The state is fetched over HTTP, so it must be read before the dispatcher
// is stopped. Daemons of one test share the temporary directory, so a second one finds the store
// the first one left.
constexpr const char* kJobFile =
    R"({"id":"job-1","model":"llama3:8b","payload":{"model":"llama3:8b","prompt":"x","stream":false}})";
constexpr const char* kReply = R"({"response":"hi & bye","eval_count":7})";
constexpr const char* kFailingAnswer = R"({"error":"failing results on purpose"})";

class OutboxRoad : public ::testing::Test {
 protected:
  // The script, the job file and the Ollama routes are all in place before a test body starts its
  // processes: dispatcherArgs() names the jobs directory, and env() puts the script's directory
  // first on PATH.
  void SetUp() override {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "jobs");
    testutil::writeScript(dir / "bin" / "nvidia-smi", "echo '0, NVIDIA GeForce RTX 4090, 24576, 550.54, GPU-ob-0'\n");
    std::ofstream(dir / "jobs" / "a.json") << kJobFile;
    ollama.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"models":[]})", "application/json");
    });
    ollama.Post("/api/pull", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"status\":\"success\"}\n", "application/x-ndjson");
    });
    ollama.Post("/api/generate", [this](const httplib::Request&, httplib::Response& res) {
      std::function<void(httplib::Response&)> g;
      {
        // Copies the handler under the lock and calls it outside. A handler may block for a long
        // time, as the one in the mid-generation kill does, and would otherwise keep onGenerate()
        // and other requests waiting on the mutex.
        std::lock_guard lock(mu);
        g = generate;
      }
      g(res);
    });
    ollama.start();
  }
  // Replaces the reply for generations that start later; one already running keeps the copy it
  // took.
  void onGenerate(std::function<void(httplib::Response&)> g) {
    std::lock_guard lock(mu);
    generate = std::move(g);
  }
  std::vector<std::string> dispatcherArgs(std::vector<std::string> more) const {
    std::vector<std::string> args{"--jobs-dir", (dir / "jobs").string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // The state directory hangs on LOCALAPPDATA, so two daemons given this environment open the same
  // db(). The 50 ms backoff keeps a run of retries short; a test that needs a longer wait
  // overrides it in its own copy of the map.
  std::map<std::string, std::string> env(const LocalDispatcher& d) const {
    return {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
            {"LOCALAPPDATA", dir.path().string()},
            {"TANDREL_PROVIDER_ID", "prov-outbox"},
            {"TANDREL_DISPATCHER", d.url()},
            {"TANDREL_OLLAMA", ollama.url()},
            {"DEVUDIZE_REPORT_BACKOFF_MS", "50"}};
  }
  fs::path db() const { return dir / "Tandrel" / "devudize.db"; }
  // One query against the store, as the owner's sqlite3 shell would run it.
  std::string sql(const std::string& query) const {
    sqlite3* h = nullptr;
    // Read-only, so a missing store gives "cannot open" instead of being created empty by the
    // check itself. SQLite can hand out a handle even when opening fails, hence the close on that
    // path too.
    if (sqlite3_open_v2(db().c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(h);
      return "cannot open";
    }
    std::string out;
    // Joins the columns with `|` and ends each row with a line break, so one row of three columns
    // reads "job-1|pending|0\n". A NULL arrives as a null pointer and is spelled out, since a
    // std::string cannot be built from one.
    auto row = [](void* o, int n, char** vals, char**) {
      auto* s = static_cast<std::string*>(o);
      for (int i = 0; i < n; ++i) *s += (i ? "|" : "") + std::string(vals[i] ? vals[i] : "NULL");
      *s += "\n";
      // Anything but 0 would make sqlite3_exec abort the query.
      return 0;
    };
    char* err = nullptr;
    if (sqlite3_exec(h, query.c_str(), row, &out, &err) != SQLITE_OK) out = std::string("error: ") + (err ? err : "");
    // The message belongs to SQLite's allocator and is freed only after its text was copied into
    // `out`; freeing null does nothing.
    sqlite3_free(err);
    sqlite3_close(h);
    return out;
  }
  static std::vector<std::string> reportLines(const std::vector<std::string>& lines) {
    return matching(lines, "[ai_inference] report of job ");
  }
  // For daemons expected to end in order: an interrupt must lead to exit status 0. The killed ones
  // are waited for separately, with 128 + SIGKILL.
  static void stop(Daemon& d) {
    d.signal(SIGINT);
    EXPECT_EQ(d.wait(), 0) << d.rawStderr();
  }

  testutil::TempDir dir;
  // Guards `generate`, which the test thread sets and the server's request threads read.
  std::mutex mu;
  std::function<void(httplib::Response&)> generate = [](httplib::Response& res) {
    res.set_content(kReply, "application/json");
  };
  // Last: it stops before the handler it calls goes.
  testutil::FakeServer ollama;
};

// 503x3 fails three results and lets the fourth through, which gives four bodies, three counted
// failures and one accepted result.
TEST_F(OutboxRoad, AReportRefusedThreeTimesWith503ArrivesOnceMoreAfterEachByteForByte) {
  LocalDispatcher dispatcher(dispatcherArgs({"--fail-results", "503x3"}));
  Daemon d({}, env(dispatcher));
  ASSERT_TRUE(d.waitForLine("[ai_inference] report of job job-1 delivered after 4 attempts")) << d.rawStderr();
  // The job's line is awaited as well, so that the interrupt cannot come before it is logged.
  ASSERT_TRUE(d.waitForLine("[ai_inference] ok=true dur=")) << d.rawStderr();
  stop(d);
  const State state = dispatcher.state();
  EXPECT_EQ(dispatcher.stop(), 0);

  EXPECT_EQ(state.results, 1);
  EXPECT_EQ(state.reportsFailed, 3);
  ASSERT_EQ(state.reportBodies.size(), 4u);
  // A retry must repeat the stored bytes, duration_ms included; a report built anew could differ
  // there.
  for (const auto& b : state.reportBodies) EXPECT_EQ(b, state.reportBodies[0]);
  EXPECT_TRUE(std::regex_match(state.reportBodies[0],
                               std::regex(R"(\{"job_id":"job-1","ok":true,"result":\{"response":"hi \\u0026 bye",)"
                                          R"("eval_count":7\},"duration_ms":\d+,"tokens":7\})")))
      << state.reportBodies[0];
  const auto lines = d.lines();
  const auto said = reportLines(lines);
  // Two lines for four attempts: the first failure and the delivery. The second and third failures
  // are not logged.
  ASSERT_EQ(said.size(), 2u);
  // 50 ms and up to a fifth more of jitter.
  EXPECT_TRUE(std::regex_match(said[0], std::regex(R"(\[ai_inference\] report of job job-1 failed: )"
                                                   R"(/v1/provider/jobs/result: 503 \{"error":"failing results on )"
                                                   R"(purpose"\}; retrying in (5\d|60) ms)")))
      << said[0];
  EXPECT_EQ(said[1], "[ai_inference] report of job job-1 delivered after 4 attempts");
  // The line of the job comes once, when its report is in.
  EXPECT_EQ(matching(lines, "[ai_inference] ok=").size(), 1u);
  // The last column is SQLite's 1 for true: the row stays as a record after delivery, but its body
  // is gone.
  EXPECT_EQ(sql("SELECT job_id, state, attempts, ok, tokens, body IS NULL FROM reports"),
            "job-1|delivered|4|1|7|1\n");
}

// The dispatcher takes in the first report and holds it without an answer, so the daemon dies not
// knowing whether it arrived.
TEST_F(OutboxRoad, KilledBetweenTheGenerationAndTheReportItDeliversAfterTheRestart) {
  LocalDispatcher dispatcher(dispatcherArgs({"--stall-results", "1"}));
  {
    Daemon d({}, env(dispatcher));
    // Waits on the dispatcher's log, not the daemon's: only this line shows that the report has
    // gone out and is still open.
    ASSERT_TRUE(dispatcher.log().waitForLine("jobs result provider=prov-outbox -> held without an answer"))
        << d.rawStderr();
    d.signalNow(SIGKILL);
    EXPECT_EQ(d.wait(), 128 + SIGKILL);
  }
  // The report was stored before it was sent, and the attempt cut off by the kill is not counted:
  // 0, although the dispatcher has one body already.
  EXPECT_EQ(sql("SELECT job_id, state, attempts FROM reports"), "job-1|pending|0\n");
  Daemon again({}, env(dispatcher));
  ASSERT_TRUE(dispatcher.log().waitForLine("jobs result job=job-1 ok=true tokens=7")) << again.rawStderr();
  ASSERT_TRUE(again.waitForLine("[ai_inference] ok=true dur=")) << again.rawStderr();
  stop(again);
  const State state = dispatcher.state();
  EXPECT_EQ(dispatcher.stop(), 0);
  EXPECT_EQ(state.results, 1);
  // The held body and the replayed one; only the second counts as a result.
  ASSERT_EQ(state.reportBodies.size(), 2u);
  EXPECT_EQ(state.reportBodies[1], state.reportBodies[0]);
  // A report delivered at the first try of this run gets no line of its own.
  EXPECT_TRUE(reportLines(again.lines()).empty());
  // The replay comes before the first job is asked for.
  const auto served = dispatcher.lines();
  // Searched from the end, because the log holds the registrations of both daemons. The reverse
  // iterator's base() is the element after the match, so the two searches below start just behind
  // the second registration.
  const auto lastRegister = std::find_if(served.rbegin(), served.rend(),
                                         [](const std::string& l) { return l.starts_with("register "); });
  const auto delivered = std::find_if(lastRegister.base(), served.end(), [](const std::string& l) {
    return l.starts_with("jobs result job=job-1");
  });
  const auto polled = std::find_if(lastRegister.base(), served.end(), [](const std::string& l) {
    return l.starts_with("jobs next ");
  });
  // A delivery that was not found is end() and fails here, while a poll not yet logged is end()
  // and passes.
  EXPECT_LT(delivered, polled);
}

TEST_F(OutboxRoad, KilledMidGenerationTheJobIsReportedFailedAfterTheRestart) {
  std::promise<void> release;
  // Shared, because std::function needs a copyable callable and a plain future cannot be copied.
  std::shared_future<void> released = release.get_future().share();
  onGenerate([released](httplib::Response& res) {
    // Only waits and never calls get(), so a promise dropped by an early return ends the wait
    // without throwing; 30 s is the longest it can hold the server's thread.
    released.wait_for(30s);
    res.set_content(kReply, "application/json");
  });
  LocalDispatcher dispatcher(dispatcherArgs({}));
  {
    Daemon d({}, env(dispatcher));
    // Once the request is in, the job is taken and no reply exists yet: the moment the kill has to
    // hit.
    ASSERT_TRUE(ollama.waitFor("/api/generate", 1, 30s)) << d.rawStderr();
    d.signalNow(SIGKILL);
    EXPECT_EQ(d.wait(), 128 + SIGKILL);
  }
  // Let go only after the daemon is dead, so the reply can no longer reach it.
  release.set_value();
  // `taken` was written before the generation ended; it is what tells the next daemon that a job
  // was lost.
  EXPECT_EQ(sql("SELECT job_id, state FROM reports"), "job-1|taken\n");
  Daemon again({}, env(dispatcher));
  ASSERT_TRUE(again.waitForLine("[ai_inference] ok=false dur=")) << again.rawStderr();
  stop(again);
  const State state = dispatcher.state();
  EXPECT_EQ(dispatcher.stop(), 0);
  ASSERT_EQ(state.recentResults.size(), 1u);
  EXPECT_FALSE(state.recentResults[0].ok);
  EXPECT_EQ(state.recentResults[0].error, "provider restarted");
  // The failed report has no `result` member at all, and its tokens are 0 because no reply was
  // ever read.
  EXPECT_TRUE(std::regex_match(state.reportBodies.at(0),
                               std::regex(R"(\{"job_id":"job-1","ok":false,"error":"provider restarted",)"
                                          R"("duration_ms":\d+,"tokens":0\})")))
      << state.reportBodies[0];
  EXPECT_EQ(matching(again.lines(), "[ai_inference] ok=false dur=").size(), 1u);
  EXPECT_TRUE(matching(again.lines(), "[ai_inference] ok=false dur=")[0].ends_with(
      " tokens=0 note=\"provider restarted\""));
}

// A 400 is final where a 503 is retried: one attempt, then the row is marked refused and its body
// dropped, which leaves nothing to replay.
TEST_F(OutboxRoad, ARefusedReportIsNotSentAgainNorAfterARestart) {
  LocalDispatcher dispatcher(dispatcherArgs({"--fail-results", "400"}));
  {
    Daemon d({}, env(dispatcher));
    ASSERT_TRUE(d.waitForLine("[ai_inference] report of job job-1 refused: ")) << d.rawStderr();
    stop(d);
    EXPECT_EQ(reportLines(d.lines()),
              (std::vector<std::string>{"[ai_inference] report of job job-1 refused: /v1/provider/jobs/result: 400 " +
                                        std::string(kFailingAnswer)}));
    // A job whose report was refused gets no result line either.
    EXPECT_TRUE(matching(d.lines(), "[ai_inference] ok=").empty());
  }
  EXPECT_EQ(sql("SELECT state, attempts, body IS NULL FROM reports"), "refused|1|1\n");
  Daemon again({}, env(dispatcher));
  // One dispatcher serves both daemons, so its count of polls runs on across the restart.
  ASSERT_TRUE(dispatcher.log().waitForCount("jobs next provider=prov-outbox", 2)) << again.rawStderr();
  stop(again);
  EXPECT_EQ(dispatcher.state().reportBodies.size(), 1u);
  EXPECT_EQ(dispatcher.stop(), 0);
}

TEST_F(OutboxRoad, ADamagedStoreIsMovedAsideAndTheDaemonGoesOn) {
  fs::create_directories(db().parent_path());
  // The stream is a temporary and closes at the end of the statement, so the bytes are in the file
  // before the daemon opens it.
  std::ofstream(db(), std::ios::binary) << std::string(4096, 'z');
  // The one failure makes the new store prove itself: a retry happens only with a working store,
  // so a second attempt shows that it is in use.
  LocalDispatcher dispatcher(dispatcherArgs({"--fail-results", "503x1"}));
  Daemon d({}, env(dispatcher));
  ASSERT_TRUE(d.waitForLine("[ai_inference] report of job job-1 delivered after 2 attempts")) << d.rawStderr();
  stop(d);
  EXPECT_EQ(dispatcher.stop(), 0);
  const auto moved = matching(d.lines(), "store: ");
  ASSERT_EQ(moved.size(), 1u);
  // Captures the new path, whose suffix is a UTC time in the form 20250102T030405Z.
  const std::regex line("store: " + db().string() +
                        R"( is unusable \(file is not a database\); moved aside to (.*devudize\.db\.bad-\d{8}T\d{6}Z), )"
                        R"(starting a new one)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(moved[0], m, line)) << moved[0];
  // The old bytes must survive unchanged under the new name: moved, not deleted or repaired.
  EXPECT_EQ(testutil::readFile(m[1].str()), std::string(4096, 'z'));
  EXPECT_EQ(sql("SELECT state FROM reports"), "delivered\n");
}

// Without a store there is nothing to retry from, so the one 503 loses the report and the daemon
// goes on to its next poll.
TEST_F(OutboxRoad, AStoreThatCannotBeWrittenLeavesTheReportSentOnceAsBefore) {
  // A directory where the file should be: nothing can make or write it.
  fs::create_directories(db());
  LocalDispatcher dispatcher(dispatcherArgs({"--fail-results", "503x1"}));
  // A one-second search between the two polls: the road needs the second
  // poll, not a full search before it.
  auto e = env(dispatcher);
  e["DEVUDIZE_POW_SEARCH_MS"] = "1000";
  Daemon d({}, e);
  ASSERT_TRUE(dispatcher.log().waitForLine("jobs result provider=prov-outbox -> 503 on purpose")) << d.rawStderr();
  ASSERT_TRUE(dispatcher.log().waitForCount("jobs next provider=prov-outbox", 2)) << d.rawStderr();
  stop(d);
  EXPECT_EQ(dispatcher.state().reportBodies.size(), 1u);
  EXPECT_EQ(dispatcher.stop(), 0);
  const auto lines = d.lines();
  const auto store = matching(lines, "store: ");
  ASSERT_EQ(store.size(), 1u);
  // The start and the end of the line are checked, the cause between them is left open.
  EXPECT_TRUE(store[0].starts_with("store: " + db().string() + ": ")) << store[0];
  EXPECT_TRUE(store[0].ends_with("; reports are sent once, without a retry")) << store[0];
  EXPECT_TRUE(reportLines(lines).empty());
  EXPECT_TRUE(matching(lines, "[ai_inference] ok=").empty());
}

// With a 5 s backoff the interrupt finds the report waiting for its second attempt; the drain may
// last 30 s, so it is sent before the daemon exits.
TEST_F(OutboxRoad, ADrainingStopSendsAWaitingReportWithoutWaitingForItsTurn) {
  LocalDispatcher dispatcher(dispatcherArgs({"--fail-results", "503x1"}));
  auto e = env(dispatcher);
  e["DEVUDIZE_DRAIN_SEC"] = "30";
  e["DEVUDIZE_REPORT_BACKOFF_MS"] = "5000";
  Daemon d({}, e);
  ASSERT_TRUE(d.waitForLine("[ai_inference] report of job job-1 failed: ")) << d.rawStderr();
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0) << d.rawStderr();
  const State state = dispatcher.state();
  EXPECT_EQ(dispatcher.stop(), 0);
  EXPECT_EQ(state.results, 1);
  ASSERT_EQ(state.reportBodies.size(), 2u);
  EXPECT_EQ(state.reportBodies[1], state.reportBodies[0]);
  const auto lines = d.lines();
  const auto said = reportLines(lines);
  ASSERT_EQ(said.size(), 2u);
  // A wait this long is given in whole seconds, the 50 ms one in milliseconds.
  EXPECT_TRUE(said[0].ends_with("; retrying in 5 s")) << said[0];
  EXPECT_EQ(said[1], "[ai_inference] report of job job-1 delivered after 2 attempts");
  // Its result line too, and then the stop.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("[ai_inference] ok=true dur=")) << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), "shutdown");
}

// Each line of this reply is valid JSON but the two together are not one value, so the job fails;
// the pieces are not joined into "ab".
TEST_F(OutboxRoad, AStreamedReplyIsReportedAsAFailedJob) {
  onGenerate([](httplib::Response& res) {
    res.set_content("{\"response\":\"a\",\"done\":false}\n{\"response\":\"b\",\"done\":true,\"eval_count\":2}\n",
                    "application/x-ndjson");
  });
  LocalDispatcher dispatcher(dispatcherArgs({}));
  Daemon d({}, env(dispatcher));
  ASSERT_TRUE(d.waitForLine("[ai_inference] ok=false ")) << d.rawStderr();
  stop(d);
  const State state = dispatcher.state();
  EXPECT_EQ(dispatcher.stop(), 0);
  ASSERT_EQ(state.recentResults.size(), 1u);
  EXPECT_FALSE(state.recentResults[0].ok);
  EXPECT_EQ(state.recentResults[0].error, "reply is not one JSON value");
  EXPECT_TRUE(matching(d.lines(), "[ai_inference] ok=false ")[0].ends_with(" note=\"reply is not one JSON value\""));
}

}  // namespace outbox_test
}  // namespace devudize::e2e
