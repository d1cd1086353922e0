// The Exchange Online cmdlet endpoint: the area handlers first, then the mailbox, permission
// and recipient cmdlets here and the mail-flow cmdlets of exo_mailflow.cpp.

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <map>

#include "base/msgraph.h"
#include "base/text.h"
#include "m365sim/core/routing.h"
#include "m365sim/exchange/exo.h"

namespace pelkar {

namespace {

// The server that the not-found message names; fictitious but of the real form.
constexpr std::string_view kExoServer = "BE1P281MB0042.DEUP281.PROD.OUTLOOK.COM";
// Shared by the mailboxes that get an archive here, so equal GUIDs on two mailboxes say nothing
// about a link between them.
constexpr std::string_view kArchiveGuid = "a2c40001-0000-4000-8000-000000000001";
constexpr std::string_view kEmptyGuid = "00000000-0000-0000-0000-000000000000";
// Opens the permission answers as a row built for that answer; it is never written to MbxPerms or
// RcpPerms, so no Remove- cmdlet can find it.
constexpr std::string_view kSelf = "NT AUTHORITY\\SELF";

// A member as stored, null when missing.
Json stored(const Json& entity, std::string_view key) {
  // Returning null instead of leaving the member out keeps the shape of an answer fixed: a mailbox
  // without a display name still gets an "Identity" member.
  const auto it = entity.find(key);
  return it == entity.end() ? Json() : *it;
}

bool sameText(const Json& entity, std::string_view key, std::string_view text) {
  return caseFoldEqual(js(entity, key), text);
}

// Resolves the identity to a mailbox first and then filters the whole list by that mailbox's
// address, so a display name or object id works as well as an address. Both filters are optional
// and combine; with neither, the whole list is returned. An unknown identity ends without the
// not-found answer that the other mailbox cmdlets give.
void getMailbox(msSim&, ResponseWriter& w, simTenant& t, const std::string&, const Json& p) {
  const std::string identity = js(p, "Identity");
  const std::string type = js(p, "RecipientTypeDetails");
  Json wanted;
  if (!identity.empty()) {
    const Json* found = simExoMailbox(t, identity);
    if (!found) return simValueList(w);
    wanted = stored(*found, "PrimarySmtpAddress");
  }
  Json list = Json::array();
  for (const Json& m : t.Mailboxes) {
    if (!identity.empty() && stored(m, "PrimarySmtpAddress") != wanted) continue;
    if (!type.empty() && !sameText(m, "RecipientTypeDetails", type)) continue;
    list.push_back(publicCopy(m));
  }
  simValueList(w, std::move(list));
}

// Changes just the settings whose parameters are present. "Type" must be exactly "Shared" or
// "Regular"; another text leaves the mailbox type as it was and the call still succeeds.
void setMailbox(msSim&, ResponseWriter& w, simTenant& t, const std::string&, const Json& p) {
  const std::string identity = js(p, "Identity");
  Json* m = simExoMailbox(t, identity);
  if (!m) return simExoNotFound(w, identity);
  if (const auto type = p.find("Type"); type != p.end() && type->is_string()) {
    if (*type == "Shared") (*m)["RecipientTypeDetails"] = "SharedMailbox";
    if (*type == "Regular") (*m)["RecipientTypeDetails"] = "UserMailbox";
  }
  // Presence is tested apart from content, because an empty address is a request to clear the
  // forwarding, while an absent parameter must leave it alone.
  if (p.contains("ForwardingSmtpAddress")) {
    // A value that already carries the prefix keeps it once: "smtp:smtp:…" forwards nowhere.
    const std::string target = js(p, "ForwardingSmtpAddress");
    const bool prefixed =
        target.size() >= 5 && caseFoldEqual(std::string_view(target).substr(0, 5), "smtp:");
    if (target.empty()) {
      (*m)["ForwardingSmtpAddress"] = nullptr;
    } else {
      (*m)["ForwardingSmtpAddress"] = prefixed ? target : "smtp:" + target;
    }
  }
  simValueList(w);
}

void enableMailbox(msSim&, ResponseWriter& w, simTenant& t, const std::string&, const Json& p) {
  const std::string identity = js(p, "Identity");
  Json* m = simExoMailbox(t, identity);
  if (!m) return simExoNotFound(w, identity);
  (*m)["ArchiveStatus"] = "Active";
  (*m)["ArchiveName"] = "In-Place-Archiv";
  (*m)["AutoExpandingArchiveEnabled"] = true;
  const std::string guid = js(*m, "ArchiveGuid");
  // A GUID already assigned survives a repeated call; just an empty one or kEmptyGuid is replaced.
  if (guid.empty() || guid == kEmptyGuid) (*m)["ArchiveGuid"] = kArchiveGuid;
  simValueList(
      w, Json::array({Json{{"ArchiveStatus", "Active"}, {"Identity", stored(*m, "DisplayName")}}}));
}

// Nothing is stored here: the logon time is drawn anew on each call, so two calls for one mailbox
// may report different times.
void mailboxStatistics(msSim& sim, ResponseWriter& w, simTenant& t, const std::string&,
                       const Json& p) {
  const std::string identity = js(p, "Identity");
  const Json* m = simExoMailbox(t, identity);
  if (!m) return simExoNotFound(w, identity);
  const double mb = jf(*m, "_sizeMB");
  // Cut to whole bytes before formatting, since "{:.0f}" would round instead. For 0.3 MB the
  // product is 314572.8, and the text reads "0.3 MB (314572 bytes)", not 314573.
  const double bytes = std::trunc(mb * 1048576);
  const auto hours = static_cast<int64_t>(simRandomBelow(72));
  // The draw is in whole hours and the clock in seconds: 71 hours, for example, go back 255600
  // seconds from the simulator's time.
  const Time logon = Time::fromUnix(sim.now().sec - hours * 3600);
  simValueList(w, Json::array({Json{
                      {"DisplayName", stored(*m, "DisplayName")},
                      {"TotalItemSize", fmt::format("{:.1f} MB ({:.0f} bytes)", mb, bytes)},
                      {"ItemCount", stored(*m, "_items")},
                      {"LastLogonTime", formatRFC3339(logon)},
                  }}));
}

// Lists the mailbox's own row first, then the stored grants. Grants are tied to a mailbox by its
// primary address, whatever form of identity the caller used, and changePermission stores them
// under that same address. The two kinds of row differ in "Identity": display name in the first,
// address in the grants.
void mailboxPermission(msSim&, ResponseWriter& w, simTenant& t, const std::string&, const Json& p) {
  const std::string identity = js(p, "Identity");
  const Json* m = simExoMailbox(t, identity);
  if (!m) return simExoNotFound(w, identity);
  Json list = Json::array({Json{{"Identity", stored(*m, "DisplayName")},
                                {"User", kSelf},
                                {"AccessRights", Json::array({"FullAccess", "ReadPermission"})},
                                {"IsInherited", false},
                                {"Deny", false}}});
  const std::string address = js(*m, "PrimarySmtpAddress");
  for (const Json& e : t.MbxPerms) {
    if (sameText(e, "Identity", address)) list.push_back(e);
  }
  simValueList(w, std::move(list));
}

// Add- and Remove- of a full-access or send-as grant. Every check comes before the change.
void changePermission(msSim&, ResponseWriter& w, simTenant& t, const std::string& cmdlet,
                      const Json& p) {
  const std::string identity = js(p, "Identity");
  const Json* m = simExoMailbox(t, identity);
  if (!m) return simExoNotFound(w, identity);
  std::string principal = js(p, "User");
  // The mailbox cmdlets name the grantee "User" and the recipient cmdlets "Trustee"; either is
  // accepted for both, with "User" winning if both are filled.
  if (principal.empty()) principal = js(p, "Trustee");
  const Json* u = t.user(principal);
  // The grant is stored under the user's principal name, not under the text the caller sent, so
  // that a later Remove- finds it by another form that t.user resolves to the same user. A user
  // without that name is refused like an unknown one.
  const std::string name = u ? js(*u, "userPrincipalName") : std::string();
  if (name.empty()) return simExoNotFound(w, principal);

  // One function serves four cmdlets, so the cmdlet's name decides: "Recipient" in it selects the
  // send-as list, and a leading "Add" further down selects adding. "Remove-RecipientPermission"
  // thus removes a "Trustee" entry from RcpPerms. Another cmdlet routed here would be taken as a
  // removal unless it starts with "Add".
  const bool recipient = cmdlet.find("Recipient") != std::string::npos;
  simList& grants = recipient ? t.RcpPerms : t.MbxPerms;
  const std::string_view key = recipient ? "Trustee" : "User";
  const std::string address = js(*m, "PrimarySmtpAddress");
  // The end iterator stands for "no such grant" in both branches below. It must be compared before
  // the list is changed, because push_back and erase may invalidate it.
  auto grant = grants.end();
  for (auto it = grants.begin(); it != grants.end(); ++it) {
    if (sameText(*it, "Identity", address) && sameText(*it, key, name)) grant = it;
  }

  if (cmdlet.starts_with("Add")) {
    // Adding an existing grant is a success with a warning, and the list stays as it is, so
    // repeated calls leave one entry for a mailbox and user.
    if (grant != grants.end()) {
      return simJSON(w, 200,
                     Json{{"value", Json::array()},
                          {"@adminapi.warnings",
                           Json::array({"Der Benutzer hat bereits diese Berechtigung."})}});
    }
    grants.push_back(Json{{"Identity", address},
                          {key, name},
                          {"AccessRights", Json::array({recipient ? "SendAs" : "FullAccess"})},
                          {"IsInherited", false},
                          {"Deny", false}});
    return simValueList(w);
  }
  // Removing a missing grant is an error, unlike adding an existing one. The check also protects
  // erase, which must not be given the end iterator.
  if (grant == grants.end()) {
    return simError(w, 400, "BadRequest", "Die angegebene Berechtigung ist nicht vorhanden.");
  }
  grants.erase(grant);
  simValueList(w);
}

// Without an identity every recipient is listed, and an empty list is then a valid answer. With
// one, several recipients sharing a name are all returned, and no match gives the not-found
// answer.
void getRecipient(msSim&, ResponseWriter& w, simTenant& t, const std::string&, const Json& p) {
  const std::string identity = js(p, "Identity");
  Json list = Json::array();
  for (Json& r : t.simRecipients()) {
    if (identity.empty() || sameText(r, "PrimarySmtpAddress", identity) ||
        sameText(r, "Name", identity)) {
      // Moving the entry out is right only as long as simRecipients hands over a list built for
      // the caller and not the tenant's own data.
      list.push_back(std::move(r));
    }
  }
  if (!identity.empty() && list.empty()) return simExoNotFound(w, identity);
  simValueList(w, std::move(list));
}

// Answers two different questions. A trustee alone asks which objects that user may send as; an
// identity asks who may send as that object. When both are given the identity decides and the
// trustee does not narrow the result.
void recipientPermission(msSim&, ResponseWriter& w, simTenant& t, const std::string&,
                         const Json& p) {
  const std::string identity = js(p, "Identity");
  const std::string trustee = js(p, "Trustee");
  Json list = Json::array();
  if (!trustee.empty() && identity.empty()) {
    // Maps lower-cased addresses to names once, so each grant needs a single lookup and letter
    // case does not matter. If two recipients share an address, emplace keeps the first name.
    std::map<std::string, std::string, std::less<>> names;
    for (const Json& r : t.simRecipients()) {
      names.emplace(toLower(js(r, "PrimarySmtpAddress")), js(r, "Name"));
    }
    for (const Json& e : t.RcpPerms) {
      if (!sameText(e, "Trustee", trustee)) continue;
      const auto it = names.find(toLower(js(e, "Identity")));
      // A grant whose recipient has no name, or is no longer listed, is still shown, with its
      // stored address as "Identity".
      list.push_back(Json{
          {"Identity", it != names.end() && !it->second.empty() ? it->second : js(e, "Identity")},
          {"Trustee", js(e, "Trustee")},
          {"AccessRights", Json::array({"SendAs"})},
          {"AccessControlType", "Allow"},
          {"IsInherited", false}});
    }
    return simValueList(w, std::move(list));
  }

  // Mailboxes are tried before the other recipients. With both parameters empty neither lookup
  // yields anything, so the call ends in the not-found answer.
  Json display, address;
  if (const Json* m = simExoMailbox(t, identity)) {
    display = stored(*m, "DisplayName");
    address = stored(*m, "PrimarySmtpAddress");
  } else if (const Json r = identity.empty() ? Json() : t.simRecipient(identity); !r.is_null()) {
    display = stored(r, "Name");
    address = stored(r, "PrimarySmtpAddress");
  } else {
    return simExoNotFound(w, identity);
  }
  list.push_back(Json{{"Identity", display},
                      {"Trustee", kSelf},
                      {"AccessRights", Json::array({"SendAs"})},
                      {"IsInherited", false}});
  // The address may be null when the entry lacks one, and get<std::string>() throws on anything
  // but a text, hence the type check.
  const std::string subject = address.is_string() ? address.get<std::string>() : std::string();
  for (const Json& e : t.RcpPerms) {
    if (sameText(e, "Identity", subject)) list.push_back(e);
  }
  simValueList(w, std::move(list));
}

void acceptedDomain(msSim&, ResponseWriter& w, simTenant& t, const std::string&, const Json&) {
  simValueList(
      w, Json::array(
             {Json{{"DomainName", t.Domain}, {"Default", true}, {"DomainType", "Authoritative"}}}));
}

// Looked up by exact name, letter case included, as the client writes them.
constexpr std::array<simExoCmdletRow, 18> kMailboxCmdlets{{
    {"Get-Mailbox", getMailbox},
    {"Set-Mailbox", setMailbox},
    {"Enable-Mailbox", enableMailbox},
    {"Get-MailboxStatistics", mailboxStatistics},
    {"Get-MailboxPermission", mailboxPermission},
    {"Add-MailboxPermission", changePermission},
    {"Remove-MailboxPermission", changePermission},
    {"Get-Recipient", getRecipient},
    {"Get-RecipientPermission", recipientPermission},
    {"Add-RecipientPermission", changePermission},
    {"Remove-RecipientPermission", changePermission},
    {"Get-AcceptedDomain", acceptedDomain},
    {"Get-MessageTrace", exoMessageTrace},
    {"Get-MessageTraceV2", exoMessageTrace},
    {"Get-QuarantineMessage", exoGetQuarantine},
    {"Release-QuarantineMessage", exoReleaseQuarantine},
    {"Delete-QuarantineMessage", exoReleaseQuarantine},
    {"Get-HostedContentFilterPolicy", exoContentFilter},
}};

}  // namespace

// Returns a pointer into t.Mailboxes itself, so what setMailbox and enableMailbox write through it
// changes the tenant. The object id is read by get_ref, which throws on a non-text value;
// is_string therefore has to be tested first.
Json* simExoMailbox(simTenant& t, std::string_view identity) {
  if (identity.empty()) return nullptr;
  for (Json& m : t.Mailboxes) {
    const auto id = m.find("ExternalDirectoryObjectId");
    if (sameText(m, "PrimarySmtpAddress", identity) || sameText(m, "UserPrincipalName", identity) ||
        (id != m.end() && id->is_string() && id->get_ref<const std::string&>() == identity) ||
        sameText(m, "DisplayName", identity)) {
      return &m;
    }
  }
  return nullptr;
}

void simExoNotFound(ResponseWriter& w, std::string_view name) {
  simError(w, 404, "NotFound",
           fmt::format("|Microsoft.Exchange.Configuration.Tasks.ManagementObjectNotFoundException|"
                       "The operation couldn't be performed because object '{}' couldn't be "
                       "found on '{}'.",
                       name, kExoServer));
}

// Expects {"CmdletInput": {"CmdletName": …, "Parameters": {…}}}. A body of another shape is not
// rejected at once; it goes through the same search and, if nothing takes it, ends in the error at
// the bottom.
void msSim::exo(ResponseWriter& w, Request&, simTenant& t, const Json& body) {
  const auto in = body.find("CmdletInput");
  const Json* invocation = in != body.end() && in->is_object() ? &*in : nullptr;
  const std::string name = js(invocation, "CmdletName");
  // Stays an empty object when "Parameters" is missing or of another type, so handlers can look up
  // members without checking the type themselves.
  Json params = Json::object();
  if (invocation) {
    const auto p = invocation->find("Parameters");
    if (p != invocation->end() && p->is_object()) params = *p;
  }
  // An area handler that returns true has written the answer, and the search must stop there to
  // avoid a second one. Returning false passes the cmdlet on, so an area can take over a name that
  // the table below also holds.
  for (const simExoAreaSlot& a : exoAreas()) {
    if (a.run && a.run(*this, w, t, name, params)) return;
  }
  for (const simExoCmdletRow& c : kMailboxCmdlets) {
    if (c.name == name) return c.run(*this, w, t, name, params);
  }
  simError(w, 400, "BadRequest", "Cmdlet im Simulator nicht verfügbar: " + name);
}

}  // namespace pelkar
