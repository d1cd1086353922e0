// The mail-flow cmdlets of the Exchange endpoint: message trace, quarantine and the content
// filter policy.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/msgraph.h"
#include "m365sim/exchange/exo.h"

namespace pelkar {

namespace {

constexpr int kTraceRecords = 12;
constexpr int64_t kTraceGapMinutes = 37;

// The texts the trace cycles through, by record number.
constexpr std::array<std::string_view, 4> kTraceSubjects{"Angebot", "Rechnung", "Terminanfrage",
                                                         "Newsletter"};
constexpr std::array<std::string_view, 6> kTraceStatus{"Delivered",      "Delivered",   "Delivered",
                                                       "FilteredAsSpam", "Quarantined", "Failed"};

std::string traceSender(int i) {
  switch (i % 3) {
    case 0:
      return fmt::format("kunde{}@kundenpost.example", i);
    case 1:
      return "newsletter@grosshandel-lieferant.example";
    default:
      return "no-reply@paketdienst-versand.example";
  }
}

// The identities a release names: "Identity", else "Identities" as one text or a list.
std::vector<std::string> namedIdentities(const Json& p) {
  std::vector<std::string> out;
  if (std::string one = js(p, "Identity"); !one.empty()) {
    out.push_back(std::move(one));
    return out;
  }
  const auto many = p.find("Identities");
  if (many != p.end() && many->is_array()) {
    // Identities are texts; anything else in the list names nothing and is refused below.
    for (const Json& id : *many) out.push_back(id.is_string() ? id.get<std::string>() : "");
  } else {
    out.push_back(js(p, "Identities"));
  }
  // Naming nothing is refused like naming an unknown entry, so no call answers success for
  // work it did not do.
  if (out.empty()) out.emplace_back();
  return out;
}

}  // namespace

void exoMessageTrace(msSim& sim, ResponseWriter& w, simTenant& t, const std::string&, const Json&) {
  const int64_t now = sim.now().sec;
  Json list = Json::array();
  for (int i = 0; i < kTraceRecords; ++i) {
    list.push_back(Json{
        {"Received", formatRFC3339(Time::fromUnix(now - kTraceGapMinutes * 60 * i))},
        {"SenderAddress", traceSender(i)},
        {"RecipientAddress", "info@" + t.Domain},
        {"Subject", kTraceSubjects[i % kTraceSubjects.size()]},
        {"Status", kTraceStatus[i % kTraceStatus.size()]},
        {"Size", 10240 + 71680 * i},
    });
  }
  simJSON(w, 200, Json{{"value", std::move(list)}});
}

void exoGetQuarantine(msSim&, ResponseWriter& w, simTenant& t, const std::string&, const Json&) {
  Json list = Json::array();
  for (const Json& q : t.Quarantine) {
    const auto released = q.find("Released");
    if (released != q.end() && released->is_boolean() && released->get<bool>()) continue;
    list.push_back(publicCopy(q));
  }
  simJSON(w, 200, Json{{"value", std::move(list)}});
}

void exoReleaseQuarantine(msSim&, ResponseWriter& w, simTenant& t, const std::string&,
                          const Json& p) {
  const std::vector<std::string> ids = namedIdentities(p);
  const auto matches = [](const Json& q, const std::string& id) {
    return !id.empty() && js(q, "Identity") == id;
  };
  for (const std::string& id : ids) {
    const bool known = std::any_of(t.Quarantine.begin(), t.Quarantine.end(),
                                   [&](const Json& q) { return matches(q, id); });
    if (!known) return simExoNotFound(w, id);
  }
  for (Json& q : t.Quarantine) {
    for (const std::string& id : ids) {
      if (matches(q, id)) q["Released"] = true;
    }
  }
  simJSON(w, 200, Json{{"value", Json::array()}});
}

void exoContentFilter(msSim&, ResponseWriter& w, simTenant&, const std::string&, const Json&) {
  simJSON(w, 200,
          Json{{"value", Json::array({Json{{"Name", "Default"},
                                           {"BulkThreshold", 7},
                                           {"SpamAction", "MoveToJmf"},
                                           {"HighConfidenceSpamAction", "Quarantine"},
                                           {"PhishSpamAction", "Quarantine"},
                                           {"EnableLanguageBlockList", false}}})}});
}

}  // namespace pelkar
