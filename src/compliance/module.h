#pragma once
// Compliance and audit documents as part of the program: its tables (the frameworks, the
// check catalogue, the registers and the audit documents) and its routes: the audit-document
// list and upload, and a customer's results, the overview, manual evidence, audit snapshots
// and the portal's view.

#include "base/module.h"

namespace pelkar {

const Module& complianceModule();

}  // namespace pelkar
