#pragma once
// The monthly billing of every customer: the contract on the customer (flat fee, hour quota
// or billing by effort), the time recorded on tickets and activities and the resold
// Microsoft 365 licences, as one record per customer for a period. computeBilling only reads
// and keeps nothing between calls; the list, the month close, the proof of service and the
// invoice all recompute from it. invoiceNo is the one place an invoice number is given.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"

namespace pelkar {

class Store;
class Tx;
struct Obj;
struct SliceSeams;

struct billPos {
  std::string Text;
  double Qty = 0;
  std::string Unit;  // "Monat", "Std." or "Lizenz/Monat"
  double Price = 0;
  double Total = 0;
};

struct billEntry {
  Time Date;
  std::string Ticket;
  std::string Title;
  std::string Text;  // "Interne Tätigkeit" for a private entry
  std::string By;
  int64_t Minutes = 0;
  bool Billable = true;
};

// One customer's billing for a period. The fields follow the JSON's key order.
struct billOrg {
  std::string Org;
  std::string Name;
  std::string Number;
  std::string Email;
  std::string Type;
  double Rate = 0;
  int64_t Minutes = 0;
  int64_t FreeMin = 0;
  int64_t QuotaMin = 0;
  int64_t OverMin = 0;
  std::vector<billPos> Positions;
  double Total = 0;
  std::vector<billEntry> Entries;
  int64_t EntryCount = 0;
  Json Closed;  // the close record of the period's first month, or null
};

// {"org",…,"positions" (never null),"total","entries" (left out when empty),"entryCount",
// "closed"}.
void writeBillOrg(JsonWriter& w, const billOrg& b);

// A month as [from, to) in the server's local zone, with its key "YYYY-MM".
struct Month {
  Time from;
  Time to;
  std::string key;
  bool given = false;  // the text was a valid YYYY-MM; else the month of `now`
};
// "YYYY-MM" with a month 01 to 12 and nothing else names that month; any other text names
// the local month of `now`.
Month parseMonth(std::string_view text, const Time& now);

// The period's first month as "MM/YYYY" (local zone), as position texts and notes name it.
std::string monthLabel(const Time& from);

using SeesOrg = std::function<bool(std::string_view orgID)>;

// The billing records of the customers `sees` admits (only `orgF` when it is non-empty),
// sorted by name. Runs inside the caller's transaction and only reads; missing or malformed
// data count as 0 or empty and never fail. With `orgF` it reads that customer's objects alone
// (through the customer index) and costs them, whatever the store holds besides; the answer is
// the one the computation for every customer gives for that customer.
std::vector<billOrg> computeBilling(const Tx& tx, const SeesOrg& sees, const Time& from,
                                    const Time& to, std::string_view orgF, bool withEntries);
// The same in reads of the store that hold it a short slice each (store/read_slices.h): for a
// store unchanged meanwhile the records of one read, else each object counted as one read
// found it, with its customer and its parent.
std::vector<billOrg> computeBilling(const Store& store, const SeesOrg& sees, const Time& from,
                                    const Time& to, std::string_view orgF, bool withEntries,
                                    const SliceSeams* seams = nullptr);

// Two decimals, decimal comma, no grouping: 1234.5 gives "1234,50".
std::string deNum(double v);

// The invoice number of the customer's month: the one already given to it (in "invoiceNos"),
// else prefix ("invoicePrefix", "RE-"), the local year of the transaction's now and the running
// number ("invoiceNextNo") with four digits at least, advancing the counter. Write
// transactions only; `org` must be writable (Tx::Mut).
std::string invoiceNo(Tx& tx, Obj& org, std::string_view monthKey);

// Closes (or with `undo` reopens) the month of the customer `orgID` in the write
// transaction: the close record under "billing", the invoice number when the total is above
// 0, the history entry by the actor. Throws ApiError 404 "Kunde nicht gefunden" for an id of
// no "Organisation"; a throw leaves the transaction to be undone by its Write.
void closeMonth(Tx& tx, std::string_view orgID, const Month& m, bool undo,
                const std::string& actorID, const std::string& actorName);

}  // namespace pelkar
