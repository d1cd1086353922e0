// The ISO/IEC 27001 evidence catalogue after start-up: its ids against the control register,
// the counts of each reference form, every key resolving in the table it names, the empty
// contributions, the status labels and the mandatory documents.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "compliance/catalog.h"
#include "compliance/documents.h"
#include "compliance/frameworks.h"
#include "msp/audit/iso_catalog.h"
#include "msp/audit/secproof.h"
#include "msp/policy_notes.h"
#include "portal/tables/org_tables.h"

namespace pelkar {
namespace {

// Compares static tables with each other, without an App or a store. An evidence reference is
// either a bare form such as "SA" or a form and a key such as "L:benutzer", and the tests split,
// count and look up these strings in the table that belongs to the form. The totals are exact, so
// one reference more or less in the catalogue means changing the numbers here as well.
TEST(IsoCatalog, IdsAreTheRegistersInItsOrder) {
  std::vector<std::string> reg;
  for (const ctrlDef& c : controlRegistry().at("iso27001")) reg.push_back(c.ID);
  ASSERT_EQ(reg.size(), 100u);
  EXPECT_EQ(isoEvidenceOrder(), reg);
  EXPECT_EQ(isoEvidence().size(), 100u);
  for (const std::string& id : reg) EXPECT_FALSE(isoEvOf(id).Ev.empty()) << id;
  // An id outside the register yields an empty entry instead of an error. A.9.1 must be such an
  // id, since the loop above demands evidence for each registered one.
  EXPECT_TRUE(isoEvOf("A.9.1").Ev.empty());
  EXPECT_TRUE(isoEvOf("A.9.1").MSP.empty());
}

TEST(IsoCatalog, ReferenceCountsAndEveryKeyResolves) {
  std::map<std::string, int> forms;
  std::map<std::string, std::set<std::string>> keys;
  std::set<std::string> kinds, notes;
  for (const auto& k : orgtab::orgTableKinds()) kinds.insert(k.Key);
  for (const policyNote& n : policyNotes()) notes.insert(n.Key);
  // The iterator pair spans two calls, so this relies on secProofNodes() returning the same
  // container both times.
  const std::set<std::string> nodes(secProofNodes().begin(), secProofNodes().end());
  int total = 0;
  for (const auto& [id, ev] : isoEvidence()) {
    EXPECT_LE(ev.Ev.size(), 8u) << id;
    for (const std::string& ref : ev.Ev) {
      ++total;
      // The first colon splits: "S:sec.backup" becomes form S with key sec.backup. "AR" has no
      // colon, counts under its whole text and skips the key lookups.
      const size_t colon = ref.find(':');
      const std::string form = colon == std::string::npos ? ref : ref.substr(0, colon);
      ++forms[form];
      if (colon == std::string::npos) continue;
      const std::string key = ref.substr(colon + 1);
      keys[form].insert(key);
      if (form == "D") {
        EXPECT_TRUE(auditDocByKey(key)) << id << " " << ref;
      }
      if (form == "L") {
        EXPECT_TRUE(kinds.count(key)) << id << " " << ref;
      }
      if (form == "N") {
        EXPECT_TRUE(notes.count(key)) << id << " " << ref;
      }
      if (form == "S") {
        EXPECT_TRUE(nodes.count(key)) << id << " " << ref;
      }
      if (form == "C") {
        EXPECT_FALSE(frameworkNameOf(key).empty()) << id << " " << ref;
      }
    }
  }
  EXPECT_EQ(total, 279);
  // Comparing the whole map also catches a form that is not listed. The eight counts add up to the
  // 279 above.
  EXPECT_EQ(
      forms,
      (std::map<std::string, int>{
          {"D", 161}, {"L", 55}, {"N", 29}, {"S", 17}, {"SA", 7}, {"C", 6}, {"Q", 3}, {"AR", 1}}));
  EXPECT_EQ(keys["D"].size(), 56u);
  EXPECT_EQ(keys["L"].size(), 23u);
  // Equality goes further than the lookup in the loop: each policy note must also be cited by some
  // row, so a new note without a reference fails here.
  EXPECT_EQ(keys["N"], notes);
  EXPECT_EQ(keys["N"].size(), 12u);
  EXPECT_EQ(keys["S"].size(), 7u);
  EXPECT_FALSE(keys["S"].count("sec.backup"));
  EXPECT_EQ(keys["C"], (std::set<std::string>{"iso27001"}));
}

TEST(IsoCatalog, RowsOfNoteAndTheEmptyContributions) {
  EXPECT_EQ(isoEvOf("A.5.9").Ev.size(), 8u);
  for (const auto& [id, ev] : isoEvidence()) {
    if (id != "A.5.9") {
      EXPECT_LT(ev.Ev.size(), 8u) << id;
    }
    const bool ar = std::find(ev.Ev.begin(), ev.Ev.end(), "AR") != ev.Ev.end();
    EXPECT_EQ(ar, id == "A.5.18") << id;
    const bool q = std::find(ev.Ev.begin(), ev.Ev.end(), "Q") != ev.Ev.end();
    EXPECT_EQ(q, id == "9" || id == "A.5.4" || id == "A.5.22") << id;
  }
  std::set<std::string> empty;
  for (const auto& [id, ev] : isoEvidence()) {
    if (ev.MSP.empty()) empty.insert(id);
  }
  // The CSV test expects the same ids to have an empty last column; change both lists together.
  EXPECT_EQ(empty, (std::set<std::string>{"A.8.1", "A.8.2", "A.8.3", "A.8.5", "A.8.7", "A.8.8",
                                          "A.8.9", "A.8.10", "A.8.12", "A.8.13", "A.8.15", "A.8.16",
                                          "A.8.24", "A.8.32"}));
  EXPECT_EQ(isoEvOf("A.7.4").MSP, "Physische Sicherheit am Standort liegt beim Kunden.");
}

TEST(IsoCatalog, StatusLabelsAndMandatoryDocuments) {
  EXPECT_EQ(isoStatusLabels().size(), 9u);
  EXPECT_EQ(isoStatusDE("gap"), "offen");
  EXPECT_EQ(isoStatusDE("open"), "offen");
  EXPECT_EQ(isoStatusDE("msp"), "erfüllt (automatisch)");
  // An unknown status has no label here, whereas isoRowOf shows the raw status in that case.
  EXPECT_EQ(isoStatusDE("unbekannt"), "");
  ASSERT_EQ(isoMandatory().size(), 30u);
  // The literal is in two pieces because a hex escape takes in every hex digit that follows;
  // joined up, the 23 would become part of \x93.
  EXPECT_EQ(isoMandatory()[16].Ref,
            "A.5.19\xE2\x80\x93"
            "23");
  EXPECT_EQ(isoMandatory()[18].Ev, "AR");
  for (const isoMandatoryRow& m : isoMandatory()) {
    if (m.Ev.starts_with("D:")) {
      EXPECT_TRUE(auditDocByKey(m.Ev.substr(2))) << m.Ev;
    }
  }
}

}  // namespace
}  // namespace pelkar
