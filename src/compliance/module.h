#pragma once
// Compliance and audit documents as part of the program: its tables (the frameworks, the
// check catalogue, the registers and the audit documents), the routes of the audit-document
// list and upload, and a customer's CSV export and coverage matrix.

#include "base/module.h"

namespace pelkar {

const Module& complianceModule();

}  // namespace pelkar
