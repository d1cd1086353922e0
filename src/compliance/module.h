#pragma once
// Compliance and audit documents as part of the program: its tables (the frameworks, the
// check catalogue, the registers and the audit documents) and its routes: the audit-document
// list and upload, a customer's results, evidence, CSV export, coverage and PDFs, the
// customer matrix and the security-scan import.

#include "base/module.h"

namespace pelkar {

const Module& complianceModule();

}  // namespace pelkar
