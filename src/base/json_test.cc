// The encoder's bytes are hashed into the event log chain, so its output is
// compared byte for byte; the record decoder is checked against the matching,
// null and error rules the configuration loader depends on.

#include "base/json.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zelko {
namespace {

using namespace std::string_view_literals;

TEST(AppendJsonStringTest, EscapesForFiles) {
  struct Case {
    std::string_view in, want;
  };
  const Case kCases[] = {
      {""sv, R"("")"},
      {"plain"sv, R"("plain")"},
      {"a\"b\\c/d"sv, R"("a\"b\\c/d")"},
      {"<a>&b"sv, R"("\u003ca\u003e\u0026b")"},
      {"\n\r\t"sv, R"("\n\r\t")"},
      {"\x00\x01\x1f"sv, R"("\u0000\u0001\u001f")"},
      {"\x7f"sv, "\"\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9"sv, R"("\u2028|\u2029")"},
      {"\xc3\xa9\xf0\x9f\x98\x80"sv, "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd"sv, "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      {"a\xff"
       "b"sv,
       R"("a\ufffdb")"},
      {"\xe2\x82"sv, R"("\ufffd\ufffd")"},                      // truncated sequence
      {"\xed\xa0\x80"sv, R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xc0\x80"sv, R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xf4\x90\x80\x80"sv, R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    std::string out = "x";
    appendJsonString(out, c.in);
    EXPECT_EQ(out, "x" + std::string(c.want));
    EXPECT_EQ(encodeJson(Json(std::string(c.in))), c.want);
  }
}

TEST(EncodeJsonTest, WritesCompactFormsOfEveryType) {
  struct Case {
    Json in;
    std::string_view want;
  };
  const Case kCases[] = {
      {Json(nullptr), "null"},
      {Json(true), "true"},
      {Json(false), "false"},
      {Json(int64_t{-3}), "-3"},
      {Json(int64_t{9007199254740993}), "9007199254740993"},
      {Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Json(5.0), "5"},
      {Json(0.1), "0.1"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e21), "1e+21"},
      {Json(1e-7), "1e-7"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json::array({1.0, 0.5, "s", nullptr}), R"([1,0.5,"s",null])"},
      {Json::parse(R"({"b":1,"a":[true,false,null],"c":{"z":"x","y":2.5}})"),
       R"({"a":[true,false,null],"b":1,"c":{"y":2.5,"z":"x"}})"},
      {Json::parse(R"({"b":1,"B":2,"a":3,"_":4})"), R"({"B":2,"_":4,"a":3,"b":1})"},
      {Json{{"<k>", "&"}}, R"({"\u003ck\u003e":"\u0026"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(encodeJson(c.in), c.want);
    std::string out = "x";
    appendJson(out, c.in);
    EXPECT_EQ(out, "x" + std::string(c.want));
  }
}

TEST(EncodeJsonTest, KeepsTheOrderOfAnOrderedObject) {
  OrderedJson o;
  o["zeta"] = 1;
  o["alpha"] = OrderedJson::array({2.5, "<"});
  o["mid"] = nullptr;
  EXPECT_EQ(encodeJson(o), R"({"zeta":1,"alpha":[2.5,"\u003c"],"mid":null})");
  std::string out = "x";
  appendJson(out, o);
  EXPECT_EQ(out, R"(x{"zeta":1,"alpha":[2.5,"\u003c"],"mid":null})");
}

TEST(EncodeJsonTest, WritesNegativeZeroAsZeroSoDecodeThenEncodeIsAFixedPoint) {
  EXPECT_EQ(encodeJson(Json(-0.0)), "0");
  struct Case {
    std::string_view text, want;
  };
  const Case kCases[] = {
      {"-0", "0"},
      {"-0.0", "0"},
      {"-0e5", "0"},
      {"[-0.0,-0,0]", "[0,0,0]"},
      {R"({"a":-0.0,"b":{"c":-0E-3}})", R"({"a":0,"b":{"c":0}})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Result<Json> first = parseJson(c.text);
    ASSERT_TRUE(first) << first.error().message();
    const std::string once = encodeJson(*first);
    EXPECT_EQ(once, c.want);
    Result<Json> second = parseJson(once);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(encodeJson(*second), once);
  }
}

TEST(EncodeJsonTest, IndentsLikeMarshalIndent) {
  Json value = {{"b", Json::array({1, 2.0})},
                {"a", 1},
                {"c", Json::object()},
                {"d", Json::array()},
                {"e", {{"k", "<\xff"}}}};
  EXPECT_EQ(encodeJson(value, 2),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": {\n"
            "    \"k\": \"\\u003c\\ufffd\"\n"
            "  }\n"
            "}");

  OrderedJson ordered;
  ordered["z"] = 1e-7;
  ordered["a"] = OrderedJson::array();
  EXPECT_EQ(encodeJson(ordered, 2), "{\n  \"z\": 1e-7,\n  \"a\": []\n}");
  EXPECT_EQ(encodeJson(Json::object(), 2), "{}");
  EXPECT_EQ(encodeJson(Json::array(), 2), "[]");
}

TEST(ParseJsonTest, ParsesAValidDocument) {
  Result<Json> doc = parseJson(R"( {"a": [1, 2.5, "x"], "b": {"c": null}} )");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(doc->at("a").at(0), 1);
  EXPECT_EQ(doc->at("a").at(1), 2.5);
  EXPECT_EQ(doc->at("a").at(2), "x");
  EXPECT_TRUE(doc->at("b").at("c").is_null());
}

TEST(ParseJsonTest, FailsWithoutThrowingOnBadText) {
  const std::string_view kBad[] = {"",           "   ",    "{",      "{} x",     "[1,]", "nul",
                                   R"({"a" 1})", "\"\xff", "{}\0"sv, "{}\0{}"sv, "1\0"sv};
  for (std::string_view text : kBad) {
    SCOPED_TRACE(text);
    Result<Json> doc = parseJson(text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_FALSE(doc.error().message().empty());
  }
}

TEST(ParseJsonTest, KeepsErrorsShortForHugeUnterminatedStrings) {
  std::string text = "{\"a\": \"" + std::string(1 << 20, 'x') + "\u0001";
  Result<Json> doc = parseJson(text);
  ASSERT_FALSE(doc.has_value());
  EXPECT_LT(doc.error().message().size(), 300u) << doc.error().message().substr(0, 400);
  EXPECT_EQ(doc.error().message().find('\x01'), std::string::npos);
}

TEST(ParseJsonTest, ErrorsGiveThePlaceAndKindButNeverTheText) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case kCases[] = {
      {"{\"api_key\": \"sk-ant-SECRET\nrest\"}",
       "line 1, column 27: syntax error while parsing value - invalid string: control character "
       "U+000A (LF) must be escaped to \\u000A or \\n"},
      {"{\n  \"a\": [1,\n   tru3]}",
       "line 3, column 7: syntax error while parsing value - invalid literal"},
      {"{} secret",
       "line 1, column 4: syntax error while parsing value - invalid literal; expected "
       "end of input"},
      {"{} {\"secret\": 1}",
       "line 1, column 4: syntax error while parsing value - unexpected '{'; expected end of "
       "input"},
      {"{}\0{\"secret\": 1}"sv,
       "line 1, column 3: syntax error - unexpected NUL byte; expected end "
       "of input"},
      {"",
       "line 1, column 1: syntax error while parsing value - unexpected end of input; expected "
       "'[', '{', or a literal"},
      // Columns count characters, not bytes.
      {"[\"\u00e9\u00e9\", secret]",
       "line 1, column 8: syntax error while parsing value - invalid literal"},
      {"[1e999]", "line 1, column 6: number overflow"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Result<Json> doc = parseJson(c.text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message(), c.error);
  }
}

// Only text that is not valid Unicode is forgiven; malformed JSON around or
// inside an escape still fails, and a repaired document reads the same text
// whatever the surrogate's letter case or place.
TEST(ParseJsonLenientTest, ReadsInvalidTextAsReplacementCharactersAndNothingElse) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;  // the decoded string; nullopt: an error
  };
  const Case kCases[] = {
      {R"("\ud800")", "\uFFFD"},
      {R"("\uDBFF\uDBFF")", "\uFFFD\uFFFD"},
      {R"("\udfff\ud800\udc00")", "\uFFFD\U00010000"},
      {R"("\\\ud800")", "\\\uFFFD"},  // an escaped backslash, then the escape
      {R"("\ud800\u00e9")", "\uFFFD\u00e9"},
      {"\"\xc3\"", "\uFFFD"},
      {R"("\ud80")", std::nullopt},  // three hex digits: still malformed
      {R"("\ud800)", std::nullopt},  // unterminated
      {R"(\ud800)", std::nullopt},   // not in a string
      {R"("\q")", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Result<Json> got = parseJsonLenient(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->get<std::string>(), *c.want);
  }
}

TEST(JsonTypeNameTest, UsesGoNames) {
  struct Case {
    Json in;
    std::string_view want;
  };
  const Case kCases[] = {
      {Json("s"), "string"},   {Json(1), "number"},           {Json(1.5), "number"},
      {Json(true), "bool"},    {Json::array(), "array"},      {Json::object(), "object"},
      {Json(nullptr), "null"}, {Json(uint64_t{1}), "number"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(jsonTypeName(c.in), c.want);
  }
}

TEST(KeysEqualFoldTest, IgnoresLetterCaseOnly) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case kCases[] = {
      {"max_tool_turns", "max_tool_turns", true},
      {"max_tool_turns", "MAX_Tool_Turns", true},
      {"", "", true},
      {"provider", "providers", false},
      {"provider", "provide", false},
      {"a_b", "a-b", false},
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", true},  // ÉtÉ / éTÉ
      {"\xe2\x84\xaa"
       "ey",
       "key", true},  // Kelvin sign folds to k
      {"\xc3\xa9", "e", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(keysEqualFold(c.a, c.b), c.want);
  }
}

// A record with one field of every kind the decoder supports.
struct Rec {
  std::string model = "default-model";
  int64_t turns = 8;
  double usd = 5;
  bool show = true;
  std::vector<int64_t> ids{7};
  std::vector<std::string> deny{"mkfs"};
};

RecordDecoder decoderFor(Rec& r) {
  RecordDecoder d("agent");
  d.field("model", &r.model)
      .field("turns", &r.turns)
      .field("usd", &r.usd)
      .field("show", &r.show)
      .field("ids", &r.ids)
      .field("deny", &r.deny);
  return d;
}

TEST(RecordDecoderTest, DecodesEveryFieldKind) {
  Rec r;
  Status s = decoderFor(r).decode(Json::parse(
      R"({"model":"m2","turns":3,"usd":0.5,"show":false,"ids":[1,-2],"deny":["a","b"]})"));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(r.model, "m2");
  EXPECT_EQ(r.turns, 3);
  EXPECT_EQ(r.usd, 0.5);
  EXPECT_FALSE(r.show);
  EXPECT_EQ(r.ids, (std::vector<int64_t>{1, -2}));
  EXPECT_EQ(r.deny, (std::vector<std::string>{"a", "b"}));
}

TEST(RecordDecoderTest, MatchesKeysWithoutRegardToCaseAndIgnoresUnknownKeys) {
  Rec r;
  Status s =
      decoderFor(r).decode(Json::parse(R"({"MODEL":"m2","Turns":4,"unknown":{"x":1},"uSd":7})"));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(r.model, "m2");
  EXPECT_EQ(r.turns, 4);
  EXPECT_EQ(r.usd, 7);
  EXPECT_TRUE(r.show);  // missing keys keep their values
  EXPECT_EQ(r.deny, (std::vector<std::string>{"mkfs"}));
}

TEST(RecordDecoderTest, PrefersTheExactKey) {
  std::string lower = "l", upper = "u";
  RecordDecoder d("rec");
  d.field("name", &lower).field("Name", &upper);

  ASSERT_TRUE(d.decode(Json::parse(R"({"Name":"U2"})")).has_value());
  EXPECT_EQ(lower, "l");
  EXPECT_EQ(upper, "U2");

  ASSERT_TRUE(d.decode(Json::parse(R"({"name":"L2"})")).has_value());
  EXPECT_EQ(lower, "L2");
  EXPECT_EQ(upper, "U2");
}

TEST(RecordDecoderTest, TheExactKeyWinsOverLookAlikesWhereverTheyStand) {
  struct Case {
    std::string_view doc;
    std::string_view want;
  };
  // "\u212a" is the Kelvin sign, which lower-cases to "k"; it sorts after
  // every ASCII spelling.
  const Case kCases[] = {
      {R"({"token":"exact","TOKEN":"upper"})", "exact"},
      {R"({"TOKEN":"upper","token":"exact"})", "exact"},
      {R"({"token":"exact","to\u212aen":"kelvin"})", "exact"},
      {R"({"to\u212aen":"kelvin","token":"exact"})", "exact"},
      {R"({"Token":"title","token":"exact","TOKEn":"mixed"})", "exact"},
      // Without the exact key a look-alike still reaches the field.
      {R"({"to\u212aen":"kelvin"})", "kelvin"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.doc);
    std::string token = "default";
    RecordDecoder d("telegram");
    d.field("token", &token);
    ASSERT_TRUE(d.decode(Json::parse(c.doc)));
    EXPECT_EQ(token, c.want);
  }
}

TEST(RecordDecoderTest, LaterKeysOverwriteEarlierOnes) {
  Rec r;
  ASSERT_TRUE(decoderFor(r).decode(Json::parse(R"({"MODEL":"first","model":"second"})")));
  EXPECT_EQ(r.model, "second");
  ASSERT_TRUE(decoderFor(r).decode(Json::parse(R"({"turns":1,"turns":2})")));
  EXPECT_EQ(r.turns, 2);
}

TEST(RecordDecoderTest, NullLeavesScalarsAndEmptiesLists) {
  Rec r;
  Status s = decoderFor(r).decode(
      Json::parse(R"({"model":null,"turns":null,"usd":null,"show":null,"ids":null,"deny":null})"));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(r.model, "default-model");
  EXPECT_EQ(r.turns, 8);
  EXPECT_EQ(r.usd, 5);
  EXPECT_TRUE(r.show);
  EXPECT_TRUE(r.ids.empty());
  EXPECT_TRUE(r.deny.empty());
}

TEST(RecordDecoderTest, ReplacesListsRatherThanAppending) {
  Rec r;
  ASSERT_TRUE(decoderFor(r).decode(Json::parse(R"({"ids":[],"deny":["curl"]})")));
  EXPECT_TRUE(r.ids.empty());
  EXPECT_EQ(r.deny, (std::vector<std::string>{"curl"}));
}

TEST(RecordDecoderTest, KeepsDecodingAfterATypeErrorAndReturnsTheFirst) {
  Rec r;
  // Keys are visited in object order: "model", "show", "turns", "usd".
  Status s =
      decoderFor(r).decode(Json::parse(R"({"usd":2,"turns":"many","model":5,"show":false})"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "json: cannot unmarshal number 5 into field agent.model of type string");
  EXPECT_EQ(r.model, "default-model");
  EXPECT_EQ(r.turns, 8);
  EXPECT_EQ(r.usd, 2);
  EXPECT_FALSE(r.show);
}

TEST(RecordDecoderTest, NamesTheFieldAndTypeInTypeErrors) {
  struct Case {
    std::string_view doc, want;
  };
  const Case kCases[] = {
      {R"({"model":5})", "json: cannot unmarshal number 5 into field agent.model of type string"},
      {R"({"usd":"5"})", "json: cannot unmarshal string into field agent.usd of type float64"},
      {R"({"turns":"x"})", "json: cannot unmarshal string into field agent.turns of type int64"},
      {R"({"usd":true})", "json: cannot unmarshal bool into field agent.usd of type float64"},
      {R"({"show":"true"})", "json: cannot unmarshal string into field agent.show of type bool"},
      {R"({"deny":"rm"})", "json: cannot unmarshal string into field agent.deny of type []string"},
      {R"({"ids":{}})", "json: cannot unmarshal object into field agent.ids of type []int64"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.doc);
    Rec r;
    Status s = decoderFor(r).decode(Json::parse(c.doc));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.want);
  }
  EXPECT_EQ(unmarshalTypeError(Json("s"), "agent.max_tool_turns", "int64").message(),
            "json: cannot unmarshal string into field agent.max_tool_turns of type int64");
}

TEST(RecordDecoderTest, RejectsListElementsOfTheWrongType) {
  const std::string_view kDocs[] = {R"({"ids":[1,"two"]})", R"({"deny":["a",2]})",
                                    R"({"ids":[1.5]})"};
  for (std::string_view doc : kDocs) {
    SCOPED_TRACE(doc);
    Rec r;
    Status s = decoderFor(r).decode(Json::parse(doc));
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().message().find("agent."), std::string::npos) << s.error().message();
  }
}

TEST(RecordDecoderTest, IntegersRejectFractionsAndValuesOutsideInt64) {
  struct Case {
    std::string_view doc;
    bool ok;
    int64_t want;
  };
  const Case kCases[] = {
      {R"({"turns":3})", true, 3},
      {R"({"turns":-3})", true, -3},
      {R"({"turns":9223372036854775807})", true, std::numeric_limits<int64_t>::max()},
      {R"({"turns":-9223372036854775808})", true, std::numeric_limits<int64_t>::min()},
      {R"({"turns":2.5})", false, 8},
      {R"({"turns":9223372036854775808})", false, 8},
      {R"({"turns":18446744073709551615})", false, 8},
      {R"({"turns":1e19})", false, 8},
      {R"({"turns":-1e19})", false, 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.doc);
    Rec r;
    Status s = decoderFor(r).decode(Json::parse(c.doc));
    EXPECT_EQ(s.has_value(), c.ok);
    if (!s) {
      EXPECT_TRUE(s.error().message().starts_with("json: cannot unmarshal number"))
          << s.error().message();
    }
    EXPECT_EQ(r.turns, c.want);
  }
}

TEST(RecordDecoderTest, PassesCustomFieldsTheValueAndFullName) {
  std::vector<std::string> seen;
  RecordDecoder d("telegram");
  d.field("bot_token", [&](const Json& v, const std::string& name) -> Status {
     seen.push_back(name + "=" + v.dump());
     if (v.is_number()) return failf("{} must be text", name);
     return {};
   }).field("poll", [&](const Json& v, const std::string& name) -> Status {
    seen.push_back(name + "=" + v.dump());
    return {};
  });

  ASSERT_TRUE(d.decode(Json::parse(R"({"BOT_TOKEN":null,"poll":"x"})")).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"telegram.bot_token=null", "telegram.poll=\"x\""}));

  seen.clear();
  Status s = d.decode(Json::parse(R"({"bot_token":1,"poll":true})"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "telegram.bot_token must be text");
  EXPECT_EQ(seen.size(), 2u);  // the error did not stop the second field
}

TEST(RecordDecoderTest, AcceptsNullAndRejectsNonObjects) {
  Rec r;
  EXPECT_TRUE(decoderFor(r).decode(Json(nullptr)).has_value());
  EXPECT_EQ(r.model, "default-model");
  const Json kBad[] = {Json::array({1}), Json("s"), Json(1), Json(true)};
  for (const Json& v : kBad) {
    SCOPED_TRACE(v.dump());
    EXPECT_FALSE(decoderFor(r).decode(v).has_value());
  }
}

}  // namespace
}  // namespace zelko
