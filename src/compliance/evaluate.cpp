#include "compliance/evaluate.h"

#include "base/json.h"
#include "compliance/doc_status.h"
#include "compliance/documents.h"
#include "m365/baseline/compliance_link.h"
#include "m365/baseline/state.h"

namespace pelkar {

std::vector<CheckResult> evalCompliance(const Tx& tx, const Obj& org) {
  std::vector<CheckResult> out;
  out.reserve(complianceCatalog().size());
  for (const ComplianceCheck& c : complianceCatalog()) {
    CheckResult r{c};
    if (c.ID.starts_with("bl-")) evalBaselineCheck(tx, org, c.ID, r.Status, r.Value);
    out.push_back(std::move(r));
  }
  return out;
}

void registerComplianceLink() {
  registerComplianceEvaluator([](const Tx& tx, const Obj& org) {
    std::vector<ComplianceOutcome> out;
    for (CheckResult& r : evalCompliance(tx, org)) {
      out.push_back({std::move(r.ID), std::move(r.Title), std::move(r.Kind), std::move(r.Status),
                     std::move(r.Value)});
    }
    return out;
  });
  ComplianceTables t{.checkBaseline = checkBaseline(),
                     .checkDocs = checkDocs(),
                     .auditDocs = {},
                     .docStatus = [](const Tx& tx, std::string_view orgID, const ComplianceDoc& d) {
                       const AuditDoc* row = auditDocByKey(d.Key);
                       if (!row) return std::string("missing");
                       return auditDocStatus(tx, orgID, *row)["status"].get<std::string>();
                     }};
  for (const AuditDoc& d : auditDocs()) t.auditDocs.push_back({d.Key, d.Title});
  registerComplianceTables(std::move(t));
}

}  // namespace pelkar
