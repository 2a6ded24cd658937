// Errors are values. A failing operation returns base::Result<T>, i.e.
// std::expected<T, base::Error>; the error carries the message the daemon
// prints. Context is added by prefixing:
//
//   if (auto dir = makeDirs(path); !dir) return base::fail(base::wrap("state dir", dir.error()));
//
// reads "state dir: " followed by the inner message.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace devudize::base {

struct Error {
  std::string message;
  const std::string& what() const { return message; }
  bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// An error value ready to return from a function yielding Result<T>.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }
inline std::unexpected<Error> fail(Error err) { return std::unexpected(std::move(err)); }

// "prefix: inner".
inline Error wrap(std::string_view prefix, const Error& inner) {
  std::string m(prefix);
  m += ": ";
  m += inner.message;
  return Error{std::move(m)};
}
inline Error wrap(std::string_view prefix, std::string_view inner) {
  std::string m(prefix);
  m += ": ";
  m += inner;
  return Error{std::move(m)};
}

}  // namespace devudize::base
