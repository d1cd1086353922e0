/*
 * Describes the Microsoft 365 subsystem as a single Module value: table builders, a hook that
 * attaches services to the App, a hook that registers routes, and a periodic task. make() only
 * stores these functions and runs none of them; that is left to whoever uses the Module.
 * m365Module() hands out the same value on each call.
 */
#include "m365/module.h"

#include "m365/activate/activate.h"
#include "m365/baseline/baseline.h"
#include "m365/baseline/eval.h"
#include "m365/baseline/readiness.h"
#include "m365/baseline/routes.h"
#include "m365/client/ms.h"
#include "m365/client/sim_link.h"
#include "m365/ops/actions.h"
#include "m365/ops/connect.h"
#include "m365/sync/areas.h"
#include "m365/sync/posture.h"
#include "m365/sync/sku.h"
#include "m365/sync/sync.h"
#include "m365/sync/tables.h"
#include "m365/views/views.h"
#include "server/periodic.h"

namespace pelkar {

namespace {

Module make() {
  Module m;
  m.name = "m365";
  // Each row holds a key, the names of the tables concerned and their builder. kBaseline stands in
  // six rows, so the key alone does not identify a row.
  m.tables = {
      {kSkuNames, "skuNames", buildSkuNames},
      {kSyncNames, "mfaNames, reCamel", buildSyncNames},
      {kMsAppNames, "msAppNames", buildMsAppNames},
      {kSharePointRoles, "spRoleDE", buildSharePointRoles},
      {kPolicyPatterns, "reRemovable, reLAPS, reAV, reFirewall, reBitLocker", buildPolicyPatterns},
      {kXdr,
       "xdrService, xdrDetection, xdrDetermination, xdrClassification, xdrStatus, evidenceType",
       buildXdrTables},
      {kBaseline, "baselineCore, baselineExt", buildBaselineSources},
      {kBaseline, "blIntuneRe, blockNow", buildBaselinePatterns},
      {kBaseline, "blAddVariants, blVariantExtra, blLevel2, cisM365Map", buildBaselineAssembly},
      {kBaseline, "baselineCatalog, baselineByVariant", buildBaselineCatalog},
      {kBaseline, "breakGlassRe, skuFeatures, cisM365Dispositions", buildBaselineLookups},
      {kBaseline, "adminRoleIDs, activationTable", buildActivation},
      {kBaselineIntuneExtras, "blIntuneRe of the extension", addBaselineIntuneExtras},
  };
  m.attach = [](App& app) {
    attachSimLink(app);
    attachMsClient(app);
    attachTenantSync(app);
    attachPosture(app);
    attachBaselineEvaluation(app);
    attachBackup(app);
  };
  m.routes = [](Routes& r) {
    baselineRoutes(r);
    activateRoutes(r);
    addConnectRoutes(r);
    addM365ActionRoutes(r);
    readinessRoutes(r);
    addViewRoutes(r);
  };
  m.tasks = {{"Microsoft 365", [](App& app, std::stop_token stop) {
                // The stop token goes to the periodic runner and, as a CancelCtx, into each
                // m365Job, so a stop request also reaches a run in progress.
                runPeriodically(stop, std::chrono::seconds(3), std::chrono::seconds(60),
                                [&] { m365Job(app, CancelCtx(stop)); });
              }}};
  return m;
}

}  // namespace

const Module& m365Module() {
  // Built on the first call, once even with concurrent callers; the reference stays valid until
  // the program ends.
  static const Module m = make();
  return m;
}

}  // namespace pelkar
