/*
 * Collects the values for the document templates and inserts them into a text. templateVars fills
 * a map with a default for every name, then tvProvider and after it tvCustomer overwrite entries
 * in that same map. The order matters, because tvCustomer reads entries written before it and
 * replaces some of the provider's. Where a customer has no data for an entry, its bracketed
 * placeholder or row of blanks often stays, so that the gap is visible in the document.
 * fillTemplate needs only a text and a finished map, not the store.
 */
#include "compliance/template_vars.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/local_time.h"
#include "base/text.h"
#include "compliance/evaluate.h"
#include "m365/baseline/state.h"
#include "m365/sync/sku.h"
#include "remote/hub/policy.h"
#include "store/store.h"

namespace pelkar {
namespace {

// Blank rows that stand in for a table without data. Their cell count has to match the rows
// tvCustomer builds for the same variable: five for systems, network devices and unattended
// access, four for internet connections, three for licences.
constexpr std::string_view kTvRow5 = "| ______ | ______ | ______ | ______ | ______ |";
constexpr std::string_view kTvRow4 = "| ______ | ______ | ______ | ______ |";
constexpr std::string_view kTvRow3 = "| ______ | ______ | ______ |";
constexpr std::string_view kTvUserRow =
    "| ______ | ______ | ______ | ______ | ☐ bleibt ☐ entfernen |";

// A setting as the company data read it: a text trimmed of white space, anything else empty.
std::string tvSetting(const Tx& tx, std::string_view key) {
  const auto& settings = tx.D().Settings;
  auto it = settings.find(key);
  // The type test must come before get_ref, which throws when the JSON value is not a string.
  if (it == settings.end() || !it->second.is_string()) return "";
  return std::string(trimSpace(it->second.get_ref<const std::string&>()));
}

std::string tvOr(std::string v, std::string_view def) {
  return v.empty() ? std::string(def) : v;
}

// Removes every leading and trailing blank and middle dot, as whole characters (the dot's
// bytes also end other characters, so a byte cutset would eat into them).
std::string_view tvTrimDots(std::string_view s) {
  // The middle dot in UTF-8, two bytes that are compared and removed together.
  constexpr std::string_view kDot = "\xC2\xB7";
  for (;;) {
    if (hasPrefix(s, " ")) {
      s.remove_prefix(1);
    } else if (hasPrefix(s, kDot)) {
      s.remove_prefix(kDot.size());
    } else if (hasSuffix(s, " ")) {
      s.remove_suffix(1);
    } else if (hasSuffix(s, kDot)) {
      s.remove_suffix(kDot.size());
    } else {
      // Reached when neither end matches any more. An empty text ends here too, and each other
      // round shortens the view, so the loop terminates.
      return s;
    }
  }
}

// The customer's live objects of the class, in creation order: those whose first "org" is
// the customer.
std::vector<const Obj*> tvOwned(const Tx& tx, std::string_view cls, std::string_view orgID) {
  return tx.OfCustomer(cls, orgID);
}

// A default-constructed Time stands for "no date" and yields the caller's wording, such as "nie"
// for an account without a sign-in.
std::string tvLocalDate(const Time& t, std::string_view none) {
  return t == Time{} ? std::string(none) : localDateDE(t);
}

std::string tvDash(std::string v) {
  return v.empty() ? "–" : v;
}

// Sorts by bytes, so upper case comes before lower case and a leading umlaut after "z". The result
// does not depend on the order in which the objects were created.
std::string tvJoinSorted(std::vector<std::string> v, std::string_view sep) {
  std::sort(v.begin(), v.end());
  return join(v, sep);
}

void tvProvider(const Tx& tx, TemplateVars& v) {
  const auto& settings = tx.D().Settings;
  // Without a usable company name the entry keeps its placeholder, which tvCustomer then also
  // shows in the system rows.
  if (auto it = settings.find("companyName"); it != settings.end() && it->second.is_string() &&
                                              !it->second.get_ref<const std::string&>().empty()) {
    v["Dienstleister"] = it->second.get<std::string>();
  }
  const Time now = tx.now();
  v["Datum"] = localDateDE(now);
  // The ISO form begins with the year: "2031-05-04" gives "2031".
  v["Jahr"] = localDateISO(now).substr(0, 4);

  const std::string street = tvOr(tvSetting(tx, "sellerStreet"), "[Straße]");
  const std::string zip = tvSetting(tx, "sellerZip");
  const std::string city = tvOr(tvSetting(tx, "sellerCity"), "[Ort]");
  v["DienstleisterAdresse"] = std::string(trim(street + ", " + zip + " " + city, ", "));

  const std::string person = tvOr(tvSetting(tx, "sellerContact"), "[Ansprechpartner]");
  const std::string phone = tvSetting(tx, "sellerPhone");
  // The support mailbox wins over the general address. Both may be missing; the contact line then
  // ends without a mail address, while "Support" gets a placeholder.
  const std::string mail = tvOr(tvSetting(tx, "supportMailbox"), tvSetting(tx, "sellerEmail"));
  // Missing parts leave separators behind at the end: with neither phone nor mail the text is
  // "[Ansprechpartner] ·  · ", which is trimmed to "[Ansprechpartner]".
  v["DienstleisterKontakt"] = std::string(tvTrimDots(person + " · " + phone + " · " + mail));

  v["Support"] = tvOr(mail, "[Support-Adresse]");
  v["DienstleisterTelefon"] = tvOr(phone, "[Telefon]");
  v["Servicenummer"] = tvOr(phone, "[Telefon]");
}

// Overlays the customer's values. The blocks share the map and some local lists, so their order
// counts: the system table comes late because it needs the servers, the firewalls, the domain and
// the device count.
void tvCustomer(const Tx& tx, const Obj& org, TemplateVars& v) {
  const std::string& id = org.ID;

  // 1. The organisation's own data.
  v["Kunde"] = org.S("displayName");
  // A multi-line address becomes one line: "Weg 1\n12345 Ort" turns into "Weg 1, 12345 Ort".
  if (std::string a = replaceAll(org.S("address"), "\n", ", "); !a.empty()) v["KundeAdresse"] = a;
  std::string domain = org.S("tenantDomain");
  // The tenant's domain comes first, then the part after the first "@" of the mail address, then
  // the default already in the map. An address ending in its only "@" gives an empty domain and so
  // also falls back to the default.
  if (domain.empty()) {
    const std::string email = org.S("email");
    if (auto at = email.find('@'); at != std::string::npos) domain = email.substr(at + 1);
  }
  if (domain.empty()) domain = v["Domain"];
  if (hasSuffix(domain, "@")) domain.pop_back();
  v["Domain"] = domain;
  // Replaces the provider's phone number, which tvProvider entered under the same name.
  if (std::string sn = org.S("serviceNumber"); !sn.empty()) v["Servicenummer"] = sn;

  // 2.-4. Users: the managers, the synchronised accounts and their sign-in protection.
  const std::vector<const Obj*> users = tvOwned(tx, "User", id);
  std::vector<std::string> managers;
  std::vector<std::string> userRows;
  int64_t active = 0;
  int64_t mfa = 0;
  for (const Obj* u : users) {
    // Checked before the account filter below, so a flagged user without a synchronised account is
    // still named as a manager.
    if (u->B("portalAudit")) managers.push_back(u->S("displayName"));
    if (u->S("entraId").empty() || u->B("m365Removed")) continue;
    userRows.push_back(fmt::format("| {} | {} | {} | {} | ☐ bleibt ☐ entfernen |",
                                   mdCell(u->S("displayName")), mdCell(u->S("upn")),
                                   mdCell(tvDash(u->S("licenses"))),
                                   tvLocalDate(u->T("lastSignIn"), "nie")));
    // The emergency accounts are in the table to review, not among the staff's accounts.
    if (countedActiveAccount(*u)) {
      ++active;
      if (u->B("mfaRegistered")) ++mfa;
    }
  }
  if (!userRows.empty()) v["BenutzerTabelle"] = tvJoinSorted(std::move(userRows), "\n");
  // Only when no user carries the flag are managers guessed from department and job title. The
  // words are matched as parts of the text, so "geschäftsf" finds both "Geschäftsführer" and
  // "Geschäftsführung". This pass looks at all of the customer's users, not just those in the
  // table.
  if (managers.empty()) {
    static constexpr std::array<std::string_view, 4> kTitles = {"geschäftsf", "inhaber", "partner",
                                                                "vorstand"};
    for (const Obj* u : users) {
      // The blank keeps the end of the department and the start of the job title from forming a
      // match together.
      const std::string role = toLower(u->S("department") + " " + u->S("jobTitle"));
      if (std::any_of(kTitles.begin(), kTitles.end(),
                      [&](std::string_view t) { return role.find(t) != std::string::npos; })) {
        managers.push_back(u->S("displayName"));
      }
    }
    std::sort(managers.begin(), managers.end());
  }
  if (!managers.empty()) v["Geschaeftsfuehrung"] = join(managers, ", ");
  // Written even when it is 0, unlike the MFA figure, which keeps its placeholder rather than
  // reading "0 von 0".
  v["AnzahlBenutzer"] = std::to_string(active);
  if (active > 0) v["MfaQuote"] = fmt::format("{} von {} aktiven Benutzern", mfa, active);

  // 5. Devices.
  std::vector<std::string> servers;
  int64_t workstations = 0;
  for (const Obj* c : tvOwned(tx, "WindowsComputer", id)) {
    if (c->B("m365Removed")) continue;
    // A computer without a known operating system counts as a workstation. Servers are left out of
    // that count and get rows of their own in the system table.
    if (toLower(c->S("os")).find("server") != std::string::npos) {
      servers.push_back(c->S("displayName"));
    } else {
      ++workstations;
    }
  }
  int64_t mobiles = 0;
  for (const Obj* m : tvOwned(tx, "MobileDevice", id)) {
    if (!m->B("m365Removed")) ++mobiles;
  }
  v["AnzahlGeraete"] = std::to_string(workstations);
  v["AnzahlMobil"] = std::to_string(mobiles);

  // 6.-8. Backup and security score.
  const std::string provider = org.S("backupProvider");
  if (org.B("hornetConnected")) {
    std::string b =
        "Hornetsecurity 365 Total Backup (Microsoft 365: Postfächer, OneDrive, SharePoint, Teams)";
    // A separately recorded provider is added to the connected service, not replaced by it.
    if (!provider.empty()) b += "; " + provider;
    v["Backup"] = b;
  } else if (!provider.empty()) {
    v["Backup"] = provider;
  }
  v["BackupTest"] = tvLocalDate(org.T("backupLastTested"), "noch nicht durchgeführt");
  // Without stored posture data the placeholder stays, as a computed "0 %" would look like a
  // measured result.
  if (auto it = org.P.find("posture"); it != org.P.end() && !it->second.is_null()) {
    int64_t pct = 0;
    jsonToInt(baselineScore(tx, org).value("pct", Json(0)), pct);
    v["Sicherheitswert"] = fmt::format("{} %", pct);
  }

  // 9. Paid licences.
  std::vector<std::string> licences;
  std::vector<std::string> licenceRows;
  for (const Obj* l : tvOwned(tx, "License", id)) {
    // Free products and licences with a total below 1 are skipped in both the short list and the
    // table.
    if (l->B("m365Removed") || freeSKU(l->S("skuPart"))) continue;
    const int64_t total = l->I("total");
    if (total < 1) continue;
    const int64_t assigned = l->I("assigned");
    const std::string name = l->S("displayName");
    // The list shows the assigned number, the table the total and the assigned number: 12 of 15
    // gives "Name (12)" and "| Name | 15 | 12 |". Both lists grow together, so one test for
    // emptiness below covers both.
    licences.push_back(fmt::format("{} ({})", name, assigned));
    licenceRows.push_back(fmt::format("| {} | {} | {} |", mdCell(name), total, assigned));
  }
  if (!licences.empty()) {
    v["Lizenzen"] = tvJoinSorted(std::move(licences), ", ");
    v["LizenzTabelle"] = tvJoinSorted(std::move(licenceRows), "\n");
  }

  // 11. Sites.
  std::vector<std::string> sites;
  for (const Obj* s : tvOwned(tx, "NetworkSite", id)) {
    std::string site = s->S("displayName");
    if (std::string loc = s->S("location"); !loc.empty()) site += " (" + loc + ")";
    sites.push_back(std::move(site));
  }
  // Sites stay in creation order; the separator is a semicolon.
  if (!sites.empty()) v["Standorte"] = join(sites, "; ");

  // 12. Network devices; firewalls also count as systems.
  std::vector<std::string> deviceRows;
  std::vector<std::string> firewalls;
  for (const Obj* d : tvOwned(tx, "NetworkDevice", id)) {
    if (d->B("m365Removed")) continue;
    const std::string kind = d->S("kind");
    std::string label = kind;
    if (kind == "firewall") {
      label = "Firewall";
      // Kept apart for the system table below, which gives each firewall a second row there.
      firewalls.push_back(d->S("displayName"));
    } else if (kind == "accesspoint") {
      label = "WLAN-Access-Point";
    } else if (kind == "switch") {
      label = "Switch";
    }
    deviceRows.push_back(fmt::format("| {} | {} | {} {} | {} | {} |", mdCell(d->S("displayName")),
                                     label, mdCell(d->S("vendor")), mdCell(d->S("model")),
                                     mdCell(d->S("ipAddress")), mdCell(tvDash(d->S("site")))));
  }
  if (!deviceRows.empty()) v["NetzwerkTabelle"] = tvJoinSorted(std::move(deviceRows), "\n");

  // 10. Systems, always for a customer.
  const std::string by = mdCell(v["Dienstleister"]);
  // These three rows do not depend on stored objects, so the blank default row is always replaced
  // for a customer. The rows are joined unsorted to keep these first, followed by servers and then
  // firewalls.
  std::vector<std::string> systems = {
      "| Microsoft 365 (E-Mail, Teams, SharePoint/OneDrive) – " + mdCell(v["Domain"]) +
          " | Kommunikation, Dateien | __ h | __ h | Microsoft (Cloud), " + by + " |",
      "| Benutzerkonten / Anmeldung (Microsoft Entra ID) | Zugang zu allen Systemen | 4 h | 0 | "
      "Microsoft, " +
          by + " |",
      "| Arbeitsplätze (" + v["AnzahlGeraete"] +
          " Windows-Geräte, Intune) | Arbeitsfähigkeit | __ h | 24 h | " + by + " |",
  };
  for (const std::string& s : servers) {
    systems.push_back("| Server " + mdCell(s) + " | ______ | __ h | __ h | " + by + " |");
  }
  for (const std::string& f : firewalls) {
    systems.push_back("| Firewall / Internetzugang " + mdCell(f) + " | Internet, VPN | 4 h | – | " +
                      by + " |");
  }
  v["SystemTabelle"] = join(systems, "\n");

  // 13. Internet connections.
  std::vector<std::string> lines;
  for (const Obj* c : tvOwned(tx, "ProviderContract", id)) {
    std::string bandwidth = c->S("bandwidth");
    // A contract without a bandwidth shows its product name in that column.
    if (bandwidth.empty()) bandwidth = c->S("product");
    lines.push_back(fmt::format("| {} | {} | {} | {} |", mdCell(c->S("displayName")),
                                mdCell(c->S("provider")), mdCell(bandwidth),
                                mdCell(tvDash(c->S("supportPhone")))));
  }
  if (!lines.empty()) v["AnschlussTabelle"] = join(lines, "\n");

  // 14. Remote support. The policy's texts are typed by people and land in a table row too.
  const rcPolicy p = orgRCPolicy(tx, id);
  v["FernwartungRegeln"] = rcPolicySummary(p);
  if (!p.Contract.empty()) v["FernwartungGrundlage"] = p.Contract;
  // The blank row stays unless the policy allows unattended access. With no hours given, the row
  // reads "jederzeit".
  if (p.Unattended) {
    v["FernwartungUnbeaufsichtigt"] = "| Server/Systeme laut Freigabe | Wartung ohne Benutzer | " +
                                      mdCell(p.Hours.empty() ? std::string("jederzeit") : p.Hours) +
                                      " | bis " + mdCell(p.UnattendedUntil) + " | " +
                                      mdCell(p.UnattendedBy) + " |";
  }
}

}  // namespace

std::string mdCell(std::string_view s) {
  std::string out(s);
  // A pipe would start another cell and a line feed would end the row. Both are single ASCII
  // bytes, which never occur inside a multi-byte UTF-8 character, so replacing byte by byte leaves
  // umlauts intact.
  std::replace(out.begin(), out.end(), '|', '/');
  std::replace(out.begin(), out.end(), '\n', ' ');
  return std::string(trimSpace(out));
}

TemplateVars templateVars(const Tx& tx, std::string_view orgID) {
  // The entries left empty here are those tvProvider sets in every case. The others need a visible
  // default, since nothing may overwrite them. A new variable belongs in this list, because
  // tvCustomer reads entries with operator[], which would silently insert an empty text for an
  // absent name.
  TemplateVars v = {
      {"Kunde", "[Kunde]"},
      {"KundeAdresse", "[Anschrift]"},
      {"Geschaeftsfuehrung", "[Name Geschäftsführung]"},
      {"Domain", "[Domäne]"},
      {"AnzahlBenutzer", "[Anzahl]"},
      {"AnzahlGeraete", "[Anzahl]"},
      {"AnzahlMobil", "[Anzahl]"},
      {"Backup", "[Backup-Lösung]"},
      {"BackupTest", "[Datum]"},
      {"Lizenzen", "[Lizenzen]"},
      {"Standorte", "[Standorte]"},
      {"Sicherheitswert", "[ %]"},
      {"MfaQuote", "[x von y]"},
      {"SystemTabelle", std::string(kTvRow5)},
      {"NetzwerkTabelle", std::string(kTvRow5)},
      {"AnschlussTabelle", std::string(kTvRow4)},
      {"BenutzerTabelle", std::string(kTvUserRow)},
      {"LizenzTabelle", std::string(kTvRow3)},
      {"FernwartungRegeln", "[Regeln laut Fernwartungsrichtlinie]"},
      {"FernwartungUnbeaufsichtigt", std::string(kTvRow5)},
      {"FernwartungGrundlage", "[Vertrag/AVV]"},
      {"Dienstleister", "[IT-Dienstleister]"},
      {"Datum", ""},
      {"Jahr", ""},
      {"DienstleisterAdresse", ""},
      {"DienstleisterKontakt", ""},
      {"Support", ""},
      {"DienstleisterTelefon", ""},
      {"Servicenummer", ""},
  };
  tvProvider(tx, v);
  if (orgID.empty()) return v;
  const Obj* org = tx.Get(orgID);
  // An unknown id or an object of another class leaves the customer's placeholders in place, the
  // same result as an empty id.
  if (org && org->Class == "Organisation") tvCustomer(tx, *org, v);
  return v;
}

std::string fillTemplate(std::string_view text, const TemplateVars& vars) {
  size_t longest = 0;
  for (const auto& [name, value] : vars) longest = std::max(longest, name.size());
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find("{{", i);
    if (open == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    // Only as far as the longest name can reach, so that a text full of "{{" stays linear.
    const std::string_view window = text.substr(open + 2, longest + 2);
    const size_t close = window.find("}}");
    if (close != std::string_view::npos) {
      if (auto it = vars.find(window.substr(0, close)); it != vars.end()) {
        out += it->second;
        // Continues behind the closing braces: for "{{Kunde}}" at position 0, `close` is 5 and `i`
        // becomes 9. The inserted value goes straight to `out` and is not scanned.
        i = open + 2 + close + 2;
        continue;
      }
    }
    // Copies just one brace, so that the next search can start at the second. In "{{{Kunde}}" the
    // first try sees the unknown name "{Kunde"; the second finds "Kunde", and the output is "{"
    // followed by the value.
    out += text[open];
    i = open + 1;
  }
  // The rest after the last "{{", or the whole text if it has none.
  if (i < text.size()) out.append(text.substr(i));
  return out;
}

}  // namespace pelkar
