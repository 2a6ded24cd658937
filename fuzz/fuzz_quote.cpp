// Go-style %q quoting over arbitrary bytes. The quoted form is one line of
// valid UTF-8 between double quotes, and reading its escapes back gives the
// input byte for byte, invalid UTF-8 included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/quote.h"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  std::abort();
}

// The inverse of quote: the escapes it writes, and nothing else.
std::string unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size();) {
    if (q[i] != '\\') {
      if (q[i] == '"') std::abort();
      out += q[i++];
      continue;
    }
    if (i + 1 >= q.size()) std::abort();
    const char e = q[i + 1];
    auto hex = [&](std::size_t n) {
      if (i + 2 + n > q.size()) std::abort();
      int v = 0;
      for (std::size_t k = 0; k < n; ++k) v = v * 16 + hexDigit(q[i + 2 + k]);
      i += 2 + n;
      return v;
    };
    switch (e) {
      case 'a': out += '\a'; i += 2; break;
      case 'b': out += '\b'; i += 2; break;
      case 'f': out += '\f'; i += 2; break;
      case 'n': out += '\n'; i += 2; break;
      case 'r': out += '\r'; i += 2; break;
      case 't': out += '\t'; i += 2; break;
      case 'v': out += '\v'; i += 2; break;
      case '\\': out += '\\'; i += 2; break;
      case '"': out += '"'; i += 2; break;
      case 'x': out += static_cast<char>(hex(2)); break;
      case 'u': devudize::base::appendRune(out, hex(4)); break;
      case 'U': devudize::base::appendRune(out, hex(8)); break;
      default: std::abort();
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string q = devudize::base::quote(in);
  for (std::size_t i = 0; i < q.size();) {
    std::size_t len = 1;
    if (devudize::base::decodeRune(q, i, len) < 0 || q[i] == '\n') std::abort();
    i += len;
  }
  if (unquote(q) != in) std::abort();
  return 0;
}
