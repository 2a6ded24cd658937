/*
 * Checks the JSON writers and readers against literal inputs and exact outputs. The write tests
 * build objects and arrays and compare the resulting text, while the read tests decode small
 * documents into a Rec or a plain string and look at the values or the error. The loops that
 * decode use a fresh Rec for each document, so one case's values cannot leak into the next.
 * Documents that hold a NUL or nest too deep go through both validation and compaction, which must
 * agree.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace devudize::base::json {
namespace {

TEST(JsonWrite, CompactOrderedHtmlSafe) {
  auto out = ObjectWriter()
                 .str("provider_id", "<a&b>\xe2\x80\xa8")
                 .i64("uptime_sec", -3)
                 .f64("gpu_util", 0)
                 .boolean("ok", true)
                 .strOmitEmpty("error", "")
                 .rawOmitEmpty("result", "")
                 .finish();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, R"({"provider_id":"\u003ca\u0026b\u003e\u2028","uptime_sec":-3,"gpu_util":0,"ok":true})");
}

TEST(JsonWrite, ArraysKeepOrderAndSeparateOnlyBetweenElements) {
  EXPECT_EQ(ArrayWriter().finish(), "[]");
  EXPECT_EQ(ArrayWriter().str("<a>").finish(), R"(["\u003ca\u003e"])");
  ArrayWriter mixed;
  mixed.encoded(*ObjectWriter().i64("pid", 7).finish()).str("x").encoded("3").encoded("[]");
  EXPECT_EQ(mixed.finish(), R"([{"pid":7},"x",3,[]])");
  // finish() leaves the writer as it was.
  EXPECT_EQ(mixed.finish(), R"([{"pid":7},"x",3,[]])");
}

TEST(JsonWrite, StringEscapes) {
  std::string out;
  appendString(out, std::string("q\"b\\n\n\x01\x1f\xff é", 12));
  EXPECT_EQ(out, R"("q\"b\\n\n\u0001\u001f\ufffd é")");
}

TEST(JsonWrite, RawIsCompactedWithTextKept) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {" { \"a\" : [ 1.50 , 1e3, -0 ] ,\n \"b\":\"x y\\u00e9 & <\" } ", R"({"a":[1.50,1e3,-0],"b":"x y\u00e9 \u0026 \u003c"})"},
      {"null", "null"},
      {"\"s\"", "\"s\""},
      {"{\"response\":\"A&B\",\"eval_count\":42}", R"({"response":"A\u0026B","eval_count":42})"},
  };
  for (const auto& c : cases) {
    auto out = ObjectWriter().raw("result", c.raw).finish();
    ASSERT_TRUE(out.has_value()) << c.raw;
    EXPECT_EQ(*out, "{\"result\":" + c.want + "}");
  }
}

TEST(JsonWrite, RawMustBeExactlyOneValue) {
  for (std::string bad : {"{\"a\":1}\n{\"a\":2}\n", "{", "nul", "[1,]", "1 2", " ", "{'a':1}"}) {
    EXPECT_FALSE(ObjectWriter().raw("result", bad).finish().has_value()) << bad;
    std::string out = "kept";
    EXPECT_FALSE(appendCompact(out, bad).has_value()) << bad;
    EXPECT_EQ(out, "kept");
  }
}

TEST(JsonWrite, Numbers) {
  EXPECT_EQ(formatNumber(0), "0");
  EXPECT_EQ(formatNumber(0.5), "0.5");
  EXPECT_EQ(formatNumber(12), "12");
  EXPECT_EQ(formatNumber(1e21), "1e+21");
  EXPECT_EQ(formatNumber(1e-7), "1e-7");
}

struct Rec {
  bool ok = false;
  std::string token;
  std::int64_t n = 0;
  double score = 0;
  std::vector<std::string> models;
  RawText payload;
  // Each entry points at a member of this very object, so the Rec must stay alive and in place
  // until decoding with the list is done.
  std::vector<Field> fields() {
    return {{"ok", &ok}, {"worker_token", &token}, {"heartbeat_sec", &n},
            {"score", &score}, {"assigned_models", &models}, {"payload", &payload}};
  }
};

TEST(JsonRead, FirstValueOnlyCaseFoldAndNulls) {
  Rec r;
  auto st = decodeFirst(R"( {"OK":true,"Worker_Token":"t","heartbeat_sec":null,"extra":{"x":[1]},
    "assigned_models":["a","b"],"payload": {"k" : [1.50, "\u00e9"]} } {"ok":false} garbage)",
                        r.fields());
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.token, "t");
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(r.models, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.payload.text, R"({"k" : [1.50, "\u00e9"]})");
}

TEST(JsonRead, ExactNameWinsOverFold) {
  std::string exact, folded;
  ASSERT_TRUE(decodeFirst(R"({"Name":"fold","name":"exact"})", {{"name", &exact}}).has_value());
  EXPECT_EQ(exact, "exact");
}

TEST(JsonRead, WrongTypesFailTheWholeRead) {
  // 1e3 equals an integer but is refused for its exponent, and the 20-digit number is beyond the
  // int64 maximum of about 9.2e18. The last two bodies are valid JSON whose top level is not an
  // object.
  for (std::string body : {R"({"heartbeat_sec":30.5})", R"({"heartbeat_sec":"5"})", R"({"heartbeat_sec":1e3})",
                           R"({"heartbeat_sec":99999999999999999999})", R"({"ok":1})", R"({"worker_token":5})",
                           R"({"assigned_models":"a"})", R"({"assigned_models":[1]})", R"({"score":"1"})", "[1]",
                           "\"s\""}) {
    Rec r;
    EXPECT_FALSE(decodeFirst(body, r.fields()).has_value()) << body;
  }
}

TEST(JsonRead, SyntaxAndEndOfInput) {
  Rec r;
  auto empty = decodeFirst("", r.fields());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "unexpected end of JSON input");
  EXPECT_FALSE(decodeFirst("  \n", r.fields()).has_value());
  EXPECT_FALSE(decodeFirst("{\"ok\":tru", r.fields()).has_value());
  EXPECT_FALSE(decodeFirst("not json", r.fields()).has_value());
  EXPECT_TRUE(decodeFirst("null", r.fields()).has_value());
}

// The documents need explicit lengths, because a string built from a plain literal would end at
// its first NUL and lose the byte under test.
TEST(JsonRead, NulIsNeverPartOfAValue) {
  // Found by fuzzing against nlohmann-json, which takes a NUL for the end of
  // its input: here it is refused wherever it stands.
  for (const std::string& doc : {std::string("1\0", 2), std::string("[1,\0]", 5), std::string("\"a\0\"", 4),
                                std::string("\0", 1), std::string("{\"a\":1}\0", 8)}) {
    EXPECT_FALSE(validateSingle(doc).has_value()) << ::testing::PrintToString(doc);
    std::string out;
    EXPECT_FALSE(appendCompact(out, doc).has_value()) << ::testing::PrintToString(doc);
  }
}

TEST(JsonRead, StringsDecodeEscapesAndSurrogates) {
  std::string s;
  ASSERT_TRUE(decodeString(R"("a\n\u00e9\ud83d\ude00\ud800x\/")", s).has_value());
  EXPECT_EQ(s, "a\né\xf0\x9f\x98\x80\xef\xbf\xbdx/");
}

TEST(JsonRead, NestingIsCappedAtMaxDepth) {
  auto nested = [](size_t depth, char open, std::string_view inner, char close) {
    return std::string(depth, open) + std::string(inner) + std::string(depth, close);
  };
  static_assert(kMaxDepth == 10000);
  struct Case {
    std::string doc;
    bool ok;
  } cases[] = {
      {nested(kMaxDepth, '[', "", ']'), true},
      {nested(kMaxDepth + 1, '[', "", ']'), false},
      {nested(kMaxDepth - 1, '[', "{\"a\":1}", ']'), true},
      {nested(kMaxDepth - 1, '[', "{\"a\":[]}", ']'), false},
      // Far deeper than the cap, and unterminated: refused at the cap, not
      // after scanning (and stacking) all of it.
      {std::string(4u << 20, '['), false},
  };
  for (const auto& c : cases) {
    const auto where = c.doc.substr(0, 8) + "... (" + std::to_string(c.doc.size()) + " bytes)";
    EXPECT_EQ(validateSingle(c.doc).has_value(), c.ok) << where;
    std::string out;
    EXPECT_EQ(appendCompact(out, c.doc).has_value(), c.ok) << where;
    Rec r;
    auto st = decodeFirst("{\"payload\":" + c.doc + "}", r.fields());
    // The record around the document adds a level: 10000 brackets pass above but make 10001 here,
    // so accepted cases are not checked further. With 9999 brackets inside the record, the inner {
    // is level 10001 and is the character refused.
    if (c.ok) continue;
    ASSERT_FALSE(st.has_value()) << where;
    // One level deeper inside the record, so the refused character may be
    // the object's brace.
    EXPECT_TRUE(st.error().message == "invalid character '[' exceeded max depth" ||
                st.error().message == "invalid character '{' exceeded max depth")
        << st.error().message;
  }
}

TEST(JsonRead, KeysFoldLikeUnicodeSimpleFolding) {
  // The Kelvin sign folds to k and the long s to s; nothing else outside
  // ASCII folds onto an ASCII field name.
  const std::string kelvin = "\xE2\x84\xAA", longS = "\xC5\xBF";
  struct Case {
    std::string key;
    bool matches;
  } cases[] = {
      {"wor" + kelvin + "er_token", true},
      {"wor\\u212Aer_token", true},  // the same, escaped
      {"WORKER_TO" + kelvin + "EN", true},
      {"worker_to" + longS + "en", false},
      {"wor\xC3\xA9" "er_token", false},  // e-acute is no k
      {"wor" + kelvin, false},
      {"worker_token" + kelvin, false},
      {"wor\xE2\x84" "er_token", false},  // a cut-off sequence matches nothing
  };
  for (const auto& c : cases) {
    Rec r;
    ASSERT_TRUE(decodeFirst("{\"" + c.key + "\":\"t\"}", r.fields()).has_value()) << c.key;
    EXPECT_EQ(r.token == "t", c.matches) << c.key;
  }
  for (const std::string& key : {longS + "core", std::string("\\u017fCORE"), std::string("SC\\u017fRE")}) {
    Rec r;
    ASSERT_TRUE(decodeFirst("{\"" + key + "\":2.5}", r.fields()).has_value()) << key;
    // The first two keys fold to score; in the third the long s stands where the o belongs, so the
    // member is ignored and score keeps its 0.
    EXPECT_EQ(r.score, key.starts_with("SC") ? 0 : 2.5) << key;
  }
}

}  // namespace
}  // namespace devudize::base::json
