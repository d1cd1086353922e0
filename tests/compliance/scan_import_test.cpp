// The import of a security scanner's result: what its wording of a status means, the score
// and counts stored on the computer, and which computer a request names for which caller.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "compliance/scan_import.h"
#include "server/json_io.h"
#include "server/server_support.h"
#include "store/store.h"

#include "support/time_at.h"

namespace pelkar {
namespace {

using testing::Answer;
using testing::at;
using testing::caller;
using testing::makeRequest;
using testing::record;

// The word is trimmed, lower-cased including umlauts, and then has to match as a whole. So "passt"
// is not read as "pass", a double space or a full stop makes a word unknown, and every unknown
// word becomes "na" and not a failure.
TEST(ScanStatus, WordsMeanWhatTheScannersMean) {
  const struct {
    const char* word;
    const char* want;
  } cases[] = {
      {"Bestanden", "pass"},
      {" OK ", "pass"},
      {"ERFÜLLT", "pass"},
      {"Erfuellt", "pass"},
      {"true", "pass"},
      {"\tCompliant\n", "pass"},
      {"Nicht erfüllt", "fail"},
      {"NICHT ERFÜLLT", "fail"},
      {"NonCompliant", "fail"},
      {"kritisch", "fail"},
      {"FALSE", "fail"},
      {"warnung", "warn"},
      {"Teilweise", "warn"},
      {"WARNING", "warn"},
      {"n/a", "na"},
      {"", "na"},
      {"nicht  erfüllt", "na"},
      {"ok.", "na"},
      {"passt", "na"},
      {"non-compliant", "na"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normScanStatus(c.word), c.want) << "\"" << c.word << "\"";
  }
}

// An absent score leaves the calculation to applyScan(); a given one, even 0, is taken as it is.
// That is why the parameter is optional instead of defaulting to a number.
scanImportReq withStatuses(std::vector<std::string> statuses, std::optional<int64_t> score = {}) {
  scanImportReq req;
  req.Score = score;
  // Only the status is set, and the other members of the finding keep their defaults.
  for (std::string& s : statuses) req.Findings.push_back({.Status = std::move(s)});
  return req;
}

TEST(ApplyScan, ScoreAndCountsFromTheFindings) {
  // In the first row the score is (2 + 0.5) / 4 = 62.5 percent, stored as 62: "n/a" counts neither
  // for nor against. With no counted finding the score is 0, which also avoids a division by zero.
  const struct {
    const char* what;
    scanImportReq req;
    int64_t score, pass, fail, warn;
  } cases[] = {
      {"a warning weighs half a pass, the rest dropped",
       withStatuses({"Bestanden", " OK ", "warnung", "Nicht erfüllt", "n/a"}), 62, 2, 1, 1},
      {"only warnings", withStatuses({"warn", "partial"}), 50, 0, 0, 2},
      {"only unknown words count nowhere", withStatuses({"n/a", "?"}), 0, 0, 0, 0},
      {"nothing at all", withStatuses({}), 0, 0, 0, 0},
      {"a given 0 stands against all passes", withStatuses({"pass", "ok"}, 0), 0, 2, 0, 0},
      {"a given score outside 0-100 is kept", withStatuses({"fail"}, 150), 150, 0, 1, 0},
      {"a negative one too", withStatuses({}, -5), -5, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Obj pc;
    applyScan(pc, at("2025-03-01T10:15:30.75+01:00"), c.req);
    EXPECT_EQ(pc.P["scanScore"], c.score);
    EXPECT_EQ(pc.P["scanPass"], c.pass);
    EXPECT_EQ(pc.P["scanFail"], c.fail);
    EXPECT_EQ(pc.P["scanWarn"], c.warn);
    // Findings of unknown status are left out of the counts but are still stored.
    EXPECT_EQ(pc.P["scanFindings"].size(), c.req.Findings.size());
    // An import without findings has to store an empty array and not null, which the size alone
    // would not tell apart.
    EXPECT_TRUE(pc.P["scanFindings"].is_array());
  }
}

TEST(ApplyScan, ReplacesTheEarlierResultAndTouchesNothingElse) {
  Obj pc;
  pc.P["displayName"] = "PC-01";
  // Left from an earlier import; the entry "alt" and the score 99 must both disappear instead of
  // being merged with the new result.
  pc.P["scanFindings"] = Json::array({Json{{"id", "alt"}}});
  pc.P["scanScore"] = 99;
  // A fixed time in the past, so that a change made by applyScan() could not go unnoticed.
  pc.Modified = at("2025-01-01T00:00:00Z");

  scanImportReq req;
  req.Tool = "Scanner X";
  // Filled by position: id, title, status, category, severity, detail, frameworks. The three rows
  // cover a filled list, an empty one and none, which stay apart in the stored JSON as values, []
  // and null.
  req.Findings = {
      {"R1", "Firewall", "Nicht erfüllt", "Netz", "hoch", "aus",
       std::vector<std::string>{"A.8.20"}},
      {"R2", "BitLocker", "OK", "", "", "", std::vector<std::string>{}},
      {"R3", "Gast", "n/a", "", "", "", std::nullopt},
  };
  applyScan(pc, at("2025-03-01T10:15:30.75+01:00"), req);

  EXPECT_EQ(pc.P["scanFindings"], parseJson(R"([
      {"id":"R1","title":"Firewall","status":"fail","category":"Netz","severity":"hoch",
       "detail":"aus","frameworks":["A.8.20"]},
      {"id":"R2","title":"BitLocker","status":"pass","category":"","severity":"","detail":"",
       "frameworks":[]},
      {"id":"R3","title":"Gast","status":"na","category":"","severity":"","detail":"",
       "frameworks":null}])"));
  // One pass and one fail count, the "na" does not: 1 of 2 gives 50.
  EXPECT_EQ(pc.P["scanScore"], 50);
  EXPECT_EQ(pc.P["scanTool"], "Scanner X");
  // Converted from +01:00 to UTC, with the fraction of a second cut off and not rounded up.
  EXPECT_EQ(pc.P["scanDate"], "2025-03-01T09:15:30Z");
  // The complete key list in sorted order, so any further property written by the import would
  // show up here.
  std::vector<std::string> keys;
  for (const auto& [k, v] : pc.P) keys.emplace_back(k.view());
  EXPECT_EQ(join(keys, " "),
            "displayName scanDate scanFail scanFindings scanPass scanScore "
            "scanTool scanWarn");
  EXPECT_EQ(pc.Modified, at("2025-01-01T00:00:00Z"));
  EXPECT_TRUE(pc.History.empty());

  // An empty tool name is replaced by a general one when the result is stored.
  req.Tool = "";
  applyScan(pc, at("2025-03-01T10:15:30Z"), req);
  EXPECT_EQ(pc.P["scanTool"], "Sicherheitsscan");
}

// The computers are chosen so that names collide across customers: pc-gone, pc-a and pc-b differ
// at most in the case of "PC-01", and only deletion, customer and creation time decide between
// them.
class ScanImport : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = dir_.app();
    // A constant clock lets the tests expect an exact scan date.
    app_->store().setClock([] { return at("2025-03-01T10:00:00Z"); });
    app_->store().Write([&](Tx& tx) {
      for (const char* org : {"org-a", "org-b"}) {
        Obj o;
        o.ID = org;
        o.Class = "Organisation";
        tx.Add(std::move(o));
      }
      // Created in this order; the deleted one first, so that it would win if it counted.
      add(tx, "pc-gone", "org-a", {{"displayName", "PC-01"}}, true);
      add(tx, "pc-a", "org-a",
          {{"displayName", "PC-01"}, {"dnsName", "pc-01.kanzlei.local"}, {"serialNumber", "SN-7"}});
      add(tx, "pc-b", "org-b", {{"displayName", "pc-01"}, {"dnsName", "Ärzte-PC.local"}});
      // Has no customer, and its serial number is a JSON number instead of text.
      add(tx, "pc-none", "", {{"displayName", "Kiosk"}, {"serialNumber", 7}});
    });
  }

  void add(Tx& tx, const std::string& id, const std::string& org, Json props,
           bool deleted = false) {
    Obj o;
    o.ID = id;
    o.Class = "WindowsComputer";
    from_json(props, o.P);
    if (!org.empty()) o.Rel["org"] = {org};
    // Each computer is created one minute after the one before, 00:01, 00:02 and so on, so "the
    // first created" is well defined and does not hang on the order of the IDs.
    o.Created = at("2025-01-01T00:00:00Z").add(std::chrono::minutes(++made_));
    o.Deleted = deleted;
    tx.Add(std::move(o));
  }

  // One import as the route table answers it.
  Answer post(const Perm& p, const std::string& body) {
    // Calls the handler directly and turns an ApiError into the JSON error answer the tests
    // compare.
    return record([&](ResponseWriter& w) {
      Request q = makeRequest("POST", "/api/scanner/import", {}, body);
      try {
        hScannerImport(*app_, w, q, p);
      } catch (const ApiError& e) {
        jsonErr(w, e.status(), e.what());
      }
    });
  }

  // The computers whose stored result came from `tool`.
  std::string scannedWith(const std::string& tool) {
    // Finds the computer that was really written by the tool name stored on it, independent of
    // what the answer claims.
    return app_->store().Read([&](const Tx& tx) {
      std::vector<std::string> ids;
      for (const Obj* o : tx.Live("WindowsComputer")) {
        if (o->S("scanTool") == tool) ids.push_back(o->ID);
      }
      // Live() passes over deleted objects, so pc-gone is looked up by its ID. Had the import hit
      // it, "gone" would appear in the text and match no expected value.
      if (const Obj* gone = tx.Get("pc-gone"); gone->S("scanTool") == tool) ids.push_back("gone");
      return join(ids, ",");
    });
  }

  testing::ServerTestDir dir_;
  std::unique_ptr<App> app_;
  int made_ = 0;
  const Perm admin_ = caller("u-admin", {"admin"}, false);
};

// All rows share one store and results stay on the computers from row to row. The running number
// in the tool name ties a stored result to the request that wrote it.
TEST_F(ScanImport, FindsTheComputerTheCallerMayScan) {
  const Perm opB = caller("u-op", {"advop"}, false, {"org-b"});
  const Perm opAll = caller("u-all", {"advop"}, true);
  const struct {
    const Perm* who;
    std::string device, org;
    const char* want;  // "" for none
  } cases[] = {
      {&admin_, "PC-01.KANZLEI.LOCAL", "", "pc-a"},
      {&admin_, "  sn-7\t", "", "pc-a"},
      {&admin_, "pc-01", "", "pc-a"},  // the first created of two equal names
      {&admin_, "PC-01", "org-b", "pc-b"},
      {&admin_, "pc-a", "", "pc-a"},
      {&admin_, "PC-A", "", ""},  // an id counts only exactly as sent
      {&admin_, " pc-a", "", ""},
      {&admin_, "ärzte-pc.LOCAL", "", "pc-b"},  // lower-cased beyond ASCII
      {&admin_, "SN-7", "org-b", ""},           // another customer's computer
      {&admin_, "7", "", ""},                   // a number is no serial number
      {&admin_, "kiosk", "", "pc-none"},
      {&admin_, "PC-99", "", ""},
      {&opAll, "pc-01", "", "pc-a"},
      {&opB, "pc-01", "", "pc-b"},  // the earlier one lies outside the caller's customers
      {&opB, "SN-7", "", ""},
      {&opB, "SN-7", "org-a", ""},
      {&opB, "kiosk", "", "pc-none"},  // a computer of no customer is everybody's
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string tool = "Werkzeug " + std::to_string(++n);
    SCOPED_TRACE(tool + ": " + c.device + " org " + c.org);
    Json body{{"device", c.device}, {"tool", tool}};
    // Sent only when the row names a customer, so the other rows test a request without the member
    // and not one with an empty text.
    if (!c.org.empty()) body["org"] = c.org;
    const Answer a = post(*c.who, toJson(body));
    EXPECT_EQ(scannedWith(tool), c.want);
    // Tests the first character: an empty expected ID means that nothing may be found.
    if (*c.want) {
      EXPECT_EQ(a.code, 200);
    } else {
      EXPECT_EQ(a.code, 404);
      // The message quotes the device exactly as sent, including the blank in " pc-a".
      EXPECT_EQ(parseJson(a.body),
                Json({{"error", "Kein passendes Gerät gefunden für „" + c.device + "“"}}));
    }
  }
}

TEST_F(ScanImport, StoresTheResultWithAHistoryEntry) {
  // "Device" and "TOOL" show that the case of member names does not matter. The null at the end is
  // accepted as an empty finding and ends up as "na"; the score is again 2.5 of 4, so 62.
  const Answer a = post(admin_, R"({"Device":"pc-01.kanzlei.local","TOOL":"Scanner X","findings":[
      {"status":"Bestanden"},{"status":" OK "},{"status":"warnung"},{"status":"Nicht erfüllt"},
      {"id":"R9","status":"n/a","frameworks":["A.1"]}, null]})");
  EXPECT_EQ(a.code, 200) << a.body;
  // Compared as raw text, which also fixes the closing line break and that the display name is
  // returned, not the DNS name that was asked for.
  EXPECT_EQ(a.body, "{\"device\":\"PC-01\",\"ok\":true}\n");
  app_->store().Read([&](const Tx& tx) {
    const Obj& pc = *tx.Get("pc-a");
    EXPECT_EQ(pc.P.at("scanScore"), 62);
    EXPECT_EQ(pc.P.at("scanDate"), "2025-03-01T10:00:00Z");
    EXPECT_EQ(pc.P.at("scanFindings")[4]["status"], "na");
    EXPECT_EQ(pc.P.at("scanFindings")[5]["status"], "na");
    ASSERT_EQ(pc.History.size(), 1u);
    EXPECT_EQ(pc.History[0].What.view(), "Sicherheits-Scan übernommen: 62 % (Scanner X)");
    EXPECT_EQ(pc.History[0].By.view(), "Name u-admin");
  });

  // The entry quotes the tool as sent, even where the stored name falls back.
  EXPECT_EQ(post(admin_, R"({"device":"kiosk","score":-3})").code, 200);
  app_->store().Read([&](const Tx& tx) {
    const Obj& pc = *tx.Get("pc-none");
    EXPECT_EQ(pc.P.at("scanTool"), "Sicherheitsscan");
    EXPECT_EQ(pc.History.back().What.view(), "Sicherheits-Scan übernommen: -3 % ()");
  });
}

// Covers the checks in turn: the caller's profile, the shape of the body, then the required
// device.
TEST_F(ScanImport, RefusesBeforeChangingAnything) {
  const Perm author = caller("u-author", {"author"}, true);
  // A score must be a whole number, so both 85.5 and "85" are refused. A device of blanks and a
  // no-break space is empty after trimming, and a body of null is an empty request; both fail at
  // the missing device.
  const struct {
    const Perm* who;
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {&author, R"({"device":"PC-01"})", 403, "Keine Berechtigung für diese Aktion"},
      {&admin_, R"({"device":"PC-01","score":85.5})", 400, "ungültige Anfrage"},
      {&admin_, R"({"device":"PC-01","score":"85"})", 400, "ungültige Anfrage"},
      {&admin_, R"({"device":7})", 400, "ungültige Anfrage"},
      {&admin_, R"({"device":"PC-01","findings":{"status":"ok"}})", 400, "ungültige Anfrage"},
      {&admin_, R"({"device":"PC-01","findings":[{"status":1}]})", 400, "ungültige Anfrage"},
      {&admin_, R"({"device":"PC-01","findings":[{"frameworks":"A.1"}]})", 400,
       "ungültige Anfrage"},
      {&admin_, R"({"device":"PC-01","findings":[{"frameworks":[1]}]})", 400, "ungültige Anfrage"},
      {&admin_, R"(["PC-01"])", 400, "ungültige Anfrage"},
      {&admin_, R"({"device":"PC-01")", 400, "ungültige Anfrage"},
      {&admin_, "", 400, "ungültige Anfrage"},
      {&admin_, R"({"device":" \u00a0 "})", 400, "Gerät (device) ist erforderlich"},
      {&admin_, "null", 400, "Gerät (device) ist erforderlich"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Answer a = post(*c.who, c.body);
    EXPECT_EQ(a.code, c.status);
    EXPECT_EQ(parseJson(a.body), Json({{"error", c.error}}));
  }
  // Looked at once after all rows, since a single accepted import would leave a scan date and a
  // history entry behind.
  app_->store().Read([&](const Tx& tx) {
    for (const Obj* o : tx.Live("WindowsComputer")) {
      EXPECT_FALSE(o->P.contains("scanDate")) << o->ID;
      EXPECT_TRUE(o->History.empty()) << o->ID;
    }
  });
}

}  // namespace
}  // namespace pelkar
