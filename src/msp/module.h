#pragma once
// The service provider's own operations over its customers. So far: the Microsoft 365 expiry
// data that rides along with every tenant sync (msp/expiry.h), and the policy notes that the
// compliance results name (msp/policy_notes.h).

#include "base/module.h"

namespace pelkar {

const Module& mspModule();

}  // namespace pelkar
