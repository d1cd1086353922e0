/*
 * Turns logged minutes, contracts and licences into one priced record per customer, and closes
 * months on top of that result. Both computeBilling overloads wrap their source in SlicedReads and
 * end in billing(), which works in phases: it gathers customers, minutes and licences into a
 * shared Records map, then reads the monthly fees, and last builds positions and totals. The
 * phases must stay in this order, because the fees are matched to the records by position in the
 * finished map. closeMonth runs the same computation inside its write transaction, stores the
 * result under the month's key and asks invoiceNo for a number when there is something to charge.
 */
#include "msp/billing.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/error.h"
#include "base/local_time.h"
#include "model/actors.h"
#include "model/classes.h"
#include "model/history.h"
#include "msp/money.h"
#include "store/read_slices.h"
#include "store/store.h"

namespace pelkar {

namespace {

// Converts to local time before cutting to the day, since the calendar day can differ from UTC:
// 22:30 UTC on 30 April is already 1 May in a zone two hours ahead.
date::year_month_day localDay(const Time& t) {
  return date::year_month_day{date::floor<date::days>(toLocal(t))};
}

// Takes local midnight of the first and converts it back, so a month in which the clocks change is
// an hour shorter or longer than its days suggest.
Time monthStart(date::year_month ym) {
  return fromLocal(date::local_seconds{date::local_days{ym / 1}});
}

// Must format exactly as Month::key does: newRecord looks up the close record under this key, and
// closeMonth stores it under the other.
std::string monthKeyOf(const Time& from) {
  const auto d = localDay(from);
  return fmt::format("{:04}-{:02}", int(d.year()), unsigned(d.month()));
}

billOrg newRecord(const Tx& tx, const Obj& o, const std::string& key) {
  billOrg b;
  b.Org = o.ID;
  b.Name = o.S("displayName");
  b.Number = o.S("customerNumber");
  b.Email = o.S("billingEmail");
  if (b.Email.empty()) b.Email = o.S("email");
  b.Type = o.S("contractType");
  b.QuotaMin = o.I("contractMinutes");
  const int64_t rate = o.I("hourlyRate");
  // A rate of 0 or below counts as not set and falls back to the setting, so a customer cannot be
  // given free work through a zero rate.
  b.Rate = double(rate > 0 ? rate : tx.SettingInt("defaultHourlyRate", 130));
  // Closed stays null when "billing" is missing, is no object or has no entry for this month; a
  // null therefore means the month is open.
  if (auto it = o.P.find("billing"); it != o.P.end() && it->second.is_object()) {
    if (auto c = it->second.find(key); c != it->second.end()) b.Closed = *c;
  }
  return b;
}

// Holds the records of one computation by customer id. Pointers from find stay valid while more
// customers are added, because std::map does not move its nodes.
class Records {
 public:
  explicit Records(std::string key) : key_(std::move(key)) {}
  // The customer's record, made on first use from the customer as `tx` finds it; null when
  // the id names no Organisation.
  billOrg* find(const Tx& tx, const std::string& id) {
    if (auto it = recs_.find(id); it != recs_.end()) return &it->second;
    const Obj* o = tx.Get(id);
    if (!o || o->Class != "Organisation") return nullptr;
    return &recs_.emplace(id, newRecord(tx, *o, key_)).first->second;
  }
  std::map<std::string, billOrg>& all() { return recs_; }

 private:
  std::string key_;
  std::map<std::string, billOrg> recs_;
};

// The classes whose objects carry billed time: kind "workitem" and "activity".
std::vector<std::string_view> workClasses() {
  std::vector<std::string_view> out;
  for (const Class& c : classes())
    if (c.kind == "workitem" || c.kind == "activity") out.push_back(c.name);
  return out;
}

std::vector<billOrg> billing(const SlicedReads& reads, const SeesOrg& sees, const Time& from,
                             const Time& to, std::string_view orgF, bool withEntries);

}  // namespace

std::string monthLabel(const Time& from) {
  const auto d = localDay(from);
  return fmt::format("{:02}/{:04}", unsigned(d.month()), int(d.year()));
}

void writeBillOrg(JsonWriter& w, const billOrg& b) {
  w.beginObject();
  w.key("org"), w.string(b.Org);
  w.key("name"), w.string(b.Name);
  w.key("number"), w.string(b.Number);
  w.key("email"), w.string(b.Email);
  w.key("type"), w.string(b.Type);
  w.key("rate"), w.number(b.Rate);
  w.key("minutes"), w.integer(b.Minutes);
  w.key("freeMinutes"), w.integer(b.FreeMin);
  w.key("quotaMinutes"), w.integer(b.QuotaMin);
  w.key("overMinutes"), w.integer(b.OverMin);
  w.key("positions");
  w.beginArray();
  for (const billPos& p : b.Positions) {
    w.beginObject();
    w.key("text"), w.string(p.Text);
    w.key("qty"), w.number(p.Qty);
    w.key("unit"), w.string(p.Unit);
    w.key("price"), w.number(p.Price);
    w.key("total"), w.number(p.Total);
    w.endObject();
  }
  w.endArray();
  w.key("total"), w.number(b.Total);
  if (!b.Entries.empty()) {
    w.key("entries");
    w.beginArray();
    for (const billEntry& e : b.Entries) {
      w.beginObject();
      w.key("date"), w.time(e.Date);
      w.key("ticket"), w.string(e.Ticket);
      w.key("title"), w.string(e.Title);
      w.key("text"), w.string(e.Text);
      w.key("by"), w.string(e.By);
      w.key("minutes"), w.integer(e.Minutes);
      w.key("billable"), w.boolean(e.Billable);
      w.endObject();
    }
    w.endArray();
  }
  // Counted even when the entries themselves were not asked for, so it can be above 0 while
  // "entries" is absent.
  w.key("entryCount"), w.integer(b.EntryCount);
  w.key("closed"), w.value(b.Closed);
  w.endObject();
}

Month parseMonth(std::string_view text, const Time& now) {
  Month m;
  date::year_month ym{};
  // Checks the characters by hand because std::stoi would also accept a sign or leading blanks,
  // and would throw on text without digits.
  const auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
  };
  // The length is tested first, which keeps text[4] and both digit ranges inside the text.
  if (text.size() == 7 && text[4] == '-' && digits(0, 4) && digits(5, 2)) {
    const int year = std::stoi(std::string(text.substr(0, 4)));
    const unsigned month = unsigned(std::stoi(std::string(text.substr(5, 2))));
    // "2024-13" gets this far but is refused here, so it ends as the current month with `given`
    // false.
    if (month >= 1 && month <= 12) {
      ym = date::year(year) / date::month(month);
      m.given = true;
    }
  }
  if (!m.given) {
    const auto d = localDay(now);
    ym = d.year() / d.month();
  }
  m.from = monthStart(ym);
  // Adding a month carries into the year: for 2024-12 the end is local midnight of 1 January 2025.
  m.to = monthStart(ym + date::months(1));
  m.key = fmt::format("{:04}-{:02}", int(ym.year()), unsigned(ym.month()));
  return m;
}

std::string deNum(double v) {
  std::string s = fmt::format("{:.2f}", v);
  std::replace(s.begin(), s.end(), '.', ',');
  return s;
}

std::vector<billOrg> computeBilling(const Tx& tx, const SeesOrg& sees, const Time& from,
                                    const Time& to, std::string_view orgF, bool withEntries) {
  return billing(SlicedReads(tx), sees, from, to, orgF, withEntries);
}

std::vector<billOrg> computeBilling(const Store& store, const SeesOrg& sees, const Time& from,
                                    const Time& to, std::string_view orgF, bool withEntries,
                                    const SliceSeams* seams) {
  return billing(SlicedReads(store, seams), sees, from, to, orgF, withEntries);
}

namespace {

// Each object is visited in one read with its customer and its parent; a customer's record is
// made in the read that first needs it. For one customer only that customer's own objects are
// read (the customer index), so that its billing costs its objects whatever else the store
// holds: the callers that bill one customer (the proof of service, the invoice, the close, the
// customer report) do so inside their own transaction, a write for the invoice and the close.
std::vector<billOrg> billing(const SlicedReads& reads, const SeesOrg& sees, const Time& from,
                             const Time& to, std::string_view orgF, bool withEntries) {
  Records recs(monthKeyOf(from));
  const auto admitted = [&](const std::string& org) {
    return !org.empty() && sees(org) && (orgF.empty() || org == orgF);
  };

  // A contract type or a monthly fee is enough for a record, even without work in the period.
  // Other customers get one later, through a matching log entry or a licence.
  const auto contracted = [&](const Tx& tx, const Obj& o) {
    if (!sees(o.ID) || (!orgF.empty() && o.ID != orgF)) return false;
    if (!o.S("contractType").empty() || o.I("monthlyFee") > 0) recs.find(tx, o.ID);
    return false;  // the records are kept by id: no order needed
  };
  if (orgF.empty()) {
    reads.live("Organisation", contracted);
  } else {
    reads.once([&](const Tx& tx) {
      const Obj* o = tx.Get(orgF);
      // The lookup by id makes its own checks for deletion and class, to match what the walk over
      // live customers yields.
      if (o && !o->Deleted && o->Class == "Organisation") contracted(tx, *o);
    });
  }

  const auto count = [&](const Tx& tx, const Obj& o) {
    if (o.Deleted) return;
    const Class* cls = classByName(o.Class);
    if (!cls || (cls->kind != "workitem" && cls->kind != "activity")) return;
    const std::string org = o.R1("org");
    // Time is charged to the object's own customer; the parent supplies the shown number and title
    // and can make the time free.
    if (!admitted(org)) return;
    const Obj* parent = tx.Get(o.R1("parentWorkItem"));
    const Obj& src = parent ? *parent : o;
    // The mark on either the object or its parent suffices: an unmarked activity under a ticket
    // marked notBillable adds to FreeMin, not Minutes.
    const bool billable = !(o.B("notBillable") || (parent && parent->B("notBillable")));
    for (const LogEntry& e : o.Log) {
      // The period is half-open, so an entry at exactly `to` belongs to the next month and is
      // never billed twice.
      if (e.Minutes <= 0 || e.At < from || !(e.At < to)) continue;
      // Asked for here, after the time check, so that a customer whose entries all lie outside the
      // period gets no record from them.
      billOrg* b = recs.find(tx, org);
      if (!b) continue;
      (billable ? b->Minutes : b->FreeMin) += e.Minutes;
      ++b->EntryCount;
      if (withEntries) {
        b->Entries.push_back({e.At, displayID(src), src.S("title"),
                              e.Private ? std::string("Interne Tätigkeit") : e.Text,
                              std::string(e.By.view()), e.Minutes, billable});
      }
    }
  };
  if (orgF.empty()) {
    reads.all(count);
  } else {
    // The customer's objects of each class from the customer index, then visited by id across
    // the classes as the walk of every object meets them: entries of equal times keep that
    // order through the sort by date below.
    std::vector<std::string> ids;
    const std::vector<std::string_view> worked = workClasses();
    reads.each(worked.size(), [&](const Tx& tx, size_t i) {
      tx.EachOfCustomer(worked[i], orgF, [&](const Obj& o) { ids.push_back(o.ID); });
    });
    std::sort(ids.begin(), ids.end());
    reads.each(ids.size(), [&](const Tx& tx, size_t i) {
      // The object may have changed or gone since its id was collected, as the reads can be
      // separate slices. Hence the null check, and count tests deletion and customer again.
      if (const Obj* o = tx.Get(ids[i])) count(tx, *o);
    });
  }

  // A customer's licences are listed in Live order.
  std::vector<std::pair<std::string, billPos>> found;
  // `found` must grow by one exactly when this returns true, because `order` holds indexes into
  // it. An element added on a path that returns false would attach prices to the wrong licences.
  const auto licence = [&](const Tx& tx, const Obj& l) {
    if (l.B("m365Removed")) return false;
    std::string org = l.R1("org");
    if (!sees(org) || (!orgF.empty() && org != orgF)) return false;
    const int64_t qty = l.I("billedQty");
    if (qty < 1) return false;
    const double price = parseMoney(l.S("salePrice"));
    // Written as a negation so that a NaN price is refused along with zero and negative ones.
    if (!(price > 0)) return false;
    // Creates the record if needed, so a customer with nothing but licences is billed too; an id
    // that is no Organisation drops the licence.
    if (!recs.find(tx, org)) return false;
    found.emplace_back(std::move(org),
                       billPos{"Microsoft 365: " + l.S("displayName"), double(qty), "Lizenz/Monat",
                               price, roundCents(double(qty) * price)});
    return true;
  };
  std::vector<size_t> order;
  if (orgF.empty()) {
    order = reads.live("License", licence);
  } else {
    // OfCustomer gives the Live order itself.
    reads.once([&](const Tx& tx) {
      for (const Obj* l : tx.OfCustomer("License", orgF))
        if (licence(tx, *l)) order.push_back(order.size());
    });
  }
  std::map<std::string, std::vector<billPos>> licences;
  // Spreads the licences over their customers while keeping the order. Each index may occur once,
  // since its position is moved out.
  for (size_t i : order) licences[found[i].first].push_back(std::move(found[i].second));

  // The fees, read after the visits.
  std::vector<std::pair<const std::string*, int64_t>> fees;
  fees.reserve(recs.all().size());
  for (const auto& [id, b] : recs.all()) fees.emplace_back(&id, 0);
  reads.each(fees.size(), [&](const Tx& tx, size_t i) {
    if (const Obj* o = tx.Get(*fees[i].first)) fees[i].second = o->I("monthlyFee");
  });

  const std::string label = monthLabel(from);
  std::vector<billOrg> out;
  out.reserve(recs.all().size());
  size_t next = 0;
  for (auto& [id, b] : recs.all()) {
    const int64_t fee = fees[next++].second;
    std::vector<billPos> pos;
    // For a flat contract a quota of 0 means no limit, so no extra time arises. With a quota of
    // 600 and 690 billable minutes, OverMin is 90, which at a rate of 130 adds a position of 1.5
    // hours for 195.00.
    if (b.Type == "flat") {
      if (fee > 0)
        pos.push_back({"Managed-Service-Pauschale " + label, 1, "Monat", double(fee), double(fee)});
      if (b.QuotaMin > 0 && b.Minutes > b.QuotaMin) b.OverMin = b.Minutes - b.QuotaMin;
    } else if (b.Type == "quota") {
      if (fee > 0) {
        pos.push_back(
            {fmt::format("Stundenkontingent {} ({} Std.)", label, deNum(hoursOf(b.QuotaMin))), 1,
             "Monat", double(fee), double(fee)});
      }
      // Unlike the flat contract, a quota of 0 here makes all billable minutes extra time.
      if (b.Minutes > b.QuotaMin) b.OverMin = b.Minutes - b.QuotaMin;
    } else if (b.Minutes > 0) {
      // Every other type, the empty one included, is billed by effort. OverMin stays 0 in this
      // branch, so the same minutes are not charged again below.
      const double h = hoursOf(b.Minutes);
      pos.push_back({"IT-Dienstleistungen " + label + " lt. Leistungsnachweis", h, "Std.", b.Rate,
                     roundCents(h * b.Rate)});
    }
    if (b.OverMin > 0) {
      const double h = hoursOf(b.OverMin);
      pos.push_back(
          {"Mehraufwand über Kontingent " + label, h, "Std.", b.Rate, roundCents(h * b.Rate)});
    }
    if (auto it = licences.find(id); it != licences.end()) {
      for (billPos& p : it->second) pos.push_back(std::move(p));
    }
    double total = 0;
    for (const billPos& p : pos) total += p.Total;
    b.Positions = std::move(pos);
    // The parts are already rounded where they were multiplied; rounding the sum again removes
    // what adding binary fractions leaves behind.
    b.Total = roundCents(total);
    std::stable_sort(b.Entries.begin(), b.Entries.end(),
                     [](const billEntry& x, const billEntry& y) { return x.Date < y.Date; });
    out.push_back(std::move(b));
  }
  // Names compare by bytes, so lower-case letters and umlauts come after "Z". Customers of the
  // same name stay in id order, as the map delivered them.
  std::stable_sort(out.begin(), out.end(),
                   [](const billOrg& x, const billOrg& y) { return x.Name < y.Name; });
  return out;
}

}  // namespace

std::string invoiceNo(Tx& tx, Obj& org, std::string_view monthKey) {
  Json nos = Json::object();
  if (auto it = org.P.find("invoiceNos"); it != org.P.end() && it->second.is_object()) {
    nos = it->second;
  }
  // A number once given to the month is returned without touching the counter, so closing a
  // reopened month again keeps its invoice number.
  if (auto it = nos.find(monthKey);
      it != nos.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    return it->get<std::string>();
  }
  int64_t n = tx.SettingInt("invoiceNextNo", 1);
  if (n <= 0) n = 1;
  const std::string prefix = tx.SettingStr("invoicePrefix", "RE-");
  // The year is that of the numbering, not of the billed month: December 2024 numbered in January
  // 2025 with counter 7 gives "RE-2025-0007" under the default prefix. The counter runs on across
  // years, and 12345 is written in full.
  const std::string no = fmt::format("{}{:04}-{:04}", prefix, int(localDay(tx.now()).year()), n);
  tx.Settings()["invoiceNextNo"] = double(n + 1);
  nos[std::string(monthKey)] = no;
  org.P["invoiceNos"] = std::move(nos);
  return no;
}

void closeMonth(Tx& tx, std::string_view orgID, const Month& m, bool undo,
                const std::string& actorID, const std::string& actorName) {
  const Obj* found = tx.Get(orgID);
  if (!found || found->Class != "Organisation") throw ApiError(404, "Kunde nicht gefunden");
  Json billing = Json::object();
  if (auto it = found->P.find("billing"); it != found->P.end() && it->second.is_object()) {
    // A copy, edited below and put back at the end, so the other months' close records survive.
    billing = it->second;
  }
  const Actor actor{actorID, actorName};
  std::string history;
  Obj* org = tx.Mut(found);
  if (undo) {
    // Takes away just the close record. "invoiceNos" is left alone, which is what lets a later
    // close find the old number.
    billing.erase(m.key);
    history = "Abrechnung " + m.key + " wieder geöffnet";
  } else {
    // No visibility filter applies here; the caller must have checked that the user may act on
    // this customer.
    const auto all = [](std::string_view) { return true; };
    const std::vector<billOrg> recs = computeBilling(tx, all, m.from, m.to, orgID, false);
    // With an order id given there is one record at most. None means nothing to bill: the month is
    // still closed, with 0 and without an invoice number.
    const double total = recs.empty() ? 0 : recs.front().Total;
    const int64_t minutes = recs.empty() ? 0 : recs.front().Minutes;
    // Keeps the amounts as they stood at closing, while later listings compute theirs anew.
    // Closing a closed month again overwrites this record.
    Json rec = Json::object();
    rec["at"] = formatRFC3339(tx.now().utc().truncateToSeconds());
    rec["by"] = actorName;
    rec["total"] = total;
    rec["minutes"] = minutes;
    history = fmt::format("Abrechnung {} abgeschlossen ({:.2f} € netto)", m.key, total);
    if (total > 0) {
      const std::string no = invoiceNo(tx, *org, m.key);
      rec["invoiceNo"] = no;
      history += ", Rechnungsnummer " + no;
    }
    billing[m.key] = std::move(rec);
  }
  addHist(tx, *org, actor, history, {});
  org->P["billing"] = std::move(billing);
}

}  // namespace pelkar
