#include "remote/hub/authorize.h"

#include <date/date.h>
#include <fmt/format.h>

#include "auth/seclog.h"
#include "auth/second_factor.h"
#include "base/text.h"
#include "model/classes.h"
#include "model/history.h"
#include "remote/hub/hub.h"
#include "server/access.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/objects_api.h"
#include "server/reauth.h"
#include "server/routes.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr size_t kMaxReason = 300;

rcStartErr refusal(int status, std::string message, const char* flag = nullptr) {
  Json body{{"error", std::move(message)}};
  if (flag) body[flag] = true;
  return rcStartErr(status, std::move(body));
}

bool canEditPolicy(const Perm& p) {
  return p.Admin() || p.Profiles.count("advop") > 0;
}

Json policyAnswer(App& app, const Perm& p, const std::string& org) {
  return app.store().Read([&](const Tx& tx) {
    const rcPolicy pol = orgRCPolicy(tx, org);
    std::string by, at;
    if (const Obj* o = tx.Get(org)) {
      auto it = o->P.find("rcPolicy");
      if (it != o->P.end() && it->second.is_object()) {
        if (const std::string* v = memberString(it->second, "changedBy")) by = *v;
        if (const std::string* v = memberString(it->second, "changedAt")) at = *v;
      }
    }
    return Json{{"org", org},
                {"name", nameOf(tx, org)},
                {"policy", rcPolicyJson(pol)},
                {"changedBy", by},
                {"changedAt", at},
                {"summary", rcPolicySummary(pol)},
                {"unattendedValid", pol.unattendedValid(Time::now())},
                {"canEdit", canEditPolicy(p)}};
  });
}

// The policy of a PUT body: every one of the fourteen keys present with its own kind, so
// that a console of another version cannot switch a rule off by leaving its key out.
std::optional<rcPolicy> policyFrom(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  rcPolicy p;
  auto flag = [&j](const char* key, bool& out) {
    const Json* v = memberValue(j, key);
    return v && v->is_boolean() && readMember(j, key, out);
  };
  auto text = [&j](const char* key, std::string& out) {
    const Json* v = memberValue(j, key);
    return v && v->is_string() && readMember(j, key, out);
  };
  auto whole = [&j](const char* key, int64_t& out) {
    const Json* v = memberValue(j, key);
    return v && jsonWhole(*v, out);
  };
  if (flag("enabled", p.Enabled) && flag("requireReason", p.RequireReason) &&
      flag("requireTicket", p.RequireTicket) && flag("requireMFA", p.RequireMFA) &&
      flag("allowControl", p.AllowControl) && text("hours", p.Hours) &&
      whole("maxMinutes", p.MaxMinutes) && whole("idleMinutes", p.IdleMinutes) &&
      flag("record", p.Record) && whole("retentionDays", p.RetentionDays) &&
      flag("unattended", p.Unattended) && text("unattendedBy", p.UnattendedBy) &&
      text("unattendedUntil", p.UnattendedUntil) && text("contract", p.Contract)) {
    return p;
  }
  return std::nullopt;
}

// A calendar date "YYYY-MM-DD" as midnight UTC.
std::optional<Time> dateUTC(const std::string& d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (d[i] < '0' || d[i] > '9') return std::nullopt;
  }
  const date::year_month_day ymd{date::year(std::stoi(d.substr(0, 4))),
                                 date::month(static_cast<unsigned>(std::stoi(d.substr(5, 2)))),
                                 date::day(static_cast<unsigned>(std::stoi(d.substr(8, 2))))};
  if (!ymd.ok()) return std::nullopt;
  return Time::fromSys(date::sys_days(ymd));
}

void putPolicy(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  Json body;
  try {
    body = readJSON(r);
  } catch (const Error&) {
    throw ApiError(400, std::string(kBadRequest));
  }
  const std::string* orgp = memberString(body, "org");
  const std::optional<rcPolicy> pol =
      policyFrom(memberValue(body, "policy") ? *memberValue(body, "policy") : Json());
  if (!body.is_object() || !pol) throw ApiError(400, std::string(kBadRequest));
  const std::string org = orgp ? *orgp : "";
  if (!canEditPolicy(p)) throw ApiError(403, std::string(kForbidden));
  if (!org.empty() && !p.SeesOrg(org)) throw ApiError(403, std::string(kForbidden));
  if (auto msg = validHours(pol->Hours)) throw ApiError(400, *msg);
  if (pol->MaxMinutes < 5 || pol->MaxMinutes > 720 || pol->IdleMinutes < 0 ||
      pol->IdleMinutes > 240 || pol->RetentionDays < 1 || pol->RetentionDays > 365) {
    throw ApiError(400,
                   "Werte außerhalb des zulässigen Bereichs (Dauer 5–720 Min., Inaktivität "
                   "0–240 Min., Aufbewahrung 1–365 Tage)");
  }
  const Time now = Time::now();
  if (pol->Unattended) {
    if (trimSpace(pol->UnattendedBy).empty()) {
      throw ApiError(400,
                     "Unbeaufsichtigter Zugriff: Name der freigebenden Person beim Kunden angeben");
    }
    const std::optional<Time> until = dateUTC(pol->UnattendedUntil);
    if (!until || *until > addMonths(now, 12).add(std::chrono::hours(24))) {
      throw ApiError(400, "Unbeaufsichtigter Zugriff: „gültig bis“ angeben (höchstens ein Jahr)");
    }
  }
  std::string name;
  app.store().Write([&](Tx& tx) {
    const Obj* o = tx.Get(org);
    if (org.empty() || !o || o->Class != "Organisation") {
      throw ApiError(404, "Objekt nicht gefunden");
    }
    Obj* m = tx.Mut(o);
    Json stored = rcPolicyJson(*pol);
    stored["changedBy"] = p.Name;
    stored["changedAt"] = formatRFC3339(now.utc().truncateToSeconds());
    m->P["rcPolicy"] = std::move(stored);
    addHist(tx, *m, Actor{p.UserID, p.Name}, "Fernwartungsrichtlinie geändert", {});
    name = m->S("displayName");
  });
  const AuditCaller who = callerOf(p);
  audit(secLog(app), &r, &who, "rc.policy", name + ": " + rcPolicySummary(*pol), true);
  writeJSON(w, policyAnswer(app, p, org));
}

}  // namespace

rcStartReq rcStartReqFrom(const Json& body) {
  rcStartReq q;
  readMember(body, "reason", q.Reason);
  readMember(body, "workItem", q.WorkItem);
  readMember(body, "viewOnly", q.ViewOnly);
  readMember(body, "emergency", q.Emergency);
  return q;
}

void writeRCErr(ResponseWriter& w, const std::exception& e) {
  if (const auto* se = dynamic_cast<const rcStartErr*>(&e)) {
    w.header().set("Content-Type", "application/json; charset=utf-8");
    w.writeHeader(se->status());
    w.write(se->body().dump() + "\n");
    return;
  }
  jsonErr(w, 400, e.what());
}

rcAuthorized rcAuthorize(App& app, const Perm& p, std::string_view orgID, rcStartReq& req,
                         bool unattended, const Time& now) {
  rcAuthorized out;
  bool mfa = false, ticket = false;
  app.store().Read([&](const Tx& tx) {
    out.policy = orgRCPolicy(tx, orgID);
    out.name = orgID.empty() ? "" : nameOf(tx, orgID);
    mfa = hasSecondFactor(tx, p.UserID);
    if (const Obj* wi = req.WorkItem.empty() ? nullptr : tx.Get(req.WorkItem)) {
      const Class* c = classByName(wi->Class);
      ticket = c && (c->kind == "workitem" || c->kind == "activity") && p.SeesOrg(wi->R1("org"));
    }
  });
  const rcPolicy& pol = out.policy;
  auto refuse = [&out](rcStartErr e) {
    out.refusal = std::move(e);
    return out;
  };
  if (!orgID.empty() && !p.SeesOrg(orgID)) {
    return refuse(refusal(403, "Dieser Kunde ist Ihrem Konto nicht zugeordnet"));
  }
  if (!pol.Enabled) {
    return refuse(
        refusal(403, "Fernwartung ist für " + out.name + " laut Richtlinie nicht freigegeben"));
  }
  if (pol.RequireMFA && !mfa) {
    return refuse(refusal(403,
                          "Für Fernwartung ist die Zwei-Faktor-Anmeldung Pflicht – bitte unter "
                          "Extras › Zwei-Faktor-Anmeldung einrichten",
                          "needMFA"));
  }
  if (pol.RequireMFA && since(p.Confirmed, now) > kReauthWindow) {
    return refuse(refusal(401, "Bitte bestätigen Sie Ihre Identität", "reauth"));
  }
  req.Reason = std::string(cutRunes(trimSpace(req.Reason), kMaxReason));
  if (pol.RequireReason && runeCount(req.Reason) < 5) {
    return refuse(
        refusal(400, "Bitte den Grund der Fernwartung angeben (mind. 5 Zeichen)", "needReason"));
  }
  if (pol.RequireTicket && !ticket) {
    return refuse(refusal(
        400,
        "Fernwartung bei " + out.name + " nur mit Ticket – bitte aus dem Ticket heraus starten",
        "needTicket"));
  }
  if (!inHours(pol.Hours, now) && !req.Emergency) {
    rcStartErr e = refusal(409,
                           "Außerhalb der vereinbarten Servicezeiten (" + pol.Hours +
                               "). Nur als begründeter Notfall möglich.",
                           "outsideHours");
    Json body = e.body();
    body["hours"] = pol.Hours;
    return refuse(rcStartErr(409, std::move(body)));
  }
  if (unattended && !pol.unattendedValid(now)) {
    return refuse(refusal(403, "Unbeaufsichtigter Zugriff ist für " + out.name +
                                   " nicht (mehr) freigegeben – Freigabe des Kunden mit Gültigkeit "
                                   "in der Fernwartungsrichtlinie hinterlegen"));
  }
  if (!pol.AllowControl) req.ViewOnly = true;
  return out;
}

void rcApply(rcSession& s, const rcPolicy& pol, std::string_view orgID, const rcStartReq& req) {
  s.OrgID = std::string(orgID);
  s.Reason = std::string(trimSpace(req.Reason));
  s.ViewOnly = req.ViewOnly;
  s.Emergency = req.Emergency;
  s.Record = pol.Record;
  s.RetentionDays = pol.RetentionDays;
  s.MaxDur = std::chrono::minutes(pol.MaxMinutes);
  s.IdleDur = std::chrono::minutes(pol.IdleMinutes);
  if (s.workItem.empty()) s.workItem = req.WorkItem;
}

std::string deviceOrgByName(const Tx& tx, std::string_view name) {
  for (const char* cls : {"WindowsComputer", "MobileDevice"}) {
    for (const Obj* o : tx.Live(cls)) {
      if (equalFold(o->S("displayName"), name)) return o->R1("org");
    }
  }
  return "";
}

void hRCPolicy(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  if (r.method() == "PUT") return putPolicy(app, w, r, p);
  const std::string org = r.query("org");
  if (org.empty() || !p.SeesOrg(org)) throw ApiError(400, "Kunde wählen");
  writeJSON(w, policyAnswer(app, p, org));
}

}  // namespace pelkar
