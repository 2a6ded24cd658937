/*
 * Reads and writes JSON over plain strings without building a tree of values. scanValue is the
 * core: it checks one value, finds its end and can copy it compacted on the way. The readers cut a
 * checked value out of the text, then decodeObject or decodeArray walks it and hands each raw
 * slice to a decoder that writes to the caller's target. These walkers rely on the earlier scan,
 * so outside text must enter through firstValue, decodeFirst, validateSingle or
 * decodeSingleObject. ObjectWriter appends members in call order and holds back the error of a bad
 * raw member until finish.
 */
#include "internal/base/json.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "internal/base/quote.h"

namespace devudize::base::json {
namespace {

// One wording wherever the text ends too early, whichever scanner notices it.
constexpr std::string_view kEndOfInput = "unexpected end of JSON input";

// These four are all the blanks JSON allows between tokens; std::isspace would also let vertical
// tab and form feed through.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns s.size() when only blanks are left, so a caller that cannot count on more text must
// compare before indexing.
size_t skipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && isBlank(s[i])) ++i;
  return i;
}

// Only printable ASCII is shown as it is, with the single quote escaped inside its own quotes.
// Control bytes and bytes from 0x7F up are left to quote().
std::string describeChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u == '\'') return "'\\''";
  if (u == '"') return "'\"'";
  if (u >= 0x20 && u < 0x7F) return fmt::format("'{}'", c);
  return quote(std::string_view(&c, 1));
}

// An index at the end means the text ran out, and the context is then dropped for the end-of-input
// message. Otherwise the result reads like: invalid character 'x' after array element.
Error syntaxError(std::string_view s, size_t i, std::string_view context) {
  if (i >= s.size()) return Error{std::string(kEndOfInput)};
  return Error{fmt::format("invalid character {} {}", describeChar(s[i]), context)};
}

// Copies string bytes into a compacted output, applying the HTML-safe
// escapes and leaving every other byte (escapes included) as it was.
void copyStringHtmlSafe(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // The bytes E2 80 A8 and E2 80 A9 are U+2028 and U+2029, which older JavaScript treats as
      // line ends inside a string. Adding 2 here and 1 in the loop header passes all three bytes.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
}

// Scans one string starting at s[i] == '"'; returns the index after the
// closing quote.
Result<size_t> scanString(std::string_view s, size_t i) {
  // Only the structure is checked from here on. Bytes from 0x80 up pass whether or not they form
  // valid UTF-8; unquote deals with them when the text is decoded.
  ++i;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (i + 1 >= s.size()) return fail(std::string(kEndOfInput));
      const char e = s[i + 1];
      if (e == 'u') {
        // The escape takes six bytes, with its four digits at offsets 2 to 5. Surrogates are not
        // paired here: a lone one is accepted, and unquote later replaces it with U+FFFD.
        for (size_t k = 2; k < 6; ++k) {
          if (i + k >= s.size()) return fail(std::string(kEndOfInput));
          if (!std::isxdigit(static_cast<unsigned char>(s[i + k]))) {
            return fail(syntaxError(s, i + k, "in \\u hexadecimal character escape"));
          }
        }
        i += 6;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
        return fail(syntaxError(s, i + 1, "in string escape code"));
      }
      // Stepping over both bytes keeps an escaped quote from ending the string.
      i += 2;
      continue;
    }
    // JSON requires control characters, raw line breaks included, to be written as escapes inside
    // a string.
    if (c < 0x20) return fail(syntaxError(s, i, "in string literal"));
    ++i;
  }
  return fail(std::string(kEndOfInput));
}

// Follows the JSON grammar, which is narrower than what strtod takes: +1, .5 and 1. are all
// refused. Returns the index after the number and leaves it to the caller to judge what follows.
Result<size_t> scanNumber(std::string_view s, size_t i) {
  const size_t start = i;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return fail(std::string(kEndOfInput));
  // A leading zero stands alone. In [012] the scan stops after the 0, and scanValue then refuses
  // the 1 because it is neither a comma nor a closing bracket.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  } else {
    return fail(syntaxError(s, i, i == start ? "looking for beginning of value" : "in numeric literal"));
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size()) return fail(std::string(kEndOfInput));
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return fail(syntaxError(s, i, "after decimal point in numeric literal"));
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size()) return fail(std::string(kEndOfInput));
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return fail(syntaxError(s, i, "in exponent of numeric literal"));
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  return i;
}

// Compares letter by letter so the error names the first wrong one: nulx complains about 'x' and
// expects 'l', while nul reports the end of input. Text after the word is not examined here.
Result<size_t> scanLiteral(std::string_view s, size_t i, std::string_view word) {
  for (size_t k = 0; k < word.size(); ++k) {
    if (i + k >= s.size()) return fail(std::string(kEndOfInput));
    if (s[i + k] != word[k]) {
      return fail(syntaxError(s, i + k, fmt::format("in literal {} (expecting '{}')", word, word[k])));
    }
  }
  return i + word.size();
}

// Scans one value starting at s[i] (blanks before it skipped) without
// recursion, so deep nesting cannot exhaust the stack. When `out` is given
// the value is appended to it compacted, strings HTML-safe. Returns the
// index just after the value.
Result<size_t> scanValue(std::string_view s, size_t i, std::string* out) {
  // The containers still open, innermost last. The value is complete as soon as this becomes empty
  // again.
  std::vector<char> stack;  // '{' or '['
  // What the next byte that is not blank may be. The two states that also allow a close directly
  // follow an opening bracket, while a comma leads to Key or Value. That is how [] and {} pass but
  // [1,] and {"a":1,} fail.
  enum class Want { Value, ValueOrClose, KeyOrClose, Key, Colon, CommaOrClose };
  Want want = Want::Value;
  // Does nothing when the caller only wants validation, so one walk serves both uses.
  auto emit = [&](std::string_view piece) {
    if (out) out->append(piece);
  };
  for (;;) {
    // Blanks between tokens are skipped here and never emitted, which is what compacts the copy.
    i = skipBlanks(s, i);
    if (i >= s.size()) return fail(std::string(kEndOfInput));
    const char c = s[i];
    switch (want) {
      case Want::Colon:
        if (c != ':') return fail(syntaxError(s, i, "after object key"));
        emit(":");
        ++i;
        want = Want::Value;
        continue;
      case Want::CommaOrClose: {
        // The stack cannot be empty in this state, because each path into it first returns if no
        // container is open. The innermost bracket decides what may close, so [1} is an error.
        const char open = stack.back();
        if (c == ',') {
          emit(",");
          ++i;
          want = open == '{' ? Want::Key : Want::Value;
          continue;
        }
        if ((open == '{' && c == '}') || (open == '[' && c == ']')) {
          emit(std::string_view(&c, 1));
          ++i;
          stack.pop_back();
          if (stack.empty()) return i;
          want = Want::CommaOrClose;
          continue;
        }
        return fail(syntaxError(s, i, open == '{' ? "after object key:value pair" : "after array element"));
      }
      case Want::KeyOrClose:
      case Want::Key:
        if (c == '}' && want == Want::KeyOrClose) {
          emit("}");
          ++i;
          stack.pop_back();
          if (stack.empty()) return i;
          want = Want::CommaOrClose;
          continue;
        }
        if (c != '"') return fail(syntaxError(s, i, "looking for beginning of object key string"));
        {
          auto end = scanString(s, i);
          if (!end) return fail(end.error());
          // Keys get the same HTML-safe treatment as string values; the slice includes both
          // quotes.
          if (out) copyStringHtmlSafe(*out, s.substr(i, *end - i));
          i = *end;
        }
        want = Want::Colon;
        continue;
      case Want::ValueOrClose:
        if (c == ']') {
          emit("]");
          ++i;
          stack.pop_back();
          if (stack.empty()) return i;
          want = Want::CommaOrClose;
          continue;
        }
        // Anything but the closing bracket must be the first element.
        [[fallthrough]];
      case Want::Value: {
        if (c == '{' || c == '[') {
          // Compares the containers already open, so kMaxDepth nested levels pass and the next one
          // is refused.
          if (stack.size() >= kMaxDepth) return fail(syntaxError(s, i, "exceeded max depth"));
          emit(std::string_view(&c, 1));
          stack.push_back(c);
          ++i;
          want = c == '{' ? Want::KeyOrClose : Want::ValueOrClose;
          continue;
        }
        // Starts as a failure; every branch below either assigns a scanner's result or returns.
        Result<size_t> end = fail("");
        if (c == '"') {
          end = scanString(s, i);
          if (end && out) copyStringHtmlSafe(*out, s.substr(i, *end - i));
        } else {
          if (c == '-' || (c >= '0' && c <= '9')) {
            end = scanNumber(s, i);
          } else if (c == 't') {
            end = scanLiteral(s, i, "true");
          } else if (c == 'f') {
            end = scanLiteral(s, i, "false");
          } else if (c == 'n') {
            end = scanLiteral(s, i, "null");
          } else {
            return fail(syntaxError(s, i, "looking for beginning of value"));
          }
          // Numbers and literals are copied exactly as spelled, so 1.0 or 1E5 is not rewritten and
          // large integers lose no digits.
          if (end && out) out->append(s.substr(i, *end - i));
        }
        if (!end) return end;
        i = *end;
        // A scalar outside any container is the whole value.
        if (stack.empty()) return i;
        want = Want::CommaOrClose;
        continue;
      }
    }
  }
}

// Judges by the first byte alone, which is enough for text a scanner has accepted. Whatever
// matches no case counts as a number, an empty view included.
std::string_view kindOf(std::string_view raw) {
  switch (raw.empty() ? '\0' : raw[0]) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

// A number is shown in the message because its value may be the problem, as with 1.5 read into an
// int64. Other kinds are only named, which keeps strings and whole objects out of the error text.
Error typeError(std::string_view raw, std::string_view want) {
  std::string_view kind = kindOf(raw);
  if (kind == "number") return Error{fmt::format("json: cannot unmarshal number {} into value of type {}", raw, want)};
  return Error{fmt::format("json: cannot unmarshal {} into value of type {}", kind, want)};
}

bool isNull(std::string_view raw) { return raw == "null"; }

// The digits were checked by scanString and are not checked again. For 00e9 the result is 0xE9, or
// 233.
int hexValue(std::string_view h) {
  int v = 0;
  for (char c : h) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= c - '0';
    else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
    else v |= c - 'A' + 10;
  }
  return v;
}

// Decodes the text of a scanned string literal (quotes included).
std::string unquote(std::string_view lit) {
  std::string out;
  out.reserve(lit.size());
  const std::string_view body = lit.substr(1, lit.size() - 2);
  for (size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c == '\\') {
      const char e = body[i + 1];
      switch (e) {
        case 'b': out += '\b'; i += 2; continue;
        case 'f': out += '\f'; i += 2; continue;
        case 'n': out += '\n'; i += 2; continue;
        case 'r': out += '\r'; i += 2; continue;
        case 't': out += '\t'; i += 2; continue;
        case 'u': {
          int cp = hexValue(body.substr(i + 2, 4));
          i += 6;
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u') {
              const int lo = hexValue(body.substr(i + 2, 4));
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                i += 6;
              } else {
                // Only the first half is replaced. The index stays in front of the second escape,
                // which the next round decodes on its own.
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          appendRune(out, cp);
          continue;
        }
        // Covers the quote, the backslash and the slash, which stand for themselves.
        default: out += e; i += 2; continue;
      }
    }
    size_t len = 1;
    const int cp = decodeRune(body, i, len);
    // Bytes that do not decode are replaced with U+FFFD instead of failing the read; valid
    // sequences are copied unchanged.
    if (cp < 0) {
      appendRune(out, 0xFFFD);
    } else {
      out.append(body.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Whether `key` equals the ASCII field name `name` under Unicode simple case
// folding. Besides the ASCII letters, only two characters fold onto ASCII:
// the Kelvin sign (U+212A) onto k and the long s (U+017F) onto s, so a key
// may be longer in bytes than the name it matches.
bool foldEqual(std::string_view name, std::string_view key) {
  auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
  // Counts bytes of the key while the loop goes over the name. The two drift apart when one letter
  // of the name is matched by the three bytes of the Kelvin sign or the two of the long s.
  size_t k = 0;
  for (const char n : name) {
    if (k >= key.size()) return false;
    const auto c = static_cast<unsigned char>(key[k]);
    if (c < 0x80) {
      if (lower(c) != lower(static_cast<unsigned char>(n))) return false;
      ++k;
      continue;
    }
    const char want = lower(static_cast<unsigned char>(n));
    if (want == 'k' && key.substr(k, 3) == "\xE2\x84\xAA") {
      k += 3;
    } else if (want == 's' && key.substr(k, 2) == "\xC5\xBF") {
      k += 2;
    } else {
      return false;
    }
  }
  // The key must be used up too, or a longer key that merely starts with the name would match.
  return k == key.size();
}

}  // namespace

// ---------------------------------------------------------------- writing

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t len = 1;
    const int cp = decodeRune(s, i, len);
    if (cp < 0) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

Status appendCompact(std::string& out, std::string_view raw) {
  // Written straight into `out` (no second copy of a large reply) and cut
  // back to its old length when the value turns out to be invalid.
  const size_t mark = out.size();
  // Room for the members that usually follow, so a large value is not
  // moved again by the next small append.
  out.reserve(mark + raw.size() + 256);
  const size_t start = skipBlanks(raw, 0);
  auto end = scanValue(raw, start, &out);
  size_t rest = end ? skipBlanks(raw, *end) : 0;
  if (!end || rest != raw.size()) {
    // Covers both failures, a value that is broken and a good one followed by more text, such as
    // {} x. The caller's earlier output survives either way.
    out.resize(mark);
    if (!end) return fail(end.error());
    return fail(syntaxError(raw, rest, "after top-level value"));
  }
  return {};
}

std::string formatNumber(double v) {
  // Negative zero compares equal to 0 as well, so its sign is dropped.
  if (v == 0) return "0";
  // JSON has no spelling for infinity or NaN; null keeps the document valid.
  if (!std::isfinite(v)) return "null";
  const double a = std::fabs(v);
  char buf[64];
  // Plain digits are used from 1e-6 up to but not including 1e21, the same limits as in
  // JavaScript. They also keep the fixed form short enough for the 64-byte buffer. Without a
  // precision, to_chars picks the shortest text that reads back as the same double.
  if (a < 1e-6 || a >= 1e21) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // 1e-07 reads better, and as the wire expects, as 1e-7.
    const size_t e = s.find('e');
    // Four characters from the e on mean a sign and exactly two exponent digits. For 1e-07 the e
    // is at index 1 and the 0 at index 3 is removed; 1e-10 has no leading zero, and 1e+100 is too
    // long to match.
    if (e != std::string::npos && e + 3 < s.size() + 1 && s.size() - e == 4 && s[e + 2] == '0') s.erase(e + 2, 1);
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

ObjectWriter::ObjectWriter() { out_ = "{"; }

// Every member passes through here, so commas fall only between members. Names are not compared
// with earlier ones: a key given twice is written twice.
void ObjectWriter::key(std::string_view k) {
  if (!first_) out_ += ',';
  first_ = false;
  appendString(out_, k);
  out_ += ':';
}

ObjectWriter& ObjectWriter::str(std::string_view k, std::string_view value) {
  key(k);
  appendString(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::strOmitEmpty(std::string_view k, std::string_view value) {
  if (!value.empty()) str(k, value);
  return *this;
}

ObjectWriter& ObjectWriter::i64(std::string_view k, std::int64_t value) {
  key(k);
  out_ += std::to_string(value);
  return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
  return *this;
}

ObjectWriter& ObjectWriter::f64(std::string_view k, double value) {
  key(k);
  out_ += formatNumber(value);
  return *this;
}

// After a failure further raw members are ignored, so the first error is the one kept. The failed
// member's key and colon stay in out_, but finish then returns the error and not the text.
ObjectWriter& ObjectWriter::raw(std::string_view k, std::string_view value) {
  if (err_) return *this;
  key(k);
  if (auto st = appendCompact(out_, value); !st) {
    err_ = Error{"json: error calling MarshalJSON for raw member \"" + std::string(k) + "\": " + st.error().message};
  }
  return *this;
}

// Empty text is not a JSON value and would make raw fail, so the member is left out instead.
ObjectWriter& ObjectWriter::rawOmitEmpty(std::string_view k, std::string_view value) {
  if (!value.empty()) raw(k, value);
  return *this;
}

// The text goes in unchecked and is not compacted. The caller must pass one complete JSON value,
// such as what another writer's finish returned.
ObjectWriter& ObjectWriter::encoded(std::string_view k, std::string_view json) {
  key(k);
  out_ += json;
  return *this;
}

// Moves the buffer out, so this must be the last call on the writer.
Result<std::string> ObjectWriter::finish() {
  if (err_) return fail(*err_);
  out_ += '}';
  return std::move(out_);
}

// ---------------------------------------------------------------- reading

Result<std::string_view> firstValue(std::string_view body) {
  // The result is a view into body and is valid only as long as that text is. Whatever follows the
  // first value is not looked at, so {"a":1} xyz yields {"a":1}.
  const size_t start = skipBlanks(body, 0);
  if (start >= body.size()) return fail(std::string(kEndOfInput));
  auto end = scanValue(body, start, nullptr);
  if (!end) return fail(end.error());
  return body.substr(start, *end - start);
}

// Unlike firstValue, this refuses anything but blanks after the value.
Status validateSingle(std::string_view text) {
  const size_t start = skipBlanks(text, 0);
  auto end = scanValue(text, start, nullptr);
  if (!end) return fail(end.error());
  const size_t rest = skipBlanks(text, *end);
  if (rest != text.size()) return fail(syntaxError(text, rest, "after top-level value"));
  return {};
}

// Each constructor ties a member name to a target of one type. The decoder keeps the bare pointer,
// so the target must outlive every decode that uses the Field.
Field::Field(std::string_view name, std::string* out)
    : name_(name), decode_([out](std::string_view raw) { return decodeString(raw, *out); }) {}
Field::Field(std::string_view name, bool* out)
    : name_(name), decode_([out](std::string_view raw) { return decodeBool(raw, *out); }) {}
Field::Field(std::string_view name, std::int64_t* out)
    : name_(name), decode_([out](std::string_view raw) { return decodeInt(raw, *out); }) {}
Field::Field(std::string_view name, double* out)
    : name_(name), decode_([out](std::string_view raw) { return decodeFloat(raw, *out); }) {}
Field::Field(std::string_view name, std::vector<std::string>* out)
    : name_(name), decode_([out](std::string_view raw) -> Status {
        // A null leaves the list as it was. Otherwise the target is replaced only after the whole
        // array has decoded, so an error never leaves it half filled.
        if (isNull(raw)) return {};
        if (raw[0] != '[') return fail(typeError(raw, "[]string"));
        std::vector<std::string> items;
        auto st = decodeArray(raw, [&](std::string_view el) {
          std::string s;
          auto r = decodeString(el, s);
          // A null element leaves s empty and is still added, so positions in the list match those
          // in the array.
          items.push_back(std::move(s));
          return r;
        });
        if (!st) return st;
        *out = std::move(items);
        return {};
      }) {}
Field::Field(std::string_view name, std::map<std::string, std::string>* out)
    : name_(name), decode_([out](std::string_view raw) -> Status {
        if (isNull(raw)) return {};
        if (raw[0] != '{') return fail(typeError(raw, "map[string]string"));
        // Collected apart from the target and moved over at the end: success drops the entries it
        // held before, and an error leaves them alone.
        std::map<std::string, std::string> result;
        // Members are walked with the object reader below; every value must
        // be a string (or null, which reads as the empty string).
        size_t i = skipBlanks(raw, 1);
        if (raw[i] == '}') {
          *out = std::move(result);
          return {};
        }
        for (;;) {
          i = skipBlanks(raw, i);
          auto keyEnd = scanString(raw, i);
          if (!keyEnd) return fail(keyEnd.error());
          std::string key = unquote(raw.substr(i, *keyEnd - i));
          i = skipBlanks(raw, *keyEnd) + 1;  // ':'
          i = skipBlanks(raw, i);
          auto valEnd = scanValue(raw, i, nullptr);
          if (!valEnd) return fail(valEnd.error());
          std::string value;
          if (auto st = decodeString(raw.substr(i, *valEnd - i), value); !st) return st;
          // When a key is repeated, the last value wins.
          result[std::move(key)] = std::move(value);
          i = skipBlanks(raw, *valEnd);
          if (raw[i] == '}') break;
          ++i;  // ','
        }
        *out = std::move(result);
        return {};
      }) {}
Field::Field(std::string_view name, RawText* out)
    : name_(name), decode_([out](std::string_view raw) -> Status {
        // Copies the text as written, inner blanks included. Unlike the typed fields above, it
        // stores null as the word itself.
        out->text.assign(raw);
        return {};
      }) {}
Field::Field(std::string_view name, Decoder decode) : name_(name), decode_(std::move(decode)) {}

// The first call rules out trailing text, the second trims the blanks around the value. The check
// for an opening brace is stricter than decodeObject, which would accept null and set nothing.
Status decodeSingleObject(std::string_view body, const std::vector<Field>& fields) {
  if (auto st = validateSingle(body); !st) return st;
  auto value = firstValue(body);
  if (!value) return fail(value.error());
  if (value->front() != '{') return fail("want a JSON object");
  return decodeObject(*value, fields);
}

Status decodeObject(std::string_view raw, const std::vector<Field>& fields) {
  if (isNull(raw)) return {};
  if (raw.empty() || raw[0] != '{') return fail(typeError(raw, "object"));
  // The value was scanned before, so the structure is known to be valid.
  std::optional<Error> firstErr;
  size_t i = skipBlanks(raw, 1);
  if (raw[i] == '}') return {};
  for (;;) {
    i = skipBlanks(raw, i);
    auto keyEnd = scanString(raw, i);
    if (!keyEnd) return fail(keyEnd.error());
    const std::string key = unquote(raw.substr(i, *keyEnd - i));
    // Read from the inside out: blanks before the colon, the colon itself, then blanks before the
    // value.
    i = skipBlanks(raw, skipBlanks(raw, *keyEnd) + 1);
    auto valEnd = scanValue(raw, i, nullptr);
    if (!valEnd) return fail(valEnd.error());
    const std::string_view value = raw.substr(i, *valEnd - i);
    const Field* match = nullptr;
    // An exact match wins over a folded one whatever the order of the fields: with fields id and
    // ID, the key ID goes to the second.
    for (const auto& f : fields) {
      if (f.name() == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (foldEqual(f.name(), key)) {
          match = &f;
          break;
        }
      }
    }
    // A member that matches no field is passed over without an error. One that appears twice is
    // decoded twice, in order of appearance.
    if (match != nullptr) {
      // Like the reference decoder, keep going after a type error so later
      // members still land, but fail the read as a whole.
      if (auto st = match->decode(value); !st && !firstErr) {
        firstErr = Error{fmt::format("{} (field \"{}\")", st.error().message, match->name())};
      }
    }
    i = skipBlanks(raw, *valEnd);
    // The earlier scan leaves two possibilities here, the closing brace or the comma that the next
    // line steps over.
    if (raw[i] == '}') break;
    ++i;
  }
  if (firstErr) return fail(*firstErr);
  return {};
}

// Tolerates text after the first value, unlike decodeSingleObject, and takes null as an object
// without members.
Status decodeFirst(std::string_view body, const std::vector<Field>& fields) {
  auto value = firstValue(body);
  if (!value) return fail(value.error());
  return decodeObject(*value, fields);
}

Status decodeString(std::string_view raw, std::string& out) {
  // A null leaves out untouched, so a default set by the caller stays. The int, bool and float
  // decoders follow the same rule.
  if (isNull(raw)) return {};
  if (raw.empty() || raw[0] != '"') return fail(typeError(raw, "string"));
  out = unquote(raw);
  return {};
}

Status decodeInt(std::string_view raw, std::int64_t& out) {
  if (isNull(raw)) return {};
  if (kindOf(raw) != "number") return fail(typeError(raw, "int64"));
  std::int64_t v = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // For 1.5 or 1e3 the parse stops at the point or the e, short of the end, so the number is
  // refused even when its value is whole. 9223372036854775808 is one too many for an int64 and
  // fails through ec.
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return fail(typeError(raw, "int64"));
  out = v;
  return {};
}

Status decodeBool(std::string_view raw, bool& out) {
  if (isNull(raw)) return {};
  if (raw == "true") {
    out = true;
    return {};
  }
  if (raw == "false") {
    out = false;
    return {};
  }
  return fail(typeError(raw, "bool"));
}

Status decodeFloat(std::string_view raw, double& out) {
  if (isNull(raw)) return {};
  if (kindOf(raw) != "number") return fail(typeError(raw, "float64"));
  // strtod needs a terminating NUL, which a view into a larger text does not provide.
  const std::string text(raw);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // ERANGE may also be set for numbers too close to zero, and those are accepted as the tiny or
  // zero result. Only overflow, as with 1e999, is an error.
  if (errno == ERANGE && std::isinf(v)) return fail(typeError(raw, "float64"));
  out = v;
  return {};
}

Status decodeArray(std::string_view raw, const std::function<Status(std::string_view)>& element) {
  if (isNull(raw)) return {};
  if (raw.empty() || raw[0] != '[') return fail(typeError(raw, "array"));
  std::optional<Error> firstErr;
  size_t i = skipBlanks(raw, 1);
  // An empty array succeeds without calling element at all.
  if (raw[i] == ']') return {};
  for (;;) {
    i = skipBlanks(raw, i);
    auto end = scanValue(raw, i, nullptr);
    if (!end) return fail(end.error());
    // A failing element does not stop the walk: later ones are still handed over, and the first
    // error is returned at the end. The slice points into raw, so a callback that keeps it must
    // copy it or keep raw alive.
    if (auto st = element(raw.substr(i, *end - i)); !st && !firstErr) firstErr = st.error();
    i = skipBlanks(raw, *end);
    if (raw[i] == ']') break;
    ++i;
  }
  if (firstErr) return fail(*firstErr);
  return {};
}

}  // namespace devudize::base::json
