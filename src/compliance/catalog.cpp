/*
 * Keeps the check tables in file-level variables that the start-up steps fill and the accessors
 * hand out by reference. buildCheckCatalog lays down the first checks, handOverBaselineChecks
 * appends to them, registerCisM365Framework adds control ids to the checks present by then, and
 * assembleTOMChecks rebuilds the list around the automatic checks. Each step works on what the
 * earlier ones left, so their order decides the result.
 */
#include "compliance/catalog.h"

#include "compliance/checks.h"
#include "compliance/frameworks.h"
#include "compliance/registers.h"
#include "m365/baseline/baseline.h"

namespace pelkar {

namespace {

std::vector<ComplianceCheck> gCatalog;
std::vector<ComplianceCheck> gRegistered;
std::vector<ComplianceCheck> gAuto;
std::set<std::string, std::less<>> gNowTechnical;
std::map<std::string, std::string, std::less<>> gTomMap;
std::map<std::string, const ComplianceCheck*, std::less<>> gByID;

// The index points into the catalogue, so it is rebuilt whenever the catalogue grows.
void reindex() {
  gByID.clear();
  // When two checks share an ID, both stay in the catalogue but the index leads to the later one.
  for (const ComplianceCheck& c : gCatalog) gByID[c.ID] = &c;
}

}  // namespace

const std::vector<ComplianceCheck>& complianceCatalog() {
  return gCatalog;
}
const std::map<std::string, const ComplianceCheck*, std::less<>>& catalogByID() {
  return gByID;
}
const std::vector<ComplianceCheck>& autoChecks() {
  return gAuto;
}
const std::set<std::string, std::less<>>& nowTechnical() {
  return gNowTechnical;
}
const std::map<std::string, std::string, std::less<>>& tomMap() {
  return gTomMap;
}

void registerComplianceCheck(ComplianceCheck c) {
  gRegistered.push_back(std::move(c));
}

void buildCheckCatalog() {
  // Replaces the catalogue instead of adding to it, so this has to run before the steps that
  // append.
  gCatalog = staticCheckTable();
  gCatalog.insert(gCatalog.end(), gRegistered.begin(), gRegistered.end());
  reindex();
  gAuto = autoCheckTable();
  gNowTechnical = nowTechnicalTable();
  gTomMap = tomMapTable();
}

void handOverBaselineChecks() {
  for (const BaselineReq& r : baselineCatalog()) {
    gCatalog.push_back(ComplianceCheck{
        .ID = r.ID,
        .Cat = "Technische Baseline – " + r.Area,
        .Title = r.Title,
        .Desc = r.Desc,
        .Kind = "technical",
        .Resp = "msp",
        .Sev = r.Sev,
        .Maps = CheckMaps(r.Maps.begin(), r.Maps.end()),
    });
  }
  reindex();
}

void registerCisM365Framework() {
  appendCISM365Framework();
  std::vector<ctrlDef> reg;
  for (const BlControl& c : registerCISM365()) reg.push_back({c.ID, c.Title, c.Theme});
  setRegister("cism365", std::move(reg));
  for (const BlDisposition& d : cisM365Dispositions()) addDisposition(d.ID, {d.Status, d.Reason});
  const auto& map = cisM365Map();
  // Only Maps changes and no check moves, so the index stays valid without a rebuild.
  for (ComplianceCheck& c : gCatalog) {
    const auto row = map.find(c.ID);
    if (row == map.end() || row->second.empty()) continue;
    c.Maps["cism365"] = mp({"cism365", row->second}).at("cism365");
  }
}

void assembleTOMChecks() {
  std::vector<ComplianceCheck> out;
  out.reserve(gCatalog.size() + gAuto.size());
  bool inserted = false;
  const auto insertAuto = [&] {
    out.insert(out.end(), std::make_move_iterator(gAuto.begin()),
               std::make_move_iterator(gAuto.end()));
    inserted = true;
  };
  for (ComplianceCheck& c : gCatalog) {
    // Cat is read before the check is moved from. With catalogue A, B, C, where B and C are in
    // this category, and automatic checks X, Y, the result is A, X, Y, B, C.
    if (!inserted && c.Cat == "Dienstleister-Nachweise") insertAuto();
    out.push_back(std::move(c));
  }
  if (!inserted) insertAuto();
  gAuto.clear();
  for (ComplianceCheck& c : out) {
    if (gNowTechnical.contains(c.ID)) c.Kind = "technical";
    const auto tom = gTomMap.find(c.ID);
    if (tom != gTomMap.end() && !tom->second.empty()) {
      c.Maps["tom"] = mp({"tom", tom->second}).at("tom");
    }
  }
  // Until this assignment gCatalog holds moved-from checks that gByID still points to; the rebuild
  // below makes lookups valid again.
  gCatalog = std::move(out);
  reindex();
}

}  // namespace pelkar
