// The template variables of a customer and of the service provider, and the filling of a
// template text with them.

#include "compliance/template_vars.h"
#include "compliance/templates.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "m365/baseline/state.h"
#include "store/store.h"
#include "support/clocked_store.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

// 2026-12-31T23:30:00Z: already 1 January 2027 in Berlin.
const Time kVarsNow = Time::fromUnix(1798759800);

// The blank row of a five-column table, expected wherever such a table has no data to show.
constexpr const char* kRow5 = "| ______ | ______ | ______ | ______ | ______ |";

// Gives every test its own store in its own directory, with the clock held at kVarsNow so that
// dates in the results are fixed. Tests write objects through the helpers and then call vars(),
// which reads whatever the store holds at that moment.
class TemplateVarsTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = testing::openClockedStore(tmp_, kVarsNow); }

  // Replaces the company data by `s`.
  void settings(const Json& s) {
    // Erasing first keeps one case's values from leaking into the next, and doing both in one
    // write means no state in between is stored on its own. A key missing from this list would
    // survive into later cases, so a test that sets a new key has to add it here.
    store_->Write([&](Tx& tx) {
      for (const char* k : {"companyName", "sellerStreet", "sellerZip", "sellerCity",
                            "sellerContact", "sellerPhone", "sellerEmail", "supportMailbox"}) {
        tx.Settings().erase(k);
      }
      for (const auto& [k, v] : s.items()) tx.Settings()[k] = v;
    });
  }
  // A new customer for every case, so that one case's objects never count for another.
  std::string customer(const Json& props = Json::object()) {
    const std::string id = fmt::format("org{}", ++customers_);
    Obj o;
    o.ID = id;
    o.Class = "Organisation";
    for (const auto& [k, v] : props.items()) o.P[k] = v;
    // The object is moved into the store, so the id handed back is the copy kept apart from it.
    store_->Write([&](Tx& tx) { tx.Add(std::move(o)); });
    return id;
  }
  // An object of the customer (or of the customers `orgs` names); ids rise in the order
  // added, so the store's order is the order of the calls.
  void add(const std::string& org, const char* cls, const Json& props,
           std::vector<std::string> orgs = {}) {
    Obj o;
    // The padding makes text order agree with number order up to 999; "org1-1000" would sort
    // before "org1-999". The counter runs on across customers, which leaves gaps in one customer's
    // numbers but keeps them rising.
    o.ID = fmt::format("{}-{:03}", org, ++objects_);
    o.Class = cls;
    for (const auto& [k, v] : props.items()) o.P[k] = v;
    // Without `orgs` the object belongs to `org` alone. The order of several customers matters: an
    // object listing another customer first is not counted for the second one, as the user test
    // shows.
    o.Rel["org"] = orgs.empty() ? std::vector<std::string>{org} : std::move(orgs);
    store_->Write([&](Tx& tx) { tx.Add(std::move(o)); });
  }
  TemplateVars vars(const std::string& org) {
    // The variables are returned by value, so they stay usable after the read transaction has
    // ended and do not follow later writes.
    return store_->Read([&](const Tx& tx) { return templateVars(tx, org); });
  }

  // Declared before the store so that it is destroyed after it: members go in reverse order, and
  // the store must be closed before its directory is removed.
  testing::TempDir tmp_;
  std::unique_ptr<Store> store_;
  int customers_ = 0;
  int objects_ = 0;
};

TEST_F(TemplateVarsTest, WithoutCustomerTheDefaultsAndTheProviderValues) {
  const std::string notAnOrg = "x1";
  store_->Write([&](Tx& tx) {
    Obj o;
    o.ID = notAnOrg;
    o.Class = "User";
    o.P["displayName"] = "Kein Kunde";
    tx.Add(std::move(o));
  });
  // An empty id, an id that does not exist and the id of an object of another class all have to
  // give the same result. The last one has a displayName, which must not turn up as the customer's
  // name.
  for (const std::string& id : {std::string(), std::string("gibt-es-nicht"), notAnOrg}) {
    SCOPED_TRACE(id);
    const TemplateVars v = vars(id);
    // Every variable is present even without a customer, so a template never keeps a known name
    // unfilled. A new variable changes this number.
    EXPECT_EQ(v.size(), 29u);
    EXPECT_EQ(v.at("Kunde"), "[Kunde]");
    EXPECT_EQ(v.at("KundeAdresse"), "[Anschrift]");
    EXPECT_EQ(v.at("AnzahlBenutzer"), "[Anzahl]");
    EXPECT_EQ(v.at("SystemTabelle"), kRow5);
    EXPECT_EQ(v.at("AnschlussTabelle"), "| ______ | ______ | ______ | ______ |");
    EXPECT_EQ(v.at("LizenzTabelle"), "| ______ | ______ | ______ |");
    EXPECT_EQ(v.at("BenutzerTabelle"),
              "| ______ | ______ | ______ | ______ | ☐ bleibt ☐ entfernen |");
    EXPECT_EQ(v.at("FernwartungRegeln"), "[Regeln laut Fernwartungsrichtlinie]");
    EXPECT_EQ(v.at("Sicherheitswert"), "[ %]");
    // The provider side is filled even with every setting empty.
    EXPECT_EQ(v.at("Dienstleister"), "[IT-Dienstleister]");
    EXPECT_EQ(v.at("Datum"), "01.01.2027");
    EXPECT_EQ(v.at("Jahr"), "2027");
    // The two spaces are expected: street and city have placeholders, but an empty postcode leaves
    // nothing between the comma and the space before the city.
    EXPECT_EQ(v.at("DienstleisterAdresse"), "[Straße],  [Ort]");
    EXPECT_EQ(v.at("DienstleisterKontakt"), "[Ansprechpartner]");
    EXPECT_EQ(v.at("Support"), "[Support-Adresse]");
    EXPECT_EQ(v.at("DienstleisterTelefon"), "[Telefon]");
    EXPECT_EQ(v.at("Servicenummer"), "[Telefon]");
  }
}

TEST_F(TemplateVarsTest, ProviderValuesFromTheSettings) {
  // The company name is passed on with its outer spaces, while the street is trimmed before it
  // goes into the address. The contact joins person, phone and mail, and the support mailbox wins
  // over the seller mail. Empty parts at the end take their separators with them: a phone without
  // a mail gives "[Ansprechpartner] · 0800 1".
  struct Case {
    Json settings;
    const char* company;
    const char* address;
    const char* contact;
    const char* support;
    const char* phone;
  } cases[] = {
      {{{"companyName", " Muster IT "},
        {"sellerStreet", " Hauptstr. 1 "},
        {"sellerZip", "12345"},
        {"sellerCity", "Berlin"},
        {"sellerContact", "Eva Muster"},
        {"sellerPhone", "030 123"},
        {"sellerEmail", "info@muster.de"},
        {"supportMailbox", "hilfe@muster.de"}},
       " Muster IT ",
       "Hauptstr. 1, 12345 Berlin",
       "Eva Muster · 030 123 · hilfe@muster.de",
       "hilfe@muster.de",
       "030 123"},
      // Without a phone both separators stay; without a mailbox the seller mail serves.
      {{{"sellerContact", "Eva Muster"}, {"sellerEmail", "info@muster.de"}},
       "[IT-Dienstleister]",
       "[Straße],  [Ort]",
       "Eva Muster ·  · info@muster.de",
       "info@muster.de",
       "[Telefon]"},
      // Values that are no text, or only white space, count as empty.
      {{{"companyName", 7}, {"sellerStreet", "   "}, {"sellerPhone", true}, {"sellerZip", "1"}},
       "[IT-Dienstleister]",
       "[Straße], 1 [Ort]",
       "[Ansprechpartner]",
       "[Support-Adresse]",
       "[Telefon]"},
      {{{"companyName", ""}, {"sellerPhone", "0800 1"}},
       "[IT-Dienstleister]",
       "[Straße],  [Ort]",
       "[Ansprechpartner] · 0800 1",
       "[Support-Adresse]",
       "0800 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    settings(c.settings);
    // The empty customer id is enough here, since the provider values do not depend on a customer.
    const TemplateVars v = vars("");
    EXPECT_EQ(v.at("Dienstleister"), c.company);
    EXPECT_EQ(v.at("DienstleisterAdresse"), c.address);
    EXPECT_EQ(v.at("DienstleisterKontakt"), c.contact);
    EXPECT_EQ(v.at("Support"), c.support);
    EXPECT_EQ(v.at("DienstleisterTelefon"), c.phone);
    EXPECT_EQ(v.at("Servicenummer"), c.phone);
  }
}

TEST_F(TemplateVarsTest, UsersGiveTheUserTableTheQuotaAndTheManagers) {
  const std::string none = customer({{"displayName", "Leer GmbH"}});
  // An empty entraId marks a user who exists only in the portal. Such a user is neither counted
  // nor listed, even with an enabled account.
  add(none, "User", {{"displayName", "Nur Portal"}, {"entraId", ""}, {"accountEnabled", true}});
  TemplateVars v = vars(none);
  EXPECT_EQ(v.at("Kunde"), "Leer GmbH");
  // A customer without users gives a real "0", whereas no customer at all gives "[Anzahl]". The
  // quota still shows its placeholder, as there is no active user to take a share of.
  EXPECT_EQ(v.at("AnzahlBenutzer"), "0");
  EXPECT_EQ(v.at("MfaQuote"), "[x von y]");
  EXPECT_EQ(v.at("BenutzerTabelle"),
            "| ______ | ______ | ______ | ______ | ☐ bleibt ☐ entfernen |");
  EXPECT_EQ(v.at("Geschaeftsfuehrung"), "[Name Geschäftsführung]");

  const std::string org = customer();
  const std::string other = customer();
  add(org, "User",
      {{"displayName", "Zora Z"},
       {"upn", "z@k.de"},
       {"entraId", "e1"},
       {"accountEnabled", true},
       {"mfaRegistered", true},
       {"licenses", "E3"},
       // 23:30 UTC on 1 March is 2 March in Berlin.
       {"lastSignIn", "2026-03-01T23:30:00Z"}});
  add(org, "User",
      {{"displayName", "Anna|A\nB"},
       {"upn", "a@k.de"},
       {"entraId", "e2"},
       {"accountEnabled", true}});
  // Without accountEnabled the user is left out of the count and the quota but still gets a table
  // row, because the table is there to decide which accounts stay.
  add(org, "User", {{"displayName", "Inaktiv"}, {"upn", "i@k.de"}, {"entraId", "e3"}});
  // A removed user appears in neither the count nor the table.
  add(org, "User", {{"displayName", "Entfernt"}, {"entraId", "e4"}, {"m365Removed", true}});
  add(org, "User", {{"displayName", "Fremd"}, {"entraId", "e5"}, {"accountEnabled", true}},
      {other, org});
  v = vars(org);
  // Zora and Anna are the two enabled users of this customer; only Zora has mfaRegistered, hence 1
  // of 2.
  EXPECT_EQ(v.at("AnzahlBenutzer"), "2");
  EXPECT_EQ(v.at("MfaQuote"), "1 von 2 aktiven Benutzern");
  // Rows are sorted by name although Zora was added first. The pipe and the line break in Anna's
  // name are replaced, since either would break the table row. A missing licence shows as a dash
  // and a missing sign-in as "nie".
  EXPECT_EQ(v.at("BenutzerTabelle"),
            "| Anna/A B | a@k.de | – | nie | ☐ bleibt ☐ entfernen |\n"
            "| Inaktiv | i@k.de | – | nie | ☐ bleibt ☐ entfernen |\n"
            "| Zora Z | z@k.de | E3 | 02.03.2026 | ☐ bleibt ☐ entfernen |");
}

TEST_F(TemplateVarsTest, ManagersByPortalAuditElseByTitle) {
  // A single user with portalAudit set to true switches the title search off, so "Chef Titel" is
  // dropped. Otherwise the title or the department decides, and a word inside a longer title is
  // enough, as in "Senior Partner". The upper-case title needs folding of Ä and Ü too, not just of
  // ASCII letters. portalAudit set to false does not count as a mark.
  struct Case {
    const char* name;
    std::vector<Json> users;
    const char* want;
  } cases[] = {
      {"portalAudit wins over titles, in store order",
       {{{"displayName", "Chef Titel"}, {"jobTitle", "Geschäftsführer"}},
        {{"displayName", "Prüferin"}, {"portalAudit", true}},
        {{"displayName", "Auch"}, {"portalAudit", true}}},
       "Prüferin, Auch"},
      {"titles in any letter case, sorted",
       {{{"displayName", "Zeta"}, {"jobTitle", "GESCHÄFTSFÜHRERIN"}},
        {{"displayName", "Beta"}, {"department", "Vorstand"}},
        {{"displayName", "Alpha"}, {"jobTitle", "Senior Partner"}},
        {{"displayName", "Ina"}, {"department", "Einkauf"}, {"jobTitle", "Inhaberin"}},
        {{"displayName", "Technik"}, {"jobTitle", "Administrator"}},
        {{"displayName", "Kein"}, {"portalAudit", false}}},
       "Alpha, Beta, Ina, Zeta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string org = customer();
    // These users have no entraId, so managers are found among portal-only users as well, unlike
    // the rows of the user table.
    for (const Json& u : c.users) add(org, "User", u);
    EXPECT_EQ(vars(org).at("Geschaeftsfuehrung"), c.want);
  }
}

TEST_F(TemplateVarsTest, DomainAndTableCells) {
  // The tenant domain wins over the mail address, of which only the part behind the @ is used; an
  // address without an @ gives the placeholder. An @ at the end is dropped from either source, so
  // "a@b@" gives "b".
  struct Case {
    Json org;
    const char* domain;
  } cases[] = {
      {{{"tenantDomain", "kunde.onmicrosoft.com"}, {"email", "x@andere.de"}},
       "kunde.onmicrosoft.com"},
      {{{"email", "info@kunde.de"}}, "kunde.de"},
      {{{"email", "keine-adresse"}}, "[Domäne]"},
      {{{"email", "a@b@"}}, "b"},
      {{{"tenantDomain", "kunde.de@"}}, "kunde.de"},
      {{{"tenantDomain", "a|b"}}, "a|b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.org.dump());
    const TemplateVars v = vars(customer(c.org));
    EXPECT_EQ(v.at("Domain"), c.domain);
    // Only the first row carries the domain; the rows after it depend on other objects.
    const std::string row = v.at("SystemTabelle").substr(0, v.at("SystemTabelle").find('\n'));
    // The variable itself keeps a pipe, the table cell does not: "a|b" stays as it is in Domain
    // and becomes "a/b" in this row.
    EXPECT_EQ(row, fmt::format("| Microsoft 365 (E-Mail, Teams, SharePoint/OneDrive) – {} | "
                               "Kommunikation, Dateien | __ h | __ h | Microsoft (Cloud), "
                               "[IT-Dienstleister] |",
                               mdCell(c.domain)));
  }

  // Pipes become slashes and line breaks become spaces, and white space at both ends goes: "\n
  // x|\n" ends up as "x/".
  struct Cell {
    const char* in;
    const char* out;
  } cells[] = {
      {"a|b", "a/b"}, {"Zeile 1\nZeile 2", "Zeile 1 Zeile 2"}, {"\n x|\n", "x/"}, {"", ""}};
  for (const Cell& c : cells) EXPECT_EQ(mdCell(c.in), c.out) << c.in;
}

TEST_F(TemplateVarsTest, FillingIsOnePassOverTheKnownNames) {
  // The provider name and the customer name below both contain placeholders, so a second pass over
  // the filled text would show up in the results.
  settings({{"companyName", "Dienst {{Jahr}}"}});
  const std::string org = customer({{"displayName", "{{Kunde}} & {{Datum}}"}});
  const TemplateVars v = vars(org);
  // A name has to match exactly, including case and without inner spaces; an unknown or unclosed
  // placeholder stays in the text as written. In "{{{{Jahr}}}}" the inner pair is filled and the
  // outer braces remain, giving "{{2027}}", which is not looked at again.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"# {{Kunde}}\n**Stand:** {{Datum}}", "# {{Kunde}} & {{Datum}}\n**Stand:** 01.01.2027"},
      {"{{Dienstleister}}/{{Jahr}}", "Dienst {{Jahr}}/2027"},
      {"{{Unbekannt}} {{ Kunde }} {{kunde}} {{Jahr", "{{Unbekannt}} {{ Kunde }} {{kunde}} {{Jahr"},
      {"{{{{Jahr}}}}", "{{2027}}"},
      {"ohne", "ohne"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fillTemplate(c.text, v), c.want) << c.text;
}

TEST_F(TemplateVarsTest, PaidLicencesOnly) {
  const std::string org = customer();
  add(org, "License",
      {{"displayName", "Microsoft 365 E3"}, {"skuPart", "SPE_E3"}, {"total", 10}, {"assigned", 8}});
  add(org, "License",
      {{"displayName", "Power Automate Free"},
       {"skuPart", "FLOW_FREE"},
       {"total", 10000},
       {"assigned", 3}});
  // A total of 0 drops the licence. The next one has 0.9, which is cut to 0 and therefore drops
  // out too.
  add(org, "License", {{"displayName", "Leer"}, {"skuPart", "X"}, {"total", 0}, {"assigned", 0}});
  add(org, "License",
      {{"displayName", "Bruch"}, {"skuPart", "X"}, {"total", 0.9}, {"assigned", 0}});
  add(org, "License",
      {{"displayName", "Weg"}, {"skuPart", "X"}, {"total", 5}, {"m365Removed", true}});
  // Case matters for the free products; fractions are cut toward zero.
  add(org, "License",
      {{"displayName", "A|kleingeschrieben"},
       {"skuPart", "flow_free"},
       {"total", 2.9},
       {"assigned", "viele"}});
  const TemplateVars v = vars(org);
  // Two of the six licences are left, sorted by name. The assigned value "viele" is no number and
  // counts as 0, and the total of 2.9 becomes 2. The running text keeps the pipe of the name,
  // while the table below replaces it.
  EXPECT_EQ(v.at("Lizenzen"), "A|kleingeschrieben (0), Microsoft 365 E3 (8)");
  EXPECT_EQ(v.at("LizenzTabelle"), "| A/kleingeschrieben | 2 | 0 |\n| Microsoft 365 E3 | 10 | 8 |");

  // When filtering leaves nothing, the placeholders come back just as for a customer without
  // licences.
  const std::string free = customer();
  add(free, "License", {{"skuPart", "FLOW_FREE"}, {"total", 1}});
  EXPECT_EQ(vars(free).at("Lizenzen"), "[Lizenzen]");
  EXPECT_EQ(vars(free).at("LizenzTabelle"), "| ______ | ______ | ______ |");
}

TEST_F(TemplateVarsTest, DevicesNetworkAndConnections) {
  // The pipe in the company name shows that the provider's name is made fit for a cell as well.
  settings({{"companyName", "IT|Team"}});
  const std::string org = customer();
  add(org, "WindowsComputer", {{"displayName", "PC1"}, {"os", "Windows 11 Pro"}});
  // A Windows computer whose system contains "server" in any letter case is a server: it gets a
  // system row of its own and is not counted as a workplace. PC2 has no system at all and counts
  // as a workplace.
  add(org, "WindowsComputer", {{"displayName", "SRV|2"}, {"os", "Windows SERVER 2022"}});
  add(org, "WindowsComputer", {{"displayName", "PC2"}});
  add(org, "WindowsComputer", {{"displayName", "Alt"}, {"m365Removed", true}});
  add(org, "MobileDevice", {{"displayName", "iPhone"}});
  add(org, "MobileDevice", {{"displayName", "Alt"}, {"m365Removed", true}});
  add(org, "NetworkDevice",
      {{"displayName", "FW Zentrale"},
       {"kind", "firewall"},
       {"vendor", "Acme"},
       {"model", "X1"},
       {"ipAddress", "10.0.0.1"},
       {"site", "Zentrale"}});
  add(org, "NetworkDevice", {{"displayName", "AP"}, {"kind", "accesspoint"}, {"vendor", "V"}});
  add(org, "NetworkDevice", {{"displayName", "Drucker"}, {"kind", "printer"}});
  add(org, "NetworkDevice", {{"displayName", "Alt"}, {"kind", "switch"}, {"m365Removed", true}});
  add(org, "NetworkSite", {{"displayName", "Zentrale"}, {"location", "Berlin"}});
  add(org, "NetworkSite", {{"displayName", "Lager"}});
  add(org, "ProviderContract",
      {{"displayName", "DSL"},
       {"provider", "Tel|Co"},
       {"product", "100M"},
       {"supportPhone", "0800"}});
  add(org, "ProviderContract",
      {{"displayName", "Glas"}, {"provider", "Net"}, {"bandwidth", "1G"}, {"product", "nicht"}});
  const TemplateVars v = vars(org);
  // PC1 and PC2. The server and the removed device are left out.
  EXPECT_EQ(v.at("AnzahlGeraete"), "2");
  EXPECT_EQ(v.at("AnzahlMobil"), "1");
  // Sites keep the order in which they were added, unlike the network devices below, which are
  // sorted by name. A site without a location gets no brackets.
  EXPECT_EQ(v.at("Standorte"), "Zentrale (Berlin); Lager");
  // Known kinds are shown with a German label, and an unknown one such as "printer" is passed
  // through. Vendor and model are joined by a space even if one is missing, so "V" alone leaves
  // two spaces before the pipe. A missing site shows as a dash.
  EXPECT_EQ(v.at("NetzwerkTabelle"),
            "| AP | WLAN-Access-Point | V  |  | – |\n"  // empty cells stay empty
            "| Drucker | printer |   |  | – |\n"
            "| FW Zentrale | Firewall | Acme X1 | 10.0.0.1 | Zentrale |");
  // The bandwidth wins over the product, so "nicht" does not appear; the product is used only
  // where no bandwidth is given.
  EXPECT_EQ(v.at("AnschlussTabelle"), "| DSL | Tel/Co | 100M | 0800 |\n| Glas | Net | 1G | – |");
  // After the two Microsoft rows come one row for the workplaces together, one for the server and
  // one for the firewall. The access point and the printer get no row here.
  EXPECT_EQ(
      v.at("SystemTabelle"),
      "| Microsoft 365 (E-Mail, Teams, SharePoint/OneDrive) – [Domäne] | Kommunikation, "
      "Dateien | __ h | __ h | Microsoft (Cloud), IT/Team |\n"
      "| Benutzerkonten / Anmeldung (Microsoft Entra ID) | Zugang zu allen Systemen | 4 h | 0 "
      "| Microsoft, IT/Team |\n"
      "| Arbeitsplätze (2 Windows-Geräte, Intune) | Arbeitsfähigkeit | __ h | 24 h | IT/Team "
      "|\n"
      "| Server SRV/2 | ______ | __ h | __ h | IT/Team |\n"
      "| Firewall / Internetzugang FW Zentrale | Internet, VPN | 4 h | – | IT/Team |");
}

TEST_F(TemplateVarsTest, BackupScoreAndRemoteSupport) {
  const std::string plain = customer();
  TemplateVars v = vars(plain);
  EXPECT_EQ(v.at("Backup"), "[Backup-Lösung]");
  EXPECT_EQ(v.at("BackupTest"), "noch nicht durchgeführt");
  EXPECT_EQ(v.at("Sicherheitswert"), "[ %]");
  // A customer without a remote support policy gets the default rules as text; the bracketed
  // placeholder is only for the case without a customer.
  EXPECT_EQ(v.at("FernwartungRegeln"),
            "ansehen und steuern · max. 120 Min., Trennung nach 15 Min. Inaktivität · "
            "Zwei-Faktor-Pflicht");
  EXPECT_EQ(v.at("FernwartungGrundlage"), "[Vertrag/AVV]");
  EXPECT_EQ(v.at("FernwartungUnbeaufsichtigt"), kRow5);
  EXPECT_EQ(v.at("KundeAdresse"), "[Anschrift]");

  // An empty posture object is enough for a score, whereas a missing or null one keeps the
  // placeholder.
  const std::string full = customer({{"hornetConnected", true},
                                     {"backupProvider", "Veeam"},
                                     {"backupLastTested", "2026-06-30T22:30:00Z"},
                                     {"address", "Weg 1\n12345 Ort"},
                                     {"serviceNumber", "0800 99"},
                                     {"posture", Json::object()},
                                     {"rcPolicy",
                                      {{"unattended", true},
                                       {"unattendedUntil", "2027-03-31"},
                                       {"unattendedBy", "Chef|in"},
                                       {"contract", "AVV vom 1.1."}}}});
  v = vars(full);
  // The connected service comes first, and the provider entered by hand follows after a semicolon.
  EXPECT_EQ(v.at("Backup"),
            "Hornetsecurity 365 Total Backup (Microsoft 365: Postfächer, OneDrive, SharePoint, "
            "Teams); Veeam");
  // 22:30 UTC on 30 June is 00:30 on 1 July in Berlin summer time.
  EXPECT_EQ(v.at("BackupTest"), "01.07.2026");
  EXPECT_EQ(v.at("KundeAdresse"), "Weg 1, 12345 Ort");
  // The customer's own service number replaces the provider's phone here, but leaves
  // DienstleisterTelefon alone.
  EXPECT_EQ(v.at("Servicenummer"), "0800 99");
  EXPECT_EQ(v.at("DienstleisterTelefon"), "[Telefon]");
  // The expected score is computed from the same store instead of being written down, so a change
  // to the baseline does not break this test.
  const Json score = store_->Read([&](const Tx& tx) { return baselineScore(tx, *tx.Get(full)); });
  EXPECT_EQ(v.at("Sicherheitswert"), fmt::format("{} %", score.at("pct").get<int64_t>()));
  EXPECT_EQ(v.at("FernwartungGrundlage"), "AVV vom 1.1.");
  // The end date is copied as stored and not turned into the German form. The approver's pipe is
  // replaced in this cell but kept in the rules below, which are not a table.
  EXPECT_EQ(v.at("FernwartungUnbeaufsichtigt"),
            "| Server/Systeme laut Freigabe | Wartung ohne Benutzer | jederzeit | bis 2027-03-31 "
            "| Chef/in |");
  EXPECT_TRUE(v.at("FernwartungRegeln").ends_with("(freigegeben von Chef|in)"));

  EXPECT_EQ(vars(customer({{"backupProvider", "Veeam"}, {"posture", nullptr}})).at("Backup"),
            "Veeam");
  EXPECT_EQ(vars(customer({{"posture", nullptr}})).at("Sicherheitswert"), "[ %]");
}

// Only a whole name of the embedded set finds a template; nothing of a name is a path.
TEST_F(TemplateVarsTest, TemplatesAreFoundByTheirWholeName) {
  // Has to stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(templateText("avv.md"));
  EXPECT_TRUE(templateText("avv.md")->starts_with("# "));
  for (const char* name : {"", ".", "..", "avv", "AVV.md", "vorlagen/avv.md", "../avv.md",
                           "./avv.md", "avv.md/", "x\\avv.md"}) {
    EXPECT_FALSE(templateText(name)) << name;
  }
  const std::string org = customer({{"displayName", "Bäckerei {{Kunde}}"}});
  const auto filled = store_->Read([&](const Tx& tx) { return fillTemplate(tx, "avv.md", org); });
  ASSERT_TRUE(filled);
  // The customer's name brings its own placeholder into the text, and finding it unchanged shows
  // that the real template is also filled in one pass.
  EXPECT_NE(filled->find("Bäckerei {{Kunde}}"), std::string::npos);
  EXPECT_EQ(filled->find("{{Dienstleister}}"), std::string::npos);
  // An unknown template gives no result at all, which a caller can tell apart from an empty text.
  EXPECT_FALSE(store_->Read([&](const Tx& tx) { return fillTemplate(tx, "avv", org); }));
}

}  // namespace
}  // namespace pelkar
