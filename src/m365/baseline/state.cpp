/*
 * Turns the stored "baseline" and "baselineManual" entries of an organisation into variant states,
 * a check result and a score. blGet is the common way in: it reads the synced state and passes it
 * through blManualOverlay, so evalBaselineCheck and baselineScore see confirmations already
 * applied. The time of the transaction decides whether a confirmation still holds, so the same
 * stored data can give another result later.
 */
#include "m365/baseline/state.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/local_time.h"
#include "base/text.h"
#include "m365/baseline/baseline.h"
#include "m365/sync/readers.h"
#include "store/obj.h"
#include "store/store.h"

namespace pelkar {

namespace {

// 8760 hours, not a calendar year: across a 29 February the term ends one day before the
// anniversary.
constexpr auto kConfirmationLife = std::chrono::hours(365 * 24);

// Null when the property or the entry is missing or not an object, so damaged data reads like no
// data. The pointer leads into the organisation's properties and must not outlive a change to
// them.
const Json* mapEntry(const Obj& org, std::string_view prop, std::string_view key) {
  const auto it = org.P.find(prop);
  if (it == org.P.end() || !it->second.is_object()) return nullptr;
  const auto e = it->second.find(key);
  if (e == it->second.end() || !e->is_object()) return nullptr;
  return &*e;
}

// Returns a reference into `m`, or to one shared null value, so `m` must live as long as the
// result is used.
const Json& exactOrNull(const Json& m, std::string_view key) {
  static const Json kNull;
  const auto it = m.find(key);
  return it == m.end() ? kNull : *it;
}

// Who confirmed: stored as the display name, by older versions as an actor record.
std::string confirmedBy(const Json& by) {
  if (by.is_string()) return by.get<std::string>();
  if (by.is_object()) {
    const Json& name = exactOrNull(by, "Name");
    return name.is_string() ? name.get<std::string>() : goPrint(name);
  }
  return {};
}

}  // namespace

void to_json(Json& j, const blState& s) {
  j = Json::object();
  // May be true while "known" is false, for instance after a confirmation has expired; a reader
  // must look at both, as blDone does.
  j["ok"] = s.OK;
  j["known"] = s.Known;
  if (s.NA) j["na"] = true;
  if (s.Partial) j["partial"] = true;
  j["detail"] = s.Detail;
  if (!s.Lic.empty()) j["lic"] = s.Lic;
  if (!s.Manual.empty()) j["manual"] = s.Manual;
}

blState blGet(const Tx& tx, const Obj& org, std::string_view variantID) {
  blState s;
  if (const Json* e = mapEntry(org, "baseline", variantID)) {
    s.OK = exactTrue(*e, "ok");
    s.Known = exactTrue(*e, "known");
    s.NA = exactTrue(*e, "na");
    s.Partial = exactTrue(*e, "partial");
    const Json& lic = exactOrNull(*e, "lic");
    if (lic.is_string()) s.Lic = lic.get<std::string>();
    s.Detail = goPrint(exactOrNull(*e, "detail"));
  } else {
    s.Detail = "Noch kein Abgleich";
  }
  // Applied without a stored state too, so a variant can be confirmed before the first sync.
  return blManualOverlay(tx, org, variantID, std::move(s));
}

blState blManualOverlay(const Tx& tx, const Obj& org, std::string_view variantID, blState s) {
  const auto v = baselineByVariant().find(variantID);
  if (v == baselineByVariant().end()) return s;
  const Json* c = mapEntry(org, "baselineManual", variantID);
  // A state read from the tenant outranks a confirmation unless the variant is manual; for an
  // unknown state the confirmation counts for any variant.
  if (!c || (s.Known && !v->second->Manual)) return s;

  const Json& atText = exactOrNull(*c, "at");
  Time at;
  if (atText.is_string()) {
    if (auto t = parseRFC3339(atText.get<std::string>())) at = *t;
  }
  const std::string phrase = confirmedBy(exactOrNull(*c, "by")) + " am " + localDateDE(at);
  if (since(at, tx.now()) > kConfirmationLife) {
    // OK keeps its value, but without Known the variant counts as open. Manual stays empty because
    // no confirmation is in force.
    s.Known = false;
    s.Detail = "Bestätigung von " + phrase + " ist älter als 12 Monate – bitte erneut prüfen";
    return s;
  }
  s.Known = true;
  s.OK = exactTrue(*c, "ok");
  // A confirmation answers yes or no, so "partly" goes. The missing licence goes too, because
  // baselineScore leaves out variants with Lic set and the confirmed one would not count. NA is
  // kept: a variant that does not apply stays out of the score.
  s.Partial = false;
  s.Lic.clear();
  s.Manual = "Bestätigt von " + phrase;
  s.Detail = s.OK ? "Manuell bestätigt: umgesetzt" : "Manuell geprüft: nicht umgesetzt";
  const std::string note = std::string(trimSpace(goPrint(exactOrNull(*c, "note"))));
  // Keeps a printed null from being appended as if it were a note.
  if (!note.empty() && note != "<nil>") s.Detail += " – " + note;
  return s;
}

bool evalBaselineCheck(const Tx& tx, const Obj& org, std::string_view checkID, std::string& status,
                       std::string& value) {
  const auto& cat = baselineCatalog();
  const auto r =
      std::find_if(cat.begin(), cat.end(), [&](const BaselineReq& q) { return q.ID == checkID; });
  if (r == cat.end()) return false;
  int open = 0, partial = 0, passed = 0, failed = 0;
  std::string lines;
  for (const BaselineVariant& v : r->Variants) {
    const blState s = blGet(tx, org, v.ID);
    if (s.NA) continue;
    std::string_view mark;
    // The order matters: an unknown state may still carry OK or Partial, and a partial one may
    // carry OK, so the weaker reading is tested first.
    if (!s.Known) {
      mark = "?";
      ++open;
    } else if (s.Partial) {
      mark = "~";
      ++partial;
    } else if (s.OK) {
      mark = "✓";
      ++passed;
    } else {
      mark = "✗";
      ++failed;
    }
    if (!lines.empty()) lines += " · ";
    lines += fmt::format("{} {}: {}", mark, v.Platform, s.Detail);
  }
  const int counted = open + partial + passed + failed;
  // Also reached by a requirement without variants; without this test, 0 passed of 0 would read as
  // "pass".
  if (counted == 0) {
    status = "na";
    value = "Plattformen beim Kunden nicht im Einsatz";
    return true;
  }
  value = lines;
  // "pass" and "fail" need all counted variants to agree. Two failed and one open give "partial",
  // and so do one passed and one open; "manual_open" is left for the case that all are open.
  if (passed == counted) {
    status = "pass";
  } else if (failed == counted) {
    status = "fail";
  } else if (passed + failed + partial > 0) {
    status = "partial";
  } else {
    status = "manual_open";
  }
  return true;
}

Json baselineScore(const Tx& tx, const Obj& org) {
  struct Step {
    int phase;
    int weight;
    bool autoOn;
    Json entry;
  };
  // Holds only the kinds that occurred, so a reader must take a missing key as 0. "missingHigh" is
  // a part of "missing", not a kind beside it.
  std::map<std::string, int> counts;
  double points = 0, max = 0;
  int baseTotal = 0, baseOK = 0;
  std::vector<Step> steps;
  for (const BaselineReq& r : baselineCatalog()) {
    const double w = sevWeight(r.Sev);
    const bool level2 = blLevel(r.ID) == 2;
    for (const BaselineVariant& v : r.Variants) {
      const blState s = blGet(tx, org, v.ID);
      if (s.NA) {
        ++counts["na"];
        continue;
      }
      // Like a variant that does not apply, one that lacks a licence adds nothing to `max`, so it
      // neither lowers the percentage nor becomes a next step.
      if (!s.Lic.empty()) {
        ++counts["lic"];
        continue;
      }
      const bool full = blDone(s);
      // Level 2 requirements stay out of "baseTotal" and "baseOK" but still weigh in the
      // percentage.
      if (!level2) {
        ++baseTotal;
        if (full) ++baseOK;
      }
      max += w;
      if (full) {
        ++counts["ok"];
        points += w;
        continue;
      }
      // An unknown variant earns no points although its weight is in `max`, so a customer who was
      // never synced scores low, not empty.
      if (!s.Known) {
        ++counts["open"];
      } else if (s.Partial) {
        ++counts["partial"];
        points += w / 2;
      } else {
        ++counts["missing"];
        if (r.Sev == "high") ++counts["missingHigh"];
      }
      const int phase = blPhase(r, v);
      steps.push_back({phase, int(w), v.Auto,
                       Json{{"variant", v.ID},
                            {"req", r.Title},
                            {"platform", v.Platform},
                            {"title", v.Title},
                            {"severity", r.Sev},
                            {"phase", phase},
                            {"auto", v.Auto},
                            {"manual", v.Manual},
                            {"partial", s.Known && s.Partial}}});
    }
  }
  // Earlier phase first, then the heavier weight, then automatic before not automatic; remaining
  // ties keep the catalogue order.
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) {
    if (a.phase != b.phase) return a.phase < b.phase;
    if (a.weight != b.weight) return a.weight > b.weight;
    return a.autoOn && !b.autoOn;
  });
  Json next = nullptr;
  // push_back turns the null into an array, so "next" stays null when nothing is open. It lists at
  // most six steps, while "openSteps" counts them all.
  for (size_t i = 0; i < steps.size() && i < 6; ++i) next.push_back(steps[i].entry);
  Json out = Json::object();
  // Rounds to the nearest whole number. With weights of 3, 2 and 1 for a done, a partial and a
  // missing variant, 3 + 1 of 6 points are 66.7 percent, given as 67. When no variant counts, the
  // result is 0 and the division by zero is avoided.
  out["pct"] = max > 0 ? int64_t(points / max * 100 + 0.5) : 0;
  out["counts"] = counts;
  out["baseTotal"] = baseTotal;
  out["baseOK"] = baseOK;
  out["next"] = std::move(next);
  out["openSteps"] = steps.size();
  return out;
}

}  // namespace pelkar
