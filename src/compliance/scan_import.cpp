/*
 * Takes the report of a security scanner and stores it on the computer it names. The body is first
 * decoded into a scanImportReq, where one member of the wrong kind refuses the whole report. Then,
 * in a single write transaction, findComputer picks the device, applyScan replaces its scan
 * properties and a history entry is added. A device that is not found throws before anything is
 * changed.
 */
#include "compliance/scan_import.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "model/history.h"
#include "model/sync.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/objects_api.h"
#include "server/perm.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr std::string_view kClass = "WindowsComputer";

// Scanners word their results freely; these are the words known to mean something.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kStatusWords{{
    {"ok", "pass"},
    {"true", "pass"},
    {"pass", "pass"},
    {"passed", "pass"},
    {"bestanden", "pass"},
    {"compliant", "pass"},
    {"erfuellt", "pass"},
    {"erfüllt", "pass"},
    {"fail", "fail"},
    {"false", "fail"},
    {"failed", "fail"},
    {"critical", "fail"},
    {"kritisch", "fail"},
    {"noncompliant", "fail"},
    {"nicht erfuellt", "fail"},
    {"nicht erfüllt", "fail"},
    {"warn", "warn"},
    {"warning", "warn"},
    {"warnung", "warn"},
    {"partial", "warn"},
    {"teilweise", "warn"},
}};

// The body decodes as a typed record: a member of another kind makes the whole body
// unreadable, and null counts as absent.
[[noreturn]] void unreadable() {
  throw ApiError(400, std::string(kBadRequest));
}

std::string textMember(const Json& obj, std::string_view key) {
  std::string out;
  if (!readMember(obj, key, out)) unreadable();
  return out;
}

scanFinding decodeFinding(const Json& v) {
  scanFinding f;
  // A null element still counts as a finding with empty fields; its empty status later becomes
  // "na".
  if (v.is_null()) return f;
  if (!v.is_object()) unreadable();
  f.ID = textMember(v, "id");
  f.Title = textMember(v, "title");
  f.Status = textMember(v, "status");
  f.Category = textMember(v, "category");
  f.Severity = textMember(v, "severity");
  f.Detail = textMember(v, "detail");
  if (const Json* list = memberValue(v, "frameworks")) {
    if (!list->is_array()) unreadable();
    std::vector<std::string> refs;
    refs.reserve(list->size());
    for (const Json& e : *list) {
      if (e.is_null()) {
        // A null reference becomes an empty text, so the list keeps its length and order.
        refs.emplace_back();
      } else if (e.is_string()) {
        refs.push_back(e.get<std::string>());
      } else {
        unreadable();
      }
    }
    // Set only when the report has the list. An absent list is stored as null and an empty one as
    // [], so the two stay distinct.
    f.Frameworks = std::move(refs);
  }
  return f;
}

scanImportReq decodeScanImport(const Request& r) {
  Json body;
  try {
    body = readJSON(r);
  } catch (const Error&) {
    unreadable();
  }
  scanImportReq req;
  // A null body fills nothing, so it fails as a missing device does.
  if (body.is_null()) return req;
  if (!body.is_object()) unreadable();
  req.Device = textMember(body, "device");
  req.Org = textMember(body, "org");
  req.Tool = textMember(body, "tool");
  // Score stays unset when the report has none, which tells applyScan to work it out. A reported 0
  // is a score like any other.
  if (const Json* score = memberValue(body, "score")) {
    int64_t n = 0;
    if (!jsonWhole(*score, n)) unreadable();
    req.Score = n;
  }
  if (const Json* list = memberValue(body, "findings")) {
    if (!list->is_array()) unreadable();
    req.Findings.reserve(list->size());
    for (const Json& e : *list) req.Findings.push_back(decodeFinding(e));
  }
  return req;
}

// Whether the text property, lower-cased, is `key`; a missing or non-text value never is.
bool lowerIs(const Obj& o, std::string_view prop, std::string_view key) {
  auto it = o.P.find(prop);
  if (it == o.P.end() || !it->second.is_string()) return false;
  return toLower(it->second.get_ref<const std::string&>()) == key;
}

// The computer a scan names: the first in creation order that matches by id exactly or by
// display name, serial number or DNS name without regard to case, among the customers the
// caller sees and, with an "org", that customer's alone.
const Obj* findComputer(const Tx& tx, const scanImportReq& req, std::string_view key,
                        const Perm& p) {
  // key must already be trimmed and lower-cased. The id is compared with the device text as sent,
  // so " PC-01 " finds a display name "pc-01" but not an id "PC-01".
  auto matches = [&](const Obj& o) {
    if (o.ID != req.Device && !lowerIs(o, "displayName", key) && !lowerIs(o, "serialNumber", key) &&
        !lowerIs(o, "dnsName", key)) {
      return false;
    }
    // Checked as part of the match, so a computer the caller may not see is passed over and the
    // search goes on to the next.
    return p.SeesOrg(o.R1("org"));
  };
  if (!req.Org.empty()) {
    // Only that customer's computers are looked at, through the relation index.
    for (const Obj* o : orgObjects(tx, kClass, req.Org)) {
      if (matches(*o)) return o;
    }
    // No match within the named customer ends the search; it does not widen to other customers.
    return nullptr;
  }
  const std::vector<const Obj*> found = tx.LiveWhere(kClass, matches);
  return found.empty() ? nullptr : found.front();
}

}  // namespace

// Trims and lower-cases before comparing whole words: " Passed " gives "pass", while "passed with
// notes" is not in the table and gives "na".
std::string_view normScanStatus(std::string_view status) {
  const std::string word = toLower(trimSpace(status));
  for (const auto& [known, result] : kStatusWords) {
    if (word == known) return result;
  }
  return "na";
}

// Overwrites the result of the previous scan completely, so the object holds just the latest one.
// Findings with status "na" are stored but enter none of the three counts, and so do not affect a
// calculated score.
void applyScan(Obj& pc, const Time& at, const scanImportReq& req) {
  int64_t pass = 0, fail = 0, warn = 0;
  Json findings = Json::array();
  for (const scanFinding& f : req.Findings) {
    const std::string_view status = normScanStatus(f.Status);
    if (status == "pass") {
      ++pass;
    } else if (status == "fail") {
      ++fail;
    } else if (status == "warn") {
      ++warn;
    }
    Json stored = Json::object();
    stored["id"] = f.ID;
    stored["title"] = f.Title;
    // The normalised status is stored; the scanner's own wording is not kept.
    stored["status"] = status;
    stored["category"] = f.Category;
    stored["severity"] = f.Severity;
    stored["detail"] = f.Detail;
    stored["frameworks"] = f.Frameworks ? Json(*f.Frameworks) : Json(nullptr);
    findings.push_back(std::move(stored));
  }
  int64_t score = 0;
  if (req.Score) {
    // A reported score takes precedence over the counts, even where the two would differ.
    score = *req.Score;
  } else if (const int64_t counted = pass + fail + warn; counted > 0) {
    // A pass weighs 100, a warning 50 and a failure 0, and the division drops the fraction. 3
    // passes, 1 warning and 1 failure give 350 / 5 = 70; 2 passes and 1 failure give 200 / 3 = 66.
    // With nothing counted the division is skipped and the score stays 0.
    score = (50 * warn + 100 * pass) / counted;
  }
  pc.P["scanScore"] = score;
  pc.P["scanPass"] = pass;
  pc.P["scanFail"] = fail;
  pc.P["scanWarn"] = warn;
  pc.P["scanTool"] = req.Tool.empty() ? std::string("Sicherheitsscan") : req.Tool;
  pc.P["scanFindings"] = std::move(findings);
  pc.SetT("scanDate", at);
}

void hScannerImport(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  if (!p.Profiles.count("admin") && !p.Profiles.count("advop")) {
    throw ApiError(403, std::string(kForbidden));
  }
  const scanImportReq req = decodeScanImport(r);
  const std::string key = toLower(trimSpace(req.Device));
  // A missing, empty or blank device is refused here. Otherwise an empty key would match computers
  // whose display name, serial number or DNS name is an empty text.
  if (key.empty()) throw ApiError(400, "Gerät (device) ist erforderlich");
  const Actor actor{p.UserID, p.Name};

  std::string name;
  try {
    name = app.store().Write([&](Tx& tx) {
      const Obj* found = findComputer(tx, req, key, p);
      if (!found) {
        throw ApiError(404, "Kein passendes Gerät gefunden für „" + req.Device + "“");
      }
      Obj* pc = tx.Mut(found);
      applyScan(*pc, tx.now(), req);
      // The score is read back from the computer after applyScan, so the history shows the stored
      // value, whether it was reported or calculated.
      addHist(tx, *pc, actor,
              fmt::format("Sicherheits-Scan übernommen: {} % ({})", pc->I("scanScore"), req.Tool),
              {});
      return pc->S("displayName");
    });
  } catch (const ApiError&) {
    // Passed on unchanged, so the 404 from the search keeps its status. Another Error from the
    // transaction is answered as 400 with its own text.
    throw;
  } catch (const Error& e) {
    throw ApiError(400, e.what());
  }
  writeJSON(w, Json{{"ok", true}, {"device", name}});
}

}  // namespace pelkar
