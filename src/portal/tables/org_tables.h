#pragma once
// The customer export tables: one customer's data in the store as flat tables of text (a
// title, column titles and rows of cells), one table per kind. The organisation portal shows
// and downloads them, its overview counts their rows, and the audit package and the IT
// handbook build on orgTable, dt and names.
//
// Everything here only reads, inside the caller's transaction (read or write); nothing opens
// a transaction of its own or takes a lock. The list of kinds is completed by the start-up
// steps (insertOrgTableKinds) and only read afterwards, so any thread may read it.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pelkar {
class App;
class Tx;
struct Obj;
}  // namespace pelkar

namespace pelkar::orgtab {

// One export table. Every row has as many cells as there are columns; `Cols` empty means
// there is no such kind. `IDs` holds one object id per row where the kind keeps them (the
// tickets), else nothing.
struct orgTbl {
  std::string Title;
  std::vector<std::string> Cols;
  std::vector<std::vector<std::string>> Rows;
  std::vector<std::string> IDs;
};

struct OrgTableKind {
  std::string Key;    // as used in routes, file names and calls
  std::string Title;  // German
};

// The kinds in the order callers present, count and export them: the 23 of this module,
// with whatever the start-up steps inserted.
const std::vector<OrgTableKind>& orgTableKinds();

// Start-up only (a table step, before any request): puts `kinds` directly after the record
// whose key is `after`. Throws Error, changing nothing, when `after` is no key of the list or
// one of the keys is one already.
void insertOrgTableKinds(std::string_view after, std::span<const OrgTableKind> kinds);

// The customer-scoped object list of one orgTable call: the live objects of exactly that
// class whose first "org" id is the customer's (none counts as ""), without those whose
// "m365Removed" is true, sorted by the lower-cased display name, byte by byte.
using LiveFn = std::function<std::vector<const Obj*>(std::string_view cls)>;
std::vector<const Obj*> live(const Tx& tx, std::string_view orgID, std::string_view cls);

// Fills Cols and Rows for the kinds another subsystem adds; leaves Cols empty for any other.
using OrgTableFiller =
    std::function<void(const Tx& tx, std::string_view orgID, std::string_view kind,
                       const LiveFn& live, orgTbl& table)>;
// The members another subsystem adds to the organisation-portal overview, as a JSON object.
using OrgPortalExtras = std::function<nlohmann::json(const Tx& tx, const Obj& org)>;

// The class of an added kind whose live objects make one row each, so that its rows are
// counted without being made; nothing for a kind counted otherwise.
using OrgTableRowClass = std::function<std::optional<std::string_view>(std::string_view kind)>;

// The slots the subsystems above fill in their attach step; read by every request.
struct OrgPortalSlots {
  OrgTableFiller orgTableISO;
  OrgTableRowClass orgTableISOClass;
  OrgPortalExtras orgPortalExtras;
};
// The App's slots, made on first use. Attach steps only: afterwards they are only read.
OrgPortalSlots& orgPortalSlots(App& app);
// The slots, or null while nothing made them.
const OrgPortalSlots* findOrgPortalSlots(App& app);

// The table of `kind` for the customer `orgID`. Never fails: a kind nobody knows (compared
// exactly) gives a table without columns and with an empty title.
orgTbl orgTable(App& app, const Tx& tx, std::string_view orgID, std::string_view kind);
// orgTable(…).Rows.size(), without making the cells of the longest lists.
size_t orgTableRows(App& app, const Tx& tx, std::string_view orgID, std::string_view kind);

// The property's time in the server's local zone as "05.03.2025 14:07"; "" when it is no
// time.
std::string dt(const Obj& o, std::string_view key);
// The display names of the objects the ids name (deleted ones too), joined with ", ";
// empty ids and ids of no object are skipped.
std::string names(const Tx& tx, std::span<const std::string> ids);

// The cell rules that need more than a line, for the fillers above and the tests.
// "number": an integer unchanged, a floating-point number cut toward zero, anything else "0".
std::string numberCell(const Obj& o, std::string_view key);
// "value": a text unchanged, a number in its shortest form (1.5e+06), a boolean as
// "true"/"false", anything else "".
std::string valueCell(const nlohmann::json* v);

// The CSV form of a table: byte-order mark, the column titles, one line per row, ";"
// between cells, CR LF after every line. User text is guarded against formulas; the cells
// the number and value rules wrote stay as they are.
std::string csvBytes(const orgTbl& t);

}  // namespace pelkar::orgtab
