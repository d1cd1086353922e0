#pragma once
// The console's report catalogue and the eight fixed reports behind it: working time per
// customer and in detail, incidents per analyst, resolution and service levels per priority,
// open work items per customer, availability of monitored computers, alerts per computer and
// the change calendar.
//
// buildReportList runs once as a start-up table step (base/tables.h); afterwards the list is
// final and every thread reads it without a lock. Reading it before the start-up step finds
// an empty list.
//
// A report is computed afresh on every request, within the caller's customer scope, in short
// reads of the store so that writers need not wait for all of it; nothing is cached and
// nothing is written. It goes out as JSON for
// the report page or as a CSV download (base/csv.h).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/http/http.h"
#include "base/timeutil.h"

namespace pelkar {

class App;
class Routes;
class Store;
class Tx;
struct Perm;
struct SliceSeams;

// One entry: a map with exactly the keys "id", "title" and "desc".
using ReportEntry = std::map<std::string, std::string>;

const std::vector<ReportEntry>& reportList();

// Builds the catalogue. Called once by the start-up step and by nothing else.
void buildReportList();

// A cell keeps its kind, because the two outputs differ: a float 12 is "12,00" in CSV and 12
// in JSON, an integer 12 is 12 in both, an unset time is an empty CSV field and the zero time
// in JSON. monostate is null.
using RepValue = std::variant<std::monostate, std::string, int64_t, double, Time>;
// One row: cells by key, kept in ascending key order, as the JSON answer lists them. A flat
// list rather than a tree, since a detail report holds hundreds of thousands of rows of a
// handful of cells each.
class RepRow {
 public:
  using Cell = std::pair<std::string, RepValue>;
  using const_iterator = std::vector<Cell>::const_iterator;

  RepRow() = default;
  RepRow(std::initializer_list<Cell> cells);

  // Adds the cell unless the key is already there (then the row stays as it was).
  void emplace(std::string key, RepValue value);
  const_iterator find(std::string_view key) const;
  // The cell's value; std::out_of_range when the row has none.
  const RepValue& at(std::string_view key) const;

  const_iterator begin() const { return cells_.begin(); }
  const_iterator end() const { return cells_.end(); }
  size_t size() const { return cells_.size(); }

 private:
  std::vector<Cell> cells_;
};

struct RepCol {
  std::string Key;    // "key": the row key of the column's values
  std::string Label;  // "label": the German heading
  std::string Type;   // "type", left out when empty: "num", "hours", "money", "pct", "date"
};

struct Report {
  std::string ID, Title, Desc;
  std::vector<RepCol> Cols;
  std::vector<RepRow> Rows;
  std::optional<RepRow> Totals;
  // "label", "value" and "unit".
  std::optional<std::map<std::string, std::string>> Chart;
};

// The period of a request from its raw "from" and "to" values at `now`. Either may be in
// any form parseAnyTime reads; a missing or unreadable start is one calendar month before
// `now` in local time (a day the earlier month lacks runs over into the next: 31 March
// gives 3 March), a missing or unreadable end is `now`, and a bare date as end (exactly 10
// characters) covers that whole day up to 23:59:59.
struct ReportPeriod {
  Time from, to;
};
ReportPeriod reportPeriod(std::string_view from, std::string_view to, const Time& now);

// The computation for `id` within the period (both bounds inclusive), the customer filter
// `org` (empty: every customer the caller sees) and the caller's scope. Columns, rows and,
// where the report has them, totals and chart; id, title and description are left to the
// caller. Nothing for an id outside the catalogue. Only reads `tx`.
std::optional<Report> computeReport(const Tx& tx, std::string_view id, const ReportPeriod& period,
                                    std::string_view org, const Perm& p);
// The same in reads of the store that hold it a short slice each (store/read_slices.h), "now"
// taken in a read of its own: for a store unchanged meanwhile the report of one read, else
// each object counted as one read found it. With a customer filter, in one read.
std::optional<Report> computeReport(const Store& store, std::string_view id,
                                    const ReportPeriod& period, std::string_view org, const Perm& p,
                                    const SliceSeams* seams = nullptr);

// {"id","title","desc","columns","rows"[,"totals"][,"chart"]}, rows never null.
std::string reportJson(const Report& r);
// Byte-order mark, the header line of the column labels, one line per row with the
// columns' keys only; totals and chart are not written.
std::string reportCsv(const Report& r);

// GET "/api/reports": the catalogue. GET "/api/reports/{id}": one report as JSON, or with
// format=csv as the download "<id>-YYYY-MM-DD.csv" (local date); 404 "Bericht nicht
// gefunden" for an id outside the catalogue. "Now" is the store's clock.
void hReports(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hReport(App& app, ResponseWriter& w, Request& r, const Perm& p);
void addReportRoutes(Routes& r);

}  // namespace pelkar
