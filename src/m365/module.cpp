#include "m365/module.h"

#include "m365/ms.h"
#include "m365/sim_link.h"
#include "m365/sku.h"

namespace pelkar {

namespace {

Module make() {
  Module m;
  m.name = "m365";
  m.tables = {{kSkuNames, "skuNames", buildSkuNames}};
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
