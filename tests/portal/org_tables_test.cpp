// The customer export tables, their cell rules, their CSV form and their route.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "m365/baseline/baseline.h"
#include "portal/org_fixture.h"
#include "portal/tables/org_tables.h"
#include "store/store.h"

namespace pelkar::testing {
namespace {

using orgtab::orgTable;
using orgtab::orgTbl;
using Strings = std::vector<std::string>;

// Builds the customer export tables from objects written into the store and compares titles,
// columns and cells, first by calling orgTable and its helpers directly, at the end through the
// route as JSON and CSV. A test writes in one transaction, keeps the ids it needs as strings and
// then builds the table in a read of its own. The cell rules, the selection by live() and the CSV
// form have tests of their own, so the table tests check just what is particular to a kind.
class OrgTablesTest : public OrgPortalTest {
 protected:
  // An empty org means the bakery here, so a table for the empty id cannot be asked for this way;
  // the test of live() calls it directly for that case.
  orgTbl table(const std::string& kind, const std::string& org = "") {
    return store().Read(
        [&](const Tx& tx) { return orgTable(*app_, tx, org.empty() ? bakery : org, kind); });
  }
  // Unlike add(), this sets Created before the object enters the store, for tests that depend on
  // the order by creation time or on the date shown.
  Obj* item(Tx& tx, const std::string& cls, const std::string& created, Props p = {}) {
    Obj o;
    o.Class = cls;
    o.P = std::move(p);
    o.Rel["org"] = {bakery};
    o.Created = *parseRFC3339(created);
    return tx.Add(std::move(o));
  }
  // Entries share one author and, unless told otherwise, one time, so rows of the log differ by
  // kind, text, privacy and minutes alone.
  static LogEntry entry(const char* kind, const char* text, bool priv, int64_t minutes,
                        const char* at = "2026-03-02T08:00:00Z") {
    LogEntry e;
    e.At = *parseRFC3339(at);
    e.By = "Tom Technik";
    e.Kind = kind;
    e.Text = text;
    e.Private = priv;
    e.Minutes = minutes;
    return e;
  }
};

// The cases stand in the order of the list itself, because both are walked with one index: a kind
// added to the list needs its case at the same place.
TEST_F(OrgTablesTest, TheKindsAndTheirColumns) {
  struct Case {
    const char* key;
    const char* title;
    Strings cols;
  } cases[] = {
      {"tickets",
       "Tickets",
       {"ID", "Typ", "Titel", "Status", "Betroffener Benutzer", "Zugewiesen an", "Erstellt",
        "Gelöst/Geschlossen", "Arbeitszeit (Min.)"}},
      {"ticket-protokoll",
       "Ticket-Protokoll und Arbeitszeit",
       {"Ticket", "Zeitpunkt", "Von", "Art", "Minuten", "Eintrag"}},
      {"benutzer",
       "Benutzer",
       {"Name", "Anmeldename (UPN)", "Aktiv", "Abteilung", "Position", "Lizenzen",
        "MFA registriert", "MFA-Methoden", "Letzte Anmeldung", "Gruppen", "Erstellt"}},
      {"gruppen",
       "Gruppen",
       {"Name", "Typ", "E-Mail", "Mitglieder", "Regel (dynamisch)", "Beschreibung"}},
      {"gruppen-mitglieder", "Gruppenmitglieder", {"Gruppe", "Mitglied", "Anmeldename"}},
      {"postfaecher",
       "Postfächer",
       {"Name", "Adresse", "Typ", "Größe (MB)", "Elemente", "Weiterleitung", "Vollzugriff",
        "Senden als"}},
      {"postfach-berechtigungen", "Postfachberechtigungen", {"Postfach", "Benutzer", "Recht"}},
      {"geraete",
       "Windows-Geräte",
       {"Name", "Primärer Benutzer", "Betriebssystem", "Konformität", "BitLocker", "Defender aktiv",
        "Firewall", "Ausstehende Updates", "Letzte Synchronisierung", "Hersteller", "Modell",
        "Seriennummer"}},
      {"mobilgeraete",
       "Mobilgeräte und Macs",
       {"Name", "Plattform", "Version", "Benutzer", "Konformität", "Verschlüsselt", "Besitz",
        "Letzte Synchronisierung", "Modell", "Seriennummer"}},
      {"private-geraete",
       "Private Geräte",
       {"Gerät", "Benutzer", "Plattform", "Version", "Genutzte Apps", "Letzte Anmeldung",
        "Erkannt über"}},
      {"software", "Software", {"Gerät", "Software", "Version", "Herausgeber"}},
      {"lizenzen", "Lizenzen", {"Produkt", "SKU", "Gekauft", "Zugewiesen", "Verfügbar"}},
      {"drucker",
       "Drucker",
       {"Name", "IP-Adresse", "Anschluss", "Treiber", "Auf Geräten", "Quelle", "Zuletzt gesehen"}},
      {"sharepoint",
       "SharePoint-Websites",
       {"Website", "URL", "Typ", "Sichtbarkeit", "Microsoft-365-Gruppe", "Belegt (GB)", "Dateien",
        "Ordner", "Besitzer"}},
      {"sharepoint-berechtigungen",
       "SharePoint-Ordnerberechtigungen",
       {"Website", "Ordner", "Gruppe / Benutzer", "Typ", "Rolle", "Herkunft"}},
      {"sicherheitsvorfaelle",
       "Sicherheitsvorfälle",
       {"Erkannt", "Schweregrad", "Status", "Titel", "Kategorie", "Erkennungsquelle", "Gerät",
        "Benutzer", "MITRE", "Gelöst", "Beschreibung (Microsoft)", "Empfehlungen"}},
      {"richtlinien",
       "Intune-Richtlinien",
       {"Name", "Typ", "Plattform", "Zuweisung", "Erfolgreich", "Fehler", "Geändert"}},
      {"baseline",
       "Technische Sicherheits-Baseline",
       {"Bereich", "Anforderung", "Plattform", "Einstellung", "Status", "Details"}},
      {"backup", "Datensicherung", {"Bereich", "Gesichert", "Gesamt", "Fehler"}},
      {"netzwerk",
       "Netzwerkgeräte",
       {"Name", "Typ", "Hersteller", "Modell", "Standort", "IP-Adresse", "Firmware", "Status",
        "Lizenz bis"}},
      {"anschluesse",
       "Internet/Telefonie",
       {"Bezeichnung", "Art", "Anbieter", "Standort", "Produkt", "Bandbreite", "Support"}},
      {"fernwartung",
       "Fernwartungsprotokoll",
       {"Beginn", "Gerät", "Benutzer am Gerät", "Techniker", "Dauer (Min.)", "Ergebnis"}},
      {"audits", "Audit-Snapshots", {"Stichtag", "Erstellt von", "Prüfpunkte"}},
  };
  const auto& kinds = orgtab::orgTableKinds();
  // Has to stop the test on a mismatch, as a longer list would make the loop read past the end of
  // cases.
  ASSERT_EQ(kinds.size(), std::size(cases));
  for (size_t i = 0; i < kinds.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.key);
    EXPECT_EQ(kinds[i].Key, c.key);
    EXPECT_EQ(kinds[i].Title, c.title);
    // Columns also for a customer without any objects; "baseline" and "backup" read the
    // customer, so an id of nothing gives them no rows either.
    const orgTbl t = table(c.key, "nichts");
    EXPECT_EQ(t.Title, c.title);
    EXPECT_EQ(t.Cols, c.cols);
    EXPECT_TRUE(t.Rows.empty());
  }
  // Keys match exactly: a capital letter or a trailing blank makes a key unknown, and the result
  // is then a table without title and columns instead of an error. "wartung" is unknown just as
  // long as nobody has inserted it, which the next test does.
  for (const char* unknown : {"Tickets", "tickets ", "wartung", ""}) {
    const orgTbl t = table(unknown);
    EXPECT_TRUE(t.Cols.empty()) << unknown;
    EXPECT_EQ(t.Title, "") << unknown;
  }
}

TEST_F(OrgTablesTest, KindsOfAnotherSubsystemJoinTheList) {
  const orgtab::OrgTableKind iso[] = {{"wartung", "Wartungspläne und Durchführung"},
                                      {"termine", "Einsätze (Termine)"}};
  // Inserts both kinds behind the named key in the order given, hence places 2 and 3 below. The
  // call takes no App: the list is shared by the tests of a process and keeps the new kinds, so
  // the test above, which expects the list without them, has to run first.
  orgtab::insertOrgTableKinds("ticket-protokoll", iso);
  // Neither an unknown place nor a key that is already taken may change the list: 23 own kinds and
  // the 2 new ones still make 25 afterwards.
  EXPECT_THROW(orgtab::insertOrgTableKinds("fehlt", iso), Error);
  EXPECT_THROW(orgtab::insertOrgTableKinds("tickets", iso), Error);  // keys taken
  const auto& kinds = orgtab::orgTableKinds();
  ASSERT_EQ(kinds.size(), 25u);
  EXPECT_EQ(kinds[2].Key, "wartung");
  EXPECT_EQ(kinds[3].Key, "termine");
  EXPECT_EQ(kinds[4].Key, "benutzer");

  store().Write([&](Tx& tx) {
    add(tx, "MaintenancePlan", {{"displayName", "b"}}, {{"org", {bakery}}});
    add(tx, "MaintenancePlan", {{"displayName", "A"}}, {{"org", {bakery}}});
    add(tx, "MaintenancePlan", {{"displayName", "fremd"}}, {{"org", {"anderer"}}});
  });
  std::vector<std::string> asked;
  // The filler receives a live function already bound to the customer, so it names the class
  // alone; the foreign plan is filtered out and the others arrive sorted without regard to case,
  // "A" before "b".
  orgtab::orgPortalSlots(*app_).orgTableISO = [&](const Tx&, std::string_view org,
                                                  std::string_view kind, const orgtab::LiveFn& live,
                                                  orgTbl& t) {
    asked.emplace_back(kind);
    EXPECT_EQ(org, bakery);
    if (kind != "wartung") return;
    t.Cols = {"Plan"};
    for (const Obj* o : live("MaintenancePlan")) t.Rows.push_back({o->S("displayName")});
  };
  orgTbl t = table("wartung");
  // The title comes from the list of kinds; the filler sets columns and rows only. For "termine"
  // it returns at once, and the title is there all the same.
  EXPECT_EQ(t.Title, "Wartungspläne und Durchführung");
  EXPECT_EQ(t.Rows, (std::vector<Strings>{{"A"}, {"b"}}));
  t = table("termine");
  EXPECT_EQ(t.Title, "Einsätze (Termine)");
  EXPECT_TRUE(t.Cols.empty());
  table("benutzer");  // the own kinds never reach the filler
  EXPECT_EQ(asked, (Strings{"wartung", "termine"}));
}

TEST_F(OrgTablesTest, CellRules) {
  Obj o;
  o.P["i"] = 7;
  o.P["f"] = 7.9;
  o.P["neg"] = -2.9;
  o.P["t"] = "7";
  o.P["big"] = 1500000;
  o.P["half"] = 2048.5;
  o.P["small"] = 2.5e-05;
  o.P["yes"] = true;
  o.P["at"] = "2025-03-05T13:07:00Z";
  o.P["bad"] = "kein Datum";
  // numberCell cuts towards zero (7.9 gives 7, -2.9 gives -2) and writes 0 for whatever is not a
  // number, including the text "7" and true. valueCell keeps the value as it is, but may choose
  // the exponent form: 1500000 becomes 1.5e+06, where numberCell writes all digits.
  struct Num {
    const char* key;
    const char* number;
    const char* value;
  } cases[] = {
      {"i", "7", "7"},
      {"f", "7", "7.9"},
      {"neg", "-2", "-2.9"},
      {"t", "0", "7"},
      {"absent", "0", ""},
      {"big", "1500000", "1.5e+06"},
      {"half", "2048", "2048.5"},
      {"small", "0", "2.5e-05"},
      {"yes", "0", "true"},
  };
  for (const Num& c : cases) {
    EXPECT_EQ(orgtab::numberCell(o, c.key), c.number) << c.key;
    // valueCell takes a pointer, and null stands for a property the object does not have.
    auto it = o.P.find(c.key);
    EXPECT_EQ(orgtab::valueCell(it == o.P.end() ? nullptr : &it->second), c.value) << c.key;
  }
  // Dates are shown in Berlin time, which the fixture sets through TZ: 13:07 UTC in March, before
  // summer time, is 14:07. A text that is no date and a missing property both give an empty cell.
  EXPECT_EQ(orgtab::dt(o, "at"), "05.03.2025 14:07");
  EXPECT_EQ(orgtab::dt(o, "bad"), "");
  EXPECT_EQ(orgtab::dt(o, "absent"), "");
}

TEST_F(OrgTablesTest, LiveListsTheCustomersOwnObjectsByLowerCaseName) {
  store().Write([&](Tx& tx) {
    // Names are ordered by the bytes of their lower-case form. The first byte of "Ä" in UTF-8 is
    // 0xC3, above "z" at 0x7A, so "Ärzte" comes after "zahn" and not beside "Alpha".
    for (const char* n : {"beta", "Ärzte", "Alpha", "zahn", "Gamma"}) {
      add(tx, "Printer", {{"displayName", n}}, {{"org", {bakery}}});
    }
    // Only the boolean true hides an object; the text "true" on the next printer does not.
    add(tx, "Printer", {{"displayName", "weg"}, {"m365Removed", true}}, {{"org", {bakery}}});
    add(tx, "Printer", {{"displayName", "noch da"}, {"m365Removed", "true"}}, {{"org", {bakery}}});
    // Ownership hangs on the first org entry, so this one belongs to "anderer" although the bakery
    // follows.
    add(tx, "Printer", {{"displayName", "fremd"}}, {{"org", {"anderer", bakery}}});
    Obj* gone = add(tx, "Printer", {{"displayName", "gelöscht"}}, {{"org", {bakery}}});
    gone->Deleted = true;
    add(tx, "Printer", {{"displayName", "ohne Kunde"}});
  });
  auto namesOf = [&](const std::string& org) {
    Strings out;
    store().Read([&](const Tx& tx) {
      for (const Obj* o : orgtab::live(tx, org, "Printer")) out.push_back(o->S("displayName"));
    });
    return out;
  };
  EXPECT_EQ(namesOf(bakery), (Strings{"Alpha", "beta", "Gamma", "noch da", "zahn", "Ärzte"}));
  // The empty id selects the objects without a customer, not those of all customers.
  EXPECT_EQ(namesOf(""), (Strings{"ohne Kunde"}));
}

TEST_F(OrgTablesTest, NamesJoinsWhatTheIdsName) {
  std::string a, b;
  store().Write([&](Tx& tx) {
    a = add(tx, "User", {{"displayName", "Anna"}})->ID;
    b = add(tx, "User", {{"displayName", "Ben"}})->ID;
    // A deleted object is still named, unlike in live(), whereas an empty or unknown id is skipped
    // without leaving a stray comma.
    tx.Mut(b)->Deleted = true;
  });
  store().Read([&](const Tx& tx) {
    EXPECT_EQ(orgtab::names(tx, Strings{"", "fehlt", a, b}), "Anna, Ben");
    EXPECT_EQ(orgtab::names(tx, Strings{"fehlt"}), "");
  });
}

TEST_F(OrgTablesTest, TicketsNewestFirstAndTheirLog) {
  std::string i1, i2, c1;
  store().Write([&](Tx& tx) {
    Obj* a = item(tx, "Incident", "2026-03-01T09:00:00Z", {{"title", "Drucker"}});
    a->Num = 9;
    // Three entries for three cases: public without minutes, private without minutes, and private
    // with minutes. The first and the last get a row in the log table, the middle one does not.
    a->Log = {entry("analyst", "Erledigt; \"gut\"\nZeile 2", false, 0),
              entry("analyst", "geheim", true, 0), entry("analyst", "geheim", true, 30)};
    i1 = a->ID;
    Obj* b = item(tx, "Incident", "2026-03-03T09:00:00Z", {{"title", "Mail"}});
    b->Num = 10;
    b->P["resolvedDate"] = "2026-03-04T10:00:00Z";
    b->Log = {entry("mail", "=HYPERLINK(\"x\")", false, 15)};
    i2 = b->ID;
    // Created between the two incidents, so the expected order holds only if tickets of different
    // classes are sorted together by time.
    Obj* c = item(tx, "ChangeRequest", "2026-03-02T09:00:00Z", {{"title", "Firewall"}});
    c->Num = 11;
    c->Log = {entry("sonstwas", "Plan", false, 0)};
    c1 = c->ID;
    Obj* other = item(tx, "Incident", "2026-03-05T09:00:00Z");
    // Replaces the customer item() has set. This ticket is the newest and would be the first row
    // if it were not filtered out.
    other->Rel["org"] = {"anderer"};
  });
  orgTbl t = table("tickets");
  EXPECT_EQ(t.IDs, (Strings{i2, c1, i1}));
  ASSERT_EQ(t.Rows.size(), 3u);
  EXPECT_EQ(t.Rows[0][0], "IR10");
  EXPECT_EQ(t.Rows[0][6], "03.03.2026 10:00");
  EXPECT_EQ(t.Rows[0][7], "04.03.2026 11:00");
  // The working time is not added up from the log, whose entry for this ticket has 15 minutes.
  EXPECT_EQ(t.Rows[0][8], "0");

  // The overview's counts are the tables' lengths, also where they skip making the cells.
  store().Write([&](Tx& tx) {
    add(tx, "Printer", {{"displayName", "P"}}, {{"org", {bakery}}});
    // A count that skipped the filter of live() would give 2 printers against 1 row.
    add(tx, "Printer", {{"displayName", "weg"}, {"m365Removed", true}}, {{"org", {bakery}}});
    add(tx, "User", {{"displayName", "U"}, {"entraId", "e1"}}, {{"org", {bakery}}});
  });
  store().Read([&](const Tx& tx) {
    for (const orgtab::OrgTableKind& k : orgtab::orgTableKinds()) {
      EXPECT_EQ(orgtab::orgTableRows(*app_, tx, bakery, k.Key),
                orgTable(*app_, tx, bakery, k.Key).Rows.size())
          << k.Key;
    }
  });

  t = table("ticket-protokoll");
  // Incidents before change requests; within a class by display name ("IR10 …" before "IR9 …").
  ASSERT_EQ(t.Rows.size(), 4u);
  // The table holds the text as it was written, leading "=" included; the guard against formulas
  // belongs to csvBytes.
  EXPECT_EQ(t.Rows[0], (Strings{"IR10", "02.03.2026 09:00", "Tom Technik", "E-Mail", "15",
                                "=HYPERLINK(\"x\")"}));
  // The minutes of private work are shown, but its text "geheim" is replaced.
  EXPECT_EQ(t.Rows[2], (Strings{"IR9", "02.03.2026 09:00", "Tom Technik", "Techniker", "30",
                                "Interne Tätigkeit"}));
  // An unknown kind of entry leaves the cell empty and does not cost the row.
  EXPECT_EQ(t.Rows[3][3], "");
  EXPECT_EQ(t.Rows[3][4], "0");
}

TEST_F(OrgTablesTest, SharePointFolderPaths) {
  const Json perm = {{"who", "Alle"}, {"kind", "Gruppe"}, {"role", "Lesen"}};
  Json inherited = perm;
  inherited["inherited"] = true;
  Json textTrue = perm;
  // The text "true" does not count as inherited, so the row for "Projekte" says "eindeutig".
  textTrue["inherited"] = "true";
  store().Write([&](Tx& tx) {
    // Strings among the permissions and folders are passed over, while the number 2024 is accepted
    // as a folder name. That leaves two rows for the root and one for each folder, a parent before
    // its child.
    add(tx, "SharePointSite",
        {{"displayName", "Intranet"},
         {"rootPerms", Json::array({inherited, perm, "kein Objekt"})},
         {"folders",
          Json::array({{{"name", "Projekte"},
                        {"perms", Json::array({textTrue})},
                        {"children", Json::array({{{"name", 2024}, {"perms", {perm}}}})}},
                       "kein Ordner"})}},
        {{"org", {bakery}}});
  });
  const orgTbl t = table("sharepoint-berechtigungen");
  ASSERT_EQ(t.Rows.size(), 4u);
  Strings paths, origin;
  for (const auto& r : t.Rows) {
    paths.push_back(r[1]);
    origin.push_back(r[5]);
  }
  EXPECT_EQ(paths, (Strings{"/ (Bibliothek)", "/ (Bibliothek)", "/Projekte", "/Projekte/2024"}));
  EXPECT_EQ(origin, (Strings{"vererbt", "eindeutig", "eindeutig", "eindeutig"}));
  EXPECT_EQ(t.Rows[0],
            (Strings{"Intranet", "/ (Bibliothek)", "Alle", "Gruppe", "Lesen", "vererbt"}));
}

TEST_F(OrgTablesTest, BackupRows) {
  // Without any data the table still has two rows, one saying that no connector is set up and one
  // for the restore test.
  EXPECT_EQ(table("backup").Rows,
            (std::vector<Strings>{{"Kein Backup-Connector eingerichtet", "", "", ""},
                                  {"Rücksicherung zuletzt getestet", "", "", ""}}));
  store().Write([&](Tx& tx) {
    Obj* o = tx.Mut(bakery);
    // "teams" is a text where an object is expected: its row stays, with empty cells. The eight
    // rows are the last backup, four areas, two errors and the restore test.
    o->P["hornetStatus"] = {{"lastBackup", "2026-03-09"},
                            {"result", "ok"},
                            {"mailboxes", {{"protected", 1200}, {"total", 1201.5}, {"failed", 0}}},
                            {"teams", "kaputt"},
                            {"errors", {"Fehler A", "Fehler B"}}};
    o->P["backupLastTested"] = "2026-02-01T08:30:00Z";
  });
  const orgTbl t = table("backup");
  ASSERT_EQ(t.Rows.size(), 8u);
  // lastBackup is shown as the text it is, while backupLastTested is turned into a Berlin date and
  // time.
  EXPECT_EQ(t.Rows[0], (Strings{"Letzte Sicherung", "2026-03-09", "Ergebnis: ok", ""}));
  EXPECT_EQ(t.Rows[1], (Strings{"Postfächer", "1200", "1201.5", "0"}));
  EXPECT_EQ(t.Rows[4], (Strings{"Teams", "", "", ""}));
  EXPECT_EQ(t.Rows[6], (Strings{"Hinweis", "Fehler B", "", ""}));
  EXPECT_EQ(t.Rows[7], (Strings{"Rücksicherung zuletzt getestet", "01.02.2026 09:30", "", ""}));
}

TEST_F(OrgTablesTest, BaselineListsEveryVariant) {
  size_t variants = 0;
  for (const BaselineReq& r : baselineCatalog()) variants += r.Variants.size();
  // An empty catalogue would pass the comparison of sizes as 0 == 0, and front() below would then
  // have no element to refer to.
  ASSERT_GT(variants, 0u);
  const orgTbl t = table("baseline");
  ASSERT_EQ(t.Rows.size(), variants);
  const BaselineReq& first = baselineCatalog().front();
  // Nothing has been compared for this customer yet, so a variant is listed as still to be checked
  // and is not left out.
  EXPECT_EQ(t.Rows[0], (Strings{first.Area, first.Title, first.Variants[0].Platform,
                                first.Variants[0].Title, "zu prüfen", "Noch kein Abgleich"}));
}

TEST_F(OrgTablesTest, CsvFormKeepsNumbersAndGuardsText) {
  orgTbl t;
  t.Cols = {"Name", "Wert"};
  // A semicolon, a quote or a line break puts a cell in quotes; a comma does not. The apostrophe
  // goes before a leading "=" ahead of the quoting, so it ends up inside the quotes. Numbers with
  // a minus sign stay bare in either column, since the content decides and not the heading.
  t.Rows = {{"a;b", "x"},
            {"=HYPERLINK(\"x\")", "-2"},
            {"-1", "-1.5e+06"},
            {"Zeile\r\nzwei", "2048.5"},
            {"a,b", ""}};
  // The file starts with the UTF-8 byte order mark. The escape \xBF ends only because "N" is no
  // hex digit: a first heading beginning with A to F would be drawn into it, and the literal would
  // have to be split there.
  EXPECT_EQ(orgtab::csvBytes(t),
            "\xEF\xBB\xBFName;Wert\r\n"
            "\"a;b\";x\r\n"
            "\"'=HYPERLINK(\"\"x\"\")\";-2\r\n"
            "-1;-1.5e+06\r\n"
            "\"Zeile\r\nzwei\";2048.5\r\n"
            "a,b;\r\n");
  t.Rows.clear();
  EXPECT_EQ(orgtab::csvBytes(t), "\xEF\xBB\xBFName;Wert\r\n");
}

TEST_F(OrgTablesTest, TableRoute) {
  store().Write([&](Tx& tx) {
    add(tx, "User", {{"displayName", "Max"}, {"entraId", "e1"}, {"accountEnabled", true}},
        {{"org", {bakery}}});
    // Has no entraId, like the contact herself, so "Max" is the only row of the user table.
    add(tx, "User", {{"displayName", "Ohne Entra"}}, {{"org", {bakery}}});
    item(tx, "Incident", "2026-03-01T09:00:00Z", {{"title", "=1+1"}});
  });
  const std::string sid = login();
  // The format is compared exactly: "CSV" in capitals still gets JSON.
  Answer a = send("GET", "/api/portal/org/table/benutzer?format=CSV", "", sid);
  ASSERT_EQ(a.code, 200);
  Json j = parseJson(a.body);
  EXPECT_EQ(j["title"], "Benutzer");
  EXPECT_EQ(j["columns"].size(), 11u);
  ASSERT_EQ(j["rows"].size(), 1u);
  EXPECT_EQ(j["rows"][0][0], "Max");
  EXPECT_EQ(j["rows"][0][2], "Ja");
  // A table without ids sends null, not an empty array; rows, by contrast, are an empty array when
  // there are none, as the printers show below.
  EXPECT_TRUE(j["ids"].is_null());

  j = parseJson(send("GET", "/api/portal/org/table/tickets", "", sid).body);
  EXPECT_EQ(j["ids"].size(), j["rows"].size());
  j = parseJson(send("GET", "/api/portal/org/table/drucker", "", sid).body);
  EXPECT_EQ(j["rows"], Json::array());
  EXPECT_TRUE(j["ids"].is_null());

  // The key is checked before the format matters, so an unknown list gives the JSON error even
  // where CSV was asked for.
  for (const char* target :
       {"/api/portal/org/table/Tickets", "/api/portal/org/table/Tickets?format=csv"}) {
    a = send("GET", target, "", sid);
    EXPECT_EQ(a.code, 404) << target;
    EXPECT_EQ(parseJson(a.body), (Json{{"error", "Unbekannte Liste"}})) << target;
  }

  a = send("GET", "/api/portal/org/table/tickets?format=csv", "", sid);
  ASSERT_EQ(a.code, 200);
  EXPECT_EQ(a.headers.get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(a.headers.get("Content-Disposition"), "attachment; filename=\"tickets.csv\"");
  // The title gets its apostrophe on the way out but no quotes, as it holds none of the characters
  // that need them.
  EXPECT_NE(a.body.find(";'=1+1;"), std::string::npos) << a.body;
}

}  // namespace
}  // namespace pelkar::testing
