/*
 * Gathers what runs out for customers, such as certificates, contracts, warranties and passwords,
 * into one list sorted by date, and opens incidents for what is due. addOrgItems and addObjItem
 * make the items and hand them to Collector::add, which drops those without a date and gives the
 * rest a key. collectExpiries runs them over one read transaction, or over many short ones when
 * given SlicedReads. hExpiries answers with the list as JSON, while expiryJob and expiryPass hand
 * the due items to openExpiryTicket, which notes their keys on the customer. buildExpKindLabel
 * must have run before labels are needed.
 */
#include "msp/expiries.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "base/error.h"
#include "base/http/http.h"
#include "base/local_time.h"
#include "base/text.h"
#include "model/actors.h"
#include "model/create.h"
#include "model/history.h"
#include "model/sanitize.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/perm.h"
#include "server/routes.h"
#include "store/obj.h"
#include "store/read_slices.h"
#include "store/store.h"
#include "store/write_slices.h"

namespace pelkar {

namespace {

// Empty until buildExpKindLabel runs. The map has no lock, so it has to be filled before other
// threads read it.
std::map<std::string, std::string, std::less<>>& labels() {
  static std::map<std::string, std::string, std::less<>> m;
  return m;
}

const Json* prop(const Obj& o, std::string_view key) {
  auto it = o.P.find(key);
  return it == o.P.end() ? nullptr : &it->second;
}

// Null means the key is absent; a stored JSON null comes back as a pointer to it, which is why
// callers test is_null as well.
const Json* member(const Json& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

// fmt's %v of a map member: "<nil>" when it is absent.
std::string textOf(const Json& m, std::string_view key) {
  const Json* v = member(m, key);
  return v ? goPrint(*v) : std::string("<nil>");
}

// "31.12.2025" of the day the time falls on in its own offset.
std::string dateDE(const Time& t) {
  // The text starts like "2025-12-31", so day, month and year are cut out at positions 8, 5 and 0.
  const std::string s = formatRFC3339(t);
  return s.substr(8, 2) + "." + s.substr(5, 2) + "." + s.substr(0, 4);
}

// Appends "YYYY-MM-DD" of the day the time falls on in its own offset.
void appendDay(std::string& out, const Time& t) {
  const int64_t local = t.sec + t.offset;
  // Rounds down for times before 1970 too: local = -1 gives (-1 - 86399) / 86400 = -1, which is
  // 1969-12-31, where the plain division would give 0 and so 1970-01-01.
  const int64_t day = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  const date::year_month_day ymd{date::sys_days{date::days{day}}};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}", int(ymd.year()),
                 unsigned(ymd.month()), unsigned(ymd.day()));
}

// Collects items against one fixed now, so that Days is counted from the same moment throughout a
// list.
struct Collector {
  Time now;
  std::vector<expItem> out;

  void add(const Obj& org, std::string kind, std::string title, std::string detail, Time date,
           std::string ref, std::string action) {
    if (date.isZero()) return;
    expItem e;
    const std::string& source = ref.empty() ? title : ref;
    // The 12 extra bytes are the two bars and the ten characters of the date.
    e.Key.reserve(kind.size() + source.size() + 12);
    e.Key += kind;
    e.Key += '|';
    e.Key += source;
    e.Key += '|';
    appendDay(e.Key, date);
    e.Org = org.ID;
    e.OrgName = org.S("displayName");
    e.Kind = std::move(kind);
    e.Title = std::move(title);
    e.Detail = std::move(detail);
    e.Date = date;
    e.Days = daysUntil(now, date);
    e.Ref = std::move(ref);
    e.Action = std::move(action);
    out.push_back(std::move(e));
  }
};

std::string m365Action(std::string_view kind) {
  if (kind == "apns") {
    return "Im Intune Admin Center › Geräte › iOS/macOS › Apple-MDM-Push-Zertifikat mit "
           "DERSELBEN Apple-ID verlängern – sonst müssen alle Apple-Geräte neu registriert "
           "werden";
  }
  if (kind == "dep")
    return "Token im Apple Business Manager neu herunterladen und in Intune hochladen";
  if (kind == "vpp") return "VPP-Token im Apple Business Manager erneuern und in Intune ersetzen";
  if (kind == "secret") {
    return "Neues Geheimnis in der App-Registrierung erzeugen und in Pelkar bzw. der Anwendung "
           "hinterlegen";
  }
  // A kind without advice of its own still gives an item, with an empty action.
  return "";
}

std::string classificationOf(std::string_view kind) {
  if (kind == "cert") return "cls.sec";
  if (kind == "secret" || kind == "sub" || kind == "apns" || kind == "dep" || kind == "vpp") {
    return "cls.m365";
  }
  if (kind == "warranty") return "cls.hw";
  return "cls.other";
}

}  // namespace

// The keys are the kinds passed to Collector::add. hExpiries sends the whole map to the console,
// and openExpiryTicket takes the label for the incident's text from it; a kind missing here gets
// an empty label there.
void buildExpKindLabel() {
  labels() = {{"cert", "SSL-Zertifikat"},
              {"apns", "Apple-MDM-Push-Zertifikat"},
              {"dep", "Apple-Registrierungstoken (ADE)"},
              {"vpp", "Apple-VPP-Token"},
              {"secret", "App-Geheimnis"},
              {"sub", "Microsoft-Abonnement"},
              {"contract", "Wartungsvertrag"},
              {"provider", "Anbietervertrag"},
              {"warranty", "Gerätegarantie"},
              {"rotate", "Kennwortwechsel"},
              {"doc", "Audit-Dokument"}};
}

const std::map<std::string, std::string, std::less<>>& expKindLabel() {
  return labels();
}

// Gives the zero time for a missing or unreadable value, which Collector::add then drops, so a bad
// date costs one item and not the list. A string in RFC 3339 form keeps the offset written in it.
Time anyTime(const Json* v) {
  if (!v) return Time{};
  if (v->is_string()) {
    if (auto t = parseRFC3339(v->get_ref<const std::string&>())) return *t;
  }
  const std::string text = goPrint(*v);
  if (auto t = parseRFC3339(text)) return *t;
  try {
    Time t = parseAnyTime(text);
    // A date without zone is a local one: keep the offset it has there, so that its day
    // stays the written one.
    const date::sys_seconds at{std::chrono::seconds(t.sec)};
    // In Berlin "2025-12-31" is 2025-12-30T23:00Z. With the offset of 3600 seconds appendDay and
    // dateDE give the 31st; with an offset of 0 they would give the 30th.
    t.offset = int32_t(localZone()->get_info(at).offset.count());
    return t;
  } catch (const Error&) {
    return Time{};
  }
}

namespace {

// The items kept on a customer's own record.
void addOrgItems(Collector& c, const Obj& org) {
  if (const Json* certs = prop(org, "certs"); certs && certs->is_array()) {
    for (const Json& r : *certs) {
      if (!r.is_object()) continue;
      const Json* na = member(r, "notAfter");
      // A host whose check failed carries "error" and no "notAfter", so it gives no item.
      if (!na || na->is_null()) continue;
      c.add(org, "cert", textOf(r, "host"), "Aussteller: " + textOf(r, "issuer"), anyTime(na), "",
            "Zertifikat erneuern bzw. automatische Verlängerung (Let's Encrypt/Hoster) prüfen");
    }
  }
  if (const Json* items = prop(org, "m365Expiry"); items && items->is_array()) {
    for (const Json& r : *items) {
      if (!r.is_object()) continue;
      std::string kind = textOf(r, "kind");
      // Worked out before the call, since kind is moved from there.
      std::string action = m365Action(kind);
      c.add(org, std::move(kind), textOf(r, "title"), textOf(r, "detail"),
            anyTime(member(r, "date")), "", std::move(action));
    }
  }
  if (const Json* subs = prop(org, "subscriptions"); subs && subs->is_array()) {
    for (const Json& r : *subs) {
      if (!r.is_object()) continue;
      const Json* renewal = member(r, "renewal");
      const Json* free = member(r, "free");
      if (!renewal || renewal->is_null() || (free && free->is_boolean() && free->get<bool>())) {
        continue;
      }
      const Json* trial = member(r, "trial");
      const bool isTrial = trial && trial->is_boolean() && trial->get<bool>();
      c.add(org, "sub", textOf(r, "name"),
            fmt::format("{} {} · {} zugewiesen{}", textOf(r, "total"),
                        textOf(r, "total") == "1" ? "Lizenz" : "Lizenzen", textOf(r, "assigned"),
                        isTrial ? " · Testversion" : ""),
            anyTime(renewal), "",
            "Vor der Verlängerung (NCE) Anzahl prüfen – Reduzierung ist nur zum "
            "Verlängerungstermin möglich");
    }
  }
  // The item is dated at the end less the notice period, not at the end itself: a contract ending
  // on 15.12.2025 with noticeMonths 3 is listed for 15.09.2025, and the detail names the real end.
  if (const Time end = org.T("contractEnd"); !end.isZero()) {
    c.add(org, "contract", "Wartungsvertrag – Kündigungsfrist", "Vertragsende " + dateDE(end),
          addMonths(end, -org.I("noticeMonths")), org.ID,
          "Mit dem Kunden über Verlängerung/Anpassung sprechen");
  }
}

// The classes whose objects give an item of their customer, in the order of the list before its
// sort by date.
constexpr std::string_view kItemClasses[] = {"ProviderContract", "WindowsComputer", "MobileDevice",
                                             "Credential", "AuditDocument"};

// The item of an object of kItemClasses, when `customer` gives it a customer (null: none).
void addObjItem(Collector& c, const Obj& o, const std::function<const Obj*(const Obj&)>& customer) {
  if (o.Class == "ProviderContract") {
    const Obj* org = customer(o);
    const Time end = o.T("contractEnd");
    if (!org || end.isZero()) return;
    const int64_t notice = o.I("noticeMonths");
    c.add(*org, "provider", o.S("provider") + " – " + o.S("displayName"),
          fmt::format("Vertragsende {}, Kündigungsfrist {} Monat(e)", dateDE(end), notice),
          addMonths(end, -notice), o.ID,
          "Tarif und Konditionen prüfen, ggf. fristgerecht kündigen oder neu verhandeln");
  } else if (o.Class == "WindowsComputer" || o.Class == "MobileDevice") {
    if (o.B("m365Removed")) return;
    const Obj* org = customer(o);
    if (!org) return;
    // A device without a warranty end passes the zero time, and add leaves it out.
    c.add(*org, "warranty", o.S("displayName"),
          std::string(trimSpace(o.S("manufacturer") + " " + o.S("model"))), o.T("warrantyEnd"),
          o.ID, "Garantieverlängerung anbieten oder Austausch einplanen (Lebenszyklus)");
  } else if (o.Class == "Credential") {
    const int64_t months = o.I("rotateMonths");
    const Time last = o.T("lastRotated");
    // Without an interval or a last change there is no due date. An interval of 6 months and a
    // last change on 15.01.2025 give 15.07.2025.
    if (months <= 0 || last.isZero()) return;
    const Obj* org = customer(o);
    if (!org) return;
    c.add(*org, "rotate", o.S("displayName"), o.S("username"), addMonths(last, months), o.ID,
          "Kennwort ändern und im Tresor aktualisieren");
  } else if (o.Class == "AuditDocument") {
    const Obj* org = customer(o);
    if (!org) return;
    c.add(*org, "doc", o.S("displayName"), "Nachweisdokument", o.T("validUntil"), o.ID,
          "Dokument prüfen und aktualisierte Fassung hochladen");
  }
}

void sortByDate(std::vector<expItem>& items) {
  // Stable, so that items of the same date keep the order in which they were collected, those from
  // the customers' own records first.
  std::stable_sort(items.begin(), items.end(),
                   [](const expItem& a, const expItem& b) { return a.Date < b.Date; });
}

}  // namespace

// sees decides which customers the caller may know of. A non-empty only narrows the list to one
// customer but does not override sees: for a customer that sees refuses, the list is empty.
std::vector<expItem> collectExpiries(const Tx& tx, const SeesOrg& sees, std::string_view only) {
  Collector c{tx.now(), {}};
  const auto admits = [&](std::string_view id) { return sees(id) && (only.empty() || id == only); };
  // One customer's list reads that customer's objects alone; the same ones a walk admits.
  const auto objects = [&](std::string_view cls) {
    return only.empty() ? tx.Live(cls) : tx.OfCustomer(cls, only);
  };
  std::vector<const Obj*> orgs;
  if (only.empty()) {
    orgs = tx.Live("Organisation");
  } else if (const Obj* o = tx.Get(only); o && !o->Deleted && o->Class == "Organisation") {
    orgs.push_back(o);
  }
  for (const Obj* org : orgs) {
    if (admits(org->ID)) addOrgItems(c, *org);
  }
  // The objects of a customer: the customer must exist (a deleted one counts) and be admitted.
  const auto customer = [&](const Obj& o) -> const Obj* {
    const Obj* org = tx.Get(o.R1("org"));
    return org && admits(org->ID) ? org : nullptr;
  };
  for (std::string_view cls : kItemClasses) {
    for (const Obj* o : objects(cls)) addObjItem(c, *o, customer);
  }
  sortByDate(c.out);
  // c.out is a member and not itself a local variable, so without std::move it would be copied.
  return std::move(c.out);
}

std::vector<expItem> collectExpiries(const SlicedReads& reads, const SeesOrg& sees) {
  // One now serves all the short reads, so that items from the first and the last of them have
  // comparable Days.
  Time now;
  reads.once([&](const Tx& tx) { now = tx.now(); });
  std::vector<expItem> out;
  // A first large allocation here, outside the lock: the allocator tidies up what a list before
  // freed (many small pieces) at the first one, which would otherwise fall into a read.
  out.reserve(1024);
  // The items of each object of the class, made in the read that found it, joined in the order
  // of the class's Live list, as the walk of one read would make them.
  const auto gather = [&](std::string_view cls, const auto& add) {
    // order holds indices into found, so found must grow exactly when the callback returns true.
    // The items own their strings and stay valid after the read that made them.
    std::vector<std::vector<expItem>> found;
    const std::vector<size_t> order = reads.live(cls, [&](const Tx& tx, const Obj& o) {
      Collector c{now, {}};
      add(c, tx, o);
      if (c.out.empty()) return false;
      found.push_back(std::move(c.out));
      return true;
    });
    for (size_t k : order) {
      for (expItem& e : found[k]) out.push_back(std::move(e));
    }
  };
  gather("Organisation", [&](Collector& c, const Tx&, const Obj& org) {
    if (sees(org.ID)) addOrgItems(c, org);
  });
  for (std::string_view cls : kItemClasses) {
    gather(cls, [&](Collector& c, const Tx& tx, const Obj& o) {
      addObjItem(c, o, [&](const Obj& x) -> const Obj* {
        // Looked up in the read at hand, because a writer may have changed the customer since an
        // earlier one.
        const Obj* org = tx.Get(x.R1("org"));
        return org && sees(org->ID) ? org : nullptr;
      });
    });
  }
  sortByDate(out);
  return out;
}

void writeExpItem(JsonWriter& j, const expItem& e) {
  j.beginObject();
  j.key("key"), j.string(e.Key);
  j.key("org"), j.string(e.Org);
  j.key("orgName"), j.string(e.OrgName);
  j.key("kind"), j.string(e.Kind);
  j.key("title"), j.string(e.Title);
  j.key("detail"), j.string(e.Detail);
  j.key("date"), j.time(e.Date);
  j.key("days"), j.integer(e.Days);
  if (!e.Ref.empty()) j.key("ref"), j.string(e.Ref);
  j.key("action"), j.string(e.Action);
  j.endObject();
}

void hExpiries(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  int64_t limit = 0;
  const std::string days = q.query("days");
  const auto [end, ec] = std::from_chars(days.data(), days.data() + days.size(), limit);
  // "30" gives 30; a missing value, "30x", "0", "-5" and a number too large for 64 bits give 365.
  if (ec != std::errc() || end != days.data() + days.size() || limit <= 0) limit = 365;
  const std::string only = q.query("org");
  const SeesOrg sees = [&p](std::string_view id) { return p.SeesOrg(id); };
  // Every customer's list walks every customer and their objects: in short reads, so that a
  // writer waits for one of them, not for all.
  std::vector<expItem> items =
      only.empty()
          ? collectExpiries(SlicedReads(app.store()), sees)
          : app.store().Read([&](const Tx& tx) { return collectExpiries(tx, sees, only); });
  std::string out;
  JsonWriter j(out);
  j.beginObject();
  j.key("items");
  j.beginArray();
  for (const expItem& e : items) {
    // Overdue items have negative Days and so pass whatever limit is asked for.
    if (e.Days <= limit) writeExpItem(j, e);
  }
  j.endArray();
  j.key("kinds");
  j.beginObject();
  for (const auto& [k, v] : expKindLabel()) j.key(k), j.string(v);
  j.endObject();
  j.endObject();
  writeJSONText(w, std::move(out));
}

namespace {

// Between 60 days past and 30 days ahead.
bool dueForTicket(const expItem& e) {
  return e.Days >= -60 && e.Days <= 30;
}

std::string watcherOf(const Tx& tx) {
  // Without this user the id is empty, and the incidents are made with no affected user.
  const Obj* watcher = tx.Find("User", "userName", "ueberwachung");
  return watcher ? watcher->ID : "";
}

// The incident of a due item, unless its customer has one for it already.
void openExpiryTicket(Tx& tx, const expItem& e, const std::string& watcherID) {
  // The customer is read anew for each item, so a key noted for the item before is seen. Equal
  // items in one list, such as a host entered twice, therefore open one incident.
  const Obj* org = tx.Get(e.Org);
  if (!org) return;
  if (const Json* map = prop(*org, "expiryTickets"); map && map->is_object()) {
    const Json* have = member(*map, e.Key);
    if (have && !have->is_null()) return;
  }
  const auto lab = expKindLabel().find(e.Kind);
  const std::string label = lab == expKindLabel().end() ? "" : lab->second;
  const std::string state =
      e.Days < 0 ? std::string("bereits abgelaufen") : fmt::format("noch {} Tage", e.Days);
  const std::string desc = fmt::format("{} läuft am {} ab ({}).\n{}\n\nZu tun: {}", label,
                                       localDateDE(e.Date), state, e.Detail, e.Action);
  std::string title = e.Title;
  const std::string lt = toLower(title), ll = toLower(label);
  if (lt.find(ll) == std::string::npos && ll.find(lt) == std::string::npos) {
    title = label + " – " + title;
  }
  Props props;
  props["title"] = "Läuft ab: " + title + " (" + org->S("displayName") + ")";
  props["description"] = desc;
  props["classification"] = classificationOf(e.Kind);
  // csatOnStatus sends no survey for tickets of this source.
  props["source"] = "src.om";
  props["impact"] = "2";
  // Items with seven days or fewer left, overdue ones included, get "1".
  props["urgency"] = e.Days <= 7 ? "1" : "2";
  Rels rels;
  rels["org"] = {e.Org};
  rels["affectedUser"] =
      watcherID.empty() ? std::vector<std::string>{} : std::vector<std::string>{watcherID};
  // An incident that cannot be made leaves nothing behind; the next run tries again.
  try {
    // The incident and its key are kept or undone together. If the incident stayed without its
    // key, each later run would open another one.
    tx.Savepoint([&] {
      const Obj* inc = createObject(tx, "Incident", props, rels, systemActor);
      const std::string no = displayID(*inc);
      Obj* o = tx.Mut(e.Org);
      Json map = Json::object();
      if (auto it = o->P.find("expiryTickets"); it != o->P.end() && it->second.is_object()) {
        map = it->second;
      }
      map[e.Key] = no;
      o->P["expiryTickets"] = std::move(map);
    });
  } catch (const std::exception&) {
  }
}

}  // namespace

// Collects and opens within the caller's one write transaction, so the store is held for the whole
// walk; expiryPass does the same work in short transactions.
void expiryJob(App&, Tx& tx, const Time&) {
  if (tx.SettingStr("expiryTickets", "") == "off") return;
  const std::string watcherID = watcherOf(tx);
  for (const expItem& e : collectExpiries(
           tx, [](std::string_view) { return true; }, "")) {
    if (dueForTicket(e)) openExpiryTicket(tx, e, watcherID);
  }
}

// Looks at the customers in short reads first and opens the incidents in short writes afterwards.
// Between the two a customer may change or get a ticket, which is why openExpiryTicket looks at
// the customer and its expiryTickets again inside the write.
void expiryPass(Store& store, const std::function<void()>& afterLooks) {
  std::vector<std::string> customers;
  const bool off = store.Read([&](const Tx& tx) {
    if (tx.SettingStr("expiryTickets", "") == "off") return true;
    // The live ones: an incident for a deleted customer cannot be made.
    tx.EachLive("Organisation", [&](const Obj& o) { customers.push_back(o.ID); });
    return false;
  });
  if (off) return;
  std::vector<expItem> due;
  SlicedReads(store).each(customers.size(), [&](const Tx& tx, size_t i) {
    for (expItem& e : collectExpiries(
             tx, [](std::string_view) { return true; }, customers[i])) {
      if (dueForTicket(e)) due.push_back(std::move(e));
    }
  });
  // Each customer's items arrive sorted, but the joined list is not, so it is sorted again to have
  // the incidents opened in order of date.
  std::stable_sort(due.begin(), due.end(),
                   [](const expItem& a, const expItem& b) { return a.Date < b.Date; });
  // No transaction of this function is open at this point, so the callback may use the store
  // itself.
  if (afterLooks) afterLooks();
  std::string watcherID;
  writeInSlices(
      store, due.size(), [&](Tx& tx) { watcherID = watcherOf(tx); },
      [&](Tx& tx, size_t i) { openExpiryTicket(tx, due[i], watcherID); });
}

void expiryRoutes(Routes& r) {
  App& app = r.app();
  r.console("GET /api/expiries",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hExpiries(app, w, q, p); });
}

}  // namespace pelkar
