#include "msp/module.h"

#include "m365/sync/baseline_fetch.h"
#include "msp/billing_routes.h"
#include "msp/expiry.h"
#include "msp/policy_notes.h"
#include "msp/xrechnung.h"
#include "server/routes.h"

namespace pelkar {

namespace {

Module make() {
  Module m;
  m.name = "msp";
  m.tables = {{35, "zipCity", buildZipCity}};
  m.attach = [](App&) {
    fillExpirySlots({fetchExpiryData, computeExpiryData});
    fillPolicyNoteSlot();
  };
  m.routes = [](Routes& r) { billingRoutes(r); };
  return m;
}

}  // namespace

const Module& mspModule() {
  static const Module m = make();
  return m;
}

}  // namespace pelkar
