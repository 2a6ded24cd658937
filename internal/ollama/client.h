// The daemon's client for the local Ollama server: a health check and model
// pulls at start-up (main task), text generation for inference jobs
// (scheduler task). Read-only after New; the HTTP client underneath is safe
// for concurrent use and reuses its connections between calls.
//
// Request URLs are baseURL + "/api/tags" | "/api/pull" | "/api/generate",
// plain concatenation: a base URL ending in a slash gives a doubled slash.
// No request carries an Authorization header.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/http.h"

namespace devudize::ollama {

// Overall limit of one exchange with Ollama: connecting, sending and reading
// the whole answer. Generations of large models are slow, hence the margin.
inline constexpr std::chrono::seconds kTimeout{300};

// A successful generation: Ollama's reply byte for byte, and the integer
// under "eval_count" (0 when the reply is not one object holding an integer
// there, for instance a streamed reply of one object per line).
struct Generation {
  std::string reply;
  std::int64_t tokens = 0;
};

class Client {
 public:
  // maxReplyBytes caps a generation reply held in memory; a longer reply
  // fails the generation instead of exhausting the machine.
  static std::shared_ptr<Client> New(std::string baseURL, std::chrono::milliseconds timeout = kTimeout,
                                     std::size_t maxReplyBytes = base::http::kDefaultMaxBody);
  Client(std::string baseURL, std::chrono::milliseconds timeout, std::size_t maxReplyBytes);

  // GET /api/tags. Errors: "ollama unreachable at <base>: <transport error>",
  // "ollama unhealthy: <status>" for anything but 200, or the HTTP layer's
  // own error when no request can be built from the base URL.
  base::Status Health(std::stop_token ctx) const;

  // POST /api/pull with {"name":...} and no Content-Type. Any answer at all
  // counts as done, whatever its status and however its body ends (Ollama
  // streams progress and may break off); only a failure before the answer
  // arrives is an error, returned unchanged.
  base::Status PullModel(std::stop_token ctx, const std::string& name) const;

  // POST /api/generate with `payload` as the body, unchanged. Status 200
  // gives the reply; any other status gives "ollama <status>: <body>";
  // transport and read failures come back unchanged.
  base::Result<Generation> Generate(std::stop_token ctx, std::string_view payload) const;

  const std::string& baseURL() const { return baseURL_; }

 private:
  // constant after construction
  const std::string baseURL_;
  const std::unique_ptr<base::http::Client> http_;
};

// The "eval_count" of a reply, or 0 unless the reply is exactly one JSON
// object holding an integer under that key.
std::int64_t evalCount(std::string_view reply);

}  // namespace devudize::ollama
