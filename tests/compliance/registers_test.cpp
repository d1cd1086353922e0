// The control registers and dispositions after the start-up.

#include <gtest/gtest.h>

#include <set>

#include "compliance/catalog.h"
#include "compliance/registers.h"

namespace pelkar {
namespace {

// One row stands for each framework key. The lookup and size checks use ASSERT because at(),
// front() and back() on the following lines need an existing, non-empty register, while the later
// mismatches are only recorded so that one run reports them all.
TEST(ComplianceRegisters, SizesEndsAndThemes) {
  struct Case {
    const char* fw;
    size_t size;
    const char* first;
    const char* last;
    // An empty set means that the themes of this register are not compared, as in the cism365 row.
    std::set<std::string> themes;
  };
  const Case cases[] = {
      {"iso27001",
       100,
       "4",
       "A.8.34",
       {"Managementsystem (Kapitel 4–10)", "Organisatorisch", "Personell", "Physisch",
        "Technisch"}},
      {"nis2", 12, "Art.20", "Art.23", {"Governance", "Risikomanagement", "Meldepflichten"}},
      {"cis", 18, "1", "18", {"Grundlegend", "Fundamental", "Organisatorisch"}},
      {"nist",
       22,
       "GV.OC",
       "RC.CO",
       {"Govern", "Identify", "Protect", "Detect", "Respond", "Recover"}},
      {"dsgvo",
       13,
       "Art.5",
       "Art.44",
       {"Grundsätze", "Betroffenenrechte", "Technik", "Verantwortlichkeit", "Sicherheit",
        "Meldepflichten", "Internationale Übermittlung"}},
      {"cism365", 129, "1.1.1", "9.1", {}},
      {"tom", 12, "TOM.1", "TOM.12", {"Technisch-organisatorische Maßnahmen"}},
      {"grundschutz",
       26,
       "ISMS.1",
       "IDM.1",
       {"ISMS", "ORP", "CON", "OPS", "DER", "APP", "SYS", "NET"}},
  };
  // Equal counts together with the lookup of every row mean that a register added without a row
  // here fails as well.
  EXPECT_EQ(controlRegistry().size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fw);
    ASSERT_TRUE(controlRegistry().contains(c.fw));
    const std::vector<ctrlDef>& reg = controlRegistry().at(c.fw);
    ASSERT_EQ(reg.size(), c.size);
    EXPECT_EQ(reg.front().ID, c.first);
    EXPECT_EQ(reg.back().ID, c.last);
    // Themes are gathered as a set, so neither their order nor how many controls carry one is
    // checked, only that exactly the listed ones occur.
    std::set<std::string> ids, themes;
    for (const ctrlDef& d : reg) {
      EXPECT_FALSE(d.Title.empty()) << d.ID;
      // insert() reports false in second when the ID is already there, which is how a duplicate
      // inside one register shows up.
      EXPECT_TRUE(ids.insert(d.ID).second) << d.ID << " twice";
      themes.insert(d.Theme);
    }
    if (!c.themes.empty()) {
      EXPECT_EQ(themes, c.themes);
    }
  }
}

// The expected sequence is built by counting: 7 chapters plus 37 + 8 + 14 + 34 = 93 annex controls
// give the 100 entries that the size test also demands.
TEST(ComplianceRegisters, IsoFollowsTheStandardsOrder) {
  std::vector<std::pair<std::string, std::string>> want;  // id, theme
  for (int k = 4; k <= 10; ++k)
    want.emplace_back(std::to_string(k), "Managementsystem (Kapitel 4–10)");
  // Number of controls and theme of one annex section. The index gives the section number, so g =
  // 0 starts at "A.5.1" and g = 3 ends at "A.8.34".
  const std::pair<int, const char*> annex[] = {
      {37, "Organisatorisch"}, {8, "Personell"}, {14, "Physisch"}, {34, "Technisch"}};
  for (int g = 0; g < 4; ++g) {
    for (int n = 1; n <= annex[g].first; ++n) {
      want.emplace_back("A." + std::to_string(g + 5) + "." + std::to_string(n), annex[g].second);
    }
  }
  const std::vector<ctrlDef>& reg = controlRegistry().at("iso27001");
  // Must stop the test on a mismatch, because the loop below reads want at the indexes of reg.
  ASSERT_EQ(reg.size(), want.size());
  // Titles are looked up by ID afterwards. operator[] yields an empty title for an ID that is not
  // there, so a missing control appears as a plain title mismatch.
  std::map<std::string, std::string> titles;
  for (size_t i = 0; i < reg.size(); ++i) {
    EXPECT_EQ(reg[i].ID, want[i].first);
    EXPECT_EQ(reg[i].Theme, want[i].second) << reg[i].ID;
    titles[reg[i].ID] = reg[i].Title;
  }
  EXPECT_EQ(titles["5"], "Führung und Verpflichtung (Leitlinie, Rollen)");
  EXPECT_EQ(titles["A.5.7"], "Bedrohungsinformationen");
  EXPECT_EQ(titles["A.5.23"], "Informationssicherheit bei Cloud-Diensten");
  EXPECT_EQ(titles["A.8.13"], "Sicherung (Backup)");
  EXPECT_EQ(titles["A.8.23"], "Webfilterung");
  EXPECT_EQ(titles["A.8.32"], "Änderungsmanagement");

  // This register is not sorted by article number: Art.37 at index 10 stands directly before
  // Art.15, and Art.44 closes the list at index 12.
  const std::vector<ctrlDef>& dsgvo = controlRegistry().at("dsgvo");
  EXPECT_EQ(dsgvo[10].ID, "Art.37");
  EXPECT_EQ(dsgvo[11].ID, "Art.15");
}

TEST(ComplianceRegisters, Dispositions) {
  // The 52 counted by status further down leave 26 entries whose ID occurs in cism365 alone.
  EXPECT_EQ(dispositions().size(), 78u);
  std::set<std::string> cism365, others;
  // IDs of cism365 are kept apart from those of all other registers, so that the count by status
  // can leave them out. An ID found in both sets would still be counted.
  for (const auto& [fw, reg] : controlRegistry()) {
    for (const ctrlDef& c : reg) (fw == "cism365" ? cism365 : others).insert(c.ID);
  }
  // Every disposition explains a control of some register; the compliance subsystem's own
  // ones are counted by status.
  std::map<std::string, int> own;
  for (const auto& [id, d] : dispositions()) {
    EXPECT_TRUE(cism365.contains(id) || others.contains(id)) << id;
    if (others.contains(id)) ++own[d.Status];
  }
  // Whole maps are compared, so an unexpected status fails just like a wrong count.
  EXPECT_EQ(own, (std::map<std::string, int>{
                     {"customer", 20}, {"physical", 14}, {"na", 9}, {"msp", 2}, {"shared", 7}}));

  struct Case {
    const char* id;
    const char* status;
    const char* reason;
  };
  // The first two rows show that a reason may be empty even where a neighbour with the same status
  // has one.
  const Case cases[] = {
      {"A.7.1", "physical", ""},
      {"A.7.14", "physical",
       "Physische Entsorgung beim Kunden; Fernlöschung/Zurücksetzen über Intune unterstützt"},
      {"7", "customer",
       "ISMS-Betrieb des Kunden: Ressourcen, Kompetenz, Bewusstsein, Dokumentenlenkung"},
      {"RS.MI", "shared", "Eindämmung im Rahmen des Vorfallmanagements"},
      {"Art.15", "customer",
       "Betroffenenrechte – Prozess beim Kunden; wir unterstützen technisch (Auskunft, Export, "
       "Löschung)"},
      {"TOM.1", "physical", "Zutritt zu Räumen – physische Sicherheit am Standort des Kunden"},
      {"TOM.8", "msp",
       "Mandantentrennung: jeder Kunde hat einen eigenen Microsoft-365-Mandanten "
       "(Einzelmandant) und getrennte Daten in Pelkar"},
      {"1.3.6", "na", "Nur mit E5-Lizenz"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(dispositions().contains(c.id)) << c.id;
    EXPECT_EQ(dispositions().at(c.id).Status, c.status) << c.id;
    EXPECT_EQ(dispositions().at(c.id).Reason, c.reason) << c.id;
  }
}

}  // namespace
}  // namespace pelkar
