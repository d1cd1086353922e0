// The calendar and contact export of mailbox snapshots, read back by independent readers
// (python3-icalendar with python3-dateutil for recurrences, python3-vobject for vCards).

#include "m365backup/mail/export.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/content_line.h"
#include "base/text.h"
#include "m365backup/mb_service_fixture.h"
#include "m365backup/repository/repo.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

// Lines of a folded file without their CR LF; fails the test on a bare LF or a long line.
std::vector<std::string> physicalLines(const std::string& file, size_t max) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < file.size()) {
    const size_t crlf = file.find("\r\n", from);
    EXPECT_NE(crlf, std::string::npos);
    // With no CR LF left, npos + 2 would wrap round to 1 and the scan would start over without
    // end, so the loop stops here after the failed expectation.
    if (crlf == std::string::npos) break;
    out.push_back(file.substr(from, crlf - from));
    // The size counts octets without the CR LF, but with the leading blank of a continuation line.
    EXPECT_LE(out.back().size(), max) << out.back();
    from = crlf + 2;
  }
  // A fold inside a multi-octet character would put CR LF and a blank between its octets and make
  // the file invalid UTF-8, so this check also covers where the lines were cut.
  EXPECT_TRUE(validUtf8(file));
  return out;
}

// Takes out CR LF together with one following blank, so "a\r\n a" becomes "aa". A second blank
// belongs to the value and stays, and line ends before any other character are kept.
std::string unfold(const std::string& file) {
  return replaceAll(file, "\r\n ", "");
}

// Runs a python3 script over one file; its output, the test failed on a non-zero exit.
std::string python(const std::string& script, const std::string& content) {
  // The directory holds both the script and its input, so it has to outlive the tool run below.
  testing::TempDir d;
  // The stream is a temporary, closed and flushed at the end of the statement, before python3
  // opens the file.
  std::ofstream(d.file("peer.py")) << script;
  // Binary mode hands the CR LF line ends to the reader exactly as the export wrote them.
  std::ofstream(d.file("data"), std::ios::binary) << content;
  const testing::ToolResult r =
      testing::runTool("/usr/bin/python3 " + d.file("peer.py") + " " + d.file("data"));
  // The output is attached to the failure, since the exit status alone would not show what the
  // script had printed.
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

// Pins the two escapers and the folding on their own, so that a failure in the whole-file tests
// further down can be told apart from a wrong escape or cut.
TEST(MbMailExport, EscapingAndFolding) {
  EXPECT_EQ(mbICSEsc("a,b;c\\d"), "a\\,b\\;c\\\\d");
  // For the calendar both CR LF and a lone LF turn into a backslash and an n, while a lone CR
  // passes through unchanged.
  EXPECT_EQ(mbICSEsc("eins\r\nzwei\ndrei\rvier"), "eins\\nzwei\\ndrei\rvier");
  EXPECT_EQ(mbVCFEsc("a,b;c\\d"), "a\\,b\\;c\\\\d");
  // The vCard escaper replaces the LF alone: the CR in front of it survives, so "\r\n" comes out
  // as a CR followed by a backslash and an n. The contact test relies on the same result.
  EXPECT_EQ(mbVCFEsc("eins\r\nzwei\n"), "eins\r\\nzwei\\n");

  // Even an empty line gets its CR LF, because the folding also writes the line end.
  EXPECT_EQ(mbFold(""), "\r\n");
  EXPECT_EQ(mbFold(std::string(73, 'a')), std::string(73, 'a') + "\r\n");
  // The limit is 73 octets before the CR LF: the 74th moves to a continuation line behind one
  // blank.
  EXPECT_EQ(mbFold(std::string(74, 'a')), std::string(73, 'a') + "\r\n a\r\n");
  // Two-octet characters: 36 fit on the first line (72 octets), 36 after each blank.
  std::string umlauts;
  // "ä" takes two octets in UTF-8, which makes 80 characters and 160 octets.
  for (int i = 0; i < 80; ++i) umlauts += "ä";
  const std::string f = mbFold(umlauts);
  const std::vector<std::string> lines = physicalLines(f, 73);
  // 80 characters split into 36, 36 and 8. The assertion stops the test here because the lines are
  // indexed next.
  ASSERT_EQ(lines.size(), 3u);
  // 73 is odd, so a 37th character would need octets 73 and 74. It moves to the next line whole,
  // leaving 72.
  EXPECT_EQ(lines[0].size(), 72u);
  // The blank plus 36 characters of two octets gives exactly 73.
  EXPECT_EQ(lines[1].size(), 73u);
  // Unfolding gives back the input and the final CR LF, so the folding neither loses nor adds
  // anything.
  EXPECT_EQ(unfold(f), umlauts + "\r\n");
  // A byte that is no UTF-8 becomes U+FFFD, never a split character.
  EXPECT_EQ(mbFold("a\xff"
                   "b"),
            "a\xef\xbf\xbd"
            "b\r\n");
  // This function takes the limit as an argument: with 75, the 76th octet is the first one on the
  // continuation line.
  EXPECT_EQ(foldContentLine(std::string(76, 'x'), 75), std::string(75, 'x') + "\r\n x\r\n");
}

TEST(MbMailExport, TimesAndRecurrenceRules) {
  // A Graph time object and the UTC stamp expected from it; nullopt stands for input that gives no
  // time at all.
  struct TimeCase {
    Json v;
    std::optional<std::string> want;
  } times[] = {
      {{{"dateTime", "2024-07-01T08:00:00.0000000"}, {"timeZone", "Europe/Berlin"}},
       "20240701T060000Z"},
      {{{"dateTime", "2024-01-15T08:00:00"}, {"timeZone", "Europe/Berlin"}}, "20240115T070000Z"},
      {{{"dateTime", "2024-07-01T08:00:00.0000000"}, {"timeZone", "utc"}}, "20240701T080000Z"},
      {{{"dateTime", "2024-07-01T08:00:00.0000000"}, {"timeZone", "W. Europe Standard Time"}},
       "20240701T080000Z"},
      {{{"dateTime", "2024-07-01T08:00:00Z"}}, "20240701T080000Z"},
      {{{"dateTime", "2024-07-01T08:00"}}, std::nullopt},
      {{{"dateTime", "2024-13-01T08:00:00"}}, std::nullopt},
      {{{"dateTime", ""}}, std::nullopt},
      {{{"dateTime", 5}}, std::nullopt},
      {"2024-07-01T08:00:00", std::nullopt},
  };
  // 08:00 in Berlin is 06:00 UTC in July and 07:00 in January, so the offset has to follow the
  // date. The zone name "utc" is accepted in lower case, and a missing zone reads as UTC. A time
  // without seconds, month 13, an empty or numeric dateTime and a value that is no object give
  // nullopt.
  for (const TimeCase& c : times) EXPECT_EQ(mbICSTime(c.v), c.want) << c.v.dump();

  // A Graph recurrence and the rule text expected from it. The dateutil check after the loop picks
  // entries 2 and 3 by index, so new cases belong behind those two.
  struct RuleCase {
    Json rec;
    std::string want;
    // Decides the form of UNTIL: a timed event gets the end of the last day, 20251231T235959Z, an
    // all-day event the bare date 20251231.
    bool allDay = false;
  } rules[] = {
      {{{"pattern", {{"type", "weekly"}, {"interval", 2}, {"daysOfWeek", {"monday", "wednesday"}}}},
        {"range", {{"type", "endDate"}, {"endDate", "2025-12-31"}}}},
       "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;UNTIL=20251231T235959Z"},
      {{{"pattern",
         {{"type", "absoluteMonthly"},
          {"interval", 1},
          {"dayOfMonth", 15},
          {"daysOfWeek", {"monday"}}}},
        {"range", {{"type", "numbered"}, {"numberOfOccurrences", 10}}}},
       "FREQ=MONTHLY;BYMONTHDAY=15;COUNT=10"},
      {{{"pattern", {{"type", "relativeMonthly"}, {"daysOfWeek", {"monday"}}, {"index", "first"}}},
        {"range", {{"type", "noEnd"}}}},
       "FREQ=MONTHLY;BYDAY=1MO"},
      {{{"pattern",
         {{"type", "relativeYearly"},
          {"daysOfWeek", {"friday"}},
          {"index", "last"},
          {"month", 3}}}},
       "FREQ=YEARLY;BYDAY=-1FR;BYMONTH=3"},
      {{{"pattern", {{"type", "absoluteYearly"}, {"dayOfMonth", 24}, {"month", 12}}}},
       "FREQ=YEARLY;BYMONTH=12;BYMONTHDAY=24"},
      {{{"pattern", {{"type", "absoluteYearly"}, {"dayOfMonth", 24}, {"month", 13}}}},
       "FREQ=YEARLY;BYMONTHDAY=24"},
      {{{"pattern", {{"type", "daily"}}},
        {"range", {{"type", "endDate"}, {"endDate", "2025-12-31"}}}},
       "FREQ=DAILY;UNTIL=20251231",
       true},
      {{{"pattern", {{"type", "weekly"}, {"daysOfWeek", {"monday", "funday", "sunday"}}}},
        {"range", {{"type", "endDate"}, {"endDate", "2025"}}}},
       "FREQ=WEEKLY;BYDAY=MO,,SU"},
      {{{"pattern", {{"type", "daily"}}}, {"range", {{"type", "numbered"}}}}, "FREQ=DAILY;COUNT=0"},
      {{{"pattern", {{"type", "hourly"}}}}, ""},
      {{{"pattern", "weekly"}}, ""},
  };
  // An interval of 1 is left out as the default of the rule format. Fields foreign to the pattern
  // type are ignored, such as daysOfWeek beside absoluteMonthly, and month 13 is dropped. An end
  // date that does not parse leaves the rule without UNTIL. An unknown type, or a pattern that is
  // no object, gives an empty string.
  for (const RuleCase& c : rules) EXPECT_EQ(mbRRule(c.rec, c.allDay), c.want) << c.rec.dump();

  // The mended positions and months give the right dates.
  const std::string got = python(
      "import sys, datetime\n"
      "from dateutil.rrule import rrulestr\n"
      "start = datetime.datetime(2025, 1, 1, 9, 0)\n"
      "for line in open(sys.argv[1]).read().split('\\n'):\n"
      "  if line:\n"
      "    print(' '.join(d.strftime('%m-%d') for d in rrulestr(line, dtstart=start)"
      ".between(start, datetime.datetime(2025, 12, 31, 23, 0), inc=True)))\n",
      mbRRule(rules[2].rec) + "\n" + mbRRule(rules[3].rec) + "\n");
  // The first line holds the first Monday of each month of 2025, from BYDAY=1MO. The second holds
  // the last Friday of March, the 28th, from BYDAY=-1FR with BYMONTH=3.
  EXPECT_EQ(got,
            "01-06 02-03 03-03 04-07 05-05 06-02 07-07 08-04 09-01 10-06 11-03 12-01\n"
            "03-28\n");
}

// Builds a complete Graph event that the tests vary. It carries a lastModifiedDateTime, so its
// DTSTAMP is fixed and exports can be compared as text.
Json event(Json extra) {
  Json e = {{"type", "singleInstance"},
            {"iCalUId", "uid-1"},
            {"lastModifiedDateTime", "2024-06-01T10:00:00Z"},
            {"start", {{"dateTime", "2024-07-01T08:00:00.0000000"}, {"timeZone", "Europe/Berlin"}}},
            {"end", {{"dateTime", "2024-07-01T09:00:00.0000000"}, {"timeZone", "Europe/Berlin"}}},
            {"subject", "Besprechung"}};
  // update replaces whole top-level keys and does not merge below them: a case that passes its own
  // "start" has to give the dateTime and the timeZone again.
  e.update(extra);
  return e;
}

// Exports one list that mixes ordinary, sparse and unusable entries, compares the unfolded text
// and then lets icalendar parse the same bytes.
TEST(MbMailExport, CalendarFile) {
  std::string body4001;
  // 4001 characters but 6001 octets, since every second one is a two-octet "ö". A cut at 4000
  // octets would therefore give a different text than one at 4000 characters.
  for (int i = 0; i < 4001; ++i) body4001 += i % 2 ? "ö" : "x";
  // The occurrence, the exception and the bare string must leave no event behind. The entry with
  // nothing but a start must still give one.
  const Json events = Json::array({
      event({{"location", {{"displayName", "Raum 1; Etage 2"}}},
             {"organizer", {{"emailAddress", {{"name", "Anna"}, {"address", "anna@k.de"}}}}},
             {"attendees", Json::array({{{"emailAddress", {{"address", "b@k.de"}}}},
                                        {{"emailAddress", {{"name", "Leer"}, {"address", ""}}}}})},
             {"recurrence",
              {{"pattern", {{"type", "weekly"}, {"interval", 2}, {"daysOfWeek", {"monday"}}}},
               {"range", {{"type", "endDate"}, {"endDate", "2025-12-31"}}}}}}),
      event({{"iCalUId", "uid-2"},
             {"start", {{"dateTime", "2024-07-01T08:00:00.0000000"}, {"timeZone", "UTC"}}},
             {"body", {{"contentType", "text"}, {"content", body4001}}}}),
      event(
          {{"iCalUId", "uid-3"},
           {"start",
            {{"dateTime", "2024-07-01T08:00:00.0000000"}, {"timeZone", "W. Europe Standard Time"}}},
           {"body", {{"contentType", "HTML"}, {"content", "<p>Hallo <b>Welt</b></p>"}}}}),
      event({{"iCalUId", "uid-4"},
             {"isAllDay", true},
             {"start", {{"dateTime", "2024-12-24T00:00:00.0000000"}, {"timeZone", "UTC"}}},
             {"end", {{"dateTime", "2024-12-25T00:00:00.0000000"}, {"timeZone", "UTC"}}},
             {"body", {{"content", "   \r\n "}}},
             {"organizer", {{"emailAddress", {{"name", "Ohne"}, {"address", ""}}}}}}),
      // All day in a named zone: the calendar day as stored, not the UTC evening before.
      event(
          {{"iCalUId", "uid-7"},
           {"isAllDay", true},
           {"start", {{"dateTime", "2026-08-14T00:00:00.0000000"}, {"timeZone", "Europe/Berlin"}}},
           {"end", {{"dateTime", "2026-08-15T00:00:00.0000000"}, {"timeZone", "Europe/Berlin"}}}}),
      event({{"iCalUId", "uid-5"}, {"type", "occurrence"}}),
      event({{"iCalUId", "uid-6"}, {"type", "exception"}}),
      Json{{"start", {{"dateTime", "2024-07-02T08:00:00"}}}},
      "kein Termin",
  });
  const std::string ics = mbEventsICS(events);
  // Called for its checks alone; the returned lines are not needed.
  physicalLines(ics, 73);
  // Compares everything before the first event, so an extra or reordered header line would show as
  // well.
  EXPECT_EQ(ics.substr(0, ics.find("BEGIN:VEVENT")),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//TOLVI IT-Systemhaus//Pelkar-Sicherung//"
            "DE\r\nCALSCALE:GREGORIAN\r\n");
  // The long lines are folded at places that depend on their length, so the expected pieces are
  // searched in the unfolded text.
  const std::string u = unfold(ics);
  // Each piece spans several neighbouring lines, which fixes their order and shows that nothing
  // stands between them. For uid-4, SUMMARY is directly followed by ORGANIZER, so a body of mere
  // white space gave no DESCRIPTION.
  for (const char* want : {
           "UID:uid-1\r\nDTSTAMP:20240601T100000Z\r\nDTSTART:20240701T060000Z\r\n"
           "DTEND:20240701T070000Z\r\nSUMMARY:Besprechung\r\nLOCATION:Raum 1\\; Etage 2\r\n"
           "ORGANIZER:mailto:anna@k.de\r\nATTENDEE:mailto:b@k.de\r\n"
           "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO;UNTIL=20251231T235959Z\r\nEND:VEVENT\r\n",
           "UID:uid-2\r\nDTSTAMP:20240601T100000Z\r\nDTSTART:20240701T080000Z\r\n",
           "UID:uid-3\r\nDTSTAMP:20240601T100000Z\r\nDTSTART:20240701T080000Z\r\n",
           "DTSTART;VALUE=DATE:20241224\r\nDTEND;VALUE=DATE:20241225\r\nSUMMARY:Besprechung\r\n"
           "ORGANIZER:mailto:\r\nEND:VEVENT\r\n",
           "UID:uid-7\r\nDTSTAMP:20240601T100000Z\r\nDTSTART;VALUE=DATE:20260814\r\n"
           "DTEND;VALUE=DATE:20260815\r\n",
           "UID:<nil>@tolvi-sicherung\r\n",
           "DTSTART:20240702T080000Z\r\nSUMMARY:<nil>\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
       }) {
    EXPECT_NE(u.find(want), std::string::npos) << want << "\n" << u;
  }
  // Occurrences and exceptions of a series are left out; the recurring event itself carries the
  // RRULE.
  EXPECT_EQ(u.find("uid-5"), std::string::npos);
  EXPECT_EQ(u.find("uid-6"), std::string::npos);
  // An attendee without an address gets no line, unlike the organizer of uid-4, whose line is
  // written with an empty address.
  EXPECT_EQ(u.find("ATTENDEE:mailto:\r\n"), std::string::npos);
  // The body is cut after 4000 characters and marked with an ellipsis, which makes the 4001
  // characters the Python reader counts below.
  EXPECT_NE(u.find("DESCRIPTION:" + std::string(cutRunes(body4001, 4000)) + "…\r\n"),
            std::string::npos);
  EXPECT_EQ(u.find("<b>"), std::string::npos);
  // The event without lastModifiedDateTime is stamped now.
  const size_t nil = u.find("UID:<nil>@tolvi-sicherung\r\nDTSTAMP:");
  // The offsets below are relative to this position and would mean nothing if the search had
  // failed.
  ASSERT_NE(nil, std::string::npos);
  // 35 is the length of the searched text: 27 for the UID line with its CR LF and 8 for
  // "DTSTAMP:". The stamp behind it has 16 characters, as in 20240601T100000Z.
  EXPECT_EQ(u.substr(nil + 35, 16).size(), 16u);
  EXPECT_EQ(u[nil + 35 + 15], 'Z');
  // Two four-digit years compare as text just as they do as numbers.
  EXPECT_GE(u.substr(nil + 35, 4), "2026");

  const std::string peer = python(
      "import sys, icalendar\n"
      "cal = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())\n"
      "for e in cal.walk('VEVENT'):\n"
      "  d = e.get('DESCRIPTION')\n"
      "  print(e['UID'], e['DTSTART'].to_ical().decode(), e.get('RRULE', {}).get('FREQ'),"
      " len(d) if d else 0, e.get('LOCATION'))\n",
      ics);
  // The reader sees the location without its backslash, so the escaping is undone correctly. The
  // HTML body of uid-3 has length 10, which is "Hallo Welt" without the tags. The all-day events
  // stay bare dates.
  EXPECT_EQ(peer,
            "uid-1 20240701T060000Z ['WEEKLY'] 0 Raum 1; Etage 2\n"
            "uid-2 20240701T080000Z None 4001 None\n"
            "uid-3 20240701T080000Z None 10 None\n"
            "uid-4 20241224 None 0 None\n"
            "uid-7 20260814 None 0 None\n"
            "<nil>@tolvi-sicherung 20240702T080000Z None 0 None\n");

  // An empty list still gives a complete calendar without events, whereas an empty contact list
  // gives an empty text.
  EXPECT_EQ(mbEventsICS(Json::array()),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//TOLVI IT-Systemhaus//Pelkar-Sicherung//"
            "DE\r\nCALSCALE:GREGORIAN\r\nEND:VCALENDAR\r\n");
}

// Exports an empty contact, a full one and one with a value of the wrong type, then reads the
// cards back with vobject.
TEST(MbMailExport, ContactFile) {
  // The order matters: the text comparison expects the empty contact first, and the LF variant
  // further down changes the entry at index 1.
  const Json contacts = Json::array({
      Json::object(),
      {{"givenName", "Lena"},
       {"surname", "Kraus, geb. Maier"},
       {"companyName", "Kunde GmbH"},
       {"department", "Einkauf"},
       {"jobTitle", "Leitung"},
       {"emailAddresses", Json::array({{{"address", "lena@kunde.de"}}, {{"address", ""}}, 5})},
       {"businessPhones", {"+49 30 1", "+49 30 2"}},
       {"homePhones", {"+49 30 3"}},
       {"mobilePhone", "+49 170 4"},
       {"businessAddress",
        {{"street", "Hauptstr. 1"},
         {"city", "Berlin"},
         {"postalCode", "10115"},
         {"countryOrRegion", "Deutschland"}}},
       {"homeAddress", {{"postalCode", "10117"}}},
       {"personalNotes", std::string("Notiz\r\nZeile zwei; ") + std::string(120, 'n')}},
      {{"displayName", "Büro Nord"}, {"givenName", 7}},
  });
  const std::string vcf = mbContactsVCF(contacts);
  physicalLines(vcf, 73);
  const std::string u = unfold(vcf);
  // 50 is the full length of the empty contact's card: 13 + 13 + 8 + 5 + 11 octets. N and FN are
  // written even without a name, because vCard 3.0 requires both.
  EXPECT_EQ(u.substr(0, 50), "BEGIN:VCARD\r\nVERSION:3.0\r\nN:;;;;\r\nFN:\r\nEND:VCARD\r\n");
  // Without a displayName, FN is put together from given name and surname. The empty address and
  // the number 5 among the e-mail entries give no line. The region missing from the business
  // address keeps its empty place between city and postal code, so the later fields do not shift.
  // The numeric givenName counts as absent.
  for (const char* want : {
           "N:Kraus\\, geb. Maier;Lena;;;\r\nFN:Lena Kraus\\, geb. Maier\r\n"
           "ORG:Kunde GmbH;Einkauf\r\nTITLE:Leitung\r\nEMAIL;TYPE=INTERNET:lena@kunde.de\r\n"
           "TEL;TYPE=WORK,VOICE:+49 30 1\r\nTEL;TYPE=WORK,VOICE:+49 30 2\r\n"
           "TEL;TYPE=HOME,VOICE:+49 30 3\r\nTEL;TYPE=CELL:+49 170 4\r\n"
           "ADR;TYPE=WORK:;;Hauptstr. 1;Berlin;;10115;Deutschland\r\nNOTE:Notiz\r\\nZeile",
           "N:;;;;\r\nFN:Büro Nord\r\nEND:VCARD\r\n",
       }) {
    EXPECT_NE(u.find(want), std::string::npos) << want << "\n" << u;
  }
  // A home address that has nothing but a postal code is not written.
  EXPECT_EQ(u.find("ADR;TYPE=HOME"), std::string::npos);
  // No contacts means no text at all, since a vCard file has no frame around its cards.
  EXPECT_EQ(mbContactsVCF(Json::array()), "");

  // A CR kept in a note ends the line for vCard readers, so the reader gets notes with LF.
  Json lf = contacts;
  // Index 1 is the full contact; its note is the same as before with an LF in place of the CR LF.
  lf[1]["personalNotes"] = "Notiz\nZeile zwei; " + std::string(120, 'n');
  const std::string peer = python(
      "import sys, vobject\n"
      "for c in vobject.readComponents(open(sys.argv[1], encoding='utf-8').read()):\n"
      "  tels = [t.value for t in c.contents.get('tel', [])]\n"
      "  adr = [str(a.value.code) for a in c.contents.get('adr', [])]\n"
      "  note = c.contents.get('note', [])\n"
      "  print(repr(c.fn.value), repr(c.n.value.family), tels, adr, note and len(note[0].value))\n",
      mbContactsVCF(lf));
  // The note has 138 characters after unescaping: 18 up to and including the blank behind "zwei;",
  // then 120 times n. The one postal code shows again that the home address is missing.
  EXPECT_EQ(peer,
            "'' '' [] [] []\n"
            "'Lena Kraus, geb. Maier' 'Kraus, geb. Maier' ['+49 30 1', '+49 30 2', '+49 30 3', "
            "'+49 170 4'] ['10115'] 138\n"
            "'Büro Nord' '' [] [] []\n");
}

// Ids, addresses and phone numbers are written unescaped: a line break in one must not end
// the line and start an event or card of its own.
TEST(MbMailExport, UnescapedValuesStayOnTheirLine) {
  // Mixes CR LF with a bare LF, since either of them could end a line for a lenient reader.
  const std::string inject = "x\r\nEND:VEVENT\r\nBEGIN:VEVENT\nSUMMARY:fremd";
  // The same value serves as organizer and attendee, so that one export covers the id and both
  // address lines.
  const Json rcpt = {{"emailAddress", {{"address", inject}}}};
  const std::string ics = unfold(mbEventsICS(Json::array(
      {Json{{"iCalUId", inject}, {"subject", "S"}, {"organizer", rcpt}, {"attendees", {rcpt}}}})));
  size_t events = 0;
  // Unfolded lines may be longer than the folding limit, hence the generous maximum.
  for (const std::string& l : physicalLines(ics, 10000)) {
    // Adds one for a line that is exactly BEGIN:VEVENT; the same text inside a longer line does
    // not count.
    events += l == "BEGIN:VEVENT";
    EXPECT_NE(l, "SUMMARY:fremd");
  }
  EXPECT_EQ(events, 1u) << ics;
  // The line breaks are removed and the rest of the value is kept, all of it on the UID line.
  EXPECT_NE(ics.find("UID:xEND:VEVENTBEGIN:VEVENTSUMMARY:fremd\r\n"), std::string::npos) << ics;

  // The same attempt for a card, placed in the e-mail address and in all three kinds of phone
  // number.
  const std::string card = "1\r\nEND:VCARD\r\nBEGIN:VCARD\nFN:fremd";
  const std::string vcf =
      unfold(mbContactsVCF(Json::array({Json{{"emailAddresses", {{{"address", card}}}},
                                             {"businessPhones", {card}},
                                             {"homePhones", {card}},
                                             {"mobilePhone", card}}})));
  size_t cards = 0;
  for (const std::string& l : physicalLines(vcf, 10000)) {
    cards += l == "BEGIN:VCARD";
    EXPECT_NE(l, "FN:fremd");
  }
  // One contact went in, so a second BEGIN:VCARD line could only stem from one of the values.
  EXPECT_EQ(cards, 1u) << vcf;
}

// Runs the exports on lists kept in the repository and compares them with the direct exports of
// the same JSON.
TEST(MbMailExport, StoredLists) {
  testing::ServiceFixture f;
  f.addCustomer("4711");
  std::unique_ptr<mbRepo> repo = f.svc->openRepo(CancelCtx(), *f.svc->tenant("4711"));
  // No ids at all means that the snapshot holds no calendar, which gives an empty text and not an
  // empty calendar.
  EXPECT_EQ(mbTreeICS(CancelCtx(), *repo, {}), "");
  EXPECT_EQ(mbTreeVCF(CancelCtx(), *repo, repo->PutJSON(CancelCtx(), Json::array())), "");
  const Json events = Json::array({event(Json::object())});
  // The two exports can be equal because the event brings its own DTSTAMP; without
  // lastModifiedDateTime the current time would be part of both.
  EXPECT_EQ(mbTreeICS(CancelCtx(), *repo, repo->PutJSON(CancelCtx(), events)), mbEventsICS(events));
  const Json contacts = Json::array({{{"displayName", "X"}}});
  EXPECT_EQ(mbTreeVCF(CancelCtx(), *repo, repo->PutJSON(CancelCtx(), contacts)),
            mbContactsVCF(contacts));
  // Nothing is stored under this id. That has to be an error, as an empty export would look like a
  // mailbox without events.
  EXPECT_THROW(mbTreeICS(CancelCtx(), *repo, {std::string(64, 'b')}), std::exception);
}

}  // namespace
}  // namespace pelkar
