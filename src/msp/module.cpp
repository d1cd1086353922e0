#include "msp/module.h"

#include "m365/sync/baseline_fetch.h"
#include "msp/expiry.h"
#include "msp/policy_notes.h"

namespace pelkar {

namespace {

Module make() {
  Module m;
  m.name = "msp";
  m.attach = [](App&) {
    fillExpirySlots({fetchExpiryData, computeExpiryData});
    fillPolicyNoteSlot();
  };
  return m;
}

}  // namespace

const Module& mspModule() {
  static const Module m = make();
  return m;
}

}  // namespace pelkar
