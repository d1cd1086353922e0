#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/error.h"

namespace pelkar {
namespace {

TEST(JsonFloat, GoForms) {
  struct Case {
    double v;
    const char* g;     // strconv.FormatFloat(v, 'g', -1, 64)
    const char* json;  // encoding/json
  } cases[] = {
      {0.0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1.0, "1", "1"},
      {1.5, "1.5", "1.5"},
      {-2.25, "-2.25", "-2.25"},
      {100, "100", "100"},
      {123456, "123456", "123456"},
      {1234567, "1.234567e+06", "1234567"},
      {1e6, "1e+06", "1000000"},
      {123456789, "1.23456789e+08", "123456789"},
      {1e20, "1e+20", "100000000000000000000"},
      {1e21, "1e+21", "1e+21"},
      {1.5e300, "1.5e+300", "1.5e+300"},
      {0.0001, "0.0001", "0.0001"},
      {1e-5, "1e-05", "0.00001"},
      {1e-6, "1e-06", "0.000001"},
      {1e-7, "1e-07", "1e-7"},
      {-2.5e-10, "-2.5e-10", "-2.5e-10"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {5e-324, "5e-324", "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.g);
    EXPECT_EQ(goFormatFloat(c.v), c.g);
    std::string out;
    appendJsonNumber(out, c.v);
    EXPECT_EQ(out, c.json);
  }
  EXPECT_EQ(goFormatFloat(std::nan("")), "NaN");
  EXPECT_EQ(goFormatFloat(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(goFormatFloat(-std::numeric_limits<double>::infinity()), "-Inf");
  std::string out;
  EXPECT_THROW(appendJsonNumber(out, std::nan("")), Error);
  EXPECT_THROW(appendJsonNumber(out, std::numeric_limits<double>::infinity()), Error);
}

TEST(JsonString, EscapesLikeGo) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain ASCII ~\x7f", "\"plain ASCII ~\x7f\""},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\u0008\u000c\u0001\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"Grüße €, 😀", "\"Grüße €, 😀\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                   // a real U+FFFD stays as it is
      {"a\xff!", R"("a\ufffd!")"},                            // stray byte
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated sequence, per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// The form for texts checked by encoding them again: it differs from Go's only for backspace,
// form feed and bytes that are no UTF-8, and whatever it writes encodes to the same bytes once
// parsed.
TEST(JsonString, ReencodableFormSurvivesAParse) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
      {"<&> \"\\ \u2028\u2029 ~\x7f", "\"\\u003c\\u0026\\u003e \\\"\\\\ \\u2028\\u2029 ~\x7f\""},
      {"Grüße \xef\xbf\xbd", "\"Grüße \xef\xbf\xbd\""},
      {"a\xff!", "\"a\xef\xbf\xbd!\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out;
    appendJsonString(out, c.in, JsonEscape::reencodable);
    EXPECT_EQ(out, c.out);
    std::string again;
    appendJsonString(again, parseJson(out).get<std::string>(), JsonEscape::reencodable);
    EXPECT_EQ(again, out);
  }
}

Json sampleDocument() {
  return Json::parse(R"({
    "zeta": [1, -2, 18446744073709551615, 2.5, 1e6, 1e-7, true, false, null],
    "Zeta": {"b": "<b>", "a": {}, "": []},
    "alpha": "ä\n",
    "\u00e4": 0.1
  })");
}

TEST(Json, CompactWithSortedKeys) {
  EXPECT_EQ(toJson(sampleDocument()),
            R"({"Zeta":{"":[],"a":{},"b":"\u003cb\u003e"},"alpha":"ä\n",)"
            R"("zeta":[1,-2,18446744073709551615,2.5,1000000,1e-7,true,false,null],"ä":0.1})");
  EXPECT_EQ(toJson(Json(1.0)), "1");
  EXPECT_EQ(toJson(Json(int64_t(-7))), "-7");
}

// The sample document through the writer's calls, compact or indented.
void writeSample(JsonWriter& w) {
  w.beginObject();
  w.key("Zeta");
  w.beginObject();
  w.key("");
  w.beginArray();
  w.endArray();
  w.key("a");
  w.beginObject();
  w.endObject();
  w.key("b");
  w.string("<b>");
  w.endObject();
  w.key("alpha");
  w.string("ä\n");
  w.key("zeta");
  w.beginArray();
  w.integer(1);
  w.integer(-2);
  w.value(Json(uint64_t(18446744073709551615u)));
  w.number(2.5);
  w.number(1e6);
  w.number(1e-7);
  w.boolean(true);
  w.boolean(false);
  w.null();
  w.endArray();
  w.key("ä");
  w.value(Json(0.1));
  w.endObject();
}

TEST(JsonWriter, MatchesAppendJson) {
  std::string streamed;
  JsonWriter w(streamed);
  writeSample(w);
  EXPECT_EQ(streamed, toJson(sampleDocument()));
  // Indented in one pass, as jsonIndent makes of the compact text; a nested value too.
  for (std::string_view indent : {" ", "\t\t"}) {
    std::string indented;
    JsonWriter iw(indented, indent);
    writeSample(iw);
    EXPECT_EQ(indented, jsonIndent(streamed, indent));
    std::string nested;
    JsonWriter nw(nested, indent);
    nw.beginArray();
    nw.value(Json{{"a", Json::array({1, Json::object()})}, {"b", "x"}});
    nw.endArray();
    EXPECT_EQ(nested, jsonIndent(R"([{"a":[1,{}],"b":"x"}])", indent));
  }

  std::string times;
  JsonWriter tw(times);
  tw.beginArray();
  tw.time(*parseRFC3339("2024-03-01T14:30:45.250+02:00"));
  tw.time(Time{});
  tw.endArray();
  EXPECT_EQ(times, R"(["2024-03-01T14:30:45.25+02:00","0001-01-01T00:00:00Z"])");
}

TEST(Json, ParseReplacesInvalidText) {
  Json v = parseJson(
      "{\"a\":\"x\xffy\",\"b\":\"\\ud800z\",\"c\":\"\\ud83d\\ude00\",\"d\":\"\\\\ud800\"}");
  EXPECT_EQ(v["a"], "x\xef\xbf\xbdy");
  EXPECT_EQ(v["b"], "\xef\xbf\xbdz");
  EXPECT_EQ(v["c"], "😀");
  EXPECT_EQ(v["d"], "\\ud800");  // an escaped backslash, no escape sequence
  EXPECT_EQ(parseJson("[1, 2.0, -3]"), Json::parse("[1, 2.0, -3]"));

  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{\"a\" 1}", "1 2", "1e400"}) {
    SCOPED_TRACE(bad);
    try {
      parseJson(bad);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("ungültiges JSON: ")) << e.what();
    }
  }
}

TEST(Json, ParseLimitsNesting) {
  const int limit = 10000;
  std::string deep = std::string(limit, '[') + std::string(limit, ']');
  Json v = parseJson(deep);
  EXPECT_EQ(toJson(v), deep);
  EXPECT_THROW(parseJson("[" + deep + "]"), Error);
  // Brackets inside strings are text, not nesting.
  std::string text = "\"" + std::string(2 * limit, '[') + "\\\"\"";
  EXPECT_EQ(parseJson(text).get<std::string>().size(), size_t(2 * limit + 1));
}

// Numbers from outside are float64 throughout, as encoding/json decodes into interface{}:
// the text form of each must be what it will be after the store has read it back.
TEST(Json, DecodeMakesEveryNumberADouble) {
  struct Case {
    const char* in;
    double want;
    const char* g;  // strconv.FormatFloat(v, 'g', -1, 64)
  } cases[] = {
      {"1000000", 1e6, "1e+06"},
      {"0", 0.0, "0"},
      {"-0", -0.0, "-0"},
      {"-0.0", -0.0, "-0"},
      {"0.5", 0.5, "0.5"},
      {"1e21", 1e21, "1e+21"},
      {"-42", -42, "-42"},
      {"18446744073709551615", 18446744073709551615.0, "1.8446744073709552e+19"},
      {"-9223372036854775809", -9223372036854775808.0, "-9.223372036854776e+18"},
      {"9007199254740993", 9007199254740992.0, "9.007199254740992e+15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    for (const std::string& doc :
         {std::string(c.in), "[" + std::string(c.in) + "]", "{\"n\":" + std::string(c.in) + "}"}) {
      Json v = decodeJsonValue(doc);
      const Json& n = v.is_array() ? v[0] : v.is_object() ? v["n"] : v;
      ASSERT_TRUE(n.is_number_float()) << doc;
      EXPECT_EQ(n.get<double>(), c.want);
      EXPECT_EQ(std::signbit(n.get<double>()), std::signbit(c.want));
      EXPECT_EQ(goFormatFloat(n.get<double>()), c.g);
    }
  }
  // parseJson keeps integers exact.
  EXPECT_TRUE(parseJson("1000000").is_number_unsigned());
}

TEST(Json, DecodeReadsTheFirstValueOnly) {
  EXPECT_EQ(decodeJsonValue("{\"a\":\"b\"} Unsinn"), Json({{"a", "b"}}));
  EXPECT_EQ(decodeJsonValue(" 7 8"), Json(7.0));
  EXPECT_EQ(decodeJsonValue("[\"x\xffy\"]")[0], "x\xef\xbf\xbdy");
  // What follows the first value is not scanned either: neither its depth nor its bytes.
  EXPECT_EQ(decodeJsonValue("[]" + std::string(20000, '[')), Json::array());
  for (const char* bad : {"", "  ", "{", "[1,]", "-", "+1", "1e400", "[-01]"}) {
    SCOPED_TRACE(bad);
    try {
      decodeJsonValue(bad);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("ungültiges JSON: ")) << e.what();
    }
  }
}

TEST(Json, FindKeyFold) {
  Json obj = Json::parse(R"({"Name": 1, "name": 2, "ÄRGER": 3, "upn": 4})");
  struct Case {
    const char* key;
    int want;  // 0 for none
  } cases[] = {
      {"name", 2}, {"Name", 1}, {"NAME", 1}, {"ärger", 3}, {"UPN", 4}, {"Upn ", 0}, {"x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Json* v = findKeyFold(obj, c.key);
    if (c.want == 0) {
      EXPECT_EQ(v, nullptr);
    } else {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(*v, c.want);
    }
  }
  EXPECT_EQ(findKeyFold(Json::array({1}), "a"), nullptr);
}

TEST(Json, FieldIndexFold) {
  static constexpr std::string_view kNames[] = {"id", "seq", "Seq", "objects"};
  struct Case {
    const char* key;
    int want;
  } cases[] = {
      {"id", 0},      {"ID", 0},  {"Seq", 2},
      {"SEQ", 1},     {"seq", 1}, {"ſeq", 1},  // long s folds to "s", as Go's decoder folds it
      {"objekt", -1}, {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(fieldIndexFold(c.key, kNames), c.want) << c.key;
}

// One record with a member of every kind the readers meet; each reader must take null as
// absent and tell a member of another kind from a missing one.
TEST(Json, MemberReaders) {
  const Json obj = Json::parse(
      R"({"Name": "Anna", "aktiv": true, "leer": null, "zahl": 7, "Liste": [1], "text": "ja"})");
  struct Case {
    const char* key;
    bool present;         // memberValue finds it
    const char* string;   // what memberString finds, nullptr for nothing
    bool array;           // memberArray finds it
    bool textOk, boolOk;  // readMember into a string / a bool succeeds
    const char* text;     // the string after readMember, which starts as "vorher"
    bool flag;            // the bool after readMember, which starts as false
  } cases[] = {
      {"name", true, "Anna", false, true, false, "Anna", false},
      {"AKTIV", true, nullptr, false, false, true, "vorher", true},
      {"leer", false, nullptr, false, true, true, "vorher", false},
      {"fehlt", false, nullptr, false, true, true, "vorher", false},
      {"zahl", true, nullptr, false, false, false, "vorher", false},
      {"liste", true, nullptr, true, false, false, "vorher", false},
      {"text", true, "ja", false, true, false, "ja", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string* s = memberString(obj, c.key);
    if (c.string) {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(*s, c.string);
    } else {
      EXPECT_EQ(s, nullptr);
    }
    EXPECT_EQ(memberArray(obj, c.key) != nullptr, c.array);
    EXPECT_EQ(memberValue(obj, c.key) != nullptr, c.present);
    std::string text = "vorher";
    bool flag = false;
    EXPECT_EQ(readMember(obj, c.key, text), c.textOk);
    EXPECT_EQ(readMember(obj, c.key, flag), c.boolOk);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(flag, c.flag);
  }
  // A value that is no object has no members: nothing found, nothing refused.
  std::string text = "vorher";
  EXPECT_EQ(memberValue(Json::array({"Name"}), "Name"), nullptr);
  EXPECT_TRUE(readMember(Json("Name"), "Name", text));
  EXPECT_EQ(text, "vorher");
}

// An integer field takes whole numbers in either stored form, and nothing that would lose
// part of the value.
TEST(Json, WholeNumbers) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;  // when ok
  } cases[] = {
      {"85", true, 85},     {"-3", true, -3},
      {"85.0", true, 85},   {"85.5", false, 0},
      {"-0.5", false, 0},   {"9223372036854775808", false, 0},
      {"1e19", false, 0},   {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"\"85\"", false, 0}, {"null", false, 0},
      {"true", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The parser keeps integers; the request decoder makes every number a double.
    for (const Json& v : {parseJson(c.text), decodeJsonValue(c.text)}) {
      int64_t out = 42;
      EXPECT_EQ(jsonWhole(v, out), c.ok);
      EXPECT_EQ(out, c.ok ? c.value : 42);
    }
  }
}

// json.MarshalIndent's form: empty brackets stay closed, strings pass untouched whatever
// they hold.
TEST(Json, IndentLikeMarshalIndent) {
  const struct {
    const char* compact;
    const char* indent;
    const char* want;
  } cases[] = {
      {"{}", " ", "{}"},
      {"[[],{}]", " ", "[\n [],\n {}\n]"},
      {R"({"a":[1,true,null],"b":{"c":"x"}})", " ",
       "{\n \"a\": [\n  1,\n  true,\n  null\n ],\n \"b\": {\n  \"c\": \"x\"\n }\n}"},
      {R"({"s":"{a:[b],\"c\\}"})", "\t", "{\n\t\"s\": \"{a:[b],\\\"c\\\\}\"\n}"},
      {R"({"a":{"b":-1.5e+06}})", "--", "{\n--\"a\": {\n----\"b\": -1.5e+06\n--}\n}"},
      {R"(["a\\\"b]","c"])", " ", "[\n \"a\\\\\\\"b]\",\n \"c\"\n]"},
      {R"(["open)", " ", "[\n \"open"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonIndent(c.compact, c.indent), c.want) << c.compact;
}

}  // namespace
}  // namespace pelkar
