// AI inference on an AI-tier machine: the Ollama health check and model
// pulls at start-up, then jobs taken ahead of mining, generated through
// Ollama and reported, with proof of work once no job is waiting.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <regex>

#include "internal/base/build_config.h"
#include "tests/e2e/daemon.h"
#include "tests/e2e/fake_dispatcher.h"
#include "tests/e2e/journal.h"

namespace devudize::e2e {
namespace inference_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kDetected = "detected 1 GPU(s); primary: NVIDIA GeForce RTX 4090 (24576 MiB)";
constexpr const char* kTier =
    "✓ AI-tier: NVIDIA GeForce RTX 4090 (24576 MiB) — AI inference + PoW mining + validator";

class InferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "bin");
    smi("24576");
    dispatcher.registerAnswer =
        R"({"ok":true,"worker_token":"tok-ai","heartbeat_sec":30,"assigned_models":["llama3:8b","phi3:mini"]})";
  }
  // An nvidia-smi on the private PATH reporting one GPU of `mib` MiB.
  void smi(const std::string& mib) {
    testutil::writeScript(dir / "bin" / "nvidia-smi",
                          "echo '0, NVIDIA GeForce RTX 4090, " + mib + ", 550.54, GPU-e2e-0'\n");
  }
  std::map<std::string, std::string> env(const std::string& ollamaURL) {
    return {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
            {"LOCALAPPDATA", dir.path().string()},
            {"TANDREL_PROVIDER_ID", "prov-e2e-ai"},
            {"TANDREL_DISPATCHER", dispatcher.url()},
            {"TANDREL_OLLAMA", ollamaURL}};
  }
  // The daemon's own start-up lines: the lines of the background tasks
  // ("[updater] ...", "[config] ...", "heartbeat: ...") and the telemetry's
  // choice of source (see JobsRunAheadOfMining) are left out.
  static std::vector<std::string> startupLines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.starts_with("[") || l.starts_with("heartbeat: ") || l.starts_with("gpu telemetry: ")) continue;
      out.push_back(l);
      if (l.starts_with("devudize v")) break;
    }
    return out;
  }
  testutil::TempDir dir;
  FakeDispatcher dispatcher;
};

TEST_F(InferenceTest, JobsRunAheadOfMining) {
  Journal journal;
  std::mutex mu;
  std::deque<std::string> jobs = {
      R"({"id":"job-1","model":"llama3:8b","endpoint":"/api/generate",)"
      R"("payload":{"model":"llama3:8b","prompt":"one & two","stream":false,"options":{"temperature":1.50}}})",
      R"({"id":"job-2","model":"phi3:mini","payload": {"model": "phi3:mini", "prompt": "three", "stream": false} })",
  };
  // Routes installed before the defaults take precedence.
  dispatcher.server.Get("/v1/provider/jobs/next", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    if (jobs.empty()) {
      journal.add("poll none");
      res.status = 204;
      return;
    }
    journal.add("poll job");
    res.set_content(jobs.front(), "application/json");
    jobs.pop_front();
  });
  dispatcher.server.Post("/v1/provider/jobs/result", [&](const httplib::Request& req, httplib::Response& res) {
    journal.add("report " + req.body.substr(0, req.body.find(',')));
    res.status = 204;
  });
  dispatcher.server.Post("/v1/provider/pow/submit", [&](const httplib::Request&, httplib::Response& res) {
    journal.add("pow");
    res.set_content(R"({"score":3})", "application/json");
  });
  dispatcher.defaults();
  dispatcher.server.start();

  testutil::FakeServer ollama;
  ollama.Get("/api/tags", [&](const httplib::Request&, httplib::Response& res) {
    journal.add("health");
    res.set_content(R"({"models":[]})", "application/json");
  });
  ollama.Post("/api/pull", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find("phi3") != std::string::npos) {
      // A slow pull that Ollama refuses in the end: a warning, not a stop,
      // and nothing after it may start early.
      std::this_thread::sleep_for(300ms);
      res.status = 404;
      res.set_content(R"({"error":"pull model manifest: file does not exist"})", "application/json");
    } else {
      res.set_content("{\"status\":\"pulling manifest\"}\n{\"status\":\"success\"}\n", "application/x-ndjson");
    }
    journal.add("pulled " + req.body);
  });
  ollama.Post("/api/generate", [&](const httplib::Request& req, httplib::Response& res) {
    journal.add("generate");
    const bool first = req.body.find("one") != std::string::npos;
    res.set_content(first ? R"({"model":"llama3:8b","response":"4 <b>","done":true,"eval_count":42})"
                          : "{\"model\": \"phi3:mini\",\n \"response\": \"5\", \"done\": true, \"eval_count\": 7}\n",
                    "application/json");
  });
  ollama.start();

  // One submission shows the order; a short search brings it sooner.
  auto daemonEnv = env(ollama.url());
  daemonEnv["DEVUDIZE_POW_SEARCH_MS"] = "500";
  Daemon d({}, daemonEnv);
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running — provider=prov-e2e-ai"));
  ASSERT_TRUE(dispatcher.server.waitFor("/v1/provider/pow/submit", 1, 40s));
  ASSERT_TRUE(d.waitForLine("[trell_pow] ", 10s));
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);

  const auto lines = d.lines();
  // No NVML on this machine: one line says so, right after the tier line,
  // and telemetry reads nvidia-smi instead.
  const auto tier = std::find(lines.begin(), lines.end(), kTier);
  ASSERT_NE(tier, lines.end());
  ASSERT_NE(tier + 1, lines.end());
  EXPECT_TRUE(tier[1].starts_with("gpu telemetry: NVML unavailable (libnvidia-ml.so.1: ") &&
              tier[1].ends_with("); reading nvidia-smi instead"))
      << tier[1];
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("gpu telemetry: "); }),
            1);
  EXPECT_EQ(startupLines(lines), (std::vector<std::string>{
                                     kDetected,
                                     kTier,
                                     "registered with pool; assigned models: [llama3:8b phi3:mini]",
                                     "pulling model llama3:8b …",
                                     "pulled model llama3:8b",
                                     "pulling model phi3:mini …",
                                     "warn: pull phi3:mini: pull model manifest: file does not exist",
                                     "eligible workloads: [ai_inference trell_pow]",
                                     "devudize v0.1.0 running — provider=prov-e2e-ai",
                                 }));
  std::vector<std::string> results;
  for (const auto& l : lines)
    if (l.starts_with("[ai_inference] ") || l.starts_with("[trell_pow] ")) results.push_back(l);
  ASSERT_GE(results.size(), 3u);
  EXPECT_TRUE(std::regex_match(results[0], std::regex(R"(\[ai_inference\] ok=true dur=\d+ms tokens=42 note="")")))
      << results[0];
  EXPECT_TRUE(std::regex_match(results[1], std::regex(R"(\[ai_inference\] ok=true dur=\d+ms tokens=7 note="")")))
      << results[1];
  std::smatch search;
  ASSERT_TRUE(std::regex_search(results[2], search, std::regex(R"(^\[trell_pow\] ok=true dur=(\d+)ms )"))) << results[2];
  EXPECT_GE(std::stoll(search[1]), 500) << "the search the setting asks for";
  EXPECT_LT(std::stoll(search[1]), 10000) << "not the default ten seconds";

  // Health, both pulls finished (the second one slow), and only then the
  // first poll; the jobs back to back, then mining once no job is waiting.
  const auto work = journal.all();
  const std::vector<std::string> want = {
      "health",
      R"(pulled {"name":"llama3:8b"})",
      R"(pulled {"name":"phi3:mini"})",
      "poll job",
      "generate",
      R"(report {"job_id":"job-1")",
      "poll job",
      "generate",
      R"(report {"job_id":"job-2")",
      "poll none",
      "pow",
  };
  ASSERT_GE(work.size(), want.size()) << ::testing::PrintToString(work);
  EXPECT_EQ(std::vector<std::string>(work.begin(), work.begin() + want.size()), want);

  // The exact requests: payloads byte for byte, reports with the replies
  // embedded, the worker token where it belongs.
  std::vector<testutil::Seen> gens;
  for (const auto& s : ollama.requests()) {
    EXPECT_FALSE(s.hasHeader("Authorization")) << s.target;
    if (s.target == "/api/generate") gens.push_back(s);
  }
  ASSERT_EQ(gens.size(), 2u);
  EXPECT_EQ(gens[0].body, R"({"model":"llama3:8b","prompt":"one & two","stream":false,"options":{"temperature":1.50}})");
  EXPECT_EQ(gens[1].body, R"({"model": "phi3:mini", "prompt": "three", "stream": false})");
  EXPECT_EQ(gens[0].header("Content-Type"), "application/json");

  std::vector<testutil::Seen> reports;
  for (const auto& s : dispatcher.server.requests()) {
    if (s.target == "/v1/provider/jobs/next?provider_id=prov-e2e-ai") {
      EXPECT_EQ(s.header("Authorization"), "Bearer tok-ai");
    }
    if (s.target == "/v1/provider/jobs/result") reports.push_back(s);
  }
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].header("Authorization"), "Bearer tok-ai");
  EXPECT_TRUE(std::regex_match(
      reports[0].body,
      std::regex(R"(\{"job_id":"job-1","ok":true,"result":\{"model":"llama3:8b","response":"4 \\u003cb\\u003e",)"
                 R"("done":true,"eval_count":42\},"duration_ms":\d+,"tokens":42\})")))
      << reports[0].body;
  EXPECT_TRUE(std::regex_match(reports[1].body,
                               std::regex(R"(\{"job_id":"job-2","ok":true,"result":\{"model":"phi3:mini",)"
                                          R"("response":"5","done":true,"eval_count":7\},"duration_ms":\d+,"tokens":7\})")))
      << reports[1].body;
}

TEST_F(InferenceTest, UnhealthyOllamaIsFatal) {
  dispatcher.defaults();
  dispatcher.server.start();
  testutil::FakeServer down;
  down.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("starting", "text/plain");
  });
  down.Post(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  down.start();
  const std::string nobody = "http://127.0.0.1:" + std::to_string(testutil::closedPort());

  struct Case {
    std::string url;
    std::string firstLinePrefix;
  };
  for (const auto& c : std::vector<Case>{
           {down.url(), "ollama: ollama unhealthy: 503"},
           {nobody, "ollama: ollama unreachable at " + nobody + ": Get \"" + nobody + "/api/tags\": "},
       }) {
    Daemon d({}, env(c.url));
    // At once: no retry, no wait.
    ASSERT_EQ(d.wait(10s), 1) << c.url;
    const auto lines = startupLines(d.lines());
    ASSERT_EQ(lines.size(), 5u) << c.url;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{kDetected, kTier,
                                        "registered with pool; assigned models: [llama3:8b phi3:mini]"}));
    EXPECT_TRUE(lines[3].starts_with(c.firstLinePrefix)) << lines[3];
    if (c.url == down.url()) {
      EXPECT_EQ(lines[3], c.firstLinePrefix);
    }
    EXPECT_EQ(lines[4], std::string("Install: ") + build::kOllamaDownloadURL);
    // The time prefix stands before the first line only.
    const std::regex twoLines("(^|\\n)\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ollama: [^\\n]*\\nInstall: " +
                              std::string(build::kOllamaDownloadURL) + "\\n");
    EXPECT_TRUE(std::regex_search(d.rawStderr(), twoLines)) << d.rawStderr();
  }
  // Nothing went further than the health check.
  for (const auto& s : down.requests()) EXPECT_EQ(s.target, "/api/tags");
  EXPECT_EQ(dispatcher.server.count("/v1/provider/jobs/next"), 0u);
  EXPECT_EQ(dispatcher.server.count("/v1/provider/heartbeat"), 0u);
}

// An Ollama on a raw socket: answers the health check, drops the connection
// of the first pull without a word (a transport failure) and answers the
// rest. Each connection carries one exchange.
class DroppingOllama {
 public:
  DroppingOllama() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DroppingOllama() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve() {
    int pulls = 0;
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      size_t want = std::string::npos;
      while (want == std::string::npos || in.size() < want) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        const size_t head = in.find("\r\n\r\n");
        if (want == std::string::npos && head != std::string::npos) {
          size_t length = 0;
          std::smatch m;
          if (std::regex_search(in, m, std::regex("Content-Length: (\\d+)", std::regex::icase)))
            length = std::stoul(m[1]);
          want = head + 4 + length;
        }
      }
      const std::string line = in.substr(0, in.find("\r\n"));
      const std::string body = want == std::string::npos ? "" : in.substr(in.find("\r\n\r\n") + 4);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(line + " " + body);
      }
      const bool drop = line.starts_with("POST /api/pull ") && pulls++ == 0;
      if (!drop) {
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        (void)!::write(c, answer.data(), answer.size());
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST_F(InferenceTest, PullThatFailsInTransitIsWarnedAndTheNextGoesOn) {
  dispatcher.defaults();
  dispatcher.server.start();
  DroppingOllama ollama;
  Daemon d({}, env(ollama.url()));
  ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running"));
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);

  const auto lines = startupLines(d.lines());
  ASSERT_EQ(lines.size(), 8u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[3], "pulling model llama3:8b …");
  EXPECT_TRUE(lines[4].starts_with("warn: pull llama3:8b: Post \"" + ollama.url() + "/api/pull\": ")) << lines[4];
  EXPECT_EQ(lines[5], "pulling model phi3:mini …");
  EXPECT_EQ(lines[6], "eligible workloads: [ai_inference trell_pow]");
  const auto seen = ollama.seen();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "GET /api/tags HTTP/1.1 ");
  EXPECT_EQ(seen[1], R"(POST /api/pull HTTP/1.1 {"name":"llama3:8b"})");
  EXPECT_EQ(seen[2], R"(POST /api/pull HTTP/1.1 {"name":"phi3:mini"})");
}

// Without the inference capability, or in mock mode, Ollama is never asked.
TEST_F(InferenceTest, NoInferenceTierNeverTouchesOllama) {
  dispatcher.defaults();
  dispatcher.server.start();
  testutil::FakeServer ollama;
  ollama.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  ollama.Post(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  ollama.start();

  struct Case {
    const char* name;
    std::string vram;
    bool mock;
  };
  for (const auto& c : std::vector<Case>{{"image-gen tier", "12288", false}, {"mock mode", "24576", true}}) {
    smi(c.vram);
    auto e = env(ollama.url());
    if (c.mock) e["TANDREL_MOCK_GPU"] = "1";
    Daemon d({}, e);
    ASSERT_TRUE(d.waitForLine("devudize v0.1.0 running")) << c.name;
    d.signal(SIGINT);
    EXPECT_EQ(d.wait(), 0) << c.name;
    const auto lines = startupLines(d.lines());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "eligible workloads: [trell_pow]"), lines.end()) << c.name;
    for (const auto& l : lines) EXPECT_FALSE(l.starts_with("pulling model")) << c.name;
  }
  EXPECT_TRUE(ollama.requests().empty());
}

}  // namespace inference_test
}  // namespace devudize::e2e
