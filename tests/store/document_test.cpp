// The stored form of the document: key order, what is left out, times and numbers.
#include "store/document.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/error.h"
#include "base/fs.h"
#include "store_test_util.h"

namespace pelkar {
namespace {

// Decodes the text and writes the result into an empty string, so a test can state its expectation
// as stored bytes instead of inspecting the Data in between. An Error from decodeData passes
// through to the caller.
std::string roundTrip(std::string_view json) {
  std::string out;
  encodeData(decodeData(json), out);
  return out;
}

// Written exactly as the store writes: every rule of the format shows up once.
constexpr const char* kCanonical =
    R"({"version":3,"seq":7,"objects":{)"
    R"("a1":{"id":"a1","class":"Incident","num":5,)"
    R"("p":{"big":1e+21,"count":2,"frac":0.5,"html":"\u003cb\u003e \u0026","list":[1,"x",null,true],)"
    R"("map":{"a":2,"b":{"c":[]}},"small":1e-7,"umlaut":"Größe","when":null},)"
    R"("rel":{"org":["o1"],"zz":[]},)"
    R"("created":"2024-05-01T10:00:00Z","modified":"2024-05-01T12:00:00.5+02:00",)"
    R"("created_by":"u1","deleted":true,"deleted_at":"0001-01-01T00:00:00Z","deleted_by":"Anna",)"
    R"("history":[{"at":"2024-05-01T10:00:00.123456789Z","by":"Anna","what":"Gelöscht",)"
    R"("changes":[{"f":"status","o":null,"n":"Closed"}]},{"at":"2024-05-01T10:00:00Z","by":"Pelkar"}],)"
    R"("log":[{"id":"l1","at":"2024-05-01T10:00:00Z","by":"Anna","by_id":"","kind":"analyst",)"
    R"("text":"Hallo","private":false,"minutes":15},{"id":"l2","at":"2024-05-01T10:00:00Z",)"
    R"("by":"B","by_id":"u2","kind":"enduser","text":"","private":true}],)"
    R"("attachments":[{"id":"f1","name":"a.pdf","size":12345678901,"at":"2024-05-01T10:00:00Z","by":"Anna"}]},)"
    R"("b2":{"id":"b2","class":"User","p":{},"rel":{},)"
    R"("created":"0001-01-01T00:00:00Z","modified":"0001-01-01T00:00:00Z"}},)"
    R"("secrets":{"pw:b2":"hash"},"sessions":{"s":{"user_id":"b2",)"
    R"("expires":"2024-05-08T10:00:00Z","otp":true,"created":"2024-05-01T10:00:00Z",)"
    R"("last_seen":"2024-05-01T11:00:00Z","confirmed":"2024-05-01T10:00:00Z","mfa":true,)"
    R"("must_enroll":true,"ip":"127.0.0.1"}},)"
    R"("perf":{"c":[{"t":"x","v":{"cpu":12.5}},)"
    R"({"t":1700000000,"v":{"cpu":12.5,"disk:C:":26.7,"disk:D:":100,"mem":40}}]},)"
    R"("states":{},"settings":{"x":2.5,"y":"z"},)"
    R"("lists":[{"id":"L","label":"Liste","desc":"d","items":[{"id":"a","label":"A",)"
    R"("children":[{"id":"a1","label":"A1","system":true}],"system":true}],"locked":true}],)"
    R"("nav":null,"outbox":[]})";

// The constant has to be a fixed point of reading and writing: keys already in written order,
// defaults already left out, numbers already in the form the encoder picks (1e+21, 1e-7, 0.5). A
// new field that is written needs its place in the constant too.
TEST(Document, CanonicalFormSurvivesReadAndWrite) {
  EXPECT_EQ(roundTrip(kCanonical), kCanonical);
}

TEST(Document, TextInPiecesReadsLikeTextInOneBuffer) {
  // Every token of the canonical document gets cut somewhere by one of these piece sizes.
  const std::string text = std::string(kCanonical) + "  ";
  // Size 1 splits every escape, number and multi-byte character; the odd sizes 3 and 7 move the
  // cuts to other offsets, and 64 lets many tokens arrive whole beside a few that are cut.
  for (size_t piece : {1, 2, 3, 7, 64}) {
    size_t pos = 0;
    // The source appends the next piece and returns true, or returns false once the text is used
    // up. It keeps returning false if asked again, since pos never goes back.
    Data d = decodeData([&](TextBuffer& buf) {
      if (pos >= text.size()) return false;
      // substr shortens the last piece by itself, so pos may end up beyond the text; that is why
      // the end test uses >= and not ==.
      buf.append(std::string_view(text).substr(pos, piece));
      pos += piece;
      return true;
    });
    std::string out;
    encodeData(d, out);
    // The two blanks appended to the input must be accepted after the closing brace and must not
    // come back in the output.
    EXPECT_EQ(out, kCanonical) << piece;
  }
  // 200 bytes end well inside the first object, so the source runs dry while braces are still
  // open. That has to be an Error, not a shorter document.
  std::string cut = std::string(kCanonical).substr(0, 200);
  bool given = false;
  EXPECT_THROW(decodeData([&](TextBuffer& buf) {
                 if (given) return false;
                 buf.append(cut);
                 // Sets the flag and returns true in one step: the first call delivers the text,
                 // the second reports the end.
                 return given = true;
               }),
               Error);
}

// The expected texts also fix how absence is written. A list that was never given comes out as
// null, one given as [] stays [], while "P":null becomes {} and a null relation becomes []. A null
// log entry still yields a record with its default values.
TEST(Document, ReadersAcceptAnyOrderCaseAndUnknownKeys) {
  struct Case {
    const char* what;
    const char* in;
    const char* out;
  } cases[] = {
      {"empty document", "{}",
       R"({"version":0,"seq":0,"objects":{},"secrets":{},"sessions":{},"perf":{},"states":{},)"
       R"("settings":{},"lists":null,"nav":null,"outbox":null})"},
      {"order, case, blanks, unknown keys, zero values left out",
       R"( { "OUTBOX" : [ ] , "extra":{"deep":[1,{"x":null}]}, "objects": { "x": {
             "history":[], "Deleted":false, "num":0, "P":null, "rel":{"r":null},
             "CLASS":"A", "id":"x", "unknown":1, "deleted_at":null,
             "log":[null] } }, "Seq": 2 } )",
       R"({"version":0,"seq":2,"objects":{"x":{"id":"x","class":"A","p":{},"rel":{"r":[]},)"
       R"("created":"0001-01-01T00:00:00Z","modified":"0001-01-01T00:00:00Z",)"
       R"("log":[{"id":"","at":"0001-01-01T00:00:00Z","by":"","by_id":"","kind":"","text":"",)"
       R"("private":false}]}},"secrets":{},"sessions":{},"perf":{},"states":{},"settings":{},)"
       R"("lists":null,"nav":null,"outbox":[]})"},
      {"escapes and broken text become text",
       R"({"secrets":{"k":"\u00fc\ud83d\ude00\ud800x\/\"\n","bad":"a)"
       "\xff"
       R"(b"}})",
       R"({"version":0,"seq":0,"objects":{},"secrets":{"bad":"a�b","k":"ü😀�x/\"\n"},)"
       R"("sessions":{},"perf":{},"states":{},"settings":{},"lists":null,"nav":null,"outbox":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(roundTrip(c.in), c.out) << c.what;
}

// One top-level section of the document as written, e.g. "lists" up to ,"nav":.
std::string writtenSection(std::string_view json, const std::string& key) {
  // The whole document is written and then cut, so the section is seen exactly as it stands among
  // the others.
  const std::string out = roundTrip(json);
  const std::string from = "\"" + key + "\":";
  // The end is found by the key written next: perf follows sessions, nav follows lists. These are
  // the only two sections this works for; another one needs its own successor here.
  const std::string to = key == "sessions" ? R"(,"perf":)" : R"(,"nav":)";
  // Relies on the encoder writing every section, even an empty one; b is the first byte after the
  // colon.
  const size_t b = out.find(from) + from.size();
  // substr wants a length, hence the subtraction. For ..."sessions":{"k":1},"perf":... the result
  // is {"k":1}.
  return out.substr(b, out.find(to) - b);
}

TEST(Document, SessionsAndListsKeepTheirOwnersKeyOrder) {
  // The store keeps these records as JSON values, which sort their keys; what the owner
  // did not define follows its known keys in byte order.
  struct Case {
    const char* what;
    const char* section;
    const char* in;
    const char* out;
  } cases[] = {
      {"session: unknown keys after the known ones", "sessions",
       R"({"sessions":{"k":{"zz":1,"ip":"::1","AA":2,"user_id":"u","expires":"x"}}})",
       R"({"k":{"user_id":"u","expires":"x","ip":"::1","AA":2,"zz":1}})"},
      {"session that is no record", "sessions", R"({"sessions":{"k":[2,1],"l":null}})",
       R"({"k":[2,1],"l":null})"},
      {"list items at any depth, unknown keys sorted", "lists",
       R"({"lists":[{"z":{"b":1,"a":2},"locked":false,"items":[{"system":false,"x":0,)"
       R"("children":[{"label":"c","id":"c","children":null}],"label":"b","id":"b"}],"id":"L"}]})",
       R"([{"id":"L","items":[{"id":"b","label":"b","children":[{"id":"c","label":"c",)"
       R"("children":null}],"system":false,"x":0}],"locked":false,"z":{"a":2,"b":1}}])"},
      {"list entries and items of another shape", "lists",
       R"({"lists":[null,"x",{"items":{"id":"i","children":[]},"label":"M"}]})",
       R"([null,"x",{"label":"M","items":{"children":[],"id":"i"}}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(writtenSection(c.in, c.section), c.out) << c.what;
}

// Property and setting numbers are converted at every depth, so 2 is held as 2.0. The 5 in perf is
// not a sample with t and v; it is kept as the JSON value that was read and stays an integer.
TEST(Document, NumbersInPropertiesAndSettingsBecomeFloats) {
  Data d = decodeData(R"({"objects":{"a":{"p":{"n":2,"deep":[{"m":3}]}}},"settings":{"s":4},
                          "perf":{"c":[5]}})");
  const Obj& a = d.Objects.at("a");
  EXPECT_TRUE(a.P.at("n").is_number_float());
  EXPECT_TRUE(a.P.at("deep")[0]["m"].is_number_float());
  EXPECT_TRUE(d.Settings.at("s").is_number_float());
  const Json* kept = d.Perf.at("c")[0].json();
  // ASSERT ends the test here; with EXPECT the next check would go on to dereference a null
  // pointer.
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->is_number_integer()) << "a value kept as read keeps its numbers";
}

TEST(Document, MalformedInputIsRefused) {
  // Both syntax and types are covered: a fraction or a string for seq, a word for a time, a number
  // for a secret. The entries under the unknown key "a" show that a value nobody keeps is still
  // checked, down to a leading zero or a bad escape. The control byte stands in an ordinary
  // literal because a raw one would not turn \x01 into a byte.
  for (const char* bad : {"", "[]", R"({"objects":)", R"({"seq":1.5})", R"({"seq":"1"})",
                          R"({"objects":{"a":{"created":"gestern"}}})", R"({"secrets":{"a":1}})",
                          R"({"a":"x)"
                          "\x01"
                          R"("})",
                          R"({} x)", R"({"a":01})", R"({"a":"\q"})"}) {
    EXPECT_THROW(decodeData(bad), Error) << bad;
  }
}

// The names of a class's properties and relations are matched against those its earlier
// objects held: each object must read as written, whatever names it shares with them, lacks,
// repeats, or writes in another order or form, also when the text comes byte by byte.
TEST(Document, NamesReadAlikeInEveryObjectOfAClass) {
  // The order of the cases matters: all of them go into one document as objects of class K, so
  // each is read after the names of those before it.
  struct Case {
    std::string p, rel;        // as stored
    // Empty means the same text as p or rel. It is filled in only where writing changes something:
    // names get sorted, a repeated name keeps its last value, and an escaped name is written
    // plainly.
    std::string pOut, relOut;  // as written back
  } cases[] = {
      {R"({"b":1,"d":2})", R"({"x":["1"]})", "", ""},
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5})", R"({"w":[],"x":["2"],"y":["3"]})", "", ""},
      {R"({"d":1,"b":2})", R"({"y":["4"],"x":["5"]})", R"({"b":2,"d":1})",
       R"({"x":["5"],"y":["4"]})"},
      {R"({"b":1,"b":2,"\u0063":3})", R"({"x":["6"],"x":["7"]})", R"({"b":2,"c":3})",
       R"({"x":["7"]})"},
      {R"({"e":1,"a":2})", R"({})", R"({"a":2,"e":1})", ""},
      {R"({"a":1,"ab":2,"b\"":3,"b":4})", R"({"x":[]})", R"({"a":1,"ab":2,"b":4,"b\"":3})", ""},
      {R"({"a":1,"b":2})", R"({"X":["8"]})", "", ""},
      {R"({"":1,"a":2})", R"({"":["9"]})", "", ""},  // the empty name is a name too
      {R"({"":3})", R"({"":[]})", "", ""},
  };
  std::string in = R"({"objects":{)", want = R"({"version":0,"seq":0,"objects":{)";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string id = "o" + std::to_string(i);
    in += (i ? "," : "") + ("\"" + id + R"(":{"id":")" + id + R"(","class":"K","p":)") + c.p +
          R"(,"rel":)" + c.rel + "}";
    // The inner parentheses make the right side a std::string before the separator is added;
    // without them two character pointers would be added, which does not compile. The times are
    // the zero time because the input gives none.
    want += (i ? "," : "") + ("\"" + id + R"(":{"id":")" + id + R"(","class":"K","p":)") +
            (c.pOut.empty() ? c.p : c.pOut) + R"(,"rel":)" + (c.relOut.empty() ? c.rel : c.relOut) +
            R"(,"created":"0001-01-01T00:00:00Z","modified":"0001-01-01T00:00:00Z"})";
  }
  in += "}}";
  want += R"(},"secrets":{},"sessions":{},"perf":{},"states":{},"settings":{},"lists":null,)"
          R"("nav":null,"outbox":null})";
  // 0 stands for the whole text in one buffer, 1 for byte by byte. The whole read is repeated
  // after the piecewise one, so its result may not depend on which reads came before.
  for (size_t piece : {size_t(0), size_t(1), size_t(0)}) {
    size_t pos = 0;
    // Only used for a piece above 0: with 0 it would append nothing and return true forever.
    const Data d = piece == 0 ? decodeData(in) : decodeData([&](TextBuffer& buf) {
      if (pos >= in.size()) return false;
      buf.append(std::string_view(in).substr(pos, piece));
      pos += piece;
      return true;
    });
    std::string out;
    encodeData(d, out);
    EXPECT_EQ(out, want) << piece;
    EXPECT_EQ(d.Objects.at("o3").P.at("c"), 3.0) << "found by its name";
  }
}

// Texts are scanned several bytes at a time: whatever falls where in such a run (an escape,
// a multi-byte character, an invalid byte, a control character, the closing quote) must
// read as it does byte by byte.
TEST(Document, StringsReadAlikeWhereverTheirSpecialBytesFall) {
  struct Case {
    const char* what;
    std::string in, out;  // in the stored text, and as read
  } cases[] = {
      {"escape", "\\n", "\n"},
      {"escaped quote and backslash", "\\\"\\\\", "\"\\"},
      {"unicode escape", "\\u00e4", "\xC3\xA4"},
      {"two-byte character", "\xC3\xA4", "\xC3\xA4"},
      {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"invalid byte", "\xFF", "\xEF\xBF\xBD"},
      {"highest ASCII", "\x7F~", "\x7F~"},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    for (size_t before = 0; before <= 17; ++before) {
      // With 0 the closing quote directly follows the special bytes; 7, 8 and 9 put it just
      // before, at and just after a further eight bytes.
      for (size_t after : {0, 1, 7, 8, 9}) {
        const std::string head(before, 'a'), tail(after, 'z');
        const std::string text = head + c.in + tail;
        // The same text is read once as a free JSON value and once as a field of a history record,
        // and both must give the same result.
        const Data d = decodeData(R"({"settings":{"s":")" + text +
                                  R"("},"objects":{"a":{"history":[{"by":")" + text + R"("}]}}})");
        EXPECT_EQ(d.Settings.at("s"), head + c.out + tail)
            << c.what << " " << before << " " << after;
        EXPECT_EQ(d.Objects.at("a").History.at(0).By, head + c.out + tail)
            << "a short text of a record: " << c.what << " " << before << " " << after;
      }
    }
  }
  for (size_t before = 0; before <= 17; ++before) {
    // \x1F is the last character below the blank and so the upper edge of what must be refused;
    // the raw line break is refused although its escaped form \n is accepted.
    for (char control : {'\x01', '\x1F', '\n'}) {
      // The eight letters behind it keep the control character from being the last byte before the
      // quote, so it has to be noticed in the middle of a run.
      const std::string text = std::string(before, 'a') + control + "zzzzzzzz";
      EXPECT_THROW(decodeData(R"({"settings":{"s":")" + text + R"("}})"), Error) << before;
      EXPECT_THROW(decodeData(R"({"objects":{"a":{"history":[{"by":")" + text + R"("}]}}})"), Error)
          << before;
    }
  }
}

// A document of every kind of record and value, written by an earlier build: reading and
// writing it again must give the same bytes, whatever the in-memory form.
TEST(Document, StoredDocumentOfEveryKindSurvivesReadAndWrite) {
  const std::string text = readFile(PELKAR_SOURCE_DIR "/tests/store/testdata/document.json");
  // Stops early if the file is cut short or was replaced by a small one, which could survive the
  // round trip without proving much.
  ASSERT_GT(text.size(), 100000u);
  const Data d = decodeData(text);
  EXPECT_EQ(d.Objects.size(), 260u);
  std::string out;
  encodeData(d, out);
  EXPECT_EQ(out.size(), text.size());
  // EXPECT_TRUE on the comparison keeps a failure from printing both texts of over 100000 bytes;
  // the message gives just the offset. mismatch gets both ends, so if one text is the beginning of
  // the other, the offset is the length of the shorter.
  EXPECT_TRUE(out == text)
      << "first difference at byte "
      << std::mismatch(out.begin(), out.end(), text.begin(), text.end()).first - out.begin();
}

}  // namespace
}  // namespace pelkar
