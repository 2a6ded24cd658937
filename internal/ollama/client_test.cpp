#include "internal/ollama/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/testutil/testutil.h"

namespace devudize::ollama {
namespace {

using namespace std::chrono_literals;
using testutil::FakeServer;

// A body that keeps coming until the client goes away (or the test ends):
// the shape of Ollama's streamed progress and generation answers.
httplib::ContentProviderWithoutLength endlessLines(std::atomic<bool>& quit) {
  return [&quit](size_t, httplib::DataSink& sink) {
    while (!quit.load()) {
      if (!sink.write("{\"status\":\"pulling\"}\n", 21)) return false;
      std::this_thread::sleep_for(5ms);
    }
    sink.done();
    return true;
  };
}

// Announces `announced` bytes, sends a few and drops the connection.
void brokenBody(httplib::Response& res, int status, size_t announced) {
  res.status = status;
  res.set_content_provider(announced, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
    if (offset == 0) sink.write("{\"resp", 6);
    return false;
  });
}

std::string closedURL() { return "http://127.0.0.1:" + std::to_string(testutil::closedPort()); }

// ---------------------------------------------------------------- Health

TEST(OllamaHealth, SendsABareGetToTags) {
  FakeServer ollama;
  ollama.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"models":[]})", "application/json");
  });
  ollama.start();
  auto client = Client::New(ollama.url());
  ASSERT_TRUE(client->Health({}).has_value());
  auto seen = ollama.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/tags");
  EXPECT_EQ(seen[0].body, "");
  for (const char* h : {"Authorization", "Content-Type", "Accept"}) EXPECT_FALSE(seen[0].hasHeader(h)) << h;
}

TEST(OllamaHealth, StatusOtherThan200IsUnhealthy) {
  for (int status : {503, 404, 204, 302}) {
    FakeServer ollama;
    ollama.Get("/api/tags", [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content("down", "text/plain");
    });
    ollama.start();
    auto err = Client::New(ollama.url())->Health({});
    ASSERT_FALSE(err.has_value()) << status;
    EXPECT_EQ(err.error().message, "ollama unhealthy: " + std::to_string(status));
  }
}

TEST(OllamaHealth, NoServerNamesTheBaseURL) {
  const std::string base = closedURL();
  auto err = Client::New(base)->Health({});
  ASSERT_FALSE(err.has_value());
  // The base URL, not the request URL, then the transport error itself.
  EXPECT_TRUE(err.error().message.starts_with("ollama unreachable at " + base + ": Get \"" + base + "/api/tags\": "))
      << err.error().message;
}

TEST(OllamaHealth, UnbuildableRequestIsReturnedUnchanged) {
  auto err = Client::New("http://127.0.0.1:notaport")->Health({});
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().message.starts_with("parse \"http://127.0.0.1:notaport/api/tags\"")) << err.error().message;

  // A URL that parses but names no usable scheme fails at sending time, as
  // an unreachable server.
  auto scheme = Client::New("localhost:11434")->Health({});
  ASSERT_FALSE(scheme.has_value());
  EXPECT_TRUE(scheme.error().message.starts_with("ollama unreachable at localhost:11434: ")) << scheme.error().message;
}

TEST(OllamaHealth, EndlessListingDoesNotHoldUpTheCheck) {
  std::atomic<bool> quit{false};
  FakeServer ollama;
  ollama.Get("/api/tags", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", endlessLines(quit));
  });
  ollama.start();
  // With a 60 s limit, only not reading the body lets this return.
  EXPECT_TRUE(Client::New(ollama.url(), 60s)->Health({}).has_value());
  quit = true;
}

TEST(OllamaClient, TrailingSlashInBaseURLDoublesTheSlash) {
  FakeServer ollama;
  ollama.Get(R"(.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  ollama.Post(R"(.*)", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  ollama.start();
  auto client = Client::New(ollama.url() + "/");
  ASSERT_TRUE(client->Health({}).has_value());
  ASSERT_TRUE(client->PullModel({}, "m").has_value());
  ASSERT_TRUE(client->Generate({}, "{}").has_value());
  auto seen = ollama.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "//api/tags");
  EXPECT_EQ(seen[1].target, "//api/pull");
  EXPECT_EQ(seen[2].target, "//api/generate");
}

// ---------------------------------------------------------------- PullModel

TEST(OllamaPull, PostsTheNameWithoutContentType) {
  FakeServer ollama;
  ollama.Post("/api/pull", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"status\":\"pulling manifest\"}\n{\"status\":\"success\"}\n", "application/x-ndjson");
  });
  ollama.start();
  auto client = Client::New(ollama.url());
  ASSERT_TRUE(client->PullModel({}, "llama3:8b").has_value());
  ASSERT_TRUE(client->PullModel({}, "a<b>&\"c\"").has_value());
  auto seen = ollama.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/pull");
  EXPECT_EQ(seen[0].body, R"({"name":"llama3:8b"})");
  EXPECT_EQ(seen[1].body, R"({"name":"a\u003cb\u003e\u0026\"c\""})");
  for (const auto& s : seen) {
    EXPECT_FALSE(s.hasHeader("Content-Type"));
    EXPECT_FALSE(s.hasHeader("Authorization"));
  }
}

TEST(OllamaPull, AnyAnswerCountsAsDone) {
  struct Case {
    const char* name;
    std::function<void(httplib::Response&)> answer;
  };
  const std::vector<Case> cases = {
      {"404 with an error text",
       [](httplib::Response& res) {
         res.status = 404;
         res.set_content(R"({"error":"pull model manifest: file does not exist"})", "application/json");
       }},
      {"500 empty", [](httplib::Response& res) { res.status = 500; }},
      {"progress stream that breaks off", [](httplib::Response& res) { brokenBody(res, 200, 1000); }},
      // Far beyond the in-memory body cap: the progress is dropped as it comes.
      {"very long progress stream",
       [](httplib::Response& res) {
         res.set_content_provider(80u << 20, "application/x-ndjson",
                                  [](size_t offset, size_t length, httplib::DataSink& sink) {
                                    static const std::string chunk(1 << 16, 'x');
                                    (void)offset;
                                    return sink.write(chunk.data(), std::min(length, chunk.size()));
                                  });
       }},
  };
  for (const auto& c : cases) {
    FakeServer ollama;
    ollama.Post("/api/pull", [&](const httplib::Request&, httplib::Response& res) { c.answer(res); });
    ollama.start();
    auto st = Client::New(ollama.url())->PullModel({}, "m");
    EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message;
  }
}

TEST(OllamaPull, TimeoutWhileStreamingProgressCountsAsDone) {
  std::atomic<bool> quit{false};
  FakeServer ollama;
  ollama.Post("/api/pull", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/x-ndjson", endlessLines(quit));
  });
  ollama.start();
  EXPECT_TRUE(Client::New(ollama.url(), 300ms)->PullModel({}, "m").has_value());
  quit = true;
}

TEST(OllamaPull, TransportFailureIsReturnedUnchanged) {
  const std::string base = closedURL();
  auto st = Client::New(base)->PullModel({}, "m");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message.starts_with("Post \"" + base + "/api/pull\": ")) << st.error().message;
}

// ---------------------------------------------------------------- Generate

TEST(OllamaGenerate, SendsThePayloadByteForByte) {
  const std::vector<std::string> payloads = {
      R"({"model":"llama3","prompt":"hi","stream":false})",
      "{ \"model\" : \"m\",\n  \"options\": {\"temperature\": 1.50, \"num_ctx\": 1e3, \"nested\": {\"a\": [1, 2]}},\n"
      "  \"prompt\": \"caf\\u00e9 <b>&amp;</b> \\ud83d\\ude00 é\" }\n",
      std::string(1 << 20, ' ') + "\"" + std::string(3 << 20, 'z') + "\"",
      "",
  };
  FakeServer ollama;
  ollama.Post("/api/generate", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"response":"ok","done":true,"eval_count":7})", "application/json");
  });
  ollama.start();
  auto client = Client::New(ollama.url());
  for (const auto& p : payloads) ASSERT_TRUE(client->Generate({}, p).has_value());
  auto seen = ollama.requests();
  ASSERT_EQ(seen.size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].target, "/api/generate");
    EXPECT_TRUE(seen[i].body == payloads[i]) << "payload " << i << " altered";
    EXPECT_EQ(seen[i].header("Content-Type"), "application/json");
    EXPECT_FALSE(seen[i].hasHeader("Authorization"));
  }
}

TEST(OllamaGenerate, ReplyAndTokenCount) {
  struct Case {
    const char* name;
    std::string reply;
    std::int64_t tokens;
  };
  const std::vector<Case> cases = {
      {"one object", R"({"model":"m","response":"The sky is blue.","done":true,"eval_count":42})", 42},
      {"blanks around the object", " \n{\"eval_count\": 42}\n", 42},
      {"key in another case", R"({"Eval_Count":42})", 42},
      {"streamed, one object per line",
       "{\"response\":\"The\",\"done\":false}\n{\"response\":\" sky\",\"done\":false}\n"
       "{\"response\":\"\",\"done\":true,\"eval_count\":42}\n",
       0},
      {"no key", R"({"response":"x"})", 0},
      {"null", R"({"eval_count":null})", 0},
      {"fraction", R"({"eval_count":4.2})", 0},
      {"exponent", R"({"eval_count":1e3})", 0},
      {"string", R"({"eval_count":"42"})", 0},
      {"object holding the key deeper", R"({"stats":{"eval_count":42}})", 0},
      {"array", R"([{"eval_count":42}])", 0},
      {"not JSON", "plain text", 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    FakeServer ollama;
    ollama.Post("/api/generate", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(c.reply, "application/json");
    });
    ollama.start();
    auto gen = Client::New(ollama.url())->Generate({}, "{}");
    ASSERT_TRUE(gen.has_value()) << c.name << ": " << gen.error().message;
    EXPECT_EQ(gen->tokens, c.tokens) << c.name;
    EXPECT_EQ(gen->reply, c.reply) << c.name;
  }
}

TEST(OllamaGenerate, Failures) {
  struct Case {
    const char* name;
    std::function<void(httplib::Response&)> answer;
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {"status 500",
       [](httplib::Response& res) {
         res.status = 500;
         res.set_content("{\"error\":\"model 'x' not found\"}\nline two", "application/json");
       },
       "ollama 500: {\"error\":\"model 'x' not found\"}\nline two"},
      {"status 201", [](httplib::Response& res) { res.status = 201; }, "ollama 201: "},
      {"reply that breaks off", [](httplib::Response& res) { brokenBody(res, 200, 1000); }, "Post \""},
      // The read failure is the outcome even under an error status.
      {"error reply that breaks off", [](httplib::Response& res) { brokenBody(res, 500, 1000); }, "Post \""},
  };
  for (const auto& c : cases) {
    FakeServer ollama;
    ollama.Post("/api/generate", [&](const httplib::Request&, httplib::Response& res) { c.answer(res); });
    ollama.start();
    auto gen = Client::New(ollama.url())->Generate({}, "{}");
    ASSERT_FALSE(gen.has_value()) << c.name;
    if (std::string(c.name).starts_with("status")) {
      EXPECT_EQ(gen.error().message, c.wantPrefix) << c.name;
    } else {
      EXPECT_TRUE(gen.error().message.starts_with(c.wantPrefix + ollama.url() + "/api/generate\": "))
          << c.name << ": " << gen.error().message;
    }
  }

  const std::string base = closedURL();
  auto gen = Client::New(base)->Generate({}, "{}");
  ASSERT_FALSE(gen.has_value());
  EXPECT_TRUE(gen.error().message.starts_with("Post \"" + base + "/api/generate\": ")) << gen.error().message;
}

TEST(OllamaGenerate, ReplyOverTheCapFails) {
  FakeServer ollama;
  ollama.Post("/api/generate", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(4096, 'x'), "application/json");
  });
  ollama.start();
  auto gen = Client::New(ollama.url(), 10s, 1024)->Generate({}, "{}");
  ASSERT_FALSE(gen.has_value());
  EXPECT_NE(gen.error().message.find("exceeds"), std::string::npos) << gen.error().message;
}

// A streamed generation that never ends must neither wedge the caller nor
// bring anything down: the overall limit or a stop ends it with an error.
TEST(OllamaGenerate, EndlessStreamEndsAtTheLimitOrOnStop) {
  std::atomic<bool> quit{false};
  FakeServer ollama;
  ollama.Post("/api/generate", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/x-ndjson", endlessLines(quit));
  });
  ollama.start();

  auto timedOut = Client::New(ollama.url(), 300ms)->Generate({}, "{}");
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_TRUE(timedOut.error().message.starts_with("Post \"")) << timedOut.error().message;

  std::stop_source stop;
  auto client = Client::New(ollama.url());
  std::jthread canceller([&] {
    ollama.waitFor("/api/generate", 2);
    stop.request_stop();
  });
  auto cancelled = client->Generate(stop.get_token(), "{}");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message, "Post \"" + ollama.url() + "/api/generate\": context canceled");
  quit = true;
}

}  // namespace
}  // namespace devudize::ollama
