#include "internal/ollama/client.h"

#include <fmt/format.h>

#include <utility>

#include "internal/base/json.h"

namespace devudize::ollama {
namespace {

// The HTTP layer refuses a URL it cannot parse before anything goes out,
// with an error of the form `parse "URL": detail`. That is a request that
// could not be built, which the callers pass on unchanged rather than
// blaming the server.
bool isBuildError(const base::Error& err, const std::string& url) {
  return err.message.starts_with("parse \"" + url + "\"");
}

}  // namespace

std::shared_ptr<Client> Client::New(std::string baseURL, std::chrono::milliseconds timeout,
                                    std::size_t maxReplyBytes) {
  return std::make_shared<Client>(std::move(baseURL), timeout, maxReplyBytes);
}

Client::Client(std::string baseURL, std::chrono::milliseconds timeout, std::size_t maxReplyBytes)
    : baseURL_(std::move(baseURL)),
      http_(std::make_unique<base::http::Client>(
          base::http::Options{.timeout = timeout, .maxBodyBytes = maxReplyBytes})) {}

base::Status Client::Health(std::stop_token ctx) const {
  const std::string url = baseURL_ + "/api/tags";
  // The model list is not wanted: the first chunk of it ends the transfer, so
  // a large or endless listing cannot hold up start-up.
  const base::http::Sink dropAll = [](std::string_view) -> base::Status { return base::fail("body not read"); };
  auto resp = http_->stream({.method = "GET", .url = url}, std::move(ctx), dropAll);
  if (!resp) {
    if (isBuildError(resp.error(), url)) return base::fail(resp.error());
    return base::fail(fmt::format("ollama unreachable at {}: {}", baseURL_, resp.error().message));
  }
  if (resp->status != 200) return base::fail(fmt::format("ollama unhealthy: {}", resp->status));
  return {};
}

base::Status Client::PullModel(std::stop_token ctx, const std::string& name) const {
  auto body = base::json::ObjectWriter().str("name", name).finish();
  if (!body) return base::fail(body.error());
  // Ollama streams progress lines for as long as the download runs; they are
  // read to the end (that is what makes the pull last until the model is in
  // place) and dropped, so no size limit applies.
  const base::http::Sink discard = [](std::string_view) -> base::Status { return {}; };
  auto resp = http_->stream({.method = "POST", .url = baseURL_ + "/api/pull", .body = std::move(*body)},
                            std::move(ctx), discard);
  if (!resp) return base::fail(resp.error());
  // Whatever the status and however the body ended: an answer is a pull done.
  return {};
}

base::Result<Generation> Client::Generate(std::stop_token ctx, std::string_view payload) const {
  base::http::Request req{.method = "POST",
                          .url = baseURL_ + "/api/generate",
                          .headers = {{"Content-Type", "application/json"}},
                          .body = std::string(payload)};
  auto resp = http_->send(req, std::move(ctx));
  if (!resp) return base::fail(resp.error());
  // The whole reply is read before the status is looked at, so a broken
  // body wins over an error status.
  if (resp->readError) return base::fail(*resp->readError);
  if (resp->status != 200) return base::fail(fmt::format("ollama {}: {}", resp->status, resp->body));
  Generation gen;
  gen.tokens = evalCount(resp->body);
  gen.reply = std::move(resp->body);
  return gen;
}

std::int64_t evalCount(std::string_view reply) {
  // Streamed replies (one object per line) and anything else that is not a
  // single value carry no count the daemon can trust.
  if (!base::json::validateSingle(reply)) return 0;
  auto value = base::json::firstValue(reply);
  if (!value) return 0;
  std::int64_t count = 0;
  if (!base::json::decodeObject(*value, {base::json::Field("eval_count", &count)})) return 0;
  return count;
}

}  // namespace devudize::ollama
