// The seven ISO export tables over a fixture store: their place in the kinds list, their
// columns without rows, their counts, the target rule of the incidents, the order of the registers,
// the review decisions of a change, the completions of a maintenance plan, the rotation of a
// credential, the appointments and the expiry dates of one customer alone.
#include <gtest/gtest.h>

#include "audit_fixture.h"
#include "base/local_time.h"
#include "msp/audit/iso_tables.h"
#include "portal/tables/org_tables.h"

namespace pelkar::testing {
namespace {

// Checks the registers through a fixture store: the tests add objects, build a register for org1
// through table, and compare whole columns picked by column under their German heading. Since a
// column is compared as a list, an expectation fixes the order of the rows as well as their cells.
// Where a rule depends on elapsed time, the dates are set relative to the fixture's now. Headings
// and cell texts are expected word for word, so a changed wording fails here too.
class IsoTables : public AuditStore {
 protected:
  // Builds the table inside one read transaction and returns it by value. The customer is fixed to
  // org1, so an object shows up here when it is linked to that customer.
  orgtab::orgTbl table(std::string_view kind) {
    return app->store().Read(
        [&](const Tx& tx) { return orgtab::orgTable(*app, tx, "org1", kind); });
  }
  // The cells of the column titled `col`, row by row.
  static std::vector<std::string> column(const orgtab::orgTbl& t, std::string_view col) {
    auto at = std::find(t.Cols.begin(), t.Cols.end(), col);
    // An unknown heading is reported but does not end the test; the empty list returned below then
    // fails the caller's comparison as well, instead of reading past the last column.
    EXPECT_NE(at, t.Cols.end()) << col;
    std::vector<std::string> out;
    if (at == t.Cols.end()) return out;
    // The position of the heading serves as the index of the cell, which relies on a row having a
    // cell for every column.
    for (const auto& r : t.Rows) out.push_back(r[size_t(at - t.Cols.begin())]);
    return out;
  }
};

TEST_F(IsoTables, KindsFollowTheTicketLogAndHaveColumnsWithoutRows) {
  std::vector<std::string> keys;
  for (const auto& k : orgtab::orgTableKinds()) keys.push_back(k.Key);
  // Must hold before the next check, which copies the first ten keys and would run past the end of
  // a shorter list.
  ASSERT_EQ(keys.size(), 30u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 10),
            (std::vector<std::string>{"tickets", "ticket-protokoll", "aenderungen", "probleme",
                                      "vorfaelle-sla", "wartung", "termine", "zugangsdaten",
                                      "ablaufdaten", "benutzer"}));

  // The seven ISO kinds with their number of columns. An empty register must still carry its
  // headings.
  const std::pair<const char*, size_t> kCols[] = {
      {"aenderungen", 21}, {"probleme", 11},    {"vorfaelle-sla", 11}, {"wartung", 8},
      {"termine", 8},      {"zugangsdaten", 8}, {"ablaufdaten", 5}};
  for (const auto& [kind, n] : kCols) {
    const orgtab::orgTbl t = table(kind);
    EXPECT_EQ(t.Cols.size(), n) << kind;
    // IDs run beside the rows, so a table without rows must not carry IDs either.
    EXPECT_TRUE(t.Rows.empty() && t.IDs.empty()) << kind;
  }
  const orgtab::orgTbl c = table("aenderungen");
  EXPECT_EQ(c.Title, "Änderungsregister (Change Management)");
  // The count alone would not notice swapped columns; the first and the last heading pin both
  // ends.
  EXPECT_EQ(c.Cols.front(), "ID");
  EXPECT_EQ(c.Cols.back(), "Zugewiesen an");
  // An unknown kind gives a table without columns rather than an error.
  EXPECT_TRUE(table("unbekannt").Cols.empty());
}

// The overview counts a register without making its cells: the count is still the table's
// length, a removed object and another customer's left out of both.
TEST_F(IsoTables, CountsAreTheTablesLengths) {
  // Four objects per class: two that belong in the register, one marked removed and one of org2.
  // The expected length is therefore 2, and a count that forgot either exclusion would give 3.
  for (const char* cls :
       {"ChangeRequest", "Problem", "Incident", "MaintenancePlan", "Appointment", "Credential"}) {
    add(cls, {{"displayName", "a"}, {"title", "a"}}, org());
    add(cls, {{"displayName", "b"}, {"title", "b"}}, org());
    add(cls, {{"displayName", "weg"}, {"m365Removed", true}}, org());
    add(cls, {{"displayName", "fremd"}}, org("org2"));
  }
  app->store().Read([&](const Tx& tx) {
    for (const orgtab::OrgTableKind& k : orgTableKindsISO()) {
      const size_t rows = orgtab::orgTable(*app, tx, "org1", k.Key).Rows.size();
      // The count and the built table come from the same transaction, so a difference can only
      // come from their rules, not from a change in between.
      EXPECT_EQ(orgtab::orgTableRows(*app, tx, "org1", k.Key), rows) << k.Key;
      // The objects above carry no dates, so for the expiry register only the agreement of count
      // and table is checked, not a length of two.
      if (k.Key != "ablaufdaten") {
        EXPECT_EQ(rows, 2u) << k.Key;
      }
    }
  });
}

TEST_F(IsoTables, TargetMetByEndOrNow) {
  const std::string target = ago(days(1));
  // One second past the target, to show that the comparison is not by day: ending exactly on the
  // target still counts as met.
  const std::string later = formatRFC3339(parseRFC3339(target)->add(std::chrono::seconds(1)));
  struct Case {
    const char* title;
    Props p;
    const char* want;
  };
  // The end is resolvedDate, or closedDate where the incident was closed without it. Without an
  // end the target is held against now: a day ago gives overdue, two hours ahead gives open.
  // Without a target there is nothing to meet, even for a resolved incident.
  const Case cases[] = {
      {"genau", {{"targetResolutionTime", target}, {"resolvedDate", target}}, "Ja"},
      {"spaet", {{"targetResolutionTime", target}, {"resolvedDate", later}}, "Nein"},
      {"geschlossen", {{"targetResolutionTime", target}, {"closedDate", later}}, "Nein"},
      {"offen-ueber", {{"targetResolutionTime", target}}, "Nein (überschritten)"},
      {"offen", {{"targetResolutionTime", formatRFC3339(now.add(std::chrono::hours(2)))}}, "offen"},
      {"ohne-ziel", {{"resolvedDate", later}}, "kein Ziel"},
  };
  // Ages the incidents from ten days for the first case down to five for the sixth, so no two
  // share a creation time and the order is definite.
  int n = 0;
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    Props p = c.p;
    p["title"] = c.title;
    // Older cases first, so the table lists them in reverse.
    ids.insert(ids.begin(), add("Incident", std::move(p), org(), "", now.add(-days(10 - n++))));
  }
  const orgtab::orgTbl t = table("vorfaelle-sla");
  EXPECT_EQ(t.IDs, ids);
  const auto titles = column(t, "Titel");
  const auto met = column(t, "Ziel eingehalten");
  ASSERT_EQ(titles.size(), std::size(cases));
  for (size_t i = 0; i < titles.size(); ++i) {
    // Undoes the reversal: row 0 is the last case, row 5 the first.
    const Case& c = cases[std::size(cases) - 1 - i];
    EXPECT_EQ(titles[i], c.title);
    EXPECT_EQ(met[i], c.want) << c.title;
  }
  // Row 3 of the reversed six is the incident with closedDate alone, so the column must fall back
  // to that date, shown in local time to the minute.
  EXPECT_EQ(column(t, "Gelöst/Geschlossen")[3], localMinuteDE(*parseRFC3339(later)));
}

TEST_F(IsoTables, ChangeRegisterOrderApprovalsAndOneLineTexts) {
  // Alpha and beta share this creation time and beta is added first, yet Alpha is expected ahead
  // of it; the order of insertion must not decide a tie. Zeta is two days newer and leads.
  const Time same = now.add(-days(3));
  const std::string a = add("User", {{"displayName", "A"}});
  const std::string b = add("User", {{"displayName", "B"}});
  const std::string undecided = add("User", {{"displayName", "C"}});
  const std::string beta = add("ChangeRequest", {{"title", "beta"}}, org(), "", same);
  const std::string alpha =
      add("ChangeRequest",
          {{"title", "Alpha"}, {"reason", "Zeile 1\n\n   Zeile 2\t x  "}, {"risk", "high"}}, org(),
          "", same);
  const std::string zeta = add("ChangeRequest", {{"title", "Zeta"}}, org(), "", now.add(-days(1)));
  // Of the four reviewer entries two carry a decision. The one with an empty decision and the
  // plain string in place of an object must be passed over without spoiling the others.
  add("ReviewActivity",
      {{"reviewers",
        Json::array(
            {Json{{"user", a}, {"decision", "approved"}, {"at", "2026-03-02T09:00:00Z"}},
             Json{{"user", undecided}, {"decision", ""}}, Json("kaputt"),
             Json{{"user", b}, {"decision", "rejected"}, {"at", "2026-03-03T09:00:00Z"}}})}},
      {{"parentWorkItem", {alpha}}});

  const orgtab::orgTbl t = table("aenderungen");
  EXPECT_EQ(t.IDs, (std::vector<std::string>{zeta, alpha, beta}));
  EXPECT_EQ(column(t, "Titel"), (std::vector<std::string>{"Zeta", "Alpha", "beta"}));
  // Reviewer IDs are resolved to display names, and the decisions keep the order of the list,
  // joined by a semicolon.
  EXPECT_EQ(column(t, "Genehmigung"),
            (std::vector<std::string>{"keine Prüfaktivität",
                                      "A: genehmigt am 02.03.2026; B: abgelehnt am 03.03.2026",
                                      "keine Prüfaktivität"}));
  // Line breaks, the blank line, the indentation and the tab shrink to single spaces, and the
  // trailing blanks go, so the text fits one table cell.
  EXPECT_EQ(column(t, "Grund")[1], "Zeile 1 Zeile 2 x");
  // No-break and em spaces count as blanks too, not just the ASCII ones.
  EXPECT_EQ(lines1("  \n a \r\n\n b\u00a0\u00a0c\u2003 "), "a b c");
  // These letters take two bytes in UTF-8 and must come through whole, so blanks have to be
  // recognised by character and not by byte.
  EXPECT_EQ(lines1("Grüße"), "Grüße");
}

TEST_F(IsoTables, ProblemsCountTheirIncidentsOfAnyCustomer) {
  const std::string p = add("Problem", {{"title", "Netz"}, {"knownError", true}}, org());
  add("Incident", {{"title", "i1"}}, {{"org", {"org1"}}, {"problem", {p}}});
  add("Incident", {{"title", "i2"}}, {{"org", {"org2"}}, {"problem", {p}}});
  // The problem is only the second link of this incident, so it does not count: the result is 2,
  // from i1 and from i2 of the other customer.
  add("Incident", {{"title", "i3"}}, {{"org", {"org1"}}, {"problem", {"anderes", p}}});
  const orgtab::orgTbl t = table("probleme");
  EXPECT_EQ(t.IDs, (std::vector<std::string>{p}));
  EXPECT_EQ(column(t, "Verknüpfte Vorfälle"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(column(t, "Bekannter Fehler"), (std::vector<std::string>{"Ja"}));
}

TEST_F(IsoTables, MaintenanceCountsTheLastYearAndShowsTheLatestCompletion) {
  const std::string old = add("MaintenancePlan", {{"displayName", "A Sicherung"}}, org());
  const std::string fresh =
      add("MaintenancePlan", {{"displayName", "B Updates"}, {"active", true}}, org());
  // Outside the last twelve months, so the plan counts 0, yet this date still appears as its
  // latest completion. A skipped ticket is thus an end for that column.
  const std::string skipped = ago(days(396));
  add("ServiceRequest", {{"status", "Skipped"}, {"completedDate", skipped}},
      {{"maintenancePlan", {old}}});
  // Newer than the skipped ticket but still in progress: its completedDate must change neither the
  // count nor the latest date.
  add("ServiceRequest", {{"status", "InProgress"}, {"completedDate", ago(days(2))}},
      {{"maintenancePlan", {old}}});
  add("ServiceRequest", {{"status", "Closed"}, {"closedDate", ago(days(10))}},
      {{"maintenancePlan", {fresh}}});
  // 364 days is just inside the year, so the second plan counts 2, while the ticket closed ten
  // days ago supplies the latest date through closedDate.
  add("ServiceRequest", {{"status", "Completed"}, {"completedDate", ago(days(364))}},
      {{"maintenancePlan", {fresh}}});
  const orgtab::orgTbl t = table("wartung");
  // This register gives rows without IDs, so the checks below rely on the order of the plans, A
  // before B.
  EXPECT_TRUE(t.IDs.empty());
  EXPECT_EQ(column(t, "Durchgeführt (letzte 12 Monate)"), (std::vector<std::string>{"0", "2"}));
  EXPECT_EQ(column(t, "Zuletzt erledigt"),
            (std::vector<std::string>{localDateDE(*parseRFC3339(skipped)),
                                      localDateDE(now.add(-days(10)))}));
  // The first plan has no active property, which reads as no.
  EXPECT_EQ(column(t, "Aktiv"), (std::vector<std::string>{"Nein", "Ja"}));
}

TEST_F(IsoTables, CredentialsShowTheFlagAndTheDueDateButNoSecret) {
  add("Credential", {{"displayName", "a sofort"}, {"rotateMonths", 6.0}, {"hasSecret", true}},
      org());
  add("Credential", {{"displayName", "b ohne"}}, org());
  add("Credential",
      {{"displayName", "c monat"},
       {"rotateMonths", 1.9},
       {"lastRotated", "2026-03-31T10:00:00+02:00"}},
      org());
  const orgtab::orgTbl t = table("zugangsdaten");
  // An interval without a last rotation is due at once, and no interval means no due date. For the
  // third, 1.9 months are cut to 1, and 31 March plus one month is 31 April, which rolls over to 1
  // May.
  EXPECT_EQ(column(t, "Wechsel fällig"), (std::vector<std::string>{"sofort", "", "01.05.2026"}));
  EXPECT_EQ(column(t, "Wechsel alle (Monate)"), (std::vector<std::string>{"6", "0", "1"}));
  EXPECT_EQ(column(t, "Kennwort hinterlegt"), (std::vector<std::string>{"Ja", "Nein", "Nein"}));
}

TEST_F(IsoTables, AppointmentsWithDefaultStatusKindsAndLinks) {
  const std::string tech = add("User", {{"displayName", "Tina Technik"}});
  const std::string ir = add("Incident", {{"title", "x"}, {"ticketNo", "IR42"}}, org());
  add("Appointment", {{"displayName", "Vor Ort"}, {"kind", "onsite"}, {"status", "done"}},
      {{"org", {"org1"}}, {"technician", {tech}}, {"workItem", {ir}}}, "", now.add(-days(2)));
  // No status, an unknown kind and no links: the status falls back to planned, while the kind,
  // technician and ticket cells stay empty.
  add("Appointment", {{"displayName", "Neu"}, {"kind", "sonstiges"}}, org(), "", now);
  const orgtab::orgTbl t = table("termine");
  // The newer appointment comes first.
  EXPECT_EQ(column(t, "Betreff"), (std::vector<std::string>{"Neu", "Vor Ort"}));
  EXPECT_EQ(column(t, "Status"), (std::vector<std::string>{"Geplant", "Erledigt"}));
  EXPECT_EQ(column(t, "Art"), (std::vector<std::string>{"", "Vor Ort"}));
  EXPECT_EQ(column(t, "Techniker"), (std::vector<std::string>{"", "Tina Technik"}));
  // The linked incident is shown by its ticket number, not by its title.
  EXPECT_EQ(column(t, "Ticket"), (std::vector<std::string>{"", "IR42"}));
}

TEST_F(IsoTables, ExpiryDatesOfThisCustomerAlone) {
  // Makes org2 an existing customer, so the foreign credential below is left out because of its
  // customer and not for want of one.
  add("Organisation", {{"displayName", "Andere"}}, {}, "org2");
  add("Credential",
      {{"displayName", "Firewall"},
       {"rotateMonths", 12.0},
       {"lastRotated", "2025-06-01T08:00:00Z"}},
      org());
  add("Credential",
      {{"displayName", "Fremd"}, {"rotateMonths", 12.0}, {"lastRotated", "2025-06-01T08:00:00Z"}},
      org("org2"));
  const orgtab::orgTbl t = table("ablaufdaten");
  // Fremd has the same dates as Firewall and would add a second row if the scope leaked.
  ASSERT_EQ(t.Rows.size(), 1u);
  // 1 June 2025 plus twelve months is 1 June 2026.
  EXPECT_EQ(t.Rows[0], (std::vector<std::string>{"01.06.2026", "Kennwortwechsel", "Firewall", "",
                                                 "Kennwort ändern und im Tresor aktualisieren"}));
}

}  // namespace
}  // namespace pelkar::testing
