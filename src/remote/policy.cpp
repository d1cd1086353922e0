#include "remote/policy.h"

#include <cmath>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "model/local_time.h"
#include "store/store.h"

namespace pelkar {
namespace {

void readBool(const Json& o, const char* key, bool& out) {
  if (auto it = o.find(key); it != o.end() && it->is_boolean()) out = it->get<bool>();
}

void readText(const Json& o, const char* key, std::string& out) {
  if (auto it = o.find(key); it != o.end() && it->is_string()) out = it->get<std::string>();
}

// Whole numbers as JSON decoding into an integer field takes them: a fraction or a value
// outside the range is not readable and keeps the default.
void readInt(const Json& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end()) return;
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
  } else if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) out = it->get<int64_t>();
  } else if (it->is_number_float()) {
    const double d = it->get<double>();
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) out = static_cast<int64_t>(d);
  }
}

}  // namespace

bool rcPolicy::unattendedValid(const Time& now) const {
  if (!Unattended || trim(UnattendedBy, " \t\r\n\v\f").empty()) return false;
  const std::string& d = UnattendedUntil;
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (d[i] < '0' || d[i] > '9') return false;
  }
  const date::year_month_day ymd{date::year(std::stoi(d.substr(0, 4))),
                                 date::month(static_cast<unsigned>(std::stoi(d.substr(5, 2)))),
                                 date::day(static_cast<unsigned>(std::stoi(d.substr(8, 2))))};
  if (!ymd.ok()) return false;
  // The approval holds through its last day in the server's time zone.
  const date::local_seconds endOfDay{date::local_days(ymd) + date::days(1)};
  return now < fromLocal(endOfDay);
}

rcPolicy orgRCPolicy(const Tx& tx, std::string_view orgID) {
  rcPolicy p;
  if (orgID.empty()) return p;
  const Obj* o = tx.Get(orgID);
  if (o) {
    auto it = o->P.find("rcPolicy");
    if (it != o->P.end() && it->second.is_object()) {
      const Json& j = it->second;
      readBool(j, "enabled", p.Enabled);
      readBool(j, "requireReason", p.RequireReason);
      readBool(j, "requireTicket", p.RequireTicket);
      readBool(j, "requireMFA", p.RequireMFA);
      readBool(j, "allowControl", p.AllowControl);
      readText(j, "hours", p.Hours);
      readInt(j, "maxMinutes", p.MaxMinutes);
      readInt(j, "idleMinutes", p.IdleMinutes);
      readBool(j, "record", p.Record);
      readInt(j, "retentionDays", p.RetentionDays);
      readBool(j, "unattended", p.Unattended);
      readText(j, "unattendedBy", p.UnattendedBy);
      readText(j, "unattendedUntil", p.UnattendedUntil);
      readText(j, "contract", p.Contract);
    }
  }
  if (p.MaxMinutes <= 0) p.MaxMinutes = 120;
  if (p.RetentionDays <= 0) p.RetentionDays = 90;
  return p;
}

std::string rcPolicySummary(const rcPolicy& p) {
  if (!p.Enabled) return "Fernwartung nicht freigegeben";
  std::vector<std::string> parts;
  parts.emplace_back(p.AllowControl ? "ansehen und steuern" : "nur ansehen");
  if (!p.Hours.empty()) parts.push_back("Servicezeiten " + p.Hours);
  parts.push_back(
      fmt::format("max. {} Min., Trennung nach {} Min. Inaktivität", p.MaxMinutes, p.IdleMinutes));
  if (p.RequireMFA) parts.emplace_back("Zwei-Faktor-Pflicht");
  if (p.RequireTicket) parts.emplace_back("nur mit Ticket");
  if (p.Record) parts.push_back(fmt::format("Aufzeichnung ({} Tage)", p.RetentionDays));
  if (p.Unattended) {
    parts.push_back("unbeaufsichtigt bis " + p.UnattendedUntil + " (freigegeben von " +
                    p.UnattendedBy + ")");
  }
  return join(parts, " · ");
}

}  // namespace pelkar
