#include "compliance/catalog.h"

#include "compliance/frameworks.h"
#include "compliance/registers.h"
#include "m365/baseline/baseline.h"

namespace pelkar {

namespace {

std::vector<ComplianceCheck> gCatalog;
std::map<std::string, const ComplianceCheck*, std::less<>> gByID;

// The index points into the catalogue, so it is rebuilt whenever the catalogue grows.
void reindex() {
  gByID.clear();
  for (const ComplianceCheck& c : gCatalog) gByID[c.ID] = &c;
}

}  // namespace

const std::vector<ComplianceCheck>& complianceCatalog() {
  return gCatalog;
}
const std::map<std::string, const ComplianceCheck*, std::less<>>& catalogByID() {
  return gByID;
}

void registerComplianceCheck(ComplianceCheck c) {
  gCatalog.push_back(std::move(c));
  reindex();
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
  for (ComplianceCheck& c : gCatalog) {
    const auto row = map.find(c.ID);
    if (row == map.end() || row->second.empty()) continue;
    c.Maps["cism365"] = mp({"cism365", row->second}).at("cism365");
  }
}

}  // namespace pelkar
