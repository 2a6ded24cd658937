#include "cmd/devudize/results.h"

#include "internal/base/log.h"
#include "internal/base/quote.h"

namespace devudize {

void drainResults(std::stop_token ctx, workload::ResultQueue& queue) {
  while (auto r = queue.Receive(ctx)) {
    base::logf("[{}] ok={} dur={}ms tokens={} note={}", r->WorkloadName, r->OK, r->DurationMS, r->Tokens,
               base::quote(r->Note));
    queue.Done();
  }
}

}  // namespace devudize
