/*
 * Builds the coverage matrix by joining three things: a framework's control register, the control
 * ids each check maps to, and one customer's results. coverageMatrix first collects the hits of
 * every control, then rowOf turns each control with its hits into a row, falling back to the
 * control's disposition or a gap when there are none. The summary is counted from the finished
 * rows, so its numbers add up to the number of controls.
 */
#include "compliance/coverage.h"

#include <nlohmann/json.hpp>

namespace pelkar {
namespace {

// Not applicable ranks highest: a control whose checks are all either fulfilled or not
// applicable shows "na" as its verdict. A status outside the table ranks with "fail".
int rank(std::string_view status) {
  if (status == "na" || status == "manual_na") return 4;
  if (status == "pass" || status == "manual_done") return 3;
  if (status == "partial") return 2;
  if (status == "customer" || status == "manual_open") return 1;
  return 0;
}

// Points into the check table and the results, so a hit is valid only while coverageMatrix runs;
// rowOf copies what the row keeps.
struct hit {
  const std::string* title;
  const std::string* status;
};

covRow rowOf(const ctrlDef& c, const std::vector<hit>& hits) {
  covRow r{.ID = c.ID, .Title = c.Title, .Theme = c.Theme};
  if (!hits.empty()) {
    // The best result becomes the verdict while the worst decides the row's status: "pass" with
    // "fail" gives verdict "pass" and status "open", and "na" with "manual_open" gives verdict
    // "na" and status "partial".
    const hit* best = &hits.front();
    const hit* worst = &hits.front();
    for (const hit& h : hits) {
      r.Checks.push_back(*h.title);
      if (rank(*h.status) > rank(*best->status)) best = &h;
      if (rank(*h.status) < rank(*worst->status)) worst = &h;
    }
    r.Verdict = *best->status;
    const std::string& w = *worst->status;
    if (w == "fail") {
      r.Status = "open";
    } else if (w == "partial" || w == "manual_open" || w == "customer") {
      r.Status = "partial";
    } else {
      r.Status = "covered";
    }
    return r;
  }
  const auto d = dispositions().find(c.ID);
  if (d != dispositions().end()) {
    r.Status = d->second.Status;
    r.Reason = d->second.Reason;
  } else {
    r.Status = "gap";
  }
  return r;
}

}  // namespace

void to_json(nlohmann::json& j, const covRow& r) {
  j = nlohmann::json::object();
  j["id"] = r.ID;
  j["title"] = r.Title;
  j["theme"] = r.Theme;
  j["status"] = r.Status;
  j["checks"] = r.Checks.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.Checks);
  j["reason"] = r.Reason;
  j["verdict"] = r.Verdict;
}

const std::map<std::string, std::string, std::less<>>& covLabelDE() {
  static const std::map<std::string, std::string, std::less<>> labels = {
      {"covered", "Abgedeckt (erfüllt)"},
      {"partial", "Abgedeckt (offen/teilw.)"},
      {"open", "Abgedeckt (nicht erfüllt)"},
      {"customer", "Kunde (organisatorisch)"},
      {"physical", "Physisch · Standort Kunde"},
      {"na", "Nicht zutreffend"},
      {"msp", "Technisch automatisch"},
      // The same word as for a shared responsibility.
      {"shared", "Gemeinsam"},
      {"gap", "Offen"},
  };
  return labels;
}

bool controlCovers(std::string_view mapped, std::string_view control) {
  // Works in one direction only: a mapped "6" does not cover the control "6.3".
  if (!mapped.starts_with(control)) return false;
  if (mapped.size() == control.size()) return true;
  const char next = mapped[control.size()];
  return next == '.' || next == '(';
}

Coverage coverageMatrix(std::string_view framework, const std::vector<CheckResult>& results) {
  return coverageMatrix(framework, results, catalogByID());
}

Coverage coverageMatrix(std::string_view framework, const std::vector<CheckResult>& results,
                        const std::map<std::string, const ComplianceCheck*, std::less<>>& checks) {
  Coverage out;
  const auto reg = controlRegistry().find(framework);
  if (reg == controlRegistry().end()) return out;
  const std::vector<ctrlDef>& controls = reg->second;
  // CheckMaps has no transparent comparator, so its find needs a std::string and not the view.
  const std::string fw(framework);

  std::vector<std::vector<hit>> hits(controls.size());
  for (const CheckResult& res : results) {
    // The mapping and title come from `checks`, not from the copy inside the result; a result
    // whose ID is not found there covers nothing.
    const auto c = checks.find(res.ID);
    if (c == checks.end()) continue;
    const auto ids = c->second->Maps.find(fw);
    if (ids == c->second->Maps.end()) continue;
    for (const std::string& id : ids->second) {
      for (size_t i = 0; i < controls.size(); ++i) {
        // The search goes on after a match: if the register lists both "6" and "6.3", a mapped
        // "6.3" counts for both, and a check mapped to "6.1" and "6.2" hits "6" twice.
        if (controlCovers(id, controls[i].ID)) hits[i].push_back({&c->second->Title, &res.Status});
      }
    }
  }

  out.rows.reserve(controls.size());
  for (size_t i = 0; i < controls.size(); ++i) {
    out.rows.push_back(rowOf(controls[i], hits[i]));
    // The count starts at zero when a status first appears, so a status without rows has no entry
    // in the summary.
    ++out.summary[out.rows.back().Status];
  }
  return out;
}

}  // namespace pelkar
