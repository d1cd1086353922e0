#pragma once
// The service provider's own operations over its customers. So far: the Microsoft 365 expiry
// data that rides along with every tenant sync (msp/expiry.h), the policy notes that the
// compliance results name (msp/policy_notes.h) and the monthly billing with its documents
// (msp/billing.h, msp/billing_docs.h, msp/xrechnung.h, routes in msp/billing_routes.h).

#include "base/module.h"

namespace pelkar {

const Module& mspModule();

}  // namespace pelkar
