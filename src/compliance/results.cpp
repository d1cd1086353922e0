/*
 * Turns what a check has counted into a status, a German value text and a list of affected
 * objects, and writes checks and their results as JSON. CheckResult::set and setZeroGood fill the
 * same three fields, but read a count of zero in opposite ways. The labels of statusLabelDE cover
 * the four statuses set here as well as the recorded ones.
 */
#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/json.h"
#include "compliance/catalog.h"
#include "model/history.h"
#include "store/obj.h"

namespace pelkar {
namespace {

void appendAffected(std::vector<AffectedEntry>& out, std::span<const Obj* const> bad,
                    const AffectedMapper& map) {
  for (const Obj* o : bad) out.push_back(map(*o));
}

}  // namespace

AffectedEntry affectedEntry(const Obj& o) {
  return {{"id", o.ID}, {"name", displayName(&o)}, {"class", o.Class}};
}

void CheckResult::set(int good, int total, std::string_view unit, std::span<const Obj* const> bad,
                      const AffectedMapper& map) {
  // With nothing to judge, the method returns before Affected is filled, so an empty stock is
  // neither a pass nor a failure.
  if (total == 0) {
    Status = "na";
    Value = fmt::format("Keine {}", unit);
    return;
  }
  appendAffected(Affected, bad, map);
  Value = fmt::format("{} von {} {}", good, total, unit);
  // The pass rests on an empty bad list, not on good equalling total. With two bad objects, 3 of 5
  // good is "partial" and 0 of 5 is "fail".
  Status = bad.empty() ? "pass" : good > 0 ? "partial" : "fail";
}

// For checks where finding nothing is the goal: a badCount of 0 gives "pass", where set would give
// "na" for a total of 0.
void CheckResult::setZeroGood(int badCount, int /*total*/, std::string_view unit,
                              std::span<const Obj* const> bad, const AffectedMapper& map) {
  appendAffected(Affected, bad, map);
  if (badCount > 0) {
    Status = "fail";
    Value = fmt::format("{} {}", badCount, unit);
  } else {
    Status = "pass";
    Value = fmt::format("Keine {}", unit);
  }
}

void to_json(Json& j, const ComplianceCheck& c) {
  j = Json::object();
  j["id"] = c.ID;
  j["category"] = c.Cat;
  j["title"] = c.Title;
  j["desc"] = c.Desc;
  j["kind"] = c.Kind;
  j["responsible"] = c.Resp;
  j["severity"] = c.Sev;
  j["maps"] = Json::object();
  for (const auto& [fw, ids] : c.Maps) j["maps"][fw] = ids;
}

void to_json(Json& j, const CheckResult& r) {
  // The base part must come first, since it starts j as a new object. The cast selects the other
  // overload; without it this function would call itself endlessly.
  to_json(j, static_cast<const ComplianceCheck&>(r));
  j["status"] = r.Status;
  j["value"] = r.Value;
  j["detail"] = r.Detail;
  if (!r.Affected.empty()) j["affected"] = r.Affected;
  for (const auto& [key, text] :
       {std::pair{"note", &r.Note}, std::pair{"by", &r.By}, std::pair{"at", &r.At},
        std::pair{"policyKey", &r.PolicyKey}, std::pair{"policyTitle", &r.PolicyTitle}}) {
    if (!text->empty()) j[key] = *text;
  }
}

std::string_view statusLabelDE(std::string_view status) {
  // "na" and "manual_na" read alike: not applicable, whoever decided it.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kLabels{{
      {"pass", "Erfüllt"},
      {"fail", "Nicht erfüllt"},
      {"partial", "Teilweise"},
      {"na", "Nicht zutreffend"},
      {"manual_done", "Nachweis vorhanden"},
      {"manual_open", "Offen"},
      {"manual_na", "Nicht zutreffend"},
      {"customer", "Beim Kunden offen"},
  }};
  for (const auto& [s, label] : kLabels) {
    if (s == status) return label;
  }
  // An unknown status gives an empty view, not an error.
  return {};
}

}  // namespace pelkar
