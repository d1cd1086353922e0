// Cleaning of input maps, relation and required-field checks, template values and diffs.
#include <gtest/gtest.h>

#include "model/classes.h"
#include "model/create.h"
#include "model/sanitize.h"
#include "wi_fixture.h"

namespace pelkar {
namespace {

using wi::errorOf;
using wi::ScopedEnv;

// What cleaning leaves under the key: the property, the relation as a list, or nothing.
std::optional<Json> cleanedValue(const Cleaned& c, const std::string& key) {
  if (auto p = c.P.find(key); p != c.P.end()) return p->second;
  if (auto r = c.Rel.find(key); r != c.Rel.end()) return Json(r->second);
  // An empty optional differs from a stored null: an empty hourlyRate stays as null, while a
  // read-only priority leaves no key at all.
  return std::nullopt;
}

// n counts repetitions, not bytes. repeat("ä", 400) is 400 characters but 800 bytes in UTF-8, so
// the title row that uses it passes only if the limit counts characters.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Sanitize, CleansEachFieldType) {
  // Dates without an offset are read in the local zone, so the zone is fixed for the expected UTC
  // values: 10:30:15 on a January day in Berlin is 09:30:15Z. A value with its own offset, such as
  // +02:00, does not depend on it.
  ScopedEnv tz("TZ", "Europe/Berlin");
  // A marker compared by value, so no row may expect this very text as a cleaned result.
  const Json dropped = "<dropped>";
  struct Case {
    const char* cls;
    const char* key;
    Json in;
    Json want;  // `dropped` when the key must vanish
    // When this is set the call has to fail with exactly this text, and want is not looked at. A
    // row that expects `dropped` without an error describes a key that vanishes silently, such as
    // hourlyRate given as true.
    std::string err = "";
  } cases[] = {
      {"Incident", "title", repeat("ä", 400), repeat("ä", 400)},
      {"Incident", "title", repeat("a", 401), dropped, "Titel ist zu lang (max. 400 Zeichen)"},
      {"Incident", "title", 3, "3"},
      {"Incident", "title", 1e6, "1e+06"},
      {"Incident", "title", "  Drucker  ", "Drucker"},
      {"Incident", "title", nullptr, ""},
      {"Incident", "description", std::string(100000, 'x'), std::string(100000, 'x')},
      {"Incident", "description", std::string(100001, 'x'), dropped, "Beschreibung ist zu lang"},
      {"Incident", "description", "  frei  ", "  frei  "},
      {"Incident", "escalated", "on", true},
      {"Incident", "escalated", "1", true},
      {"Incident", "escalated", true, true},
      {"Incident", "escalated", "yes", false},
      {"Incident", "escalated", "TRUE", false},
      {"Incident", "escalated", 1, false},
      {"Incident", "escalated", nullptr, false},
      {"Organisation", "hourlyRate", " 42 ", 42},
      {"Organisation", "hourlyRate", 4.9, 4},
      {"Organisation", "hourlyRate", -4.9, -4},
      {"Organisation", "hourlyRate", "", nullptr},
      {"Organisation", "hourlyRate", nullptr, nullptr},
      {"Organisation", "hourlyRate", "4.5", dropped, "Stundensatz (€ netto) muss eine Zahl sein"},
      {"Organisation", "hourlyRate", "   ", dropped, "Stundensatz (€ netto) muss eine Zahl sein"},
      {"Organisation", "hourlyRate", true, dropped},
      // One sign, as strconv reads it.
      {"Organisation", "hourlyRate", "+3", 3},
      {"Organisation", "hourlyRate", "-3", -3},
      {"Organisation", "hourlyRate", "+-3", dropped, "Stundensatz (€ netto) muss eine Zahl sein"},
      {"Organisation", "hourlyRate", "-+3", dropped, "Stundensatz (€ netto) muss eine Zahl sein"},
      {"Organisation", "hourlyRate", "--3", dropped, "Stundensatz (€ netto) muss eine Zahl sein"},
      // Midnight of a summer day in Berlin is 22:00 UTC of the day before.
      {"Organisation", "contractStart", "2025-07-01", "2025-06-30T22:00:00Z"},
      {"Organisation", "contractStart", "2025-07-01T10:30", "2025-07-01T08:30:00Z"},
      {"Organisation", "contractStart", "2025-01-15T10:30:15", "2025-01-15T09:30:15Z"},
      {"Organisation", "contractStart", "2025-01-15T10:30:15.75+02:00", "2025-01-15T08:30:15Z"},
      {"Organisation", "contractStart", "01.03.2025", dropped, "Vertragsbeginn: ungültiges Datum"},
      {"Organisation", "contractStart", 20250301, nullptr},
      {"Organisation", "contractStart", "", nullptr},
      {"Incident", "classification", "cls.hw", "cls.hw"},
      {"Incident", "classification", 5, ""},
      {"Incident", "affectedItems", Json::array({"a", "a", "", 7, "b"}), Json::array({"a", "b"})},
      {"Incident", "affectedItems", "a", Json::array()},
      {"Incident", "affectedUser", "", Json::array()},
      {"Incident", "affectedUser", "u1", Json::array({"u1"})},
      {"Incident", "priority", 1, dropped},  // read-only
      {"Incident", "noSuchField", "x", dropped},
  };
  for (const Case& c : cases) {
    // The input is cut to 40 bytes because two descriptions are about 100,000 characters long and
    // would flood a failure message.
    SCOPED_TRACE(std::string(c.cls) + "." + c.key + " = " + c.in.dump().substr(0, 40));
    Props in{{c.key, c.in}};
    // Error rows end here: the failing call yields no Cleaned value to look into.
    if (!c.err.empty()) {
      EXPECT_EQ(errorOf([&] { sanitizeProps(c.cls, in, false); }), c.err);
      continue;
    }
    std::optional<Json> got = cleanedValue(sanitizeProps(c.cls, in, false), c.key);
    if (c.want == dropped) {
      EXPECT_FALSE(got.has_value());
    } else {
      // This has to stop the test, since the next lines dereference the optional.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
      // Numbers are held as the store reads them back, so their text form does not change
      // with a save.
      EXPECT_TRUE(!got->is_number() || got->is_number_float()) << got->dump();
    }
  }
}

TEST(Sanitize, ReadOnlyFieldsPassOnlyWhenAllowedAndUnknownClassFails) {
  Props in{{"priority", 3}};
  // The third argument is what lets read-only fields through. The table above passes false for the
  // same field and sees it dropped.
  EXPECT_EQ(sanitizeProps("Incident", in, true).P.at("priority"), 3);
  EXPECT_EQ(errorOf([&] { sanitizeProps("Nichts", in, false); }), "unbekannte Klasse Nichts");
}

// A field whose label names a form refuses other values with the label and the value, and
// takes the form with blanks around it; an empty value always passes.
TEST(Sanitize, FieldsWithAFormRefuseOtherValues) {
  struct Case {
    const char* cls;
    const char* key;
    Json value;
    const char* error;  // empty: passes
  } cases[] = {
      {"Calendar", "start", "08:00", ""},
      {"Calendar", "start", " 7:30 ", ""},
      {"Calendar", "end", "24:00", ""},
      {"Calendar", "start", "", ""},
      {"Calendar", "start", "25:99",
       "Arbeitsbeginn (HH:MM): „25:99“ ist keine Uhrzeit im Format HH:MM (00:00 bis 24:00)"},
      {"Calendar", "end", "24:30",
       "Arbeitsende (HH:MM): „24:30“ ist keine Uhrzeit im Format HH:MM "
       "(00:00 bis 24:00)"},
      {"Calendar", "end", "8:5",
       "Arbeitsende (HH:MM): „8:5“ ist keine Uhrzeit im Format HH:MM "
       "(00:00 bis 24:00)"},
      {"Calendar", "workdays", "1, 2,3 ,4,5", ""},
      {"Calendar", "workdays", "Montag bis Freitag",
       "Arbeitstage (1=Mo … 7=So): „Montag bis Freitag“ – erwartet werden Wochentagsnummern von 1 "
       "(Mo) bis 7 (So), durch Kommas getrennt, z. B. 1,2,3,4,5"},
      {"Calendar", "workdays", "0,1",
       "Arbeitstage (1=Mo … 7=So): „0,1“ – erwartet werden Wochentagsnummern von 1 (Mo) bis 7 "
       "(So), durch Kommas getrennt, z. B. 1,2,3,4,5"},
      {"Calendar", "workdays", "1,,2",
       "Arbeitstage (1=Mo … 7=So): „1,,2“ – erwartet werden Wochentagsnummern von 1 (Mo) bis 7 "
       "(So), durch Kommas getrennt, z. B. 1,2,3,4,5"},
      {"Calendar", "holidays", "2026-12-24\n\n 2027-01-01 \n", ""},
      {"Calendar", "holidays", "2026-12-24\n24.12.2026",
       "Feiertage (JJJJ-MM-TT, eine Zeile je Tag): „24.12.2026“ ist kein Datum im Format "
       "JJJJ-MM-TT"},
      {"Calendar", "holidays", "2027-02-29",
       "Feiertage (JJJJ-MM-TT, eine Zeile je Tag): „2027-02-29“ ist kein Datum im Format "
       "JJJJ-MM-TT"},
      {"Organisation", "email", "info@brandt.example", ""},
      {"Organisation", "email", "keine-adresse",
       "E-Mail: „keine-adresse“ ist keine gültige E-Mail-Adresse"},
      {"User", "email", "pia@", "E-Mail: „pia@“ ist keine gültige E-Mail-Adresse"},
      {"User", "email", "a b@c.de", "E-Mail: „a b@c.de“ ist keine gültige E-Mail-Adresse"},
      {"User", "supportMailbox", "support@",
       "Support-Postfach (Adresse): „support@“ ist keine "
       "gültige E-Mail-Adresse"},
      {"Organisation", "phone", "+49 (0)30 123-45/6", ""},
      {"Organisation", "phone", "abc",
       "Telefon: „abc“ ist keine Telefonnummer (erlaubt sind Ziffern, Leerzeichen und + ( ) / -)"},
      {"User", "mobile", "0170 12+3",
       "Mobiltelefon: „0170 12+3“ ist keine Telefonnummer (erlaubt "
       "sind Ziffern, Leerzeichen und + ( ) / -)"},
      {"User", "phone", "12",
       "Telefon: „12“ ist keine Telefonnummer (erlaubt sind Ziffern, "
       "Leerzeichen und + ( ) / -)"},
      {"Subscription", "toAddresses", "a@b.de, c@d.de;e@f.de", ""},
      {"Subscription", "toAddresses", "a@b.de; kaputt",
       "An Adressen: „kaputt“ ist keine gültige E-Mail-Adresse"},
  };
  for (const Case& c : cases) {
    // errorOf returns an empty text when nothing fails, so a single comparison covers both the
    // passing and the refused rows.
    const std::string err = errorOf([&] { sanitizeProps(c.cls, Props{{c.key, c.value}}, false); });
    EXPECT_EQ(err, c.error) << c.cls << "." << c.key << " " << c.value.dump();
  }
}

TEST(Sanitize, ParseAnyTimeRefusesOtherForms) {
  ScopedEnv tz("TZ", "UTC");
  // Blanks are not trimmed here, month and day need two digits, and the ranges are checked: 30
  // February, hour 24 and second 60 are all refused. The calendar field for the end of work does
  // take 24:00, so the two readers are not interchangeable.
  for (const char* bad : {"", " 2025-03-01", "2025-3-01", "2025-02-30", "2025-03-01T24:00",
                          "2025-03-01T10:00:60", "2025-03-01 10:00", "1.3.2025"}) {
    EXPECT_EQ(errorOf([&] { parseAnyTime(bad); }), "ungültig") << bad;
  }
  // The hour is the exception to the two-digit rule: "9:05" is read and written back as 09:05.
  EXPECT_EQ(formatRFC3339(parseAnyTime("2025-03-01T9:05")), "2025-03-01T09:05:00Z");
}

// Text fields and diff depend on this form, so changing it changes stored titles and which edits
// count as changes. A float without a fraction prints like an integer (123456.0 gives "123456"),
// but 1e6 switches to an exponent. Inside lists null is "<nil>", whereas on its own it is empty.
// Map keys are printed in sorted order, so "a" comes before "b" although "b" is given first.
TEST(Sanitize, TextForm) {
  struct Case {
    Json in;
    const char* want;
  } cases[] = {
      {nullptr, ""},
      {"x", "x"},
      {false, "false"},
      {3, "3"},
      {2.5, "2.5"},
      {1e6, "1e+06"},
      {0.00001, "1e-05"},
      {123456.0, "123456"},
      {Json::array({1, nullptr, "a"}), "[1 <nil> a]"},
      {Json{{"b", 1}, {"a", Json::array({true})}}, "map[a:[true] b:1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(textForm(c.in), c.want) << c.in.dump();
}

// These checks need a transaction, because checkRels has to look up the objects behind the ids.
class RelCheck : public wi::WorkItemTest {};

TEST_F(RelCheck, RelationsMustNameLiveObjectsOfTheTargetClass) {
  write([&](Tx& tx) {
    const Obj* u = user(tx, "Uwe");
    const Obj* gone = add(tx, "User", {{"displayName", "Alt"}});
    // The object is only marked as deleted and keeps its id. It must give the same message as an
    // id that does not exist.
    tx.Mut(gone)->Deleted = true;
    const Obj* printer = add(tx, "Printer", {{"displayName", "P1"}});
    const Obj* act = add(tx, "ManualActivity", {{"title", "A"}});
    struct Case {
      const char* cls;
      const char* key;
      std::string id;
      const char* err;
    } cases[] = {
        {"Incident", "affectedUser", u->ID, ""},
        {"Incident", "affectedUser", "nope", "Betroffener Benutzer: Objekt nicht gefunden"},
        {"Incident", "affectedUser", gone->ID, "Betroffener Benutzer: Objekt nicht gefunden"},
        {"Incident", "affectedUser", printer->ID, "Betroffener Benutzer: falscher Objekttyp"},
        {"Incident", "affectedItems", printer->ID, ""},  // "CI" takes any configuration item
        {"Incident", "affectedItems", act->ID, "Betroffene Elemente: falscher Objekttyp"},
        {"Incident", "relatedItems", act->ID, ""},  // "WorkItem" takes activities too
        {"Incident", "notAField", "nope", ""},
    };
    for (const Case& c : cases) {
      // A key the class does not define is passed over without looking up its id, which is why
      // "notAField" with "nope" gives no error.
      EXPECT_EQ(errorOf([&] { checkRels(tx, c.cls, {{c.key, {c.id}}}); }), c.err) << c.key;
    }
  });
}

TEST(Sanitize, ValidateRequiredCountsFalseAndZeroAsFilled) {
  const Class& sloClass = *classByName("SLO");
  Obj o;
  o.Class = "SLO";
  // targetMinutes is a numeric zero on purpose: a test for truthiness would report it as missing.
  // The first error names the calendar instead, which shows that the zero and the queue were both
  // taken as filled.
  o.P = {{"displayName", "S"}, {"metric", "resolution"}, {"targetMinutes", 0}};
  o.Rel = {{"queue", {"q"}}};
  EXPECT_EQ(errorOf([&] { validateRequired(sloClass, o); }), "Pflichtfeld fehlt: Kalender");
  o.Rel["calendar"] = {"c"};
  EXPECT_EQ(errorOf([&] { validateRequired(sloClass, o); }), "");
  // A required text made of blanks counts as empty, although the key is present.
  o.P["displayName"] = "   ";
  EXPECT_EQ(errorOf([&] { validateRequired(sloClass, o); }), "Pflichtfeld fehlt: Name");
}

TEST(Sanitize, TemplateValuesAllOrNothing) {
  Obj tpl;
  tpl.Class = "Template";
  // The nested values mix the kinds that must be told apart: filled properties, an empty text, a
  // relation given as an array and a read-only field.
  tpl.P = {{"targetClass", "Incident"},
           {"values",
            {{"title", "Vorlage"},
             {"description", ""},
             {"impact", "1"},
             {"affectedItems", Json::array({"x"})},
             {"priority", 1}}}};
  Cleaned v = templateValues(tpl);
  EXPECT_EQ(v.P, (Props{{"impact", "1"}, {"title", "Vorlage"}}));  // no empty, no read-only
  EXPECT_EQ(v.Rel, (Rels{{"affectedItems", {"x"}}}));
  // One character over the title limit of 400 makes the whole template yield nothing, although
  // impact and affectedItems are still good. The caller gets two empty maps and no exception.
  tpl.P["values"]["title"] = std::string(401, 'x');
  v = templateValues(tpl);
  EXPECT_TRUE(v.P.empty() && v.Rel.empty());
}

TEST(Sanitize, DiffComparesTextForms) {
  Obj o;
  o.P = {{"n", 3}, {"flag", false}, {"t", "alt"}};
  o.Rel = {{"items", {"a", "b"}}};
  // The rows pin what counts as no change. A stored 3 equals "3", and a missing property equals an
  // empty text or false, as a stored false equals null. A missing relation equals an empty list,
  // but the order of ids matters, so "b", "a" differs from "a", "b". Changed properties come out
  // by key, "n" before "t" even when "t" is given first, and relations follow them.
  struct Case {
    Props p;
    Rels r;
    std::vector<std::string> fields;
  } cases[] = {
      {{{"n", "3"}}, {}, {}},
      {{{"missing", ""}}, {}, {}},
      {{{"missing", false}, {"flag", nullptr}}, {}, {}},
      {{{"t", "neu"}, {"n", 4}}, {}, {"n", "t"}},
      {{}, {{"items", {"b", "a"}}}, {"items"}},
      {{}, {{"none", {}}}, {}},
      {{{"t", "neu"}}, {{"items", {}}}, {"t", "items"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const Change& ch : diff(o, c.p, c.r)) got.push_back(ch.Field);
    EXPECT_EQ(got, c.fields);
  }
  std::vector<Change> ch = diff(o, {{"missing", "x"}}, {{"items", {"c"}}});
  // Stops the test before the indexing below can run past the end.
  ASSERT_EQ(ch.size(), 2u);
  // A property that was not stored reports null as its old value, not an empty text, even though
  // both compare as equal.
  EXPECT_TRUE(ch[0].Old.is_null());
  EXPECT_EQ(ch[1].Old, Json::array({"a", "b"}));
  EXPECT_EQ(ch[1].New, Json::array({"c"}));
}

}  // namespace
}  // namespace pelkar
