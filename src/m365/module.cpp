#include "m365/module.h"

#include "m365/baseline.h"
#include "m365/baseline_routes.h"
#include "m365/ms.h"
#include "m365/sim_link.h"
#include "m365/sku.h"

namespace pelkar {

namespace {

Module make() {
  Module m;
  m.name = "m365";
  m.tables = {
      {kSkuNames, "skuNames", buildSkuNames},
      {kBaseline, "baselineCore, baselineExt", buildBaselineSources},
      {kBaseline, "blIntuneRe, blockNow", buildBaselinePatterns},
      {kBaseline, "blAddVariants, blVariantExtra, blLevel2, cisM365Map", buildBaselineAssembly},
      {kBaseline, "baselineCatalog, baselineByVariant", buildBaselineCatalog},
      {kBaseline, "breakGlassRe, skuFeatures, cisM365Dispositions", buildBaselineLookups},
      {kBaselineIntuneExtras, "blIntuneRe of the extension", addBaselineIntuneExtras},
  };
  m.routes = baselineRoutes;
  m.attach = [](App& app) {
    attachSimLink(app);
    attachMsClient(app);
  };
  return m;
}

}  // namespace

const Module& m365Module() {
  static const Module m = make();
  return m;
}

}  // namespace pelkar
