#include "internal/workload/schedule.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <set>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/metrics.h"
#include "internal/base/quote.h"
#include "internal/base/wait.h"
#include "internal/platform/platform.h"

namespace devudize::workload {
namespace {

constexpr int kDay = 24 * 60;
constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::string_view kExample = "for example Mon-Fri 18:00-08:00; Sat,Sun 00:00-24:00";

std::string_view trim(std::string_view v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

std::vector<std::string_view> split(std::string_view v, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = v.find(sep);
    out.push_back(trim(v.substr(0, at)));
    if (at == std::string_view::npos) return out;
    v.remove_prefix(at + 1);
  }
}

base::Error at(std::string_view part, std::string_view why) {
  return base::Error{fmt::format("{}: {}", base::quote(part), why)};
}

// Monday 0 to Sunday 6.
base::Result<int> day(std::string_view name) {
  if (name.size() == 3) {
    for (std::size_t i = 0; i < kDays.size(); ++i) {
      if (std::equal(name.begin(), name.end(), kDays[i].begin(),
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
        return static_cast<int>(i);
      }
    }
  }
  return base::fail(at(name, "want a day: Mon, Tue, Wed, Thu, Fri, Sat or Sun"));
}

// HH:MM as minutes of the day, 00:00 to 24:00.
base::Result<int> clock(std::string_view text) {
  auto digits = [](std::string_view d) {
    return d.size() == 2 && std::isdigit(static_cast<unsigned char>(d[0])) &&
           std::isdigit(static_cast<unsigned char>(d[1]));
  };
  if (text.size() == 5 && text[2] == ':' && digits(text.substr(0, 2)) && digits(text.substr(3))) {
    const int h = (text[0] - '0') * 10 + (text[1] - '0');
    const int m = (text[3] - '0') * 10 + (text[4] - '0');
    if ((h < 24 && m < 60) || (h == 24 && m == 0)) return h * 60 + m;
  }
  return base::fail(at(text, "want a time from 00:00 to 24:00"));
}

// The days of "Mon-Fri", "Sat,Sun", "Fri-Mon,Wed".
base::Result<std::vector<int>> days(std::string_view text) {
  std::vector<int> out;
  for (std::string_view item : split(text, ',')) {
    if (item.empty()) return base::fail(at(text, "want a day or a range of days between the commas"));
    const std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      auto d = day(item);
      if (!d) return base::fail(d.error());
      out.push_back(*d);
      continue;
    }
    auto from = day(trim(item.substr(0, dash)));
    if (!from) return base::fail(from.error());
    auto to = day(trim(item.substr(dash + 1)));
    if (!to) return base::fail(to.error());
    for (int d = *from;; d = (d + 1) % 7) {
      out.push_back(d);
      if (d == *to) break;
    }
  }
  return out;
}

// Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil); month 1 to 12.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// How far local time is ahead of UTC at `t`, in seconds.
std::int64_t utcOffset(std::time_t t) {
  const std::tm l = platform::localTime(t);
  const std::int64_t asUTC = daysFromCivil(l.tm_year + 1900, static_cast<unsigned>(l.tm_mon + 1),
                                           static_cast<unsigned>(l.tm_mday)) * 86400 +
                             l.tm_hour * 3600 + l.tm_min * 60 + l.tm_sec;
  return asUTC - static_cast<std::int64_t>(t);
}

}  // namespace

base::Result<Schedule> Schedule::Parse(std::string_view text) {
  Schedule s;
  bool any = false;
  for (std::string_view entry : split(text, ';')) {
    if (entry.empty()) continue;
    // Days hold no digit, so the ranges begin at the first one.
    const std::size_t digit = entry.find_first_of("0123456789");
    const std::string_view dayPart = trim(entry.substr(0, digit));
    if (digit == std::string_view::npos || dayPart.empty()) {
      return base::fail(at(entry, fmt::format("want days and a time range, {}", kExample)));
    }
    auto which = days(dayPart);
    if (!which) return base::fail(which.error());
    for (std::string_view range : split(entry.substr(digit), ',')) {
      const std::size_t dash = range.find('-');
      if (dash == std::string_view::npos) return base::fail(at(range, "want a time range HH:MM-HH:MM"));
      auto from = clock(trim(range.substr(0, dash)));
      if (!from) return base::fail(from.error());
      auto to = clock(trim(range.substr(dash + 1)));
      if (!to) return base::fail(to.error());
      if (*from == kDay) return base::fail(at(range, "a window cannot start at 24:00"));
      if (*from == *to) return base::fail(at(range, "the window is empty: start and end are the same"));
      for (int d : *which) {
        // Past midnight the window runs into the next day, Sunday's into
        // Monday's.
        const int end = *to > *from ? *to : kDay + *to;
        for (int m = *from; m < end; ++m) s.open_.set(static_cast<std::size_t>((d * kDay + m) % kMinutesPerWeek));
      }
      any = true;
    }
  }
  if (!any) return base::fail(base::Error{fmt::format("want at least one window, {}", kExample)});
  for (int m = 0; m < kMinutesPerWeek; ++m) {
    if (s.open_[static_cast<std::size_t>(m)] != s.open_[static_cast<std::size_t>((m + kMinutesPerWeek - 1) % kMinutesPerWeek)]) {
      s.edges_.push_back(m);
    }
  }
  return s;
}

bool Schedule::Open(const std::tm& local) const {
  const int weekday = (local.tm_wday + 6) % 7;  // tm counts from Sunday
  const int minute = weekday * kDay + std::clamp(local.tm_hour, 0, 23) * 60 + std::clamp(local.tm_min, 0, 59);
  return open_[static_cast<std::size_t>(minute)];
}

bool Schedule::OpenAt(std::time_t t) const { return Open(platform::localTime(t)); }

std::optional<std::time_t> Schedule::NextEdge(std::time_t t) const {
  if (edges_.empty()) return std::nullopt;
  // OpenAt changes only where the wall clock reaches an edge's minute or
  // where the offset from UTC changes. Both kinds are gathered for the
  // next eight days (a week, and room for a summer-time change); between
  // two of them nothing changes, so the first where OpenAt differs from
  // now is the edge.
  std::set<std::time_t> candidates;
  const std::tm now = platform::localTime(t);
  const int today = (now.tm_wday + 6) % 7;
  for (int k = 0; k <= 8; ++k) {
    const int weekday = (today + k) % 7;
    for (int edge : edges_) {
      if (edge / kDay != weekday) continue;
      // A wall-clock time that comes twice (the hour a change to winter
      // time repeats) is asked for in both readings.
      for (int dst : {-1, 0, 1}) {
        std::tm c{};
        c.tm_year = now.tm_year;
        c.tm_mon = now.tm_mon;
        c.tm_mday = now.tm_mday + k;
        c.tm_hour = (edge % kDay) / 60;
        c.tm_min = edge % 60;
        c.tm_isdst = dst;
        if (auto at = platform::fromLocalTime(c); at && *at > t) candidates.insert(*at);
      }
    }
  }
  constexpr std::time_t kHour = 3600;
  for (std::time_t h = t; h < t + 8 * 24 * kHour; h += kHour) {
    const std::int64_t before = utcOffset(h);
    if (utcOffset(h + kHour) == before) continue;
    // The first second of the new offset.
    std::time_t lo = h;
    std::time_t hi = h + kHour;
    while (hi - lo > 1) {
      const std::time_t mid = lo + (hi - lo) / 2;
      (utcOffset(mid) == before ? lo : hi) = mid;
    }
    candidates.insert(hi);
  }
  const bool open = OpenAt(t);
  for (std::time_t c : candidates) {
    if (OpenAt(c) != open) return c;
  }
  return std::nullopt;
}

ScheduleWatch::ScheduleWatch(Schedule schedule, std::shared_ptr<WorkGate> gate, std::function<double()> nowUnix)
    : schedule_(std::move(schedule)),
      gate_(std::move(gate)),
      now_(nowUnix ? std::move(nowUnix) : std::function<double()>(base::metrics::unixNow)) {
  gate_->Watch(PauseReason::schedule);
}

std::chrono::milliseconds ScheduleWatch::Evaluate() {
  const double nowUnix = now_();
  const auto now = static_cast<std::time_t>(std::floor(nowUnix));
  const bool open = schedule_.OpenAt(now);
  const std::optional<std::time_t> edge = schedule_.NextEdge(now);
  const std::int64_t untilMs = edge ? static_cast<std::int64_t>(*edge) * 1000 : 0;
  if (open) {
    gate_->Clear(PauseReason::schedule);
    if (open_ != true) {
      base::logLine(edge ? "schedule: work goes on until " + base::localTimeText(*edge) : std::string("schedule: work goes on"));
    }
  } else {
    if (open_ != false) closedSinceUnixMs_ = static_cast<std::int64_t>(std::floor(nowUnix * 1000));
    gate_->Set(PauseReason::schedule, closedSinceUnixMs_, untilMs);
    if (open_ != false) {
      base::logLine(edge ? "schedule: work waits until " + base::localTimeText(*edge) : std::string("schedule: work waits"));
    }
  }
  open_ = open;
  // Never longer than an hour: the steady clock the wait runs on does not
  // follow a wall clock that is set.
  std::chrono::milliseconds wait = std::chrono::hours(1);
  if (edge) {
    const auto left = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::ceil((static_cast<double>(*edge) - nowUnix) * 1000)));
    wait = std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds(1), wait);
  }
  return wait;
}

void ScheduleWatch::Run(std::stop_token stop) {
  for (;;) {
    const std::chrono::milliseconds wait = Evaluate();
    if (!base::sleepFor(stop, wait)) return;
  }
}

}  // namespace devudize::workload
