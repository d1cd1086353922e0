// The organisation portal's overview: everything the page shows first, in one read.
#include <date/date.h>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/local_time.h"
#include "compliance/doc_status.h"
#include "compliance/documents.h"
#include "compliance/evaluate.h"
#include "compliance/scores.h"
#include "portal/org_portal.h"
#include "portal/tables/org_tables.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/perm.h"
#include "store/store.h"

namespace pelkar {
namespace {

// Work on these classes counts towards both the open tickets and the logged minutes;
// "SecurityIncident" is counted apart, by its own status field.
constexpr std::string_view kWorkItems[] = {"Incident", "ServiceRequest", "ChangeRequest",
                                           "Problem"};

// The first instant of the current month on the provider's clock, where every period of the
// service desk and of billing starts.
Time monthStart(const Time& now) {
  // The day is cut in local time and converted back last: 10 March 14:00 local becomes 1 March
  // 00:00 local, returned as an instant that can be compared with log times.
  const date::year_month_day day{date::floor<date::days>(toLocal(now))};
  return fromLocal(date::local_seconds{date::local_days{day.year() / day.month() / 1}});
}

// Only these three exact texts close an item, so any other status, "Resolved" for instance, still
// counts as open.
bool isOpen(const Obj& o) {
  const std::string s = o.S("status");
  return s != "Closed" && s != "Completed" && s != "Cancelled";
}

}  // namespace

void hOrgOverview(App& app, ResponseWriter& w, Request&, const Perm& p) {
  const orgtab::OrgPortalSlots* slots = orgtab::findOrgPortalSlots(app);
  // One transaction supplies every figure, so they all describe the same state of the store; the
  // answer is written only after it has ended.
  Json ans = app.store().Read([&](const Tx& tx) {
    const Obj* org = tx.Get(p.OwnOrg);
    if (!org) throw ApiError(404, "Kunde nicht gefunden");
    Json a = Json::object();
    a["org"] = org->S("displayName");

    Json kinds = Json::array();
    Json counts = Json::object();
    for (const orgtab::OrgTableKind& k : orgtab::orgTableKinds()) {
      kinds.push_back({{"Key", k.Key}, {"Title", k.Title}});
      counts[k.Key] = orgtab::orgTableRows(app, tx, p.OwnOrg, k.Key);
    }
    a["kinds"] = std::move(kinds);
    a["counts"] = std::move(counts);

    const Time from = monthStart(tx.now());
    int64_t openTickets = 0, minutes = 0, monthMinutes = 0;
    for (std::string_view cls : kWorkItems) {
      for (const Obj* o : tx.OfCustomer(cls, p.OwnOrg)) {
        if (isOpen(*o)) ++openTickets;
        // Closed items count here too: one with 30 minutes from last month and 15 from this month
        // adds 45 to the total, 15 to the month and nothing to the open tickets.
        for (const LogEntry& e : o->Log) {
          minutes += e.Minutes;
          if (e.At >= from) monthMinutes += e.Minutes;
        }
      }
    }
    int64_t secOpen = 0;
    for (const Obj* o : tx.OfCustomer("SecurityIncident", p.OwnOrg)) {
      if (o->S("secStatus") != "resolved") ++secOpen;
    }
    a["openTickets"] = openTickets;
    a["minutes"] = minutes;
    a["monthMinutes"] = monthMinutes;
    a["secOpen"] = secOpen;
    a["scores"] = scoreFrameworks(evalCompliance(tx, *org));
    auto hs = org->P.find("hornetStatus");
    // The key is present even without a stored status, with null as its value.
    a["backup"] = hs == org->P.end() ? Json(nullptr) : hs->second;
    a["lastSync"] = org->S("m365LastSync");

    Json docs = Json::array();
    for (const AuditDoc& row : auditDocs()) {
      Json d = auditDocStatus(tx, p.OwnOrg, row);
      // The register's fields go on top of the status record, replacing any member of the same
      // name.
      d["title"] = row.Title;
      d["responsible"] = row.Resp;
      d["desc"] = row.Desc;
      d["refs"] = row.Refs;
      d["template"] = row.Template;
      d["auto"] = row.Auto;
      d["scope"] = row.Scope;
      docs.push_back(std::move(d));
    }
    a["documents"] = std::move(docs);

    if (slots && slots->orgPortalExtras) {
      Json extras = slots->orgPortalExtras(tx, *org);
      if (extras.is_object()) {
        // Merged last, so an extra named like a member set above replaces it.
        for (auto& [key, value] : extras.items()) a[key] = value;
      }
    }
    return a;
  });
  writeJSON(w, ans);
}

}  // namespace pelkar
