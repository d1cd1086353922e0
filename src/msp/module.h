#pragma once
// The service provider's own operations over its customers. So far: the Microsoft 365 expiry
// data that rides along with every tenant sync (msp/expiry.h), the policy notes that the
// compliance results name (msp/policy_notes.h) and the monthly billing with its documents
// (msp/billing.h, msp/billing_docs.h, msp/xrechnung.h, routes in msp/billing_routes.h).
// The satisfaction survey after a closed ticket: msp/csat.h, its mails by msp/customer_mail.h.
// The policy notes with their evidence and the ISO export tables: msp/audit/.

#include "base/module.h"

namespace pelkar {

const Module& mspModule();

}  // namespace pelkar
