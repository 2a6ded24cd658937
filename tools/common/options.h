// The command line of the project's tools: "--name VALUE" or "--name=VALUE",
// "-h"/"--help"/"-help" for the usage text. One reader, so the tools word
// their complaints alike.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace devudize::tools {

// Reads `args` (program name not included) in order. Each option must be
// one of `known`; its value goes to `apply`, whose error ends the reading.
// Returns true when help was asked for (nothing after it is read).
base::Result<bool> readOptions(const std::vector<std::string>& args, std::initializer_list<std::string_view> known,
                               const std::function<base::Status(const std::string& name, const std::string& value)>& apply);

// A whole number from min to max, or the error
// `invalid value "<v>" for --<name>: want a whole number from <min> to <max>`.
base::Result<std::int64_t> wholeNumber(std::string_view name, std::string_view value, std::int64_t min,
                                       std::int64_t max);
// A finite number of seconds from 0 to max (fractions allowed), or the
// error `invalid value "<v>" for --<name>: want a number of seconds from 0
// to <max>`.
base::Result<double> seconds(std::string_view name, std::string_view value, double max);

}  // namespace devudize::tools
