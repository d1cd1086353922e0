#pragma once
// Compliance and audit documents as part of the program: its tables (the frameworks, the
// check catalogue, the registers and the audit documents) and the routes of the
// audit-document list and upload.

#include "base/module.h"

namespace pelkar {

const Module& complianceModule();

}  // namespace pelkar
