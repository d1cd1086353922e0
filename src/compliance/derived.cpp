/*
 * Decides a check from up to two parts, each reduced to a state and a German text. deriveCheck
 * looks up which parts the check has, technicalPart counts the met baseline requirements,
 * documentPart counts the approved audit documents, and combine merges the two states into one
 * status. An empty state means that the part has no say, and an empty combined status leaves the
 * decision to the caller.
 */
#include "compliance/derived.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "compliance/catalog.h"
#include "compliance/doc_status.h"
#include "compliance/documents.h"
#include "m365/baseline/baseline.h"
#include "m365/baseline/state.h"
#include "store/obj.h"

namespace pelkar {
namespace {

// The requirements behind the check's technical part; "cloud-hardening" stands for the
// first-level cloud settings, so every requirement outside the devices and outside level 2.
std::vector<const BaselineReq*> requirements(std::string_view checkID,
                                             const std::vector<std::string>& listed) {
  std::vector<const BaselineReq*> out;
  const std::vector<BaselineReq>& cat = baselineCatalog();
  // The listed ids are not read for this check.
  if (checkID == "cloud-hardening") {
    for (const BaselineReq& r : cat) {
      if (!blLevel2().contains(r.ID) && r.Area != "Endgeräte") out.push_back(&r);
    }
    return out;
  }
  // The outer loop follows the list, so the open titles later appear in that order; an id the
  // baseline does not know is skipped.
  for (const std::string& id : listed) {
    for (const BaselineReq& r : cat) {
      if (r.ID == id) {
        out.push_back(&r);
        break;
      }
    }
  }
  return out;
}

struct Part {
  std::string state;  // empty: the part has nothing to say
  std::string text;
};

// Requirements that cannot be evaluated or are "na" drop out of the total. For example "pass",
// "fail", "manual_open" and "na" give total 3, met 1 and undetermined 1, so the state is "partial"
// and the text says 1 of 3, naming the other two as open.
Part technicalPart(const Tx& tx, const Obj& org, const std::vector<const BaselineReq*>& reqs) {
  int total = 0, met = 0, undetermined = 0;
  std::vector<std::string_view> open;
  for (const BaselineReq* q : reqs) {
    std::string status, value;
    if (!evalBaselineCheck(tx, org, q->ID, status, value) || status == "na") continue;
    ++total;
    if (status == "pass") {
      ++met;
      continue;
    }
    if (status == "manual_open") ++undetermined;
    open.push_back(q->Title);
  }
  if (total == 0) return {};
  Part p;
  if (met == total) {
    p.state = "pass";
  } else if (undetermined == total) {
    p.state = "manual_open";
  } else if (met > 0 || undetermined > 0) {
    // One undetermined requirement is enough to avoid "fail": "fail" with "manual_open" gives
    // "partial" although nothing is met.
    p.state = "partial";
  } else {
    p.state = "fail";
  }
  p.text = fmt::format("Technik: {} von {} Anforderungen der Sicherheits-Baseline umgesetzt", met,
                       total);
  if (!open.empty()) p.text += fmt::format(" (offen: {})", fmt::join(open, ", "));
  return p;
}

Part documentPart(const Tx& tx, const Obj& org, const std::vector<std::string>& keys) {
  std::vector<std::string_view> approved, missing;
  for (const std::string& key : keys) {
    const AuditDoc* row = auditDocByKey(key);
    if (!row) continue;
    // Only "ok" counts as approved, so an expired document is listed as missing its approval.
    const Json st = auditDocStatus(tx, org.ID, *row);
    (st["status"] == "ok" ? approved : missing).push_back(row->Title);
  }
  Part p;
  // Compared with all keys, including any without a register row, so such a key rules out "pass".
  // The state "open" is used only between the parts; combine never returns it.
  p.state = approved.size() == keys.size() ? "pass" : approved.empty() ? "open" : "partial";
  p.text = "Dokumente: ";
  if (!approved.empty()) p.text += fmt::format("freigegeben – {}", fmt::join(approved, ", "));
  if (!missing.empty()) {
    if (!approved.empty()) p.text += "; ";
    p.text += fmt::format("Freigabe fehlt – {} (Entwurf liegt im Kundenportal bereit)",
                          fmt::join(missing, ", "));
  }
  return p;
}

// The check's status from its two parts; empty when they decide nothing.
std::string combine(const std::string& tech, const std::string& docs) {
  // Documents alone can fulfil a check wholly or partly but never fail it: with none approved the
  // result stays undecided.
  if (tech.empty()) return docs == "pass" || docs == "partial" ? docs : std::string();
  if (docs.empty()) return tech;
  if (tech == "pass" && docs == "pass") return "pass";
  if (tech == "fail" && docs == "open") return "fail";
  if (tech == "manual_open" && docs == "open") return "manual_open";
  // Mixed results land here, such as "pass" with "open" or "fail" with "pass": one side has
  // achieved something, the other has not.
  return "partial";
}

}  // namespace

bool deriveCheck(const Tx& tx, const Obj& org, CheckResult& r) {
  const auto base = checkBaseline().find(r.ID);
  const auto docs = checkDocs().find(r.ID);
  const bool hasBase = base != checkBaseline().end();
  // An empty document list counts as no documents; otherwise documentPart would compare zero
  // approved with zero keys and report "pass".
  const bool hasDocs = docs != checkDocs().end() && !docs->second.empty();
  if (!hasBase && !hasDocs) return false;

  Part tech, doc;
  if (hasBase) tech = technicalPart(tx, org, requirements(r.ID, base->second));
  if (hasDocs) doc = documentPart(tx, org, docs->second);

  std::string value = tech.text;
  if (!doc.text.empty()) value += (value.empty() ? "" : " · ") + doc.text;
  // Written before the status is known, so the text stays on the result even when the check is
  // left undecided below.
  if (!value.empty()) r.Value = std::move(value);

  std::string status = combine(tech.state, doc.state);
  if (status.empty()) return false;
  r.Status = std::move(status);
  return true;
}

}  // namespace pelkar
