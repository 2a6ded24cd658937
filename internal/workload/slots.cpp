#include "internal/workload/slots.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <thread>
#include <utility>

#include "internal/base/quote.h"
#include "internal/platform/threads.h"
#include "internal/workload/ai_inference.h"
#include "internal/base/round.h"
#include "internal/base/wait.h"

namespace devudize::workload {
namespace {

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> wholeNumber(std::string_view s, std::int64_t min, std::int64_t max) {
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || n < min || n > max) return std::nullopt;
  return n;
}

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

base::Result<std::optional<int>> parseJobSlots(std::string_view text) {
  if (text.empty()) return std::optional<int>();
  if (auto n = wholeNumber(text, 1, kMaxJobSlots)) return std::optional<int>(static_cast<int>(*n));
  return base::fail(fmt::format("DEVUDIZE_JOB_SLOTS {}: want a whole number from 1 to {}", base::quote(text),
                                kMaxJobSlots));
}

base::Result<std::string> usableOllamaURL(std::string_view url) {
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return base::fail("want no space or control character");
  }
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return base::fail("want an http:// or https:// URL");
  }
  if (rest.find_first_of("?#") != std::string_view::npos) return base::fail("want no query or fragment");
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (authority.find('@') != std::string_view::npos) return base::fail("want no user name or password in the URL");
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return base::fail("want a host");
    for (const char c : authority.substr(1, close - 1)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return base::fail("want a host");
    }
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return base::fail("want a host");
      port = after.substr(1);
      if (port.empty()) return base::fail("want a port from 1 to 65535");
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return base::fail("want a port from 1 to 65535");
  }
  if (host.empty() || (!host.starts_with('[') && !std::all_of(host.begin(), host.end(), hostChar))) {
    return base::fail("want a host");
  }
  if (!port.empty() && !wholeNumber(port, 1, 65535)) return base::fail("want a port from 1 to 65535");
  std::string out(url);
  // A trailing slash would double the one of every request path.
  while (out.back() == '/' && out.size() > url.size() - rest.size() + authority.size()) {
    out.pop_back();
  }
  return out;
}

base::Result<std::vector<GPUOllama>> parseGPUOllama(std::string_view text, const std::vector<std::int64_t>& detected) {
  std::vector<GPUOllama> out;
  if (text.empty()) return out;
  auto bad = [&](std::string_view entry, const std::string& why) {
    return base::fail(fmt::format("DEVUDIZE_GPU_OLLAMA {}: entry {}: {}", base::quote(text), base::quote(entry), why));
  };
  std::string_view rest = text;
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view entry = trimSpaces(rest.substr(0, comma));
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq + 1 == entry.size()) return bad(entry, "want <index>=<url>");
    const auto index = wholeNumber(trimSpaces(entry.substr(0, eq)), 0, 1'000'000);
    if (!index) return bad(entry, "want a GPU index (a whole number) before \"=\"");
    if (std::find(detected.begin(), detected.end(), *index) == detected.end()) {
      std::string names;
      for (const std::int64_t i : detected) names += (names.empty() ? "" : ", ") + std::to_string(i);
      return bad(entry, fmt::format("no GPU {} detected (detected: {})", *index, names));
    }
    if (std::any_of(out.begin(), out.end(), [&](const GPUOllama& g) { return g.gpu == *index; })) {
      return bad(entry, fmt::format("GPU {} listed twice", *index));
    }
    auto url = usableOllamaURL(trimSpaces(entry.substr(eq + 1)));
    if (!url) return bad(entry, url.error().message);
    out.push_back(GPUOllama{.gpu = *index, .url = std::move(*url)});
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<SlotPlan> planSlots(std::optional<int> perServer, const std::vector<GPUOllama>& gpus,
                                const std::string& defaultOllama) {
  std::vector<SlotPlan> plan;
  const int each = perServer.value_or(1);
  if (gpus.empty()) {
    if (!perServer) return plan;
    for (int i = 0; i < each; ++i) plan.push_back(SlotPlan{.gpu = std::nullopt, .ollama = defaultOllama});
    return plan;
  }
  for (const GPUOllama& g : gpus) {
    for (int i = 0; i < each; ++i) plan.push_back(SlotPlan{.gpu = g.gpu, .ollama = g.url});
  }
  return plan;
}

std::vector<std::string> slotServers(const std::vector<SlotPlan>& plan) {
  std::vector<std::string> out;
  for (const SlotPlan& p : plan) {
    if (std::find(out.begin(), out.end(), p.ollama) == out.end()) out.push_back(p.ollama);
  }
  return out;
}

// ------------------------------------------------------------- SlotJobs

SlotJobs::SlotJobs(std::shared_ptr<Registry> registry, int slot, std::shared_ptr<base::metrics::SlotFigures> figures)
    : registry_(std::move(registry)), slot_(slot), figures_(std::move(figures)) {}

bool SlotJobs::JobTaken(const std::string& id) {
  if (!registry_->JobTakenIn(slot_, id)) return false;
  if (figures_) figures_->job.store(std::make_shared<const std::string>(id));
  return true;
}

void SlotJobs::JobDone() {
  if (figures_) figures_->job.store(nullptr);
  registry_->JobDoneIn(slot_);
}

// ------------------------------------------------------------ SlotGates

SlotGates::SlotGates(std::shared_ptr<WorkGate> daemonGate, const std::vector<SlotPlan>& plan)
    : daemon_(std::move(daemonGate)) {
  for (const SlotPlan& p : plan) {
    if (!p.gpu) continue;
    if (!gpus_.contains(*p.gpu)) gpus_[*p.gpu] = std::make_shared<WorkGate>(WorkGate::Own{});
    if (!servers_.contains(p.ollama)) servers_[p.ollama] = std::make_shared<WorkGate>(WorkGate::Own{});
  }
}

std::shared_ptr<WorkGate> SlotGates::gpu(std::int64_t index) const {
  const auto it = gpus_.find(index);
  return it == gpus_.end() ? nullptr : it->second;
}

std::shared_ptr<WorkGate> SlotGates::ollama(const std::string& url) const {
  const auto it = servers_.find(url);
  return it == servers_.end() ? daemon_ : it->second;
}

bool SlotGates::holds(const SlotPlan& plan) const {
  if (daemon_->HoldsJobs()) return true;
  if (plan.gpu) {
    if (const auto g = gpu(*plan.gpu); g && g->HoldsJobs()) return true;
  }
  const auto server = servers_.find(plan.ollama);
  return server != servers_.end() && server->second->HoldsJobs();
}

std::vector<std::int64_t> SlotGates::gpuIndexes() const {
  std::vector<std::int64_t> out;
  for (const auto& [index, gate] : gpus_) out.push_back(index);
  return out;
}

std::vector<std::shared_ptr<base::metrics::SlotFigures>> publishSlots(const std::vector<SlotPlan>& plan,
                                                                      const SlotGates& gates) {
  std::vector<std::shared_ptr<base::metrics::SlotFigures>> out;
  for (const SlotPlan& p : plan) {
    auto f = std::make_shared<base::metrics::SlotFigures>();
    f->gpu = p.gpu.value_or(-1);
    f->ollama = p.ollama;
    if (p.gpu) {
      if (const auto g = gates.gpu(*p.gpu)) f->gpuPausedFor = g->own();
      f->ollamaPausedFor = gates.ollama(p.ollama)->own();
    }
    out.push_back(std::move(f));
  }
  base::metrics::daemon().slots.store(
      std::make_shared<const std::vector<std::shared_ptr<base::metrics::SlotFigures>>>(out));
  return out;
}

base::Result<std::vector<Registry::Slot>> startSlots(std::stop_token root, const SlotStart& s) {
  struct Server {
    std::string url;
    std::shared_ptr<ollama::Client> client;
    std::shared_ptr<ollama::ModelPulls> pulls;
    std::shared_ptr<OllamaWatch> watch;
  };
  std::vector<Server> servers;
  for (const std::string& url : slotServers(s.plan)) {
    auto client = ollama::Client::New(url, s.ollamaTimeout);
    if (auto healthy = client->Health(root); !healthy) return base::fail(url + ": " + healthy.error().message);
    servers.push_back(Server{.url = url, .client = std::move(client), .pulls = nullptr, .watch = nullptr});
  }
  if (s.pulling) s.pulling();
  {
    // The servers side by side; each one's models one after another.
    std::vector<std::jthread> pulling;
    for (Server& server : servers) {
      server.pulls = std::make_shared<ollama::ModelPulls>(server.client, s.models, s.pullRetry);
      pulling.push_back(platform::startJoinable([pulls = server.pulls, root] { pulls->PullAll(root); }));
    }
  }
  for (Server& server : servers) {
    // Never joined: each waits for failures or outages until the process
    // ends.
    platform::startDetached([pulls = server.pulls, root] { pulls->Run(root); });
    OllamaWatch::Settings watch = s.watch;
    if (s.gates->perGPU()) watch.server = server.url;
    server.watch = std::make_shared<OllamaWatch>(ollama::Client::New(server.url, s.probeLimit),
                                                 s.gates->ollama(server.url), watch);
    platform::startDetached([w = server.watch, root] { w->Run(root); });
  }
  const auto figures = publishSlots(s.plan, *s.gates);
  std::vector<Registry::Slot> slots;
  for (std::size_t i = 0; i < s.plan.size(); ++i) {
    const SlotPlan& plan = s.plan[i];
    const Server& server =
        *std::find_if(servers.begin(), servers.end(), [&](const Server& sv) { return sv.url == plan.ollama; });
    auto jobs = std::make_shared<SlotJobs>(s.registry, static_cast<int>(i), figures[i]);
    AIInference::Hooks hooks{.jobs = jobs};
    hooks.takeNoJobs = [gates = s.gates, plan] { return gates->holds(plan); };
    hooks.stopReports = s.stopReports;
    hooks.outbox = s.outbox;
    hooks.ollamaUnreachable = [w = server.watch](const std::string& why) { w->Down(why); };
    hooks.modelMissing = [p = server.pulls](const std::string& model) { p->Missing(model); };
    auto work = std::make_shared<AIInference>(s.workerToken, s.disp, server.client, base::Clock::now, std::move(hooks));
    if (i == 0) s.registry->Register(work);
    // The slot's listener lives as long as its workload's run does.
    slots.push_back(Registry::Slot{.work = work, .onResult = [jobs, f = figures[i]](const Result&) {
                                     f->jobsDone.add();
                                   }});
  }
  return slots;
}

// ------------------------------------------------- Registry with slots

void Registry::waitHeld(std::stop_token ctx) {
  std::unique_lock lock(runMu_);
  runChanged_.wait(lock, ctx, [] { return false; });
}

void Registry::runSlot(std::stop_token ctx, ResultQueue& results, int index, const Slot& slot,
                       std::chrono::milliseconds poll, std::chrono::milliseconds firstWait) {
  const std::shared_ptr<Workload>& w = slot.work;
  // Only ctx and a hold end the wait between asks.
  auto waitFor = [&](std::chrono::milliseconds d) {
    std::unique_lock lock(runMu_);
    runChanged_.wait_for(lock, ctx, d, [&] { return held_; });
  };
  if (firstWait.count() > 0) waitFor(firstWait);
  for (;;) {
    if (ctx.stop_requested()) return;
    if (!IsEnabled(w->Name())) {
      {
        std::lock_guard lock(runMu_);
        afterJob_.erase(index);
      }
      runChanged_.notify_all();
      waitFor(poll);
      continue;
    }
    std::stop_source unit;
    const Begin begun = beginUnit(*w, unit, index);
    if (begun == Begin::held) return waitHeld(ctx);
    if (begun == Begin::paused) {
      std::unique_lock lock(runMu_);
      runChanged_.wait(lock, ctx, [&] { return !paused_ || held_; });
      continue;
    }
    RunOutcome out;
    {
      std::stop_callback forward(ctx, [&unit] { unit.request_stop(); });
      if (auto ran = base::runRound("[" + w->Name() + "] run", [&] { out = w->Run(unit.get_token()); }); !ran) {
        out = RunOutcome{.err = ran.error()};
      }
    }
    const bool report = !out.err && !out.result.WorkloadName.empty();
    // A result means a job was taken: the slot asks again at once, and the
    // work beside the slots waits for that ask. A failed report took a job
    // too.
    const bool hadJob = report || !out.result.WorkloadName.empty();
    if (report) {
      if (auto* figures = base::metrics::daemon().workload(out.result.WorkloadName)) figures->runs.count(out.result.OK);
      if (slot.onResult) slot.onResult(out.result);
      results.Send(std::move(out.result));
    }
    {
      std::lock_guard lock(runMu_);
      if (hadJob) {
        afterJob_.insert(index);
      } else {
        afterJob_.erase(index);
      }
    }
    endUnit(index);
    if (!hadJob) waitFor(poll);
  }
}

void Registry::RunSlots(std::stop_token ctx, ResultQueue& results, std::vector<Slot> slots,
                        std::chrono::milliseconds poll, std::chrono::milliseconds idleSleep) {
  std::set<std::string> slotNames;
  for (const Slot& s : slots) slotNames.insert(s.work->Name());
  std::vector<std::jthread> tasks;
  const int n = static_cast<int>(slots.size());
  {
    // Until each slot has asked for a job once, the work beside them waits,
    // as the first pass of one unit at a time asks for a job first.
    std::lock_guard lock(runMu_);
    for (int i = 0; i < n; ++i) afterJob_.insert(i);
  }
  for (int i = 0; i < n; ++i) {
    // The first asks are spread over one poll period, slot 0 at once.
    const auto firstWait = std::chrono::milliseconds(poll.count() * i / std::max(n, 1));
    tasks.push_back(platform::startJoinable([this, ctx, &results, i, slot = slots[i], poll, firstWait] {
      runSlot(ctx, results, i, slot, poll, firstWait);
    }));
  }
  // The work beside the slots: one unit at a time, while no slot has a job.
  constexpr int kBeside = -1;
  for (;;) {
    if (ctx.stop_requested()) break;
    {
      std::unique_lock lock(runMu_);
      runChanged_.wait(lock, ctx, [&] { return held_ || paused_ || (jobs_.empty() && afterJob_.empty()); });
      if (ctx.stop_requested()) break;
    }
    std::vector<std::shared_ptr<Workload>> pass;
    {
      std::shared_lock lock(mu_);
      for (const auto& w : workloads_) {
        if (!slotNames.contains(w->Name())) pass.push_back(w);
      }
    }
    const auto [queued, held, paused] = runPass(ctx, results, pass, kBeside);
    if (held) {
      waitHeld(ctx);
      break;
    }
    if (paused) {
      std::unique_lock lock(runMu_);
      runChanged_.wait(lock, ctx, [&] { return !paused_ || held_; });
      continue;
    }
    if (!queued) {
      std::unique_lock lock(runMu_);
      runChanged_.wait_for(lock, ctx, idleSleep, [&] { return held_; });
    }
  }
  // The slots' tasks end as they find ctx stopped; the jthreads join them.
}

}  // namespace devudize::workload
