// Exchange Online settings (cmdlets) and SharePoint/OneDrive tenant settings of the baseline.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/msgraph.h"
#include "m365/activate/activate.h"
#include "m365/baseline/routes.h"
#include "m365/client/client.h"

namespace pelkar {

namespace {

// Maps baseline ids to Exchange cmdlets and to SharePoint tenant settings. Rows that amount to one
// cmdlet with fixed parameters run through cmdlet, which returns a failure inside the result
// instead of throwing; SharePoint rows are sent as a PATCH through actSetting. Settings that
// depend on facts of the tenant, loop over domains or mailboxes, or need two steps have functions
// of their own, several of which end in cmdlet as well. addExoActions enters all of them in the
// table.
struct CmdletRow {
  std::string_view id;
  std::string_view cmdlet;
  std::string_view params;
  std::string_view text;
};

// A row passes only the parameters it means to change, so two rows can use the same cmdlet:
// exo-mbxaudit and exo-directsend both call Set-OrganizationConfig. Mind the negated names:
// auditing is switched on by AuditDisabled = false, SMTP AUTH is switched off by a true.
constexpr CmdletRow kCmdlets[] = {
    {"exo-fwd", "Set-HostedOutboundSpamFilterPolicy",
     R"({"Identity": "Default", "AutoForwardingMode": "Off"})",
     "Externe automatische Weiterleitung blockiert"},
    {"exo-attfilter", "Set-MalwareFilterPolicy",
     R"({"Identity": "Default", "EnableFileFilter": true})", "Anlagenfilter aktiviert"},
    {"exo-smtpauth", "Set-TransportConfig", R"({"SmtpClientAuthenticationDisabled": true})",
     "SMTP AUTH organisationsweit deaktiviert"},
    {"exo-mbxaudit", "Set-OrganizationConfig", R"({"AuditDisabled": false})",
     "Postfachüberwachung aktiviert"},
    {"exo-ual", "Set-AdminAuditLogConfig", R"({"UnifiedAuditLogIngestionEnabled": true})",
     "Einheitliches Überwachungsprotokoll aktiviert"},
    {"exo-extsender", "Set-ExternalInOutlook", R"({"Enabled": true})",
     "Externe Absender werden in Outlook gekennzeichnet"},
    {"exo-directsend", "Set-OrganizationConfig", R"({"RejectDirectSend": true})",
     "Direct Send wird abgewiesen"},
    {"exo-report", "Set-ReportSubmissionPolicy",
     R"({"Identity": "DefaultReportSubmissionPolicy", "EnableReportToMicrosoft": true})",
     "Meldungen gehen an Microsoft"},
    {"exo-owa", "Set-OwaMailboxPolicy",
     R"({"Identity": "OwaMailboxPolicy-Default", "AdditionalStorageProvidersAvailable": false})",
     "Fremde Speicheranbieter in Outlook im Web deaktiviert"},
};

struct SpoRow {
  std::string_view id;
  std::string_view body;
  std::string_view text;
};

// In spo-idle the times are seconds: sign-out after 10800, which is 3 hours, and the warning at
// 9900, 15 minutes earlier. The text repeats the 3 hours, so both have to change together.
constexpr SpoRow kSpo[] = {
    {"spo-sharing", R"({"sharingCapability": "existingExternalUserSharingOnly"})",
     "Externe Freigabe auf vorhandene Gäste beschränkt"},
    {"spo-legacy", R"({"isLegacyAuthProtocolsEnabled": false})",
     "Veraltete Authentifizierung für SharePoint deaktiviert"},
    {"spo-guests",
     R"({"isResharingByExternalUsersEnabled": false,
         "isRequireAcceptingUserToMatchInvitedUserEnabled": true})",
     "Gäste können nicht weiterteilen; Konto muss der Einladung entsprechen"},
    {"spo-idle",
     R"({"idleSessionSignOut": {"isEnabled": true, "warnAfterInSeconds": 9900,
         "signOutAfterInSeconds": 10800}})",
     "Abmeldung nach 3 Stunden Inaktivität (nicht verwaltete Geräte)"},
};

// Names the retention policy and its rule alike, and is also how the rule refers to its policy.
constexpr std::string_view kRetention = "Pelkar – GoBD 10 Jahre";

ActResult cmdlet(const ActCall& a, std::string_view name, const Json& params, std::string text) {
  try {
    a.exo(name, params);
  } catch (const std::exception& e) {
    return ActResult{std::move(text), std::string(e.what()), {}};
  }
  return ActResult{std::move(text), {}, {}};
}

// Sets the sending limits on the same "Default" policy that exo-fwd changes. The parameters of the
// two don't overlap, so neither undoes the other.
ActResult outbound(const ActCall& a) {
  Json p{{"Identity", "Default"},
         {"RecipientLimitExternalPerHour", 500},
         {"RecipientLimitInternalPerHour", 1000},
         {"RecipientLimitPerDay", 1000},
         {"ActionWhenThresholdReached", "BlockUser"}};
  std::string text = "Grenzen für ausgehende E-Mails gesetzt";
  // Without an address to notify, both notification parameters are left out and the policy's
  // present values stay.
  if (!a.facts.Notify.empty()) {
    p["NotifyOutboundSpam"] = true;
    p["NotifyOutboundSpamRecipients"] = Json::array({a.facts.Notify});
    text += ", Benachrichtigung an " + a.facts.Notify;
  }
  return cmdlet(a, "Set-HostedOutboundSpamFilterPolicy", p, std::move(text));
}

ActResult dkim(const ActCall& a) {
  const Json rows = a.client.EXO(a.ctx, a.tenant, "Get-DkimSigningConfig");
  if (rows.is_array()) {
    for (const Json& r : rows) {
      const auto on = r.find("Enabled");
      // Only a real true counts as switched on; a row with a missing or odd flag gets the cmdlet.
      if (on != r.end() && on->is_boolean() && on->get<bool>()) continue;
      const std::string domain = js(r, "Domain");
      try {
        a.exo("Set-DkimSigningConfig", Json{{"Identity", domain}, {"Enabled", true}});
      } catch (const std::exception& e) {
        // Puts the domain in front of the message, as the cmdlet's own text need not name it. The
        // loop stops here; domains done earlier stay enabled and are skipped on the next run.
        throw Error(domain + ": " + e.what());
      }
    }
  }
  return ActResult{"DKIM für alle Domänen aktiviert", {}, {}};
}

// Enables two rules under the same identity. A failure of the first throws and the second is not
// tried; a failure of the second comes back in the result, since the first is in force by then.
ActResult preset(const ActCall& a) {
  const Json id{{"Identity", "Standard Preset Security Policy"}};
  a.exo("Enable-EOPProtectionPolicyRule", id);
  return cmdlet(a, "Enable-ATPProtectionPolicyRule", id,
                "Voreingestellter Standardschutz aktiviert");
}

// The organisation-wide switch comes first, and if it throws no mailbox is touched. After that
// each mailbox stands alone: of 12 addresses with 2 refused, the text reports 10.
ActResult archive(const ActCall& a) {
  a.exo("Set-OrganizationConfig", Json{{"AutoExpandingArchive", true}});
  int n = 0;
  for (const std::string& address : a.mailboxes) {
    try {
      a.exo("Enable-Mailbox", Json{{"Identity", address}, {"Archive", true}});
      ++n;
    } catch (const std::exception&) {
      // A mailbox that cannot get an archive only lowers the count.
    }
  }
  return ActResult{
      fmt::format("Automatisch erweiterbares Archiv aktiviert, Archiv für {} Postfächer", n),
      {},
      {}};
}

// The policy has to exist before the rule, which refers to it by name. The policy says where
// retention applies, the rule how long and what follows: 3650 days are 10 times 365, leap days not
// counted, measured from an item's creation. A failing rule is reported in the result, with the
// policy already created.
ActResult retention(const ActCall& a) {
  a.exo("New-RetentionCompliancePolicy", Json{{"Name", kRetention},
                                              {"ExchangeLocation", "All"},
                                              {"SharePointLocation", "All"},
                                              {"OneDriveLocation", "All"},
                                              {"Enabled", true}});
  return cmdlet(a, "New-RetentionComplianceRule",
                Json{{"Name", kRetention},
                     {"Policy", kRetention},
                     {"RetentionDuration", 3650},
                     {"RetentionComplianceAction", "KeepAndDelete"},
                     {"ExpirationDateOption", "CreationAgeInDays"}},
                "Aufbewahrungsrichtlinie angelegt");
}

// An entry of the allow list in its plain form: a text as it stands, anything else as JSON.
std::string plainEntry(const Json& v) {
  // dump() would put quotation marks around a string, which don't belong in a readable list.
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Reads the allow list before clearing it, because afterwards the tenant no longer has it.
ActResult connectionFilter(const ActCall& a) {
  std::string removed;
  try {
    const Json rows = a.exo("Get-HostedConnectionFilterPolicy", Json{{"Identity", "Default"}});
    // Each level is checked before use, so an answer of another form just leaves the list of
    // removed entries empty.
    if (rows.is_array() && !rows.empty() && rows[0].is_object()) {
      const auto list = rows[0].find("IPAllowList");
      if (list != rows[0].end() && list->is_array()) {
        for (const Json& e : *list) removed += (removed.empty() ? "" : ", ") + plainEntry(e);
      }
    }
  } catch (const std::exception&) {
    // Without the old list the filter is still cleared; only the note of what went is missing.
  }
  ActResult r = cmdlet(
      a, "Set-HostedConnectionFilterPolicy",
      Json{{"Identity", "Default"}, {"EnableSafeList", false}, {"IPAllowList", Json::array()}},
      "Sichere Liste deaktiviert, IP-Zulassungsliste geleert");
  // With nothing to remove, text and history stay as cmdlet returned them.
  if (!removed.empty()) {
    r.text +=
        " – entfernte IP-Ausnahmen (bei Bedarf als Partner-Connector neu anlegen): " + removed;
    // The customer's exceptions are gone from the tenant; the history keeps what they were.
    r.histNote = " – entfernte IP-Ausnahmen: " + removed;
  }
  return r;
}

}  // namespace

void addExoActions(ActTable& t) {
  for (const CmdletRow& row : kCmdlets) {
    const Json params = Json::parse(row.params);
    // The function keeps its own copy of the row; its views point at string literals, which live
    // as long as the program.
    t.emplace(std::string(row.id), [row, params](const ActCall& a) {
      return cmdlet(a, row.cmdlet, params, std::string(row.text));
    });
  }
  for (const SpoRow& row : kSpo) {
    const Json body = Json::parse(row.body);
    t.emplace(std::string(row.id), [row, body](const ActCall& a) {
      // All rows of this table go to one address, so they carry neither path nor method.
      return actSetting(a, "PATCH", "/v1.0/admin/sharepoint/settings", body, std::string(row.text));
    });
  }
  t.emplace("exo-outbound", outbound);
  t.emplace("exo-dkim", dkim);
  t.emplace("exo-preset", preset);
  t.emplace("exo-archive", archive);
  t.emplace("exo-retention", retention);
  t.emplace("exo-connfilter", connectionFilter);
}

}  // namespace pelkar
