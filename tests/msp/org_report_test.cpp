// The quarterly customer report in process: the quarter keys, the duration and build texts,
// the colour rules of the overview cells, and the producer's name and not-found error.

#include "msp/org_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "../server/server_support.h"
#include "base/error.h"
#include "base/local_time.h"
#include "msp/module.h"
#include "server/app.h"
#include "store/store.h"
#include "support/scoped_tz.h"

namespace pelkar::testing {
namespace {

// The parse result is dereferenced unchecked, so pass only well-formed RFC 3339 literals.
Time qAt(const char* rfc) {
  return *parseRFC3339(rfc);
}

TEST(OrgReportTables, ParseQuarter) {
  // The expected bounds are Berlin midnights written in UTC, so they hold only under this zone.
  // Q1/2026 shows both offsets: it starts at 23:00Z in winter time and ends at 22:00Z in summer
  // time.
  ScopedTZ tz("Europe/Berlin");
  const Time now = qAt("2026-11-15T12:00:00Z");  // Q4/2026
  struct Case {
    const char* key;
    const char* label;
    const char* start;
    const char* end;
  };
  // Three outcomes are pinned. A well-formed key gives its quarter, in either letter case. With
  // the right shape but a bad part, only that part is replaced: quarter 0 or 5 becomes Q4 of the
  // given year, and "20x5" becomes the year of now while Q2 stays. Any other shape gives the
  // quarter that now lies in, here Q4/2026. The end is exclusive: Q3/2025 ends at the instant
  // Q4/2025 starts.
  const Case cases[] = {
      {"2025-Q3", "Q3/2025", "2025-06-30T22:00:00Z", "2025-09-30T22:00:00Z"},
      {"2025-q3", "Q3/2025", "2025-06-30T22:00:00Z", "2025-09-30T22:00:00Z"},
      {"2026-Q1", "Q1/2026", "2025-12-31T23:00:00Z", "2026-03-31T22:00:00Z"},
      {"2025-Q5", "Q4/2025", "2025-09-30T22:00:00Z", "2025-12-31T23:00:00Z"},
      {"2025-Q0", "Q4/2025", "2025-09-30T22:00:00Z", "2025-12-31T23:00:00Z"},
      {"20x5-Q2", "Q2/2026", "2026-03-31T22:00:00Z", "2026-06-30T22:00:00Z"},
      {"", "Q4/2026", "2026-09-30T22:00:00Z", "2026-12-31T23:00:00Z"},
      {"2025Q3", "Q4/2026", "2026-09-30T22:00:00Z", "2026-12-31T23:00:00Z"},
      {"2025-Q3x", "Q4/2026", "2026-09-30T22:00:00Z", "2026-12-31T23:00:00Z"},
      {"2025-X3", "Q4/2026", "2026-09-30T22:00:00Z", "2026-12-31T23:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Quarter q = parseQuarter(c.key, now);
    EXPECT_EQ(q.label, c.label);
    EXPECT_EQ(q.start, qAt(c.start));
    EXPECT_EQ(q.end, qAt(c.end));
  }
  // The last hours of a year in UTC are already the next local year's first quarter.
  EXPECT_EQ(parseQuarter("", qAt("2026-12-31T23:30:00Z")).label, "Q1/2027");
}

TEST(OrgReportTables, Texts) {
  // The unit is chosen before rounding: 23.96 stays in hours although it prints as 24,0, and days
  // start at exactly 24. 30 hours are 1.25 days, an exact tie that goes to the even 1,2. 0.35 has
  // no exact double and lies just below, hence 0,3. Zero and negative values give a dash, but a
  // tiny positive value such as 0.04 still gives a number.
  const std::pair<double, const char*> durs[] = {
      {0, "–"},          {-3, "–"},        {5.5, "5,5 Std."},  {23.96, "24,0 Std."},
      {24, "1,0 Tage"},  {30, "1,2 Tage"}, {0.04, "0,0 Std."}, {0.25, "0,2 Std."},
      {0.35, "0,3 Std."}};
  for (const auto& [h, want] : durs) EXPECT_EQ(durTxt(h), want) << h;

  // The build is the third dotted part and must consist of digits throughout. A missing, empty or
  // partly numeric part gives 0, so "19045x" is not read as 19045.
  const std::pair<const char*, int> builds[] = {
      {"10.0.19045.4529", 19045}, {"10.0.22631", 22631}, {"10.0", 0},   {"", 0},
      {"10.0.abc.1", 0},          {"10.0.19045x", 0},    {"10.0..1", 0}};
  for (const auto& [v, want] : builds) EXPECT_EQ(winBuild(v), want) << v;

  // Correct rounding, as printf does it: 4.25 is exact and rounds to even, 4.45 lies below.
  EXPECT_EQ(oneDecimalDE(4.5), "4,5");
  EXPECT_EQ(oneDecimalDE(4.25), "4,2");
  EXPECT_EQ(oneDecimalDE(4.0 / 3), "1,3");
  EXPECT_EQ(oneDecimalDE(14.0 / 3), "4,7");

  ScopedTZ tz("Europe/Berlin");
  EXPECT_EQ(fmtDateDE(Time{}), "");
  // 22:30Z is already 00:30 on 1 October in Berlin; the date is the local one.
  EXPECT_EQ(fmtDateDE(qAt("2025-09-30T22:30:00Z")), "01.10.2025");
}

TEST(OrgReportTables, CellColours) {
  EXPECT_EQ(scoreCell(69, 20, 40).Color, pdfAmber);
  // The bound is inclusive: 70 is green, 69 still amber. An empty basis, 0 of 0 below, is amber
  // and must not fail on the division.
  EXPECT_EQ(scoreCell(70, 28, 40).Color, pdfGreen);
  EXPECT_EQ(scoreCell(70, 28, 40).Text, "70 % (Basis: 28 von 40 umgesetzt)");
  EXPECT_EQ(scoreCell(0, 0, 0).Color, pdfAmber);

  ScopedTZ tz("Europe/Berlin");
  const Time now = qAt("2026-06-15T10:00:00Z");
  // A zero time stands for a restore test that was never recorded, and it is as red as one that is
  // too old.
  const pdfCell unset = restoreCell(Time{}, now);
  EXPECT_EQ(unset.Text, "nicht dokumentiert");
  EXPECT_EQ(unset.Color, pdfRed);
  const pdfCell old = restoreCell(qAt("2025-11-15T10:00:00Z"), now);  // seven months ago
  EXPECT_EQ(old.Text, "15.11.2025");
  EXPECT_EQ(old.Color, pdfRed);
  // Together with the case above, this places the limit between five and seven months without
  // fixing the exact day.
  EXPECT_EQ(restoreCell(qAt("2026-01-15T10:00:00Z"), now).Color, pdfBlack);  // five months
}

class OrgReportProducer : public ::testing::Test {
 protected:
  void SetUp() override {
    app = dir.app(modules());
    // The fixed clock puts the present in Q4/2025. The empty quarter key and the "erstellt am
    // 20.11.2025" text both depend on it.
    app->store().setClock([] { return qAt("2025-11-20T09:00:00Z"); });
    app->store().Write([&](Tx& tx) {
      Obj org;
      org.ID = "org1";
      org.Class = "Organisation";
      org.P["displayName"] = "Praxis Müller & Söhne";
      org.Deleted = true;  // a deleted customer still gets its report
      tx.Add(std::move(org));
      // An existing object of another class, so that the not-found test can tell a wrong class
      // from an unknown id.
      Obj user;
      user.ID = "u1";
      user.Class = "User";
      user.P["displayName"] = "Anna";
      tx.Add(std::move(user));
    });
  }
  static Modules modules() {
    static const Module* const kModules[] = {&modelModule(), &serverModule(), &mspModule()};
    return kModules;
  }
  ScopedTZ tz{"Europe/Berlin"};
  // Declared before app, so that app is destroyed first and the directory outlives it.
  ServerTestDir dir;
  std::unique_ptr<App> app;
};

TEST_F(OrgReportProducer, NameAndNotFound) {
  const OrgReport rep = orgReportPDF(*app, "org1", "2025-q3");
  // The file name spells out ü as ue, ö as oe and & as und, and turns blanks and the slash of
  // Q3/2025 into hyphens.
  EXPECT_EQ(rep.name, "Kundenbericht-Praxis-Mueller-und-Soehne-Q3-2025");
  EXPECT_TRUE(rep.bytes.starts_with("%PDF-"));
  // The search runs over the raw bytes and stops before the umlaut, whose encoding in the PDF need
  // not be UTF-8.
  EXPECT_NE(rep.bytes.find("Kundenbericht Q3/2025 Praxis M"), std::string::npos);
  EXPECT_EQ(orgReportPDF(*app, "org1", "").name, "Kundenbericht-Praxis-Mueller-und-Soehne-Q4-2025");

  // An unknown id, a user's id and an empty one must all end in the same 404 and the same text.
  for (const char* id : {"nope", "u1", ""}) {
    SCOPED_TRACE(id);
    try {
      orgReportPDF(*app, id, "2025-Q3");
      ADD_FAILURE() << "no error";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status(), 404);
      EXPECT_STREQ(e.what(), "Objekt nicht gefunden");
    }
  }
}

// The document's text as pdftotext reads it, runs of white space made single blanks.
std::string reportText(const std::string& bytes, const std::string& path) {
  {
    // The inner block closes the stream, and so flushes it, before pdftotext opens the file.
    std::ofstream f(path, std::ios::binary);
    f << bytes;
  }
  std::string out;
  // The path stands in single quotes in a shell command, so it must not contain one itself. If the
  // tool is not installed, the shell still starts and the text comes back empty, which makes the
  // searches for expected text fail.
  FILE* p = popen(("pdftotext -raw -enc UTF-8 '" + path + "' -").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  std::istringstream words(out);
  // Single blanks let an expected string run across line breaks and table cells in the PDF.
  std::string text, w;
  while (words >> w) text += (text.empty() ? "" : " ") + w;
  return text;
}

TEST_F(OrgReportProducer, WhatTheQuarterShows) {
  app->store().Write([&](Tx& tx) {
    const auto add = [&](const char* cls, const char* id, Props p, const char* created) {
      Obj o;
      o.ID = id;
      o.Class = cls;
      o.P = std::move(p);
      o.Rel["org"] = {"org1"};
      // Created is set by hand because it decides in which quarter a ticket counts as new.
      o.Created = qAt(created);
      tx.Add(std::move(o));
    };
    // Resolved 30 hours after it was opened; its rating is stored as a float, as a reloaded
    // store reads numbers back.
    add("Incident", "i1",
        {{"resolvedDate", "2025-08-02T14:00:00Z"},
         {"csatScore", 4.0},
         {"csatSent", "2025-08-03T10:00:00Z"}},
        "2025-08-01T08:00:00Z");
    // Integer and float ratings are averaged together: (4.0 + 5) / 2 gives "Ø 4,5". With no
    // resolvedDate, this ticket counts as new but not as solved.
    add("ServiceRequest", "s1", {{"csatScore", 5}, {"csatSent", "2025-09-02T10:00:00Z"}},
        "2025-09-01T08:00:00Z");
    // Rated in the quarter, but its survey went out before: not counted.
    add("Incident", "i2", {{"csatScore", 1}, {"csatSent", "2025-06-30T21:00:00Z"}},
        "2025-06-01T08:00:00Z");
    // Support and warranty both end in October, after the quarter but before the report is made.
    // The row therefore shows that they are not judged by the quarter's last day.
    add("WindowsComputer", "w1",
        {{"displayName", "PC-EMPFANG"},
         {"manufacturer", " Dell"},
         {"model", "OptiPlex "},
         {"intuneId", "d-1"},
         {"encrypted", true},
         {"osVersion", "10.0.19045.4529"},
         {"warrantyEnd", "2025-10-15T00:00:00+02:00"}},
        "2025-01-01T08:00:00Z");
    // Without an "encrypted" property the device counts as unencrypted, yet that alone does not
    // put it in the device list. Its build 26100 is not Windows 10, so its name must not appear.
    add("WindowsComputer", "w2",
        {{"displayName", "PC-CHEF"}, {"intuneId", "d-2"}, {"osVersion", "10.0.26100.1"}},
        "2025-01-01T08:00:00Z");
    tx.Mut("org1")->P["backupLastTested"] = "2025-03-01";
  });
  // A sibling of the data directory; each report overwrites the one before.
  const std::string path = dir.dataDir() + "-bericht.pdf";

  const std::string q3 = reportText(orgReportPDF(*app, "org1", "2025-Q3").bytes, path);
  // The two new tickets are i1 and s1, as i2 dates from June. Only i1 is solved, after 30 hours or
  // 1.25 days, printed as 1,2.
  for (const char* want :
       {"Kundenbericht Q3/2025", "Zeitraum 01.07.2025 – 30.09.2025 · erstellt am 20.11.2025",
        "2 neu · 1 gelöst · Ø Lösungszeit 1,2 Tage", "Ø 4,5 von 5 (2 Bewertungen)",
        "Tickets nach Art", "07/2025", "08/2025", "09/2025",
        "2 verwaltet · 0 nicht konform · 1 unverschlüsselt · 1 mit Windows 10",
        "PC-EMPFANG Dell OptiPlex Windows 10 – Support seit 14.10.2025 beendet · Garantie "
        "abgelaufen am 15.10.2025",
        "Rücksicherung getestet 01.03.2025"}) {
    EXPECT_NE(q3.find(want), std::string::npos) << want << "\n" << q3;
  }
  EXPECT_EQ(q3.find("PC-CHEF"), std::string::npos);

  // In a quarter without tickets the chart by kind is dropped, but the three months are still
  // named and the averages turn into a dash or a sentence.
  const std::string q1 = reportText(orgReportPDF(*app, "org1", "2025-Q1").bytes, path);
  EXPECT_EQ(q1.find("Tickets nach Art"), std::string::npos) << q1;
  for (const char* want : {"01/2025", "02/2025", "03/2025", "0 neu · 0 gelöst · Ø Lösungszeit –",
                           "keine Bewertungen im Zeitraum"}) {
    EXPECT_NE(q1.find(want), std::string::npos) << want << "\n" << q1;
  }
  // The clocks went forward on the quarter's last day.
  EXPECT_NE(reportText(orgReportPDF(*app, "org1", "2024-Q1").bytes, path)
                .find("Zeitraum 01.01.2024 – 31.03.2024"),
            std::string::npos);
}

}  // namespace
}  // namespace pelkar::testing
