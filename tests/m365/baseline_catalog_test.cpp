// The security baseline's catalogue as the start-up leaves it.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/json.h"
#include "m365/baseline/baseline.h"

namespace pelkar {
namespace {

// Checks the assembled baseline catalogue: its counts and order, the texts merged into it, its
// JSON form and the lookups built on it. Requirements are found by scanning baselineCatalog() for
// an ID, variants through baselineByVariant(), whose pointers are expected to lead into that same
// catalogue. The tests only read these tables, so they need no set-up and no order among
// themselves. An ID that matches no requirement makes req() throw with the ID in the message,
// because the end iterator must not be dereferenced.
const BaselineReq& req(std::string_view id) {
  const auto& cat = baselineCatalog();
  const auto it =
      std::find_if(cat.begin(), cat.end(), [&](const BaselineReq& r) { return r.ID == id; });
  if (it == cat.end()) throw std::runtime_error("no requirement " + std::string(id));
  return *it;
}

// Keeps the stored order, so a comparison with the result also checks where assembly has put an
// added variant.
std::vector<std::string> variantIDs(const BaselineReq& r) {
  std::vector<std::string> out;
  for (const auto& v : r.Variants) out.push_back(v.ID);
  return out;
}

// An unknown ID gives cat.size(), one past the last valid index, and not an exception as in req().
size_t indexOf(std::string_view id) {
  const auto& cat = baselineCatalog();
  return size_t(
      std::find_if(cat.begin(), cat.end(), [&](const BaselineReq& r) { return r.ID == id; }) -
      cat.begin());
}

TEST(BaselineCatalog, Totals) {
  const auto& cat = baselineCatalog();
  EXPECT_EQ(cat.size(), 63u);
  EXPECT_EQ(baselineCore().size(), 33u);
  EXPECT_EQ(baselineExt().size(), 30u);
  // The set drops duplicates. Only if it ends up as large as the running count, 95 and 95, are the
  // variant IDs unique, which the index by ID relies on.
  std::set<std::string> ids;
  size_t variants = 0, autos = 0, cas = 0, groups = 0, manual = 0, level2 = 0;
  for (const auto& r : cat) {
    if (blLevel(r.ID) == 2) ++level2;
    for (const auto& v : r.Variants) {
      ++variants;
      ids.insert(v.ID);
      // The flags add up as 0 or 1. They are no partition of the variants: 83 + 12 + 2 + 9 is 106
      // for 95 variants, so some carry more than one flag.
      autos += v.Auto;
      cas += v.CA;
      groups += v.Group;
      manual += v.Manual;
      // Compares addresses, not contents, here and in the next check. A copy with equal fields
      // would fail. It also means that the catalogue's vectors must not grow or be reordered once
      // the index exists, or its pointers would dangle.
      EXPECT_EQ(baselineByVariant().at(v.ID), &v) << v.ID;
      EXPECT_EQ(blReqOfVariant(v.ID), &r) << v.ID;
    }
  }
  EXPECT_EQ(variants, 95u);
  EXPECT_EQ(ids.size(), 95u);
  EXPECT_EQ(baselineByVariant().size(), 95u);
  EXPECT_EQ(autos, 83u);
  EXPECT_EQ(cas, 12u);
  EXPECT_EQ(groups, 2u);
  EXPECT_EQ(manual, 9u);
  EXPECT_EQ(level2, 7u);
  EXPECT_EQ(cisM365Map().size(), 46u);
}

TEST(BaselineCatalog, AreaOrderKeepsCoreBeforeExtension) {
  const auto& cat = baselineCatalog();
  // The twelve core device requirements, then the extension's five.
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(cat[i].ID, baselineCore()[i].ID);
  const std::vector<std::string> ext = {"bl-credguard", "bl-ntlm", "bl-ransomware", "bl-edr",
                                        "bl-intune-tenant"};
  for (size_t i = 0; i < ext.size(); ++i) EXPECT_EQ(cat[12 + i].ID, ext[i]);
  // Twelve core and five extension requirements fill the indexes 0 to 16, so 17 is the first one
  // of the next area.
  EXPECT_EQ(cat[17].Area, "Identität & Zugriff");
  // Neighbours may share a rank but not fall back to a lower one. An area name without a rank
  // counts as 0 and would fail behind any area with a higher rank.
  for (size_t i = 1; i < cat.size(); ++i) {
    EXPECT_LE(blAreaRank(cat[i - 1].Area), blAreaRank(cat[i].Area)) << cat[i].ID;
  }
  // Overwritten at each hit, so it ends as the index of the last "E-Mail" entry. The requirement
  // expected right behind it therefore opens the part after that area.
  size_t lastMail = 0;
  for (size_t i = 0; i < cat.size(); ++i) {
    if (cat[i].Area == "E-Mail") lastMail = i;
  }
  EXPECT_EQ(indexOf("bl-mbxaudit"), lastMail + 1);
  EXPECT_EQ(cat.back().ID, "bl-teams-meetings");
}

// Assembly adds variants to requirements that the core table already has, at the end of their
// list, and fills in help, impact and control numbers from separate tables.
TEST(BaselineCatalog, AssemblyAppendsAndMerges) {
  EXPECT_EQ(variantIDs(req("bl-laps")), (std::vector<std::string>{"laps-win", "laps-entra"}));
  EXPECT_EQ(
      variantIDs(req("bl-weak-mfa")),
      (std::vector<std::string>{"mfa-weak-off", "mfa-email-off", "mfa-sysprefer", "mfa-report"}));
  EXPECT_EQ(baselineByVariant().at("mfa-report")->Help,
            std::vector<std::string>{"m365-mfa-anmelden"});
  // Four variants but three controls. Vectors are compared element by element, so order and
  // repeats count too.
  EXPECT_EQ(req("bl-weak-mfa").Maps.at("cism365"),
            (std::vector<std::string>{"5.2.3.5", "5.2.3.6", "5.2.3.7"}));
  // A requirement without a control has no key at all, not an empty list, so code must ask
  // contains() before it calls at(), which throws on a missing key.
  EXPECT_FALSE(req("bl-encryption").Maps.contains("cism365"));
  EXPECT_EQ(req("bl-encryption").Maps.at("iso27001"),
            (std::vector<std::string>{"A.8.24", "A.7.9", "A.8.1"}));
  for (const char* id : {"av-mac", "tamper-win", "upd-and", "pim", "sspr"}) {
    EXPECT_TRUE(baselineByVariant().at(id)->Manual) << id;
  }
  const BaselineVariant& lock = *baselineByVariant().at("lock-win");
  EXPECT_EQ(lock.Help,
            (std::vector<std::string>{"win-sperren", "win-hello-pin", "sec-gutes-kennwort"}));
  // The two variants are compared with each other and not with a literal, so the shared wording
  // can change without touching this line.
  EXPECT_EQ(baselineByVariant().at("lock-mac")->Impact, lock.Impact);
  // An own impact text stays; the merged table only fills what is empty.
  EXPECT_EQ(baselineByVariant().at("ntlm-win")->Impact,
            "Sehr alte NAS-Speicher, Scanner oder Drucker, die nur NTLMv1/SMB1 beherrschen, "
            "sind danach nicht mehr erreichbar.");

  // The source tables are left as they were.
  const auto& core = baselineCore();
  const auto laps = std::find_if(core.begin(), core.end(),
                                 [](const BaselineReq& r) { return r.ID == "bl-laps"; });
  // One variant here against two in the catalogue: assembly must work on copies. If it changed the
  // source, the second build below would append "laps-entra" once more and differ from the first.
  EXPECT_EQ(laps->Variants.size(), 1u);
  EXPECT_FALSE(laps->Maps.contains("cism365"));
  EXPECT_TRUE(core.front().Variants.front().Impact.empty());
  // Built again from the same tables, the catalogue is the same.
  EXPECT_EQ(Json(buildBaseline()), Json(baselineCatalog()));
}

TEST(BaselineCatalog, TextsWithMicrosoftNames) {
  EXPECT_EQ(baselineByVariant().at("dns-spf")->Cmd,
            "TXT  @  v=spf1 include:spf.protection.outlook.com -all");
  // find() compares bytes, so the ellipsis has to be the single character "…"; three dots would
  // not be found.
  EXPECT_NE(req("bl-breakglass").Desc.find("(….onmicrosoft.com) mit globaler"), std::string::npos);
  EXPECT_NE(
      baselineByVariant().at("breakglass")->Note.find("notfall1/notfall2@….onmicrosoft.com an"),
      std::string::npos);
  EXPECT_NE(baselineByVariant().at("teams-external")->Impact.find("(z. B. @outlook.com)"),
            std::string::npos);
  EXPECT_FALSE(req("bl-banned-pw").Desc.empty());
  EXPECT_FALSE(baselineByVariant().at("banned-pw")->Impact.empty());
}

TEST(BaselineCatalog, JsonLeavesOutEmptyFields) {
  const Json enc = *baselineByVariant().at("enc-mac");
  // Equality of the whole object also proves what is absent: a key with an empty text or a false
  // flag would make the two sides differ.
  EXPECT_EQ(enc, Json::parse(R"j({"id":"enc-mac","platform":"macOS",
    "title":"FileVault (persönlicher Wiederherstellungsschlüssel in Intune)",
    "path":"Intune Admin Center › Endpunktsicherheit › Datenträgerverschlüsselung › FileVault",
    "perm":"DeviceManagementConfiguration.ReadWrite.All","auto":true})j"));
  const Json ca = *baselineByVariant().at("ca-device");
  // The opposite of "enc-mac": fields that are filled in do appear, while "help" and "name" stay
  // out.
  for (const char* key : {"license", "ca", "note", "impact"}) EXPECT_TRUE(ca.contains(key)) << key;
  EXPECT_FALSE(ca.contains("help"));
  EXPECT_FALSE(ca.contains("name"));
  const Json r = req("bl-pw-expiry");
  EXPECT_EQ(r["severity"], "low");
  EXPECT_EQ(r["maps"]["cism365"], Json::array({"1.3.1"}));
  EXPECT_EQ(r["variants"].size(), 1u);
}

TEST(BaselineCatalog, LevelPhaseAndWeight) {
  struct Case {
    const char* variant;
    int level, phase;
  } cases[] = {
      {"enc-mac", 1, 1},     // no impact text
      {"enc-win", 1, 2},     // impact from the merged table
      {"ca-device", 2, 3},   // level 2 wins over its impact text
      {"pim", 2, 3},         //
      {"mfa-report", 1, 2},  // own impact text
  };
  for (const Case& c : cases) {
    // The level hangs on the requirement's ID, the phase on requirement and variant together, so
    // the row's variant is first traced back to its requirement.
    const BaselineReq& r = *blReqOfVariant(c.variant);
    EXPECT_EQ(blLevel(r.ID), c.level) << c.variant;
    EXPECT_EQ(blPhase(r, *baselineByVariant().at(c.variant)), c.phase) << c.variant;
  }
  EXPECT_EQ(blLevel("bl-unknown"), 1);
  EXPECT_EQ(sevWeight("high"), 3);
  EXPECT_EQ(sevWeight("medium"), 2);
  EXPECT_EQ(sevWeight("low"), 1);
  // The comparison is case-sensitive: "High" is not "high" and weighs 0 instead of 3.
  EXPECT_EQ(sevWeight("High"), 0);
  EXPECT_EQ(blAreaRank("Teams"), 5);
  EXPECT_EQ(blAreaRank("Sonstiges"), 0);
  EXPECT_EQ(blPolicyName(req("bl-credguard"), *baselineByVariant().at("cg-win")),
            "Pelkar – Credential Guard (Windows)");
  EXPECT_EQ(blPolicyName(req("bl-screenlock"), *baselineByVariant().at("lock-win")),
            "Pelkar – Kennwort und automatische Bildschirmsperre (Windows)");
}

TEST(BaselineCatalog, PatternsAndLicenceFeatures) {
  EXPECT_EQ(blIntuneRe().size(), 29u);
  // The texts are in lower case because policyCovers also gets its search text lowered.
  // "credrotation" contains the letters "edr" and still must not match, so the pattern has to look
  // for more than the bare letters; "softwareupdate" and "software update" must both match.
  struct Case {
    const char* variant;
    const char* text;
    bool match;
  } cases[] = {
      {"edr-win", "edr-onboarding (windows)", true},
      {"edr-win", "policy: edr aktiv", true},
      {"edr-win", "credrotation", false},
      {"upd-mac", "softwareupdate: sofort", true},
      {"upd-mac", "software update", true},
      {"lsa-win", "runasppl: 1", true},
      {"enc-ios", "gerätecode: 6", true},
      {"fw-mac", "gatekeeper", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RE2::PartialMatch(c.text, *blIntuneRe().at(c.variant).re), c.match)
        << c.variant << " " << c.text;
  }
  EXPECT_EQ(blIntuneRe().at("cg-win").plat, "Windows");
  EXPECT_EQ(blIntuneRe().at("lock-ios").plat, "iOS/iPadOS");

  for (const char* name :
       {"Notfall-Admin 1", "BreakGlass", "break glass 2", "BG-Admin", "emergency"}) {
    EXPECT_TRUE(RE2::PartialMatch(name, breakGlassRe())) << name;
  }
  EXPECT_FALSE(RE2::PartialMatch("Buchhaltung", breakGlassRe()));

  EXPECT_EQ(skuFeatures().size(), 22u);
  EXPECT_EQ(skuFeatures().at("SPE_E5"),
            (std::vector<std::string>{"P1", "P2", "MDO", "MDE", "WINE"}));
  EXPECT_EQ(skuFeatures().at("WIN10_VDA_E5"), (std::vector<std::string>{"WINE", "MDE"}));
  // Zero hours of grace make the block immediate. The empty template ID and the empty list belong
  // to the value, unlike in the catalogue's JSON, which leaves empty fields out.
  EXPECT_EQ(blockNow(), Json::parse(R"([{"ruleName":"PasswordRequired",
    "scheduledActionConfigurations":[{"actionType":"block","gracePeriodHours":0,
    "notificationTemplateId":"","notificationMessageCCList":[]}]}])"));
}

TEST(BaselineCatalog, CisRegisterAndDispositions) {
  const auto reg = registerCISM365();
  EXPECT_EQ(reg.size(), 129u);
  EXPECT_EQ(reg.front().ID, "1.1.1");
  EXPECT_EQ(reg.front().Theme, "1 Admin Center");
  EXPECT_EQ(reg.back().ID, "9.1");
  EXPECT_EQ(reg.back().Theme, "9 Fabric");
  EXPECT_EQ(cisM365Dispositions().size(), 26u);
  EXPECT_EQ(cisM365Map().at("mfa-all"), "5.2.3.4");
  // Every id the mapping names is a control of the register.
  std::set<std::string> controls;
  for (const auto& c : reg) controls.insert(c.ID);
  for (const auto& [id, list] : cisM365Map()) {
    for (const auto& [fw, ids] : mp({"cism365", list})) {
      for (const std::string& c : ids) EXPECT_TRUE(controls.contains(c)) << id << " " << c;
    }
  }
}

// Arguments are read in pairs of framework and list. Five arguments give two entries, as the last
// has no partner and is dropped. Blanks are kept, so "x, y" yields " y"; a list written that way
// would not find its control in the register.
TEST(BaselineCatalog, MpSplitsAtEveryComma) {
  const BlMaps m = mp({"iso27001", "A.1,A.2", "nis2", "x, y", "dangling"});
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("iso27001"), (std::vector<std::string>{"A.1", "A.2"}));
  EXPECT_EQ(m.at("nis2"), (std::vector<std::string>{"x", " y"}));
}

}  // namespace
}  // namespace pelkar
