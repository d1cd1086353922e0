/*
 * Assembles the module descriptor: lookup tables, hooks, routes, a background task and jobs, built
 * on the first call of mspModule. Attaching puts the job state into the App and fills the slots
 * through which other code reaches this module's functions; listening hands status changes on to
 * the survey. The expiry job shares that state and uses it to keep its passes more than an hour
 * apart. The numbers on the table entries order them, and the three jobs share one rank.
 */
#include "msp/module.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "m365/sync/baseline_fetch.h"
#include "model/events.h"
#include "msp/audit/access_review.h"
#include "msp/audit/audit_docs.h"
#include "msp/audit/export_producers.h"
#include "msp/audit/iso_catalog.h"
#include "msp/audit/iso_docs.h"
#include "msp/audit/iso_tables.h"
#include "msp/audit/notes.h"
#include "msp/audit/portal_overview.h"
#include "msp/audit/routes.h"
#include "msp/audit/secproof.h"
#include "msp/billing_routes.h"
#include "msp/certificates.h"
#include "msp/csat.h"
#include "msp/expiries.h"
#include "msp/expiry.h"
#include "msp/handbook.h"
#include "msp/licences.h"
#include "msp/maintenance.h"
#include "msp/onboarding.h"
#include "msp/org_report.h"
#include "msp/policy_notes.h"
#include "msp/schedule.h"
#include "msp/xrechnung.h"
#include "portal/tables/org_tables.h"
#include "server/app.h"
#include "server/routes.h"
#include "store/store.h"

namespace pelkar {

namespace {

// After the heartbeat's watch (-10) and before the rank-0 backup and purge and the model's
// rules (1).
constexpr int kJobRank = -5;

// The module's state in App::attached(): when the expiry job last ran, in memory only, so the
// first pass after a start runs it again (the recorded keys keep it from repeating tickets).
struct MspJobState {
  Time lastExpiryRun;
};

// With a last run at 10:00 a call at 11:00 still returns, because exactly one hour is not enough;
// one at 11:01 goes through. The time is stored before the pass, so a pass that throws is not
// tried again until the hour is over.
void expiryGate(App& app, Store& store, const Time& now) {
  MspJobState* st = app.attached().find<MspJobState>();
  if (!st || since(st->lastExpiryRun, now) <= std::chrono::hours(1)) return;
  st->lastExpiryRun = now;
  expiryPass(store);
}

Module make() {
  Module m;
  m.name = "msp";
  m.tables = {
      {30, "isoEvidence, isoStatusDE, isoMandatory", buildIsoCatalog},
      {31, "maintTplByKey, expKindLabel",
       [] {
         buildMaintTplByKey();
         buildExpKindLabel();
       }},
      {31, "obAuditDoc", bindObAuditDocs},
      {32, "blVariantTitle", buildBlVariantTitle},
      {33, "apptKinds", buildApptKinds},
      {34, "secProofNodes, nodeBaselineArea, baselineAreaDocs, guideWhy", buildSecProofTables},
      {35, "zipCity", buildZipCity},
      // After compliance's last completion (104): the ISO kinds join the customer
      // tables behind "ticket-protokoll".
      {105, "orgTableKindsISO", insertISOKinds}};
  m.attach = [](App& app) {
    // Has to be in place before expiryGate is called, which finds it by type and does nothing
    // without it.
    app.attached().emplace<MspJobState>();
    fillExpirySlots({fetchExpiryData, computeExpiryData});
    fillPolicyNoteSlot();
    orgtab::orgPortalSlots(app).orgTableISO = orgTableISO;
    orgtab::orgPortalSlots(app).orgTableISOClass = orgTableISOClass;
    // The slot holds a reference to the App, as the status listener below does, so the App must
    // outlive both.
    orgtab::orgPortalSlots(app).orgPortalExtras = [&app](const Tx& tx, const Obj& org) {
      return orgPortalExtras(app, tx, org);
    };
    fillOrgExportProducers(app);
  };
  m.listen = [](App& app, ModelEvents& ev) {
    ev.statusChanged.add([&app](Tx& tx, const Obj& o, std::string_view status) {
      csatOnStatus(app, tx, o, status);
    });
  };
  m.routes = [](Routes& r) {
    billingRoutes(r);
    csatRoutes(r);
    maintenanceRoutes(r);
    expiryRoutes(r);
    orgReportRoutes(r);
    onboardingRoutes(r);
    licenceRoutes(r);
    policyNoteRoutes(r);
    scheduleRoutes(r);
    accessReviewRoutes(r);
    handbookRoutes(r);
    secProofRoutes(r);
    isoDocRoutes(r);
    auditDocRoutes(r);
  };
  m.tasks = {{"Zertifikatsprüfung", [](App& app, std::stop_token stop) { certLoop(app, stop); }}};
  // The expiry job leaves the plain function null and names expiryGate instead, which gets the App
  // and so can reach the stored time.
  m.jobs = {{"Wartungspläne", maintenanceJob, kJobRank},
            {"Terminerinnerungen", apptReminderJob, kJobRank},
            {"Ablaufüberwachung", nullptr, kJobRank, expiryGate}};
  return m;
}

}  // namespace

const Module& mspModule() {
  // Initialised once even when several threads call first; the reference stays valid until the
  // program exits.
  static const Module m = make();
  return m;
}

}  // namespace pelkar
