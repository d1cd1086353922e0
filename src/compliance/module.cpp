#include "compliance/module.h"

#include "compliance/catalog.h"
#include "compliance/doc_status.h"
#include "compliance/documents.h"
#include "compliance/evaluate.h"
#include "compliance/frameworks.h"
#include "compliance/guides.h"
#include "compliance/matrix.h"
#include "compliance/pdf.h"
#include "compliance/registers.h"
#include "compliance/routes_evidence.h"
#include "compliance/routes_export.h"
#include "compliance/routes_results.h"
#include "compliance/scan_import.h"
#include "compliance/templates.h"
#include "server/app.h"
#include "server/routes.h"
#include "store/store.h"

namespace pelkar {
namespace {

Module make() {
  Module m;
  m.name = "compliance";
  // The security baseline's checks and its CIS Microsoft 365 framework enter the catalogue
  // once every table exists, before the TOM step; the baseline completes its own Intune
  // patterns in between (step 102).
  m.tables = {
      {kDocGuides, "the guides of the audit documents", buildDocGuides},
      {kComplianceTables, "frameworks", buildFrameworks},
      {kComplianceTables, "the check catalogue, the automatic checks, tomMap, nowTechnical",
       buildCheckCatalog},
      {kComplianceTables, "the registers iso27001, nis2, cis, nist, dsgvo and their dispositions",
       buildControlRegisters},
      {kComplianceTables, "the audit-document register, the checks' baseline and document lists",
       buildDocumentTables},
      {kExtBaselineChecks, "the baseline's checks", handOverBaselineChecks},
      {kExtBaselineChecks, "the evaluation for the Microsoft 365 subsystem",
       registerComplianceLink},
      {kExtCisM365, "the framework cism365", registerCisM365Framework},
      {kExtTOM, "the framework tom", appendTOMFramework},
      {kExtTOM, "the automatic checks, the kinds they measure and the tom mappings",
       assembleTOMChecks},
      {kExtTOM, "the registers tom and grundschutz and their dispositions", appendTOMRegisters},
  };
  // Every status of a document looks up its AuditDocument objects by key: the readiness
  // report once per open document, a customer's page once per register row.
  m.attach = [](App& app) { indexAuditDocs(app.store()); };
  // The upload, the scan import and the profiles they need are checked in the handlers.
  m.routes = [](Routes& r) {
    App& app = r.app();
    r.console("GET /api/auditdocs",
              [&app](ResponseWriter& w, Request& q, const Perm& p) { hAuditDocs(app, w, q, p); });
    r.console(
        "POST /api/auditdocs/{key}/upload",
        [&app](ResponseWriter& w, Request& q, const Perm& p) { hAuditDocUpload(app, w, q, p); });
    auto bind = [&app](void (*h)(App&, ResponseWriter&, Request&, const Perm&)) {
      return [&app, h](ResponseWriter& w, Request& q, const Perm& p) { h(app, w, q, p); };
    };
    r.console("GET /api/compliance", bind(hCompliance));
    r.console("GET /api/compliance/overview", bind(hComplianceOverview));
    r.console("POST /api/compliance/{id}/manual", bind(hComplianceManual));
    r.console("POST /api/compliance/{id}/audit", bind(hComplianceAudit));
    r.console("GET /api/compliance/{id}/export",
              auditedExport(app, "Compliance-Export", bind(hComplianceExport)));
    r.console("GET /api/compliance/{id}/coverage", bind(hComplianceCoverage));
    r.console("GET /api/compliance/matrix", bind(hComplianceMatrix));
    // More specific than "/api/compliance/{id}/pdf", so the matrix is no customer's id.
    r.console("GET /api/compliance/matrix/pdf", bind(hComplianceMatrixPDF));
    r.console("GET /api/compliance/{id}/pdf", bind(hCompliancePDF));
    // The customer's own reduced view: end users and portal sessions have no console profile.
    r.session("GET /api/portal/compliance", bind(hPortalCompliance));
    r.console("POST /api/scanner/import", bind(hScannerImport));
    r.console("GET /api/vorlagen/{name}", bind(hTemplateDoc));
  };
  return m;
}

}  // namespace

const Module& complianceModule() {
  static const Module m = make();
  return m;
}

}  // namespace pelkar
