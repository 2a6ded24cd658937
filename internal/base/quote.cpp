/*
 * Turns arbitrary bytes into text fit for a log line, and builds and splits simple lists. The
 * escaping has one core, escapeInto, which quote() and untrusted() share: it decodes the input one
 * code point at a time, asks printable() whether the character may stand as it is, and appends
 * either its UTF-8 form or an escape. A byte that does not decode is escaped by itself, so broken
 * input gives output rather than an error. The functions share no state and need no order of
 * calls.
 */
#include "internal/base/quote.h"

#include <fmt/format.h>

namespace devudize::base {

// The caller must pass i < s.size(), since s[i] is read before any check. len is set to 1 first,
// so a failing return leaves it there and the caller can resume at the next byte.
int decodeRune(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  int need = 0;
  int cp = 0;
  int min = 0;
  // C0 and C1 are left out because they could only start overlong forms of values below 0x80. As
  // an example of the whole path, E2 80 A8 starts with cp = 2, becomes 0x80 after the second byte
  // and 0x2028 after the third, with len 3.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + static_cast<size_t>(need) >= s.size()) return -1;  // truncated
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: E0 80 80 decodes to 0, below 0x800. The upper limit is still
  // needed after the lead-byte test, because F4 90 80 80 gives 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = static_cast<size_t>(need) + 1;
  return cp;
}

// cp must be a valid code point, as decodeRune returns it; nothing is checked here. U+00E9 takes
// the second branch: 0xE9 >> 6 is 3, giving C3, and the low six bits 0x29 give A9.
void appendRune(std::string& out, int cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// Printable in the sense of the log's %q: letters, marks, numbers,
// punctuation, symbols and the ASCII space. Controls, format characters,
// separators other than U+0020, surrogates, private use and noncharacters
// are escaped.
bool printable(int cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp >= 0x80 && cp <= 0xA0) return false;  // C1 controls and no-break space
  if (cp == 0xAD) return false;                // soft hyphen
  if (cp == 0x034F || cp == 0x061C || cp == 0x070F || cp == 0x180E) return false;
  if (cp == 0x1680) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000) return false;
  if (cp >= 0xD800 && cp <= 0xF8FF) return false;  // surrogates and private use
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xFFF0 && cp <= 0xFFFB) return false;
  // Matches the last two code points of a plane, for instance 0x1FFFE and 0x1FFFF, since the mask
  // drops the plane number and the lowest bit.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;  // tags
  if (cp >= 0xF0000) return false;                    // supplementary private use
  return true;
}

}  // namespace

namespace {

// The escaped form of s, rune by rune, without surrounding quotes; quote
// and backslash are escaped only when `quoteChars` is set. Stops before the
// piece that would take the output past `cap` bytes and says so.
bool escapeInto(std::string& out, std::string_view s, bool quoteChars, size_t cap) {
  // Holds the complete output for one code point, so the cap cuts between pieces and cannot split
  // an escape or a UTF-8 sequence.
  std::string piece;
  for (size_t i = 0; i < s.size();) {
    piece.clear();
    size_t len = 1;
    const int cp = decodeRune(s, i, len);
    if (cp < 0) {
      piece = fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      // Only the offending byte is consumed, so decoding picks up again right after it: the bytes
      // E2 28 give \xe2 and then an ordinary parenthesis.
      len = 1;
    } else if (quoteChars && (cp == '"' || cp == '\\')) {
      piece += '\\';
      piece += static_cast<char>(cp);
    } else if (printable(cp)) {
      appendRune(piece, cp);
    } else {
      switch (cp) {
        case '\a': piece = "\\a"; break;
        case '\b': piece = "\\b"; break;
        case '\f': piece = "\\f"; break;
        case '\n': piece = "\\n"; break;
        case '\r': piece = "\\r"; break;
        case '\t': piece = "\\t"; break;
        case '\v': piece = "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            piece = fmt::format("\\x{:02x}", cp);
          } else if (cp < 0x10000) {
            piece = fmt::format("\\u{:04x}", cp);
          } else {
            piece = fmt::format("\\U{:08x}", cp);
          }
      }
    }
    // With cap 5, "abcd" followed by a line break stops after four bytes, because the two-byte
    // escape would make six.
    if (out.size() + piece.size() > cap) return false;
    out += piece;
    i += len;
  }
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // npos is the largest size_t, so the cap test cannot succeed and the result needs no check.
  escapeInto(out, s, true, std::string::npos);
  out += '"';
  return out;
}

std::string untrusted(std::string_view s, size_t cap) {
  std::string out;
  // The ellipsis comes on top of cap, so a cut result can be longer than cap by its three UTF-8
  // bytes.
  if (!escapeInto(out, s, false, cap)) out += "…";
  return out;
}

std::string durationWords(std::chrono::milliseconds d) {
  const auto ms = d.count();
  // Zero counts as whole seconds and prints as "0 s".
  return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

std::vector<std::string> splitList(std::string_view s) {
  // A fixed ASCII set; unlike std::isspace it does not depend on the locale and accepts negative
  // char values.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::vector<std::string> out;
  size_t start = 0;
  // start may equal s.size(), after a trailing comma or for an empty s. That pass sees an empty
  // item, drops it, and moves start past the end.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    std::string_view item = s.substr(start, comma - start);
    while (!item.empty() && blank(item.front())) item.remove_prefix(1);
    while (!item.empty() && blank(item.back())) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

// Elements go in unescaped, so {"a b"} and {"a", "b"} both print as [a b].
std::string listForm(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace devudize::base
