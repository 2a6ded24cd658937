// JSON as the dispatcher and Ollama speak it.
//
// Writing: compact, members in the order the caller writes them, no line
// break at the end; inside strings <, >, & and U+2028/U+2029 are written as
// \u003c, \u003e, \u0026, \u2028, \u2029 so the output is safe to embed in
// HTML. A raw member must hold exactly one JSON value; it is compacted
// (blanks between tokens dropped) with its number and string text kept as
// received, apart from the same HTML-safe escapes.
//
// Reading: only the first JSON value of a body counts; a key matches its
// field by exact name, else without regard to case (Unicode simple folding,
// so the Kelvin sign reads as k and the long s as s); unknown keys are
// ignored; an absent or null member leaves the field untouched (callers
// start from zero values); a member of the wrong type (a string for a
// number, a fraction or exponent for an integer) fails the whole read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace devudize::base::json {

// ---------------------------------------------------------------- writing

// Appends `s` as a JSON string with the HTML-safe escapes; invalid UTF-8
// becomes U+FFFD.
void appendString(std::string& out, std::string_view s);

// Appends `raw` compacted. Fails, appending nothing, unless `raw` holds
// exactly one valid JSON value.
Status appendCompact(std::string& out, std::string_view raw);

// A number as the wire expects it: shortest form that reads back exactly,
// and 0 written as 0.
std::string formatNumber(double v);

// Builds one JSON object member by member, in call order.
class ObjectWriter {
 public:
  ObjectWriter();
  ObjectWriter& str(std::string_view key, std::string_view value);
  // Left out when `value` is empty.
  ObjectWriter& strOmitEmpty(std::string_view key, std::string_view value);
  ObjectWriter& i64(std::string_view key, std::int64_t value);
  ObjectWriter& boolean(std::string_view key, bool value);
  ObjectWriter& f64(std::string_view key, double value);
  // A raw JSON value, validated and compacted; a bad one fails finish().
  ObjectWriter& raw(std::string_view key, std::string_view value);
  ObjectWriter& rawOmitEmpty(std::string_view key, std::string_view value);
  // Text that is already valid compact JSON written by this module.
  ObjectWriter& encoded(std::string_view key, std::string_view json);
  // The object, or the first error met while writing it.
  Result<std::string> finish();

 private:
  void key(std::string_view k);
  std::string out_;
  bool first_ = true;
  std::optional<Error> err_;
};

// A JSON array, element by element, in order.
class ArrayWriter {
 public:
  // An element that is already valid compact JSON written by this module.
  ArrayWriter& encoded(std::string_view json) {
    if (out_.size() > 1) out_ += ',';
    out_ += json;
    return *this;
  }
  ArrayWriter& str(std::string_view value) {
    if (out_.size() > 1) out_ += ',';
    appendString(out_, value);
    return *this;
  }
  std::string finish() const { return out_ + ']'; }

 private:
  std::string out_ = "[";
};

// ---------------------------------------------------------------- reading

// Deepest nesting of arrays and objects that reading and compaction accept.
// The scanner's stack grows with the depth, so without a cap a body of
// nothing but '[' would cost its own size again in stack.
inline constexpr std::size_t kMaxDepth = 10000;

// The text of the first JSON value of `body`, leading blanks skipped;
// whatever follows it is not looked at. An empty body gives the
// end-of-input error.
Result<std::string_view> firstValue(std::string_view body);

// Checks that `text` holds exactly one JSON value (blanks around it allowed).
Status validateSingle(std::string_view text);

// A JSON value kept as the exact text it had in the input.
struct RawText {
  std::string text;
};

// One member of a record: its key and where its value goes.
class Field {
 public:
  using Decoder = std::function<Status(std::string_view raw)>;
  Field(std::string_view name, std::string* out);
  Field(std::string_view name, bool* out);
  Field(std::string_view name, std::int64_t* out);
  Field(std::string_view name, double* out);
  Field(std::string_view name, std::vector<std::string>* out);
  Field(std::string_view name, std::map<std::string, std::string>* out);
  Field(std::string_view name, RawText* out);
  Field(std::string_view name, Decoder decode);

  std::string_view name() const { return name_; }
  Status decode(std::string_view raw) const { return decode_(raw); }

 private:
  std::string_view name_;
  Decoder decode_;
};

// Decodes `raw`, one JSON value, into the fields. A null value changes
// nothing; anything but an object or null fails.
Status decodeObject(std::string_view raw, const std::vector<Field>& fields);

// Reads the first value of `body` as an object into the fields.
Status decodeFirst(std::string_view body, const std::vector<Field>& fields);

// Reads `body`, which must hold exactly one JSON object and nothing else,
// into the fields: the strict form for request bodies of the local tools.
Status decodeSingleObject(std::string_view body, const std::vector<Field>& fields);

// Scalar decoders over one raw value; null leaves `out` untouched.
Status decodeString(std::string_view raw, std::string& out);
Status decodeInt(std::string_view raw, std::int64_t& out);
Status decodeBool(std::string_view raw, bool& out);
Status decodeFloat(std::string_view raw, double& out);
// Decodes an array, calling `element` with each element's raw text.
Status decodeArray(std::string_view raw, const std::function<Status(std::string_view)>& element);

}  // namespace devudize::base::json
