// Reading a Prometheus text exposition (version 0.0.4) in tests: a strict
// small parser, and promtool's own check when the Debian package
// `prometheus` is installed.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace devudize::testutil {

// Samples by their series as written, `name{labels}` or `name`, after
// checking the rules a scraper relies on: every family has "# HELP" then
// "# TYPE" before its samples, no family is declared twice, each sample
// belongs to the family declared last, names match the metric name syntax,
// counters end in "_total", values parse as numbers, and the text ends in a
// line feed. On the first rule broken, `error` says which and where.
struct Exposition {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;  // family -> counter | gauge | ...
  std::string error;
};
Exposition parseExposition(const std::string& text);

// What `promtool check metrics` says about `text` (empty when it passes),
// or nullopt when promtool is not installed.
std::optional<std::string> promtoolCheckMetrics(const std::string& text);

}  // namespace devudize::testutil
