#pragma once
// The seven export tables an ISO/IEC 27001 audit asks for, beside the customer tables of the
// organisation portal: the change and problem registers, incidents against their targets,
// maintenance plans with their execution, appointments, the credential inventory (whether a
// password is stored, never the password) and the expiry dates.
//
// The kinds join the list once, in the start-up tables; the rows are filled through the
// portal's orgTableISO slot, inside the caller's transaction, read only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "portal/tables/org_tables.h"

namespace pelkar {

class Tx;

// The seven kinds in their order.
const std::vector<orgtab::OrgTableKind>& orgTableKindsISO();

// Start-up step: puts the seven kinds right after "ticket-protokoll"; nothing when the list
// has no such kind.
void insertISOKinds();

// Fills Cols, Rows and (for the three work-item registers) IDs of an ISO kind; leaves the
// table untouched for any other kind. `live` gives the customer's objects of a class.
// The class whose live objects make one row each of an ISO kind (all but "ablaufdaten").
std::optional<std::string_view> orgTableISOClass(std::string_view kind);
void orgTableISO(const Tx& tx, std::string_view orgID, std::string_view kind,
                 const orgtab::LiveFn& live, orgtab::orgTbl& table);

// The text on one line: line feeds and every run of white space as one blank, trimmed.
std::string lines1(std::string_view text);

}  // namespace pelkar
