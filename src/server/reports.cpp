/*
 * Computes the console's reports from the store and answers with them as JSON or CSV. A request is
 * matched against the report list, its dates become a period, and `compute` runs the function of
 * that id with a Scope, which carries period, customer filter, caller and clock and decides which
 * objects count. The grouping reports copy plain facts out of the store's reads, sum them up, look
 * up names in later reads and order the rows last. buildReportList must have run before a handler
 * can find an entry.
 */
#include "server/reports.h"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/csv.h"
#include "base/json.h"
#include "base/local_time.h"
#include "model/classes.h"
#include "model/history.h"
#include "model/lists.h"
#include "model/priority.h"
#include "model/sanitize.h"
#include "model/slo.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/perm.h"
#include "server/routes.h"
#include "store/read_slices.h"
#include "store/store.h"

namespace pelkar {
namespace {

// Handed out by reference and pointed into by entryOf, so it must not be rebuilt while a request
// is being answered.
std::vector<ReportEntry> gReportList;

constexpr std::string_view kNotFound = "Bericht nicht gefunden";
constexpr std::string_view kNoCustomer = "(ohne Kunde)";
constexpr std::string_view kDash = "–";

// ---- the rules every computation shares ----

using Visit = std::function<void(const Tx&, const Obj&)>;

// Each object is visited in one read, with what is looked up beside it (its customer's name,
// for instance) in that read; a group's own lookups come in reads after the visits.
struct Scope {
  // Held by reference like the Perm below, and `filter` views the caller's string: all three must
  // outlive the Scope.
  const SlicedReads& reads;
  ReportPeriod period;
  std::string_view filter;
  const Perm& p;
  // One instant for the whole report, so that service levels of objects visited in different reads
  // are judged at the same time.
  Time now;

  // Both bounds count; an unset time never does.
  bool inPeriod(const Time& t) const {
    // A period whose `from` lies after its `to` contains nothing, so such a request gives an empty
    // report rather than an error.
    return !t.isZero() && !(t < period.from) && !(period.to < t);
  }
  bool selected(const Obj& o) const { return selectedCustomer(customerOf(o)); }
  bool selectedCustomer(std::string_view org) const {
    // The caller's right is asked even when a filter is given: naming a customer the caller may
    // not see selects nothing.
    return (filter.empty() || filter == org) && p.SeesOrg(org);
  }
  static std::string customerOf(const Obj& o) { return o.R1("org"); }

  // The selected live objects of the class in Live order: with a customer filter only that
  // customer's, from the store's index, in one read. take(tx, o) gives what the report needs of
  // the object (nullopt: leave it out) in the read that found it; use(fact) then sees these in
  // Live order, after the reads.
  template <typename Take, typename Use>
  void eachLive(std::string_view cls, Take&& take, Use&& use) const {
    using Fact = typename std::invoke_result_t<Take&, const Tx&, const Obj&>::value_type;
    std::deque<Fact> facts;  // grows inside the reads without moving what it holds
    // Pushes exactly one fact whenever it returns true. The n-th kept object therefore owns
    // facts[n], which is what the indexes from reads.live count on below.
    const auto keep = [&](const Tx& tx, const Obj& o) {
      // Selection comes before `take`, so nothing is copied from an object the caller may not see,
      // and no time is spent on it inside the read.
      if (!selected(o)) return false;
      std::optional<Fact> f = take(tx, o);
      if (!f) return false;
      facts.push_back(std::move(*f));
      return true;
    };
    if (!filter.empty()) {
      reads.once([&](const Tx& tx) {
        for (const Obj* o : tx.OfCustomer(cls, filter)) keep(tx, *o);
      });
      // One read found them all, already in order, so no index is needed. `use` still runs after
      // the read, as in the unfiltered case.
      for (Fact& f : facts) use(f);
      return;
    }
    // The facts lie in the order they were visited in; the returned indexes put them into Live
    // order.
    for (size_t i : reads.live(cls, keep)) use(facts[i]);
  }
  // fn(tx, o) for the objects of the classes of kind "workitem" (and "activity" when
  // `activities`), deleted ones too, in id order as All walks them; with a customer filter only
  // that customer's live ones, in one read.
  void eachWork(bool activities, const Visit& fn) const {
    if (filter.empty()) {
      // `activities` is not passed on here, so the callbacks test deletion, kind and customer
      // again themselves, as collectTime and openByOrg do.
      reads.all(fn);
      return;
    }
    reads.once([&](const Tx& tx) {
      for (const Obj* o : workObjects(tx, activities)) fn(tx, *o);
    });
  }
  // The groups' lookups after the visits, fn(tx, key, group) for each group in the map's order.
  template <typename Map, typename Fn>
  void eachGroup(Map& groups, Fn&& fn) const {
    // reads.each addresses groups by number, which a hash map cannot, so pointers to its elements
    // are lined up first. They stay valid as long as `fn` neither erases groups nor clears the
    // map.
    std::vector<typename Map::value_type*> all;
    all.reserve(groups.size());
    for (auto& g : groups) all.push_back(&g);
    reads.each(all.size(), [&](const Tx& tx, size_t i) { fn(tx, all[i]->first, all[i]->second); });
  }

 private:
  // The pointers belong to the transaction, so they are used up within the same read.
  std::vector<const Obj*> workObjects(const Tx& tx, bool activities) const {
    std::vector<const Obj*> out;
    for (const Class& c : classes()) {
      if (c.kind != "workitem" && !(activities && c.kind == "activity")) continue;
      for (const Obj* o : tx.OfCustomer(c.name, filter)) out.push_back(o);
    }
    // The index is asked class by class; sorting by id gives the filtered walk the same order as
    // the unfiltered one.
    std::sort(out.begin(), out.end(), [](const Obj* a, const Obj* b) { return a->ID < b->ID; });
    return out;
  }
};

// Two decimals for every figure shown: 100 minutes are 1.666… hours and become 1.67.
double rounded(double v) {
  return std::round(v * 100) / 100;  // std::round takes halves away from zero
}

double hoursBetween(const Time& from, const Time& to) {
  // Counted in seconds as a double before dividing, so that 90 minutes give 1.5 and not a whole
  // number of hours.
  return std::chrono::duration<double>(since(from, to)).count() / 3600;
}

std::string_view kindOf(const Obj& o) {
  // An object of an unknown class gets an empty kind, which equals neither "workitem" nor
  // "activity", so the work reports drop it.
  const Class* c = classByName(o.Class);
  return c ? std::string_view(c->kind) : std::string_view();
}

std::string orDash(std::string s) {
  return s.empty() ? std::string(kDash) : s;
}

// Groups come out of hash maps; a tie-break on the label keeps equal keys in a stable order
// from one request to the next.
void sortRows(std::vector<RepRow>& rows, std::string_view key, bool descending,
              std::string_view label) {
  // A missing cell, or one that holds no number, sorts as 0.
  auto num = [&](const RepRow& r) -> double {
    auto it = r.find(key);
    if (it == r.end()) return 0;
    if (auto* i = std::get_if<int64_t>(&it->second)) return double(*i);
    if (auto* d = std::get_if<double>(&it->second)) return *d;
    return 0;
  };
  auto text = [&](const RepRow& r) -> std::string_view {
    auto it = r.find(label);
    auto* s = it == r.end() ? nullptr : std::get_if<std::string>(&it->second);
    return s ? std::string_view(*s) : std::string_view();
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const RepRow& a, const RepRow& b) {
    double x = num(a), y = num(b);
    if (x != y) return descending ? x > y : x < y;
    // The label ascends even where the numbers descend: two customers with equal amounts stand in
    // alphabetical byte order.
    return text(a) < text(b);
  });
}

// The detail lists run to hundreds of thousands of rows: the times are taken out once, so
// that the sort compares plain values and moves each row once.
void sortByTime(std::vector<RepRow>& rows, std::string_view key) {
  std::vector<std::pair<Time, size_t>> order;
  order.reserve(rows.size());
  // Every row must hold a Time under `key`, as the cell is read without a check; `changes` ensures
  // it by leaving out requests that have no start.
  for (size_t i = 0; i < rows.size(); ++i)
    order.emplace_back(std::get<Time>(rows[i].find(key)->second), i);
  // Rows with the same time keep the order they came in.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RepRow> sorted;
  sorted.reserve(rows.size());
  for (const auto& [t, i] : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

std::map<std::string, std::string> chart(std::string label, std::string value, std::string unit) {
  // Label and value are keys of the report's columns, not captions; only the unit is text to show.
  return {{"label", std::move(label)}, {"value", std::move(value)}, {"unit", std::move(unit)}};
}

// ---- working time ----

struct OrgTime {
  int64_t minutes = 0;
  int64_t items = 0;  // each object is walked once, so counting them counts distinct items
};

// Every log entry with minutes in the period, of the selected work items and activities,
// calling entry(tx, object, customer, log entry, first of the object) for each, in walk
// order; the sums per customer.
template <typename Entry>
std::unordered_map<std::string, OrgTime> collectTime(const Scope& s, Entry&& entry) {
  std::unordered_map<std::string, OrgTime> byOrg;
  s.eachWork(true, [&](const Tx& tx, const Obj& o) {
    // Needed for the walk without a customer filter, which hands over deleted objects and those of
    // other kinds too.
    if (o.Deleted) return;
    std::string_view kind = kindOf(o);
    if (kind != "workitem" && kind != "activity") return;
    std::string org = Scope::customerOf(o);
    if (!s.selectedCustomer(org)) return;
    // Set at the object's first counted entry only. A customer without time in the period thus
    // gets no group and no row, and an item with three counted entries raises `items` by one. The
    // pointer stays good through the loop, since references into an unordered_map survive later
    // insertions.
    OrgTime* group = nullptr;
    for (const LogEntry& l : o.Log) {
      if (l.Minutes <= 0 || !s.inPeriod(l.At)) continue;
      const bool first = !group;
      if (first) {
        group = &byOrg[org];
        ++group->items;
      }
      group->minutes += l.Minutes;
      entry(tx, o, org, l, first);
    }
  });
  return byOrg;
}

// Hundreds of thousands of rows: the entries' texts are copied out of the reads beside their
// times, which alone are put in order, so that each row is built once, in its place, with its
// cells in key order; the item's and the customer's names are worked out once each.
Report timeDetail(const Scope& s) {
  Report r;
  r.Cols = {{"date", "Datum", "date"},  {"org", "Kunde", ""},      {"item", "Arbeitsaufgabe", ""},
            {"analyst", "Analyst", ""}, {"text", "Kommentar", ""}, {"hours", "Stunden", "hours"}};
  // What gets sorted is this small record of a time and three indexes, so the sort moves no
  // strings.
  struct Entry {
    Time at;
    uint32_t line, item, org;
  };
  struct Line {
    std::string by, text;
    int64_t minutes;
  };
  // Gathered inside the reads: a deque grows without moving what it holds, where a vector's
  // growth would move the texts of a quarter million entries while a writer waits.
  std::deque<Entry> gathered;
  std::deque<Line> lines;
  std::deque<std::string> items;
  std::vector<std::string> orgs;
  std::unordered_map<std::string, uint32_t> orgIndex;
  auto byOrg = collectTime(
      s, [&](const Tx& tx, const Obj& o, const std::string& org, const LogEntry& l, bool first) {
        // `first` marks an object's first counted entry, so the last element of `items` is the
        // current object's name for all its entries, and size() - 1 is its index.
        if (first) items.push_back(displayName(&o));
        // The size before the push is the position the new name will take: the first customer gets
        // 0, the second 1. Keyed by id, so two customers of the same name stay apart.
        auto [it, fresh] = orgIndex.try_emplace(org, uint32_t(orgs.size()));
        if (fresh) orgs.push_back(orDash(nameOf(tx, org)));
        // Must come before the push to `lines`, whose size is at this point the index of the line
        // about to be added.
        gathered.push_back({l.At, uint32_t(lines.size()), uint32_t(items.size() - 1), it->second});
        lines.push_back({std::string(l.By), l.Text, l.Minutes});
      });
  // Copied once the reads are over, when no writer waits for it any more, into one block that
  // sorts faster than a deque.
  std::vector<Entry> entries(gathered.begin(), gathered.end());
  gathered.clear();
  // Entries logged at the same time keep the walk order, which makes the list repeatable.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.at < b.at; });
  r.Rows.reserve(entries.size());
  for (const Entry& e : entries) {
    // Each line belongs to one entry, so its texts can be moved into the row; item and customer
    // names are shared by many rows and have to be copied.
    Line& l = lines[e.line];
    RepRow row;
    // RepRow inserts in key order, so adding the keys in ascending order appends each cell without
    // shifting the ones before it. Keep that order when adding a cell.
    row.emplace("analyst", std::move(l.by));
    row.emplace("date", e.at);
    row.emplace("hours", rounded(double(l.minutes) / 60));
    row.emplace("item", items[e.item]);
    // There is no column for this cell: the JSON rows carry it, the CSV does not.
    row.emplace("minutes", l.minutes);
    row.emplace("org", orgs[e.org]);
    row.emplace("text", std::move(l.text));
    r.Rows.push_back(std::move(row));
  }
  // The total is rounded once, from the sum of the minutes. Three entries of 10 minutes show 0.17
  // hours each, which would add up to 0.51, while the total says 0.5.
  int64_t minutes = 0;
  for (const auto& [org, t] : byOrg) minutes += t.minutes;
  r.Totals = RepRow{{"hours", rounded(double(minutes) / 60)}};
  return r;
}

Report timeByOrg(const Scope& s) {
  Report r;
  r.Cols = {{"org", "Kunde", ""},
            {"items", "Arbeitsaufgaben", "num"},
            {"hours", "Stunden", "hours"},
            {"contract", "Kontingent (Std./Monat)", "hours"},
            {"rate", "Stundensatz", "money"},
            {"amount", "Betrag netto", "money"}};
  auto byOrg =
      collectTime(s, [](const Tx&, const Obj&, const std::string&, const LogEntry&, bool) {});
  int64_t defaultRate = 0;
  // The fallback rate is the same for all groups, so it is read once, ahead of their lookups.
  s.reads.once([&](const Tx& tx) { defaultRate = tx.SettingInt("defaultHourlyRate", 130); });
  s.eachGroup(byOrg, [&](const Tx& tx, const std::string& org, const OrgTime& t) {
    std::string name(kNoCustomer);
    int64_t rate = defaultRate, contract = 0;
    // When the id finds no object, the row keeps the placeholder name, the default rate and no
    // contract, so its time is still listed and priced.
    if (const Obj* c = tx.Get(org)) {
      name = c->S("displayName");
      // A customer's own rate counts only when it is above zero; a rate of 0 means the default.
      if (int64_t own = c->I("hourlyRate"); own > 0) rate = own;
      contract = c->I("contractMinutes");
    }
    RepRow row;
    // The amount is worked out from the rounded hours, so that the figures of a row multiply out
    // as shown: 100 minutes at 130 are 1.67 × 130 = 217.10, not 216.67.
    const double h = rounded(double(t.minutes) / 60);
    const double a = rounded(double(rate) * h);
    row.emplace("org", std::move(name));
    row.emplace("items", t.items);
    row.emplace("hours", h);
    row.emplace("rate", double(rate));
    row.emplace("amount", a);
    // Without a contract the cell is missing altogether: the JSON row lacks the key and the CSV
    // column stays empty, instead of showing 0 hours.
    if (contract > 0) row.emplace("contract", rounded(double(contract) / 60));
    r.Rows.push_back(std::move(row));
  });
  sortRows(r.Rows, "amount", true, "org");
  // Added in row order, so that the last digit of the sums does not depend on the hashing.
  double hours = 0, amount = 0;
  for (const RepRow& row : r.Rows) {
    hours += std::get<double>(row.at("hours"));
    amount += std::get<double>(row.at("amount"));
  }
  // These sums add up the rounded rows and so match the table. They can differ slightly from
  // timeDetail's total: two customers with 10 minutes each give 0.34 hours here and 0.33 there.
  r.Totals = RepRow{{"hours", hours}, {"amount", amount}};
  r.Chart = chart("org", "hours", "Std.");
  return r;
}

// ---- incidents ----

Report analyst(const Scope& s) {
  Report r;
  r.Cols = {{"analyst", "Analyst", ""},
            {"assigned", "Neu im Zeitraum", "num"},
            {"resolved", "Gelöst", "num"},
            {"avg", "Ø Lösungszeit (Std.)", "num"},
            {"hours", "Erfasste Stunden", "hours"}};
  struct Group {
    int64_t assigned = 0, resolved = 0, minutes = 0;
    double hours = 0;
  };
  // What is copied from one incident inside the read; `key` is the id of the assigned analyst,
  // empty when there is none.
  struct Seen {
    std::string key;
    bool created, resolved;
    double hours;
    int64_t minutes;
  };
  std::unordered_map<std::string, Group> groups;
  s.eachLive(
      "Incident",
      [&](const Tx&, const Obj& o) -> std::optional<Seen> {
        const Time resolvedAt = o.T("resolvedDate");
        const bool created = s.inPeriod(o.Created), resolved = s.inPeriod(resolvedAt);
        // An incident enters by its creation or its resolution. One created in February and
        // resolved in March counts in March as resolved but not as new, with its full duration
        // since February. One that only has time logged in the period is left out, and its minutes
        // with it.
        if (!created && !resolved) return std::nullopt;
        Seen f{o.R1("assignedTo"), created, resolved,
               resolved ? hoursBetween(o.Created, resolvedAt) : 0.0, 0};
        // All the time logged on the incident in the period goes to the analyst it is assigned to,
        // whoever logged it.
        for (const LogEntry& l : o.Log) {
          if (s.inPeriod(l.At)) f.minutes += l.Minutes;
        }
        return f;
      },
      [&](Seen& f) {
        // The placeholder serves as key and as label: the lookup below finds no object for it and
        // shows the key itself, as it does for an id that no longer resolves.
        Group& g = groups[f.key.empty() ? std::string("(nicht zugewiesen)") : std::move(f.key)];
        if (f.created) ++g.assigned;
        if (f.resolved) {
          ++g.resolved;
          g.hours += f.hours;
        }
        g.minutes += f.minutes;
      });
  s.eachGroup(groups, [&](const Tx& tx, const std::string& key, const Group& g) {
    const Obj* who = tx.Get(key);
    RepRow row;
    row.emplace("analyst", who ? who->S("displayName") : key);
    row.emplace("assigned", g.assigned);
    row.emplace("resolved", g.resolved);
    row.emplace("avg", g.resolved > 0 ? rounded(g.hours / double(g.resolved)) : 0.0);
    row.emplace("hours", rounded(double(g.minutes) / 60));
    r.Rows.push_back(std::move(row));
  });
  sortRows(r.Rows, "resolved", true, "analyst");
  r.Chart = chart("analyst", "resolved", "gelöst");
  return r;
}

Report resolution(const Scope& s) {
  Report r;
  r.Cols = {{"priority", "Priorität", ""},       {"total", "Vorfälle", "num"},
            {"resolved", "Gelöst", "num"},       {"avg", "Ø Lösungszeit (Std.)", "num"},
            {"target", "Ziel (Std.)", "num"},    {"met", "SLO erfüllt", "num"},
            {"breached", "SLO verletzt", "num"}, {"pct", "Einhaltung", "pct"}};
  struct Group {
    int64_t total = 0, resolved = 0, met = 0, breached = 0;
    double hours = 0;
  };
  struct Seen {
    int64_t prio;
    bool resolved;
    double hours;
    int64_t met, breached;
  };
  // Indexed by priority, 1 to 9; slot 0 stays unused.
  Group groups[10];
  s.eachLive(
      "Incident",
      [&](const Tx& tx, const Obj& o) -> std::optional<Seen> {
        // Creation alone decides. An incident created in the period and resolved after it still
        // counts as resolved, so the figures of a past period can change later.
        if (!s.inPeriod(o.Created)) return std::nullopt;
        const int64_t prio = o.I("priority");
        // No row shows other priorities, so their service levels need no evaluation.
        if (prio < 1 || prio > 9) return std::nullopt;
        Seen f{prio, false, 0.0, 0, 0};
        if (Time at = o.T("resolvedDate"); !at.isZero()) {
          f.resolved = true;
          f.hours = hoursBetween(o.Created, at);
        }
        // Evaluated in the read, as it needs the transaction. It counts service levels, not
        // incidents: one incident can add to both met and breached, and a status other than these
        // two adds to neither.
        for (const SLOInst& i : sloInstances(tx, o, s.now)) {
          if (i.Status == "met") ++f.met;
          if (i.Status == "breached") ++f.breached;
        }
        return f;
      },
      [&](const Seen& f) {
        Group& g = groups[f.prio];
        ++g.total;
        if (f.resolved) {
          ++g.resolved;
          g.hours += f.hours;
        }
        g.met += f.met;
        g.breached += f.breached;
      });
  // Targets are looked up after the visits, and only for priorities that will have a row; the
  // others stay 0 and are never shown.
  int64_t targets[10] = {};
  s.reads.once([&](const Tx& tx) {
    for (int64_t prio = 1; prio <= 9; ++prio) {
      if (groups[prio].total > 0) targets[prio] = resolutionMinutes(tx, prio);
    }
  });
  // Walking the priorities upwards gives the rows their order, so no sort follows.
  for (int64_t prio = 1; prio <= 9; ++prio) {
    const Group& g = groups[prio];
    if (g.total == 0) continue;
    RepRow row;
    row.emplace("priority", fmt::format("P{}", prio));
    row.emplace("total", g.total);
    row.emplace("resolved", g.resolved);
    row.emplace("met", g.met);
    row.emplace("breached", g.breached);
    row.emplace("avg", g.resolved > 0 ? rounded(g.hours / double(g.resolved)) : 0.0);
    row.emplace("target", rounded(double(targets[prio]) / 60));
    // Only decided service levels enter the percentage: 3 met and 1 breached give 75. With none
    // decided the cell is empty, null in JSON, since 0 would read as total failure.
    const int64_t judged = g.met + g.breached;
    row.emplace("pct",
                judged > 0 ? RepValue(rounded(double(g.met) * 100 / double(judged))) : RepValue());
    r.Rows.push_back(std::move(row));
  }
  r.Chart = chart("priority", "total", "Vorfälle");
  return r;
}

// ---- current stock ----

bool closedStatus(std::string_view st) {
  // The match is exact, case included. A status not listed here, the empty one too, counts as
  // open, so a new final status has to be added or its items stay in the stock.
  for (std::string_view done :
       {"Closed", "Failed", "Skipped", "Rejected", "Resolved", "Cancelled", "Completed"}) {
    if (st == done) return true;
  }
  return false;
}

// Shows the stock as it is now: the requested period plays no part.
Report openByOrg(const Scope& s) {
  Report r;
  r.Cols = {
      {"org", "Kunde", ""},        {"inc", "Vorfälle", "num"}, {"sr", "Dienstanforderungen", "num"},
      {"cr", "Änderungen", "num"}, {"pr", "Probleme", "num"},  {"total", "Gesamt", "num"}};
  struct Group {
    int64_t inc = 0, sr = 0, cr = 0, pr = 0, total = 0;
  };
  std::unordered_map<std::string, Group> groups;
  s.eachWork(false, [&](const Tx&, const Obj& o) {
    // Kind is tested again because the unfiltered walk brings activities and other objects along.
    if (o.Deleted || kindOf(o) != "workitem" || closedStatus(o.S("status"))) return;
    std::string org = Scope::customerOf(o);
    if (!s.selectedCustomer(org)) return;
    Group& g = groups[std::move(org)];
    if (o.Class == "Incident") ++g.inc;
    if (o.Class == "ServiceRequest") ++g.sr;
    if (o.Class == "ChangeRequest") ++g.cr;
    if (o.Class == "Problem") ++g.pr;
    // Raised for every open work item, so the total exceeds the four columns when an item is of
    // another class.
    ++g.total;
  });
  s.eachGroup(groups, [&](const Tx& tx, const std::string& org, const Group& g) {
    const Obj* c = tx.Get(org);
    RepRow row;
    row.emplace("org", c ? c->S("displayName") : std::string(kNoCustomer));
    row.emplace("inc", g.inc);
    row.emplace("sr", g.sr);
    row.emplace("cr", g.cr);
    row.emplace("pr", g.pr);
    row.emplace("total", g.total);
    r.Rows.push_back(std::move(row));
  });
  sortRows(r.Rows, "total", true, "org");
  r.Chart = chart("org", "total", "offen");
  return r;
}

// ---- monitoring ----

std::string textMemberFold(const Json& v, std::string_view key) {
  // Gives empty text for a missing member, a member that is no string or a value that is no
  // object, so a malformed state change matches no monitor and is skipped.
  const Json* m = v.is_object() ? findKeyFold(v, key) : nullptr;
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// Seconds without heartbeat within the period, from the kept state changes (oldest first).
double downSeconds(const Json* changes, const ReportPeriod& period) {
  if (!changes || !changes->is_array()) return 0;
  double down = 0;
  // Adds only the part of an outage inside the period: with a period starting at midnight, one
  // from 22:00 to 02:00 adds 7200 seconds, and one wholly outside adds nothing.
  auto add = [&](const Time& from, const Time& to) {
    const Time b = std::max(from, period.from), e = std::min(to, period.to);
    if (b < e) down += std::chrono::duration<double>(since(b, e)).count();
  };
  // Start of the outage being followed. It is set by a change to critical and cleared by the next
  // heartbeat change to any other state; this relies on the list running from old to new.
  std::optional<Time> open;
  for (const Json& c : *changes) {
    if (textMemberFold(c, "monitor") != "mon.heartbeat") continue;
    const Time at = parseRFC3339(textMemberFold(c, "at")).value_or(Time{});
    if (textMemberFold(c, "to") == "critical") {
      open = at;
    } else if (open) {
      add(*open, at);
      open.reset();
    }
  }
  // No later change ended this outage, so it counts up to the end of the period.
  if (open) add(*open, period.to);
  return down;
}

Report availability(const Scope& s) {
  Report r;
  r.Cols = {{"computer", "Computer", ""},
            {"org", "Kunde", ""},
            {"down", "Ausfall (Std.)", "num"},
            {"pct", "Verfügbarkeit", "pct"}};
  const double span = std::chrono::duration<double>(since(s.period.from, s.period.to)).count();
  s.eachLive(
      "WindowsComputer",
      [&](const Tx& tx, const Obj& o) -> std::optional<RepRow> {
        if (o.S("agentState") != "managed") return std::nullopt;
        const auto& states = tx.D().States;
        auto it = states.find(o.ID);
        // A computer without kept state changes passes null, which counts as no outage and so as
        // 100 percent.
        const double down = downSeconds(it == states.end() ? nullptr : &it->second, s.period);
        RepRow row;
        row.emplace("computer", o.S("displayName"));
        row.emplace("org", nameOf(tx, Scope::customerOf(o)));
        row.emplace("down", rounded(down / 3600));
        // One day of outage in a period of 30 days is 24 of 720 hours and gives 96.67. A period of
        // no length shows 100 instead of dividing by zero.
        row.emplace("pct", span > 0 ? rounded(100 - down * 100 / span) : 100.0);
        return row;
      },
      [&](RepRow& row) { r.Rows.push_back(std::move(row)); });
  // Ascending, so the computers with the lowest availability come first.
  sortRows(r.Rows, "pct", false, "computer");
  r.Chart = chart("computer", "pct", "%");
  return r;
}

Report alerts(const Scope& s) {
  Report r;
  r.Cols = {{"computer", "Computer", ""},
            {"critical", "Kritisch", "num"},
            {"warning", "Warnung", "num"},
            {"total", "Gesamt", "num"}};
  struct Group {
    int64_t critical = 0, warning = 0, total = 0;
  };
  std::unordered_map<std::string, Group> groups;
  s.eachLive(
      "Alert",
      [&](const Tx&, const Obj& o) -> std::optional<std::pair<std::string, std::string>> {
        // The alert's own "created" property decides here, not the object's Created that the
        // incident reports use.
        if (!s.inPeriod(o.T("created"))) return std::nullopt;
        return std::pair(o.R1("computer"), o.S("severity"));
      },
      [&](std::pair<std::string, std::string>& f) {
        Group& g = groups[std::move(f.first)];
        if (f.second == "critical") ++g.critical;
        if (f.second == "warning") ++g.warning;
        // Counts alerts of every severity, so it can exceed critical and warning together.
        ++g.total;
      });
  s.eachGroup(groups, [&](const Tx& tx, const std::string& computer, const Group& g) {
    RepRow row;
    row.emplace("computer", orDash(nameOf(tx, computer)));
    row.emplace("critical", g.critical);
    row.emplace("warning", g.warning);
    row.emplace("total", g.total);
    r.Rows.push_back(std::move(row));
  });
  sortRows(r.Rows, "total", true, "computer");
  r.Chart = chart("computer", "total", "Warnungen");
  return r;
}

// ---- changes ----

Report changes(const Scope& s) {
  Report r;
  r.Cols = {{"start", "Beginn", "date"}, {"end", "Ende", "date"}, {"item", "Änderung", ""},
            {"org", "Kunde", ""},        {"risk", "Risiko", ""},  {"status", "Status", ""}};
  s.eachLive(
      "ChangeRequest",
      [&](const Tx& tx, const Obj& o) -> std::optional<RepRow> {
        const Time start = o.T("scheduledStart"), end = o.T("scheduledEnd");
        // A change running across the whole period is left out, as its two dates are.
        if (start.isZero() || (!s.inPeriod(start) && !s.inPeriod(end))) return std::nullopt;
        const Json& lists = tx.D().Lists;
        RepRow row;
        row.emplace("start", start);
        row.emplace("end", end);
        row.emplace("item", displayName(&o));
        row.emplace("org", orDash(nameOf(tx, Scope::customerOf(o))));
        // Labels and names are resolved in the read that found the change, as the lists belong to
        // the transaction; the rows leave it complete.
        row.emplace("status", listLabel(lists, "WorkItemStatus", o.S("status")));
        row.emplace("risk", listLabel(lists, "ChangeRisk", o.S("risk")));
        return row;
      },
      [&](RepRow& row) { r.Rows.push_back(std::move(row)); });
  sortByTime(r.Rows, "start");
  return r;
}

// ---- output ----

void writeValue(JsonWriter& w, const RepValue& v) {
  // The last branch takes whatever alternative is left, which is a Time. A new alternative of
  // RepValue needs a branch of its own, here and in csvValue.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.null();
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.string(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.integer(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.number(x);
        } else {
          w.time(x);
        }
      },
      v);
}

void writeRow(JsonWriter& w, const RepRow& row) {
  w.beginObject();
  // Writes every cell of the row, those without a column too, in ascending order of key.
  for (const auto& [k, v] : row) {
    w.key(k);
    writeValue(w, v);
  }
  w.endObject();
}

void csvValue(CsvWriter& w, const RepValue* v) {
  // Null stands for a cell the row lacks, such as a missing contract; the field is still written,
  // so that later values stay under their headings.
  if (!v) {
    w.empty();
    return;
  }
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.empty();
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.text(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.integer(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.number(x);
        } else {
          w.minutes(x);
        }
      },
      *v);
}

const ReportEntry* entryOf(std::string_view id) {
  for (const ReportEntry& e : reportList()) {
    if (e.at("id") == id) return &e;
  }
  return nullptr;
}

}  // namespace

// Goes through emplace, so the cells may be listed in any order: {hours, amount} is stored as
// amount, hours.
RepRow::RepRow(std::initializer_list<Cell> cells) {
  cells_.reserve(cells.size());
  for (const Cell& c : cells) emplace(c.first, c.second);
}

void RepRow::emplace(std::string key, RepValue value) {
  if (cells_.empty()) cells_.reserve(8);  // before the search: it would move the cells
  auto it = std::lower_bound(cells_.begin(), cells_.end(), key,
                             [](const Cell& c, const std::string& k) { return c.first < k; });
  // The first value of a key wins and a second one is dropped without notice, as with a std::map.
  if (it != cells_.end() && it->first == key) return;
  cells_.emplace(it, std::move(key), std::move(value));
}

RepRow::const_iterator RepRow::find(std::string_view key) const {
  auto it = std::lower_bound(cells_.begin(), cells_.end(), key,
                             [](const Cell& c, std::string_view k) { return c.first < k; });
  // lower_bound may stop at a different key: a search for "hour" lands on "hours", so the key has
  // to be compared before it counts as found.
  return it != cells_.end() && it->first == key ? it : cells_.end();
}

const RepValue& RepRow::at(std::string_view key) const {
  auto it = find(key);
  if (it == cells_.end()) throw std::out_of_range("RepRow: " + std::string(key));
  return it->second;
}

const std::vector<ReportEntry>& reportList() {
  return gReportList;
}

// The order of this table is the order the console receives. Each id also needs its function in
// `compute`, because hReport uses the computed report without asking whether there is one.
void buildReportList() {
  struct Row {
    const char* id;
    const char* title;
    const char* desc;
  };
  static const Row kRows[] = {
      {"timeByOrg", "Arbeitszeit je Kunde (Abrechnung)",
       "Erfasste Arbeitszeit aus den Aktionsprotokollen, mit Stundensatz des Kunden"},
      {"timeDetail", "Arbeitszeit – Einzelnachweis",
       "Jeder Zeiteintrag mit Arbeitsaufgabe, Analyst und Kommentar"},
      {"analyst", "Vorfall-Analystenbericht", "Zugewiesene und gelöste Vorfälle je Analyst"},
      {"resolution", "Vorfallauflösung und SLA-Einhaltung",
       "Lösungszeiten und SLO-Einhaltung je Priorität"},
      {"openByOrg", "Offene Arbeitsaufgaben je Kunde", "Aktueller Bestand nach Klasse"},
      {"availability", "Verfügbarkeit der Computer",
       "Zeit ohne Heartbeat-Fehler im Zeitraum (max. Datenbestand)"},
      {"alerts", "Warnungen je Computer", "Anzahl Warnungen nach Schweregrad"},
      {"changes", "Änderungskalender", "Geplante Änderungen im Zeitraum"},
  };
  std::vector<ReportEntry> list;
  list.reserve(std::size(kRows));
  for (const Row& r : kRows) list.push_back({{"id", r.id}, {"title", r.title}, {"desc", r.desc}});
  gReportList = std::move(list);
}

ReportPeriod reportPeriod(std::string_view from, std::string_view to, const Time& now) {
  auto parse = [](std::string_view v) -> std::optional<Time> {
    // A date that cannot be read is treated like one not given and falls back to the default, so a
    // bad query never fails the request.
    try {
      return parseAnyTime(v);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  ReportPeriod out;
  if (auto t = parse(from)) {
    out.from = *t;
  } else {
    // Converting the year_month_day to days lets a day the earlier month lacks run over
    // into the next month, as a calendar month back is meant here.
    const date::local_seconds lt = toLocal(now);
    const date::local_days day = date::floor<date::days>(lt);
    const date::year_month_day ymd{day};
    // Only the month changes here, which can leave a day that does not exist: 31 March 2023
    // becomes 31 February, and the conversion below turns it into 3 March.
    const date::year_month_day back = ymd - date::months(1);
    const date::local_days shifted{date::sys_days(back).time_since_epoch()};
    // The time of day is added back in local time, so the wall clock reads the same a month
    // earlier even across a change of daylight saving.
    out.from = fromLocal(shifted + (lt - day));
    // Local time is held in whole seconds, so the fraction has to be restored.
    out.from.nsec = now.nsec;
  }
  if (auto t = parse(to)) {
    out.to = *t;
    // Ten characters are a bare date such as 2024-03-31, meant as the whole day: 86399 seconds
    // after midnight is 23:59:59. Without this the last day of the period would be missing.
    if (to.size() == 10) out.to = out.to.add(std::chrono::seconds(86399));
  } else {
    out.to = now;
  }
  return out;
}

namespace {

std::optional<Report> compute(const SlicedReads& reads, std::string_view id,
                              const ReportPeriod& period, std::string_view org, const Perm& p,
                              const Time& now) {
  using Compute = Report (*)(const Scope&);
  static const std::pair<std::string_view, Compute> kReports[] = {
      {"timeByOrg", timeByOrg},   {"timeDetail", timeDetail}, {"analyst", analyst},
      {"resolution", resolution}, {"openByOrg", openByOrg},   {"availability", availability},
      {"alerts", alerts},         {"changes", changes},
  };
  const Scope scope{reads, period, org, p, now};
  for (const auto& [name, fn] : kReports) {
    if (name == id) return fn(scope);
  }
  // Reached only for an id without a function; the caller gets nullopt instead of an empty report.
  return std::nullopt;
}

}  // namespace

std::optional<Report> computeReport(const Tx& tx, std::string_view id, const ReportPeriod& period,
                                    std::string_view org, const Perm& p) {
  // Everything is read in the caller's transaction, its clock included, so the report shows a
  // single state of the store.
  return compute(SlicedReads(tx), id, period, org, p, tx.now());
}

std::optional<Report> computeReport(const Store& store, std::string_view id,
                                    const ReportPeriod& period, std::string_view org, const Perm& p,
                                    const SliceSeams* seams) {
  // A customer's objects come from the store's index, few enough for one read.
  if (!org.empty()) {
    return store.Read([&](const Tx& tx) { return computeReport(tx, id, period, org, p); });
  }
  // The clock is read once, ahead of the sliced reads. These do not share one transaction, so
  // objects changed in between may appear in their newer state.
  const Time now = store.Read([](const Tx& tx) { return tx.now(); });
  return compute(SlicedReads(store, seams), id, period, org, p, now);
}

std::string reportJson(const Report& r) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("id");
  w.string(r.ID);
  w.key("title");
  w.string(r.Title);
  w.key("desc");
  w.string(r.Desc);
  w.key("columns");
  w.beginArray();
  for (const RepCol& c : r.Cols) {
    w.beginObject();
    w.key("key");
    w.string(c.Key);
    w.key("label");
    w.string(c.Label);
    // An empty type means plain text, and the member is left out.
    if (!c.Type.empty()) {
      w.key("type");
      w.string(c.Type);
    }
    w.endObject();
  }
  w.endArray();
  w.key("rows");
  w.beginArray();
  for (const RepRow& row : r.Rows) writeRow(w, row);
  w.endArray();
  // A report without totals or chart has no such member at all, rather than a null.
  if (r.Totals) {
    w.key("totals");
    writeRow(w, *r.Totals);
  }
  if (r.Chart) {
    w.key("chart");
    w.beginObject();
    for (const auto& [k, v] : *r.Chart) {
      w.key(k);
      w.string(v);
    }
    w.endObject();
  }
  w.endObject();
  return out;
}

std::string reportCsv(const Report& r) {
  std::vector<CsvColumn> cols;
  cols.reserve(r.Cols.size());
  for (const RepCol& c : r.Cols) cols.push_back({c.Label});
  CsvWriter w(std::move(cols));
  for (const RepRow& row : r.Rows) {
    // The columns lead, not the cells: each gets exactly one field per row, in the order of the
    // header. Cells without a column, the totals and the chart are not exported.
    for (const RepCol& c : r.Cols) {
      auto it = row.find(c.Key);
      csvValue(w, it == row.end() ? nullptr : &it->second);
    }
    w.endRow();
  }
  return w.take();
}

void hReports(App&, ResponseWriter& w, Request&, const Perm&) {
  Json out = Json::array();
  // The list is the same for every caller; what each may see is decided object by object when a
  // report is computed.
  for (const ReportEntry& e : reportList()) out.push_back(Json(e));
  writeJSON(w, out);
}

void hReport(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const ReportEntry* entry = entryOf(r.pathValue("id"));
  if (!entry) {
    jsonErr(w, 404, kNotFound);
    return;
  }
  // Named strings, not temporaries, because the computation keeps only a view of `org` while it
  // runs.
  const std::string from = r.query("from"), to = r.query("to"), org = r.query("org");
  // One reading of the clock serves both the default period and the date in the file name.
  const Time now = app.store().Read([](const Tx& tx) { return tx.now(); });
  Report rep = *computeReport(app.store(), entry->at("id"), reportPeriod(from, to, now), org, p);
  rep.ID = entry->at("id");
  rep.Title = entry->at("title");
  rep.Desc = entry->at("desc");
  if (r.query("format") == "csv") {
    w.header().set("Content-Type", "text/csv; charset=utf-8");
    // The name is built from the entry's id, not from the request's text.
    w.header().set("Content-Disposition",
                   fmt::format("attachment; filename=\"{}-{}.csv\"", rep.ID, localDateISO(now)));
    w.writeHeader(200);
    w.write(reportCsv(rep));
    return;
  }
  writeJSONText(w, reportJson(rep));
}

void addReportRoutes(Routes& r) {
  // The handlers keep a reference to the App, which must therefore outlive the routes; `r` itself
  // is not captured.
  App& app = r.app();
  r.console("GET /api/reports",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hReports(app, w, q, p); });
  r.console("GET /api/reports/{id}",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hReport(app, w, q, p); });
}

}  // namespace pelkar
