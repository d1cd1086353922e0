// The outbox's typed form: a stored outbox comes back written exactly as its JSON would be,
// and readers see the same members whichever way a record is kept.
#include "store/outbox.h"

#include <gtest/gtest.h>

#include <string>

#include "store/document.h"

namespace pelkar {
namespace {

// JsonWriter is given `out` by reference, so the text is complete once write() has returned. This
// takes the list's own writer, the one whose bytes must match the JSON's.
std::string written(const OutboxList& l) {
  std::string out;
  JsonWriter w(out);
  l.write(w);
  return out;
}

// Uses the same JsonWriter as written(), so a difference between the two texts comes from the list
// and not from how escapes or numbers are spelled.
std::string writtenJson(const Json& v) {
  std::string out;
  JsonWriter w(out);
  w.value(v);
  return out;
}

// json() is null for a record held in typed fields and points to the kept JSON otherwise; each
// comparison adds 1 or 0.
size_t typedCount(const OutboxList& l) {
  size_t n = 0;
  for (const OutboxRecord& r : l) n += r.json() == nullptr;
  return n;
}

// A record is typed just when it has the seven members and no others, six of them texts and `to` a
// list of texts. A further `"tries":2`, a missing `to` or a `"to":["a",2.5]` each keep it as JSON.
TEST(Outbox, StoredFormComesBackByteForByteTypedWhereItFits) {
  struct Case {
    const char* what;
    const char* in;
    size_t typed;
  } cases[] = {
      {"as the notifier writes, with texts to escape",
       R"([{"at":"2026-03-10T14:30:15.123456789Z","body":"Hallo\n<b>&\u2028\"ü\"","id":"0a1b",)"
       R"("rule":"Vorfall → Analyst","status":"wartet","subject":"[IR5] \u0001","to":["a@x","b@x"]},)"
       R"({"at":"","body":"","id":"","rule":"","status":"sent","subject":"","to":[]}])",
       2},
      {"members in another order",
       R"([{"to":["a@x"],"subject":"S","status":"gesendet","rule":"r","id":"i","body":"B","at":"t"}])",
       1},
      {"a member more, one missing, members of other kinds, records that are no object",
       R"([{"at":"t","body":"B","id":"i","rule":"r","status":"s","subject":"S","to":[],"tries":2},)"
       R"({"at":"t","body":"B","id":"i","rule":"r","status":"s","subject":"S"},)"
       R"({"at":"t","body":"B","id":"i","rule":"r","status":1,"subject":"S","to":[]},)"
       R"({"at":"t","body":"B","id":"i","rule":"r","status":"s","subject":"S","to":"a@x"},)"
       R"({"at":"t","body":"B","id":"i","rule":"r","status":"s","subject":"S","to":["a",2.5]},)"
       R"({"at":null,"body":"B","id":"i","rule":"r","status":"s","subject":"S","to":[]},)"
       R"({},"mail",7,null,[1,{"b":true}]])",
       0},
      {"an empty outbox", "[]", 0},
      {"never stored", "null", 0},
      {"an outbox that is no list", R"({"x":[1,2]})", 0},
      {"a text", R"("x")", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json v = Json::parse(c.in);
    // Written from the parsed value instead of copied from `c.in`, so the member order and the
    // escapes of the input need not be those of the writer.
    const std::string want = writtenJson(v);
    const OutboxList l = OutboxList::fromJson(v);
    EXPECT_EQ(written(l), want);
    EXPECT_EQ(l.toJson(), v);
    EXPECT_EQ(typedCount(l), c.typed);
    EXPECT_EQ(l.isList(), v.is_array());
    EXPECT_EQ(written(OutboxList(l)), want) << "a copy";

    // Through the whole document, as the store reads and saves it.
    std::string doc;
    // encodeData writes the other members of the document too, so only its end is compared; the
    // outbox is the last member.
    encodeData(decodeData(std::string(R"({"outbox":)") + c.in + "}"), doc);
    const std::string tail = "\"outbox\":" + want + "}";
    // A shorter `doc` would let the unsigned subtraction below wrap and substr throw, which would
    // hide the real failure.
    ASSERT_GE(doc.size(), tail.size());
    EXPECT_EQ(doc.substr(doc.size() - tail.size()), tail);
  }
}

TEST(Outbox, ReadersSeeTheMembersWhicheverWayARecordIsKept) {
  const Json typed = Json::parse(
      R"({"at":"t","body":"B","id":"i","rule":"r","status":"wartet","subject":"S","to":["a@x"]})");
  // One member beyond the seven keeps the record as JSON, while the members read below stay equal
  // to those of `typed`.
  Json loose = typed;
  loose["tries"] = 1;
  for (const Json& v : {typed, loose}) {
    OutboxRecord r = OutboxRecord::fromJson(v);
    EXPECT_EQ(r.json() == nullptr, v == typed);
    EXPECT_EQ(r.at(), "t");
    EXPECT_EQ(r.subject(), "S");
    EXPECT_EQ(r.body(), "B");
    EXPECT_EQ(r.status(), "wartet");
    EXPECT_EQ(r.rule(), "r");
    EXPECT_EQ(r.id(), "i");
    // Taken before setStatus, so a status shared between the copy and `r` would show in the last
    // check of the loop.
    const OutboxRecord before = r;
    r.setStatus("gesendet");
    // Only `status` may differ from the input: in the loose record `tries` has to survive the
    // change.
    Json want = v;
    want["status"] = "gesendet";
    EXPECT_EQ(r.toJson(), want);
    EXPECT_EQ(before.status(), "wartet") << "a copy keeps its own status";
  }
  for (const char* other : {R"("mail")", R"({"status":3})", "[1]"}) {
    OutboxRecord r = OutboxRecord::fromJson(Json::parse(other));
    EXPECT_EQ(r.status(), "");
    EXPECT_EQ(r.id(), "");
  }
  OutboxRecord text = OutboxRecord::fromJson("mail");
  text.setStatus("gesendet");
  EXPECT_EQ(text.toJson(), "mail") << "no object: nothing to set";

  // Records of one event share their texts; each is still written in full.
  const OutboxRecord::Text s = OutboxRecord::text("Betreff");
  // A null value gives a list without records, to which typed ones are then added directly.
  OutboxList l = OutboxList::fromJson(nullptr);
  l.records().emplace_back(s, std::vector<std::string>{"a@x"}, s, s, "wartet", "r", "1");
  l.records().emplace_back(s, std::vector<std::string>{}, s, s, "wartet", "r", "2");
  EXPECT_EQ(written(l),
            R"([{"at":"Betreff","body":"Betreff","id":"1","rule":"r","status":"wartet",)"
            R"("subject":"Betreff","to":["a@x"]},{"at":"Betreff","body":"Betreff","id":"2",)"
            R"("rule":"r","status":"wartet","subject":"Betreff","to":[]}])");
}

}  // namespace
}  // namespace pelkar
