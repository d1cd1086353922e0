// The two filling rules of a check result, the affected-object entries and the result's JSON.

#include <gtest/gtest.h>

#include <vector>

#include "base/json.h"
#include "compliance/catalog.h"
#include "store/obj.h"

namespace pelkar {
namespace {

// Supplies the three things the usual affected entry is made of: ID, class and display name.
Obj device(const char* id, const char* name) {
  Obj o;
  o.ID = id;
  o.Class = "WindowsComputer";
  o.P["displayName"] = name;
  return o;
}

// Keeps the order of the entries, so comparisons of the result check the order as well as the
// members. An entry without "id" makes at() throw.
std::vector<std::string> affectedIDs(const CheckResult& r) {
  std::vector<std::string> out;
  for (const AffectedEntry& e : r.Affected) out.push_back(e.at("id"));
  return out;
}

// Both rules run through one table. They differ most on an empty population: with 0 of 0, set()
// answers "na" and drops the bad list even though two objects are passed, while setZeroGood()
// answers "pass" because nothing bad was counted.
TEST(CheckResult, SetAndSetZeroGood) {
  const Obj a = device("c1", "PC-01"), b = device("c2", "PC-02");
  const std::vector<const Obj*> two{&b, &a};  // reversed, so that order is seen
  const std::vector<const Obj*> none;
  using Ids = std::vector<std::string>;
  const struct {
    const char* name;
    bool zeroGood;
    int n, total;  // good (set) or bad count (setZeroGood), and the population
    // Held by reference, so the two lists have to outlive the table. They are locals declared
    // before it.
    const std::vector<const Obj*>& bad;
    const char* status;
    const char* value;
    Ids affected;
  } cases[] = {
      {"some good", false, 3, 5, two, "partial", "3 von 5 Geräte", {"c2", "c1"}},
      {"none good", false, 0, 5, two, "fail", "0 von 5 Geräte", {"c2", "c1"}},
      {"all good", false, 5, 5, none, "pass", "5 von 5 Geräte", {}},
      {"nothing to measure", false, 0, 0, two, "na", "Keine Geräte", {}},
      {"zero good, empty", true, 0, 0, none, "pass", "Keine Geräte", {}},
      {"zero good, two bad", true, 2, 9, two, "fail", "2 Geräte", {"c2", "c1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh result for each row, so that no status or affected entry carries over from the row
    // before.
    CheckResult r;
    if (c.zeroGood) {
      r.setZeroGood(c.n, c.total, "Geräte", c.bad);
    } else {
      r.set(c.n, c.total, "Geräte", c.bad);
    }
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Value, c.value);
    EXPECT_EQ(affectedIDs(r), c.affected);
  }

  // Without a mapper, an affected object becomes an entry of exactly id, name and class.
  CheckResult r;
  r.set(1, 2, "Geräte", std::vector<const Obj*>{&a});
  EXPECT_EQ(r.Affected, (std::vector<AffectedEntry>{
                            {{"id", "c1"}, {"name", "PC-01"}, {"class", "WindowsComputer"}}}));
  // Another mapper replaces the usual entry.
  CheckResult own;
  own.setZeroGood(1, 1, "Benutzer", std::vector<const Obj*>{&a}, [](const Obj& o) {
    return AffectedEntry{{"id", o.ID + "!"}};
  });
  EXPECT_EQ(affectedIDs(own), (Ids{"c1!"}));
}

// A ticket number is put before the title with " - " between them; an object that has neither a
// display name nor a number is named by its title alone.
TEST(CheckResult, AffectedNameIsTheDisplayName) {
  Obj ticket;
  ticket.ID = "i1";
  ticket.Class = "Incident";
  ticket.P["ticketNo"] = "IR7";
  ticket.P["title"] = "Drucker";
  EXPECT_EQ(affectedEntry(ticket).at("name"), "IR7 - Drucker");
  Obj plain;
  plain.P["title"] = "Nur Titel";
  EXPECT_EQ(affectedEntry(plain).at("name"), "Nur Titel");
}

TEST(CheckResult, JsonLeavesOutEmptyOptionalMembers) {
  CheckResult r;
  r.ID = "mfa-all";
  r.Maps = {{"iso27001", {"A.8.5"}}};
  r.Status = "pass";
  const Json bare = r;
  // Compared as a whole: plain strings stay in the JSON even when empty, whereas affected, note,
  // by, at, policyKey and policyTitle are missing altogether.
  EXPECT_EQ(bare, Json::parse(R"({"id":"mfa-all","category":"","title":"","desc":"","kind":"",
    "responsible":"","severity":"","maps":{"iso27001":["A.8.5"]},
    "status":"pass","value":"","detail":""})"));

  const Obj a = device("c1", "PC-01");
  // 0 good of 1 overwrites the earlier "pass" with "fail" and fills the affected list, the first
  // of the six optional members.
  r.set(0, 1, "Konten", std::vector<const Obj*>{&a});
  r.Note = "geprüft";
  r.By = "Anna";
  r.At = "2025-01-02T03:04:05Z";
  r.PolicyKey = "richtlinie-mfa";
  r.PolicyTitle = "MFA-Richtlinie";
  const Json full = r;
  // The six are affected, note, by, at, policyKey and policyTitle. Status and value were members
  // before, so their new contents do not change the size.
  EXPECT_EQ(full.size(), bare.size() + 6);
  EXPECT_EQ(full.at("affected"), Json::parse(R"([{"id":"c1","name":"PC-01",
                                                   "class":"WindowsComputer"}])"));
  EXPECT_EQ(full.at("note"), "geprüft");
  EXPECT_EQ(full.at("by"), "Anna");
  EXPECT_EQ(full.at("at"), "2025-01-02T03:04:05Z");
  EXPECT_EQ(full.at("policyKey"), "richtlinie-mfa");
  EXPECT_EQ(full.at("policyTitle"), "MFA-Richtlinie");
  EXPECT_EQ(full.at("status"), "fail");
}

}  // namespace
}  // namespace pelkar
