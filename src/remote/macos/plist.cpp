#include "remote/macos/plist.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/text.h"
#include "remote/common/server_url.h"

namespace pelkar {

namespace {

constexpr std::string_view kOrg = "TOLVI IT-Systemhaus";
constexpr std::string_view kAgentID = "de.tolvi.fernwartung.agent";

void teamIDOK(const std::string& team) {
  bool ok = team.size() == 10;
  for (char c : team) ok = ok && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  if (!ok) {
    throw Error(
        "Für dieses Profil wird die Apple-Team-ID (10 Zeichen, Developer-ID-Zertifikat) benötigt "
        "– Gateway-Einstellung RC_GW_MAC_TEAMID");
  }
}

[[noreturn]] void unknownKind(std::string_view kind) {
  throw Error(fmt::format("unbekannte Profilart {:?}", kind));
}

plistDict pppcServices(const std::string& team) {
  const std::string requirement =
      "identifier \"de.tolvi.fernwartung.agent\" and anchor apple generic and certificate "
      "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
      "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = " +
      team;
  const struct {
    const char* key;
    const char* auth;
    const char* comment;
  } services[] = {
      {"Accessibility", "Allow",
       "Maus und Tastatur des Technikers (nur nach Zustimmung des Benutzers je Sitzung)"},
      {"PostEvent", "Allow", "Eingaben per CGEventPost"},
      {"SystemPolicyDownloadsFolder", "Allow", "Empfangene Dateien in Downloads/Fernwartung"},
      {"SystemPolicyDocumentsFolder", "Allow",
       "Vom Benutzer gewählte Datei an den Techniker senden"},
      {"SystemPolicyDesktopFolder", "Allow", "Vom Benutzer gewählte Datei an den Techniker senden"},
      {"ScreenCapture", "AllowStandardUserToSetSystemService",
       "Bildschirmaufnahme: Benutzer stimmt einmalig zu (ohne Administratorrechte)"},
  };
  plistDict out;
  for (const auto& s : services) {
    plistDict entry = {{"Identifier", std::string(kAgentID)},
                       {"IdentifierType", "bundleID"},
                       {"CodeRequirement", requirement},
                       {"StaticCode", false},
                       {"Authorization", s.auth},
                       {"Comment", s.comment}};
    out.push_back({s.key, std::vector<plistAny>{plistAny(std::move(entry))}});
  }
  return out;
}

}  // namespace

std::string xmlEsc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void plistValue(std::string& out, const plistAny& v, const std::string& indent) {
  const std::string inner = indent + "\t";
  if (const auto* s = std::get_if<std::string>(&v.v)) {
    out += indent + "<string>" + xmlEsc(*s) + "</string>\n";
  } else if (const auto* i = std::get_if<int64_t>(&v.v)) {
    out += indent + "<integer>" + std::to_string(*i) + "</integer>\n";
  } else if (const auto* b = std::get_if<bool>(&v.v)) {
    out += indent + (*b ? "<true/>\n" : "<false/>\n");
  } else if (const auto* l = std::get_if<std::vector<plistAny>>(&v.v)) {
    out += indent + "<array>\n";
    for (const plistAny& e : *l) plistValue(out, e, inner);
    out += indent + "</array>\n";
  } else if (const auto* t = std::get_if<std::vector<std::string>>(&v.v)) {
    out += indent + "<array>\n";
    for (const std::string& e : *t) out += inner + "<string>" + xmlEsc(e) + "</string>\n";
    out += indent + "</array>\n";
  } else {
    out += indent + "<dict>\n";
    for (const plistKV& kv : std::get<plistDict>(v.v)) {
      out += inner + "<key>" + xmlEsc(kv.K) + "</key>\n";
      plistValue(out, kv.V, inner);
    }
    out += indent + "</dict>\n";
  }
}

std::string plistXML(const plistDict& root) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  plistValue(out, plistAny(root), "");
  out += "</plist>\n";
  return out;
}

std::string macUUID(std::string_view seed) {
  std::string d = sha256("tolvi-fernwartung|" + std::string(seed)).substr(0, 16);
  d[6] = char((uint8_t(d[6]) & 0x0F) | 0x50);
  d[8] = char((uint8_t(d[8]) & 0x3F) | 0x80);
  const std::string hex = toUpper(hexEncode(d));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

std::string macAgentInfoPlist(std::string_view version) {
  const std::string v(version);
  return plistXML({{"CFBundleDevelopmentRegion", "de"},
                   {"CFBundleDisplayName", "TOLVI Fernwartung"},
                   {"CFBundleExecutable", "TOLVI Fernwartung"},
                   {"CFBundleIdentifier", std::string(kAgentID)},
                   {"CFBundleInfoDictionaryVersion", "6.0"},
                   {"CFBundleName", "TOLVI Fernwartung"},
                   {"CFBundlePackageType", "APPL"},
                   {"CFBundleShortVersionString", v},
                   {"CFBundleVersion", v},
                   {"LSMinimumSystemVersion", "11.0"},
                   {"LSUIElement", true},
                   {"NSHighResolutionCapable", true},
                   {"NSHumanReadableCopyright", std::string(kOrg)}});
}

const std::map<std::string, std::string>& macProfileNames() {
  static const std::map<std::string, std::string> names = {
      {"config", "Gateway und Registrierung"},
      {"pppc", "Datenschutzfreigaben (PPPC)"},
      {"loginitems", "Verwaltete Anmelde- und Hintergrundobjekte"},
      {"restrictions", "Einschränkungen (Bildschirmaufnahme-Hinweis)"},
      {"all", "alle Einstellungen"}};
  return names;
}

plistDict macPayload(std::string_view type, std::string_view identifier, std::string_view name,
                     std::string_view seed, plistDict body) {
  plistDict d = {{"PayloadType", std::string(type)},
                 {"PayloadIdentifier", std::string(identifier)},
                 {"PayloadUUID", macUUID(std::string(seed) + "|" + std::string(identifier))},
                 {"PayloadVersion", 1},
                 {"PayloadDisplayName", std::string(name)}};
  for (plistKV& kv : body) d.push_back(std::move(kv));
  return d;
}

std::vector<plistAny> macPayloads(const macProfileOpts& o, std::string_view kind) {
  if (kind == "pppc") {
    teamIDOK(o.TeamID);
    return {macPayload("com.apple.TCC.configuration-profile-policy",
                       "de.tolvi.fernwartung.agent.pppc",
                       "TOLVI Fernwartung – Datenschutzfreigaben (PPPC)", o.Seed,
                       {{"Services", pppcServices(o.TeamID)}})};
  }
  if (kind == "config") {
    if (o.Server.empty() || o.Token.empty()) {
      throw Error("Gateway-Adresse und Registrierungstoken fehlen");
    }
    serverURLOK(o.Server);
    std::string server = o.Server;
    while (!server.empty() && server.back() == '/') server.pop_back();
    return {macPayload(kAgentID, "de.tolvi.fernwartung.agent.config", "TOLVI Fernwartung – Gateway",
                       o.Seed, {{"Server", server}, {"Token", o.Token}, {"Pin", toLower(o.Pin)}})};
  }
  if (kind == "loginitems") {
    teamIDOK(o.TeamID);
    std::vector<plistAny> rules = {plistDict{{"RuleType", "TeamIdentifier"},
                                             {"RuleValue", o.TeamID},
                                             {"Comment", std::string(kOrg) + " (Developer ID)"}},
                                   plistDict{{"RuleType", "BundleIdentifier"},
                                             {"RuleValue", std::string(kAgentID)},
                                             {"Comment", "TOLVI Fernwartung"}},
                                   plistDict{{"RuleType", "LabelPrefix"},
                                             {"RuleValue", "de.tolvi.fernwartung"},
                                             {"Comment", "LaunchDaemon und LaunchAgent"}}};
    return {macPayload("com.apple.servicemanagement", "de.tolvi.fernwartung.agent.loginitems",
                       "TOLVI Fernwartung – Hintergrundobjekte", o.Seed,
                       {{"Rules", std::move(rules)}})};
  }
  if (kind == "restrictions") {
    return {macPayload("com.apple.applicationaccess", "de.tolvi.fernwartung.agent.restrictions",
                       "TOLVI Fernwartung – keine monatliche Bildschirmaufnahme-Abfrage", o.Seed,
                       {{"forceBypassScreenCaptureAlert", true}})};
  }
  unknownKind(kind);
}

std::string macProfile(const macProfileOpts& o) {
  std::vector<std::string> kinds;
  if (o.Kind == "all") {
    if (!o.Token.empty()) kinds.push_back("config");
    kinds.insert(kinds.end(), {"pppc", "loginitems", "restrictions"});
  } else {
    kinds.push_back(o.Kind);
  }
  std::vector<plistAny> payloads;
  for (const std::string& k : kinds) {
    for (plistAny& p : macPayloads(o, k)) payloads.push_back(std::move(p));
  }
  const auto& names = macProfileNames();
  const auto name = names.find(o.Kind);
  if (name == names.end()) unknownKind(o.Kind);
  std::string description = fmt::format("{} – Fernwartung (macOS): {}.", kOrg, name->second);
  if (!o.Customer.empty()) description += " Kunde: " + o.Customer + ".";
  if (o.Kind == "config" || (o.Kind == "all" && !o.Token.empty())) {
    description += " Enthält ein Registrierungstoken – nicht weitergeben.";
  }
  return plistXML({{"PayloadContent", std::move(payloads)},
                   {"PayloadDescription", description},
                   {"PayloadDisplayName", "TOLVI Fernwartung – " + name->second},
                   {"PayloadIdentifier", "de.tolvi.fernwartung.agent.profile." + o.Kind},
                   {"PayloadOrganization", std::string(kOrg)},
                   {"PayloadRemovalDisallowed", true},
                   {"PayloadScope", "System"},
                   {"PayloadType", "Configuration"},
                   {"PayloadUUID", macUUID(o.Seed + "|profile|" + o.Kind)},
                   {"PayloadVersion", 1}});
}

}  // namespace pelkar
