#pragma once
// The control registers of the frameworks (controlRegistry, compliance/catalog.h) and the
// dispositions of controls that need no check.
//
// Both tables are built by the start-up steps below and by the CIS Microsoft 365 step, and
// only read afterwards, from any thread, without a lock. The dispositions are keyed by the
// control id alone, so an id that two registers share ("7" is ISO clause 7 and CIS control 7)
// has one disposition for both.

#include <string>
#include <vector>

#include "compliance/catalog.h"

namespace pelkar {

// Step 6: the registers "iso27001", "nis2", "cis", "nist" and "dsgvo" and the dispositions of
// their controls.
void buildControlRegisters();
// Step 104, with the framework "tom": the registers "tom" and "grundschutz" and the
// dispositions of "TOM.1" and "TOM.8".
void appendTOMRegisters();

// For the start-up steps of other tables (the CIS Microsoft 365 step): the register of a
// framework, replacing any earlier one, and one disposition, replacing one of the same id.
void setRegister(const std::string& framework, std::vector<ctrlDef> rows);
void addDisposition(const std::string& control, disp d);

}  // namespace pelkar
