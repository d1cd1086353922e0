// A customer's baseline states, confirmations, requirement checks and score.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/json.h"
#include "base/local_time.h"
#include "m365/baseline/baseline.h"
#include "m365/baseline/state.h"
#include "store/store.h"
#include "support/clocked_store.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

// 2025-06-15T10:00:00Z
const Time kStateNow = Time::fromUnix(1749981600);

class BaselineState : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::openClockedStore(tmp_, kStateNow);
    org_.ID = "org1";
    org_.Class = "Organisation";
  }

  // Hands the callback's result out of the transaction, so callers can return a state, a score or
  // a bool from it. Further outputs go through variables the lambda captures by reference, as
  // RequirementCheck does.
  template <typename F>
  auto read(F&& fn) {
    return store_->Read([&](const Tx& tx) { return fn(tx); });
  }
  blState get(std::string_view id) {
    return read([&](const Tx& tx) { return blGet(tx, org_, id); });
  }
  Json score() {
    return read([&](const Tx& tx) { return baselineScore(tx, org_); });
  }
  // Replaces the whole map, so single entries have to be changed or erased after this call, not
  // before. Confirmations in "baselineManual" are left alone.
  void setAll(const Json& state) {
    Json m = Json::object();
    for (const auto& [id, v] : baselineByVariant()) m[id] = state;
    org_.P["baseline"] = m;
  }
  // Adds or overwrites the confirmation of one variant and leaves the others in place. `by` and
  // `note` are Json rather than strings so that tests can also store an object or null there.
  void confirm(std::string_view id, bool ok, const Time& at, Json by = "Anna Berg",
               Json note = "") {
    Json& m = org_.P["baselineManual"];
    if (!m.is_object()) m = Json::object();
    m[std::string(id)] = {{"ok", ok}, {"note", note}, {"by", by}, {"at", formatRFC3339(at)}};
  }

  // Declared before store_, so the store is destroyed first, while its directory object still
  // exists.
  testing::TempDir tmp_;
  std::unique_ptr<Store> store_;
  Obj org_;
};

// Counts days of exactly 24 hours, not calendar days: one day before kStateNow is
// 2025-06-14T10:00:00Z, whatever the local clock did in between.
Time daysBefore(const Time& t, int days) {
  return t.add(-std::chrono::hours(24 * days));
}

// With no "baseline" key at all, every variant must still yield a state, and that state counts as
// open rather than missing.
TEST_F(BaselineState, NeverSynced) {
  for (const auto& [id, v] : baselineByVariant()) {
    const blState s = get(id);
    EXPECT_FALSE(s.Known) << id;
    EXPECT_EQ(s.Detail, "Noch kein Abgleich") << id;
  }
  const Json sc = score();
  EXPECT_EQ(sc["pct"], 0);
  // The whole object is compared, so this also requires that categories with no variant are left
  // out instead of appearing as 0.
  EXPECT_EQ(sc["counts"], Json::parse(R"({"open":95})"));
  // Only 86 of the 95 variants belong to the base total; the other nine still count as open steps.
  EXPECT_EQ(sc["baseTotal"], 86);
  EXPECT_EQ(sc["baseOK"], 0);
  EXPECT_EQ(sc["openSteps"], 95);
  std::vector<std::string> next;
  // The list stops at six entries although 95 steps are open, so openSteps, not the length of
  // "next", gives the true number.
  for (const Json& s : sc["next"]) next.push_back(s["variant"]);
  EXPECT_EQ(next, (std::vector<std::string>{"enc-mac", "enc-ios", "enc-and", "comp-mac", "comp-ios",
                                            "comp-and"}));
  EXPECT_EQ(sc["next"][0], Json::parse(R"j({"variant":"enc-mac",
    "req":"Geräteverschlüsselung auf allen Geräten","platform":"macOS",
    "title":"FileVault (persönlicher Wiederherstellungsschlüssel in Intune)",
    "severity":"high","phase":1,"auto":true,"manual":false,"partial":false})j"));
}

TEST_F(BaselineState, StoredStateIsReadStrictly) {
  // Flags count only as real JSON booleans: the string "true" and the number 1 both read as false.
  // The text fields differ: a detail of 3 is turned into "3", while a lic of 7 is dropped. An
  // entry that is not an object, like ss-win, is treated as if it were absent.
  org_.P["baseline"] = Json::parse(R"({
    "fw-win": {"ok": true, "known": true, "detail": "alle Profile ein", "lic": ""},
    "fw-mac": {"ok": "true", "known": 1, "na": true, "detail": 3, "lic": 7},
    "ca-mfa": {"ok": false, "known": true, "partial": true, "lic": "Entra ID P1"},
    "ss-win": "kaputt"})");
  const blState win = get("fw-win");
  EXPECT_TRUE(win.OK && win.Known && !win.NA && !win.Partial);
  // Written back, a state omits na, partial and lic when they are false or empty. ok is kept even
  // when false, as ca-mfa shows below.
  EXPECT_EQ(Json(win), Json::parse(R"({"ok":true,"known":true,"detail":"alle Profile ein"})"));
  const blState mac = get("fw-mac");
  EXPECT_FALSE(mac.OK || mac.Known);
  EXPECT_TRUE(mac.NA);
  EXPECT_EQ(mac.Detail, "3");
  EXPECT_EQ(mac.Lic, "");
  const blState ca = get("ca-mfa");
  // A missing detail in an existing entry becomes this literal text, which is also written out
  // again.
  EXPECT_EQ(ca.Detail, "<nil>");
  EXPECT_EQ(Json(ca), Json::parse(R"({"ok":false,"known":true,"partial":true,
    "detail":"<nil>","lic":"Entra ID P1"})"));
  EXPECT_EQ(get("ss-win").Detail, "Noch kein Abgleich");
}

// A confirmation stops counting once it is more than 365 days old. The variant then falls back to
// open, with a detail naming who confirmed it and when.
TEST_F(BaselineState, ConfirmationAge) {
  struct Case {
    Time at;
    bool known;
  } cases[] = {
      {daysBefore(kStateNow, 0), true},
      {daysBefore(kStateNow, 365), true},   // exactly 365 days of 24 hours still count
      {Time::fromUnix(1718321400), false},  // 2024-06-13T23:30:00Z, 366 days and more
  };
  for (const Case& c : cases) {
    org_.P.erase("baselineManual");
    // The blanks around the note must be gone in the detail below, where it follows the dash
    // directly.
    confirm("pim", true, c.at, "Anna Berg", " geprüft ");
    const blState s = get("pim");
    EXPECT_EQ(s.Known, c.known) << formatRFC3339(c.at);
    if (c.known) {
      EXPECT_TRUE(s.OK);
      EXPECT_EQ(s.Detail, "Manuell bestätigt: umgesetzt – geprüft");
      EXPECT_EQ(s.Manual, "Bestätigt von Anna Berg am " + localDateDE(c.at));
      EXPECT_EQ(score()["counts"]["ok"], 1);
    } else {
      // 23:30 UTC is already the next day in Berlin.
      EXPECT_EQ(s.Detail,
                "Bestätigung von Anna Berg am 14.06.2024 ist älter als 12 Monate – bitte "
                "erneut prüfen");
      EXPECT_EQ(s.Manual, "");
      EXPECT_EQ(score()["counts"], Json::parse(R"({"open":95})"));
    }
  }
}

// Three situations side by side: fw-win has a known result, which beats the confirmation; fw-mac
// has none, so the confirmation fills the gap; pim has one but is overridden all the same.
TEST_F(BaselineState, ConfirmationCompletesButOnlyOverridesManualVariants) {
  org_.P["baseline"] = Json::parse(R"({
    "fw-win": {"ok": false, "known": true, "detail": "aus"},
    "pim": {"ok": false, "known": true, "na": true, "detail": "gelesen"}})");
  const Time yesterday = daysBefore(kStateNow, 1);
  confirm("fw-win", true, yesterday);
  // The confirming user may be stored as an object; its Name then appears in the text.
  confirm("fw-mac", true, yesterday, Json{{"ID", "u1"}, {"Name", "Bernd Kurz"}});
  // A null note must read like an empty one: the detail ends without a dash and without the word
  // null.
  confirm("pim", false, yesterday, "Anna Berg", nullptr);
  // No variant has this id. The entry must not disturb the reading of the others.
  confirm("keine-variante", true, yesterday);

  const blState win = get("fw-win");
  EXPECT_FALSE(win.OK);
  EXPECT_EQ(win.Detail, "aus");
  EXPECT_EQ(win.Manual, "");

  const blState mac = get("fw-mac");
  EXPECT_TRUE(mac.Known && mac.OK);
  EXPECT_EQ(mac.Manual, "Bestätigt von Bernd Kurz am 14.06.2025");

  const blState pim = get("pim");
  EXPECT_TRUE(pim.Known);
  EXPECT_FALSE(pim.OK);
  EXPECT_TRUE(pim.NA);  // the tenant's verdict on applicability stays
  EXPECT_EQ(pim.Detail, "Manuell geprüft: nicht umgesetzt");
}

TEST_F(BaselineState, ManualNotInPlaceCountsMissing) {
  setAll(Json{{"na", true}, {"detail", "-"}});
  // A stored na flag can survive a confirmation, as pim shows above, so the entry has to go for
  // sspr to count as missing.
  org_.P["baseline"].erase("sspr");
  confirm("sspr", false, daysBefore(kStateNow, 2), "Anna Berg", "SSPR fehlt");
  EXPECT_EQ(get("sspr").Detail, "Manuell geprüft: nicht umgesetzt – SSPR fehlt");
  const Json sc = score();
  EXPECT_EQ(sc["counts"], Json::parse(R"({"na":94,"missing":1})"));
  EXPECT_EQ(sc["pct"], 0);
  EXPECT_EQ(sc["next"][0]["variant"], "sspr");
}

// A partial variant earns half its weight, and variants that are not applicable or lack a licence
// drop out of the calculation. fw-win and fw-mac weigh the same, so full plus partial gives (1 +
// 0.5) / 2 = 75, full plus missing 1 / 2 = 50, and full plus unlicensed 1 / 1 = 100.
TEST_F(BaselineState, Score) {
  struct Case {
    const char* name;
    Json fwWin, fwMac;
    Json pct;
    Json counts;
  } cases[] = {
      {"full and partial", Json{{"ok", true}, {"known", true}},
       Json{{"ok", true}, {"known", true}, {"partial", true}}, 75,
       Json::parse(R"({"na":93,"ok":1,"partial":1})")},
      {"missing high", Json{{"ok", true}, {"known", true}}, Json{{"ok", false}, {"known", true}},
       50, Json::parse(R"({"na":93,"ok":1,"missing":1,"missingHigh":1})")},
      {"unlicensed", Json{{"ok", true}, {"known", true}}, Json{{"lic", "Entra ID P1"}}, 100,
       Json::parse(R"({"na":93,"ok":1,"lic":1})")},
  };
  for (const Case& c : cases) {
    setAll(Json{{"na", true}});
    org_.P["baseline"]["fw-win"] = c.fwWin;
    org_.P["baseline"]["fw-mac"] = c.fwMac;
    const Json sc = score();
    EXPECT_EQ(sc["pct"], c.pct) << c.name;
    EXPECT_EQ(sc["counts"], c.counts) << c.name;
    // Partial does not count as in place here, so baseOK stays at 1 even in the first case.
    EXPECT_EQ(sc["baseOK"], 1) << c.name;
  }

  setAll(Json{{"na", true}});
  // Now nothing is left to weigh. The percentage must be 0 instead of a division by zero, and
  // "next" is null, not an empty array.
  org_.P["baseline"]["ca-mfa"] = Json{{"lic", "Entra ID P1"}, {"known", true}};
  const Json none = score();
  EXPECT_EQ(none["pct"], 0);
  EXPECT_EQ(none["openSteps"], 0);
  EXPECT_TRUE(none["next"].is_null());
  EXPECT_EQ(none["counts"], Json::parse(R"({"na":94,"lic":1})"));
  EXPECT_EQ(none["baseTotal"], 0);
}

TEST_F(BaselineState, NextStepsOrder) {
  // Everything in place except a few: phase first, then weight, then automatic first.
  setAll(Json{{"ok", true}, {"known", true}});
  // Erasing an entry makes the variant open again. Seven are erased but six listed, so spo-idle,
  // last in order, shows up only in openSteps.
  for (const char* id : {"pim", "exo-owa", "ga-count", "ca-mfa", "fw-mac", "spo-idle", "sspr"}) {
    org_.P["baseline"].erase(id);
  }
  const Json sc = score();
  std::vector<std::string> next;
  for (const Json& s : sc["next"]) next.push_back(s["variant"]);
  // fw-mac (1, high, auto), ga-count (1, high, manual), sspr (1, low), ca-mfa (2),
  // pim (3, medium), exo-owa (3, low, auto) …
  EXPECT_EQ(next,
            (std::vector<std::string>{"fw-mac", "ga-count", "sspr", "ca-mfa", "pim", "exo-owa"}));
  EXPECT_EQ(sc["openSteps"], 7);
}

// Several variants fold into one status: passes beside an unknown give partial, unknowns alone
// manual_open, failures alone fail. Variants that are not applicable do not hold back a pass and
// decide the status only when all of them are so.
TEST_F(BaselineState, RequirementCheck) {
  struct Case {
    const char* name;
    Json quota, admins, bitlocker;  // the three variants of bl-devreg; null: no state
    const char* status;
  } cases[] = {
      {"two passed, one unknown", Json{{"ok", true}, {"known", true}, {"detail", "20"}},
       Json{{"ok", true}, {"known", true}, {"detail", "aus"}}, nullptr, "partial"},
      {"only unknown", nullptr, nullptr, nullptr, "manual_open"},
      {"only failed", Json{{"known", true}, {"detail", "50"}}, Json{{"known", true}},
       Json{{"known", true}}, "fail"},
      {"passed and not applicable", Json{{"ok", true}, {"known", true}}, Json{{"na", true}},
       Json{{"ok", true}, {"known", true}}, "pass"},
      {"partial only", Json{{"known", true}, {"partial", true}}, Json{{"na", true}},
       Json{{"na", true}}, "partial"},
      {"all not applicable", Json{{"na", true}}, Json{{"na", true}}, Json{{"na", true}}, "na"},
  };
  for (const Case& c : cases) {
    Json m = Json::object();
    // A null case leaves the key out, which is how a variant looks before any sync, unlike a
    // stored entry with known false.
    if (!c.quota.is_null()) m["devreg-quota"] = c.quota;
    if (!c.admins.is_null()) m["devreg-admins"] = c.admins;
    if (!c.bitlocker.is_null()) m["devreg-bitlocker"] = c.bitlocker;
    org_.P["baseline"] = m;
    std::string status, value;
    ASSERT_TRUE(read([&](const Tx& tx) {
      return evalBaselineCheck(tx, org_, "bl-devreg", status, value);
    })) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    if (std::string_view(c.name) == "two passed, one unknown") {
      // One part per variant, with a mark for its result, joined in the order quota, admins,
      // bitlocker.
      EXPECT_EQ(value, "✓ Entra ID: 20 · ✓ Entra ID: aus · ? Entra ID: Noch kein Abgleich");
    }
    if (std::string_view(c.status) == "na") {
      EXPECT_EQ(value, "Plattformen beim Kunden nicht im Einsatz");
    }
  }
  // For a check id the baseline does not handle, the function returns false and must leave both
  // outputs untouched; the filled-in values would reveal a write.
  std::string status = "x", value = "y";
  EXPECT_FALSE(
      read([&](const Tx& tx) { return evalBaselineCheck(tx, org_, "mfa-all", status, value); }));
  EXPECT_EQ(status, "x");
  EXPECT_EQ(value, "y");
}

}  // namespace
}  // namespace pelkar
