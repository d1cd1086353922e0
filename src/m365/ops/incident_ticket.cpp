// A service-desk ticket made from a security incident. Only the store changes; the duplicate
// check and the creation share one write transaction, so two clicks make one ticket.

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "m365/ops/actions.h"
#include "model/create.h"
#include "model/history.h"
#include "server/app.h"
#include "server/objects_api.h"
#include "store/store.h"

namespace pelkar {

namespace {

struct Severity {
  std::string label;
  std::string level;  // "impact" and "urgency", as the lists hold them
};

Severity severityOf(std::string_view s) {
  if (s == "high") return {"Hoch", "1"};
  if (s == "medium") return {"Mittel", "2"};
  if (s == "low") return {"Niedrig", "3"};
  if (s == "informational") return {"Information", "3"};
  return {"", "2"};
}

// "07.03.2026 14:05" in UTC; empty when the text is no RFC 3339 time.
std::string detectedText(std::string_view text) {
  const std::optional<Time> t = parseRFC3339(text);
  if (!t || t->isZero()) return {};
  using namespace std::chrono;
  const sys_seconds s{seconds(t->sec)};
  const sys_days day = floor<days>(s);
  const year_month_day ymd(day);
  const hh_mm_ss hms(s - day);
  return fmt::format("{:02d}.{:02d}.{:04d} {:02d}:{:02d}", unsigned(ymd.day()),
                     unsigned(ymd.month()), int(ymd.year()), hms.hours().count(),
                     hms.minutes().count());
}

std::string description(const Obj& s) {
  std::string d = "Automatisch aus Sicherheitsvorfall erstellt.\n\n";
  d += "Quelle: " + s.S("source") + "\n";
  d += "Kategorie: " + s.S("category") + "\n";
  d += "Gerät: " + s.S("deviceName") + "\n";
  d += "Schweregrad: " + severityOf(s.S("secSeverity")).label + "\n";
  d += "Reaktion von Defender: " + s.S("defenderAction") + "\n";
  d += "Einstufung: " + s.S("determination") + "\n";
  d += "Erkannt am: " + detectedText(s.S("detectedAt")) + "\n";
  d += "\n" + s.S("description");
  if (const std::string r = s.S("recommendations"); !r.empty()) {
    d += "\n\nEmpfohlene Maßnahmen (Microsoft):\n" + r;
  }
  if (const std::string m = s.S("mitre"); !m.empty()) d += "\n\nMITRE ATT&CK: " + m;
  std::string url = s.S("incidentUrl");
  if (url.empty()) url = s.S("alertUrl");
  if (!url.empty()) d += "\nDefender-Portal: " + url;
  return d;
}

// Only the incident's own customer is searched: a user principal name alone must not name
// another customer's employee in this customer's ticket.
std::string affectedUser(const Tx& tx, const Obj& s, const std::string& technician) {
  const std::string wanted = s.S("affectedUser");
  const std::string org = s.R1("org");
  if (!wanted.empty() && !org.empty()) {
    for (const Obj* u : tx.Live("User")) {
      if (u->R1("org") != org) continue;
      for (const char* k : {"upn", "email", "userName"}) {
        const std::string v = u->S(k);
        if (!v.empty() && equalFold(v, wanted)) return u->ID;
      }
    }
  }
  if (const Obj* dev = tx.Get(s.R1("device"))) {
    if (std::string pu = dev->R1("primaryUser"); !pu.empty()) return pu;
  }
  return technician;
}

}  // namespace

void actIncidentToTicket(m365Run& run) {
  const std::string id = run.ref.obj.ID;
  const std::string ticket = run.app.store().Write([&](Tx& tx) {
    const Obj* s = tx.Get(id);
    if (!s) throw Error(std::string(kObjectNotFound));
    if (auto t = s->Rel.find("ticket"); t != s->Rel.end() && !t->second.empty()) {
      throw Error("Für diesen Vorfall wurde bereits ein Ticket erstellt");
    }
    const Severity sev = severityOf(s->S("secSeverity"));
    Props props;
    props["title"] = "Sicherheitsvorfall: " + s->S("displayName");
    props["description"] = description(*s);
    props["source"] = "src.security";
    props["classification"] = "cls.sec";
    props["supportGroup"] = "tier.m365";
    props["impact"] = sev.level;
    props["urgency"] = sev.level;
    Rels rels;
    if (auto o = s->Rel.find("org"); o != s->Rel.end() && !o->second.empty()) {
      rels["org"] = o->second;
    }
    if (std::string dev = s->R1("device"); !dev.empty()) rels["affectedItems"] = {dev};
    rels["affectedUser"] = {affectedUser(tx, *s, run.actor.ID)};
    // The object map may move while the ticket is added.
    const std::string source = s->S("source");

    Obj* t = createObject(tx, "Incident", props, rels, run.actor);
    const std::string ticketID = t->ID;
    const std::string number = displayID(*t);

    Obj* m = tx.Mut(id);
    std::vector<Change> changes{{"ticket", Json(), Json::array({ticketID})}};
    m->Rel["ticket"] = {ticketID};
    m->P["detectedTicket"] = true;
    if (m->S("secStatus") == "new") {
      m->P["secStatus"] = "investigating";
      changes.push_back({"secStatus", "new", "investigating"});
    }
    addHist(tx, *m, run.actor, "Ticket erstellt: " + number, std::move(changes));
    m->Modified = tx.now();
    addLog(tx, *tx.Mut(ticketID), run.actor, "system",
           "Aus Sicherheitsvorfall erstellt (Quelle: " + source + ")", true, 0);
    return ticketID;
  });
  run.answer["ticket"] = ticket;
}

}  // namespace pelkar
