/*
 * Turns fetched tenant records into version tables, German display texts and monitor alerts.
 * Versions are split into whole-number parts, and the same splitting feeds both cmpVersion and the
 * index keys, so key order and comparison order agree and must be changed together. Readings of
 * the run are first reduced to one version per app, then weighed against the stored computers,
 * whose greatest version is found by walking the index downwards from an app's prefix. That walk
 * finds only what indexAppVersions has put into the index. The text helpers keep no state, while
 * the alert helper works inside the caller's transaction.
 */
#include <charconv>
#include <optional>
#include <set>
#include <vector>

#include "agent/health.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365/sync/areas.h"
#include "model/actors.h"
#include "model/events.h"
#include "model/history.h"
#include "store/store.h"

namespace pelkar {

namespace {

// A whole decimal number, or 0 for anything else (as a failed strconv.Atoi leaves it).
int64_t wholeOrZero(std::string_view s) {
  // from_chars accepts a leading number, so the end pointer is checked too: "12a" gives 0, not 12.
  // An empty text and a number too large for 64 bits also give 0.
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// Empty parts are dropped, so "1..2" splits like "1.2". The parts are views into `s`, which must
// outlive them.
std::vector<std::string_view> versionParts(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the end so that the last part is closed like the others.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.' || s[i] == '-' || s[i] == ' ') {
      if (i > start) parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The part of an app's version key that names the app: its length first, so that no name is
// the beginning of another's keys.
std::string appNamePrefix(std::string_view name) {
  // Big-endian length, then the name: "App" becomes the bytes 0, 0, 0, 3 and "App". A walk for
  // "App" therefore never meets the keys of "App Pro", whose length bytes differ.
  std::string out(4, '\0');
  const auto n = static_cast<uint32_t>(name.size());
  for (int i = 0; i < 4; ++i) out[size_t(i)] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  out += name;
  return out;
}

// The newest version of an app on any stored computer, as a walk over every computer in store
// order offering each of its apps in turn would hold it; none when no computer holds a version
// above 0.
std::optional<std::string> storedNewest(const Tx& tx, std::string_view name) {
  const std::string prefix = appNamePrefix(name);
  std::vector<std::string> tied;  // the keys of the greatest version, differently written
  std::string_view top;
  // The first key met carries the greatest version. Keys with the same encoded parts follow
  // directly and are collected; the first with other parts ends the walk, so its cost does not
  // grow with the older versions.
  tx.KeysDescending("WindowsComputer", kAppVersions, prefix, [&](std::string_view key) {
    const std::string_view rest = key.substr(prefix.size());
    // The marked parts up to and with the closing 0 byte (a part may hold 0 bytes itself).
    size_t end = 0;
    while (end < rest.size() && rest[end] == '\x01') end += 9;
    // Includes the closing 0 byte but not the version text behind it, so keys differing only in
    // spelling compare equal here.
    const std::string_view value = rest.substr(0, end + 1);
    if (tied.empty()) {
      top = value;
    } else if (value != top) {
      return false;
    }
    tied.emplace_back(key);
    return true;
  });
  if (tied.empty()) return std::nullopt;
  const size_t textAt = prefix.size() + top.size();
  if (tied.size() == 1) return tied.front().substr(textAt);
  // "1.2" and "1.2.0" are the same version: the walk kept the first it met, on the earliest
  // computer holding one of them, in that computer's order of apps.
  const Obj* first = nullptr;
  for (const std::string& key : tied) {
    const std::vector<const Obj*> holders = tx.WithKey("WindowsComputer", kAppVersions, key);
    const Obj* o = holders.front();
    // The earliest creation time wins and the smaller ID settles a tie, which makes the choice
    // independent of the order of the keys.
    if (!first || o->Created < first->Created ||
        (o->Created == first->Created && o->ID < first->ID))
      first = o;
  }
  const std::string newest = tied.front().substr(textAt);
  // The "apps" member is used without a check because indexAppVersions gives keys only to
  // computers whose "apps" is an array. The first matching entry decides, since one computer may
  // list the app in both spellings.
  for (const Json& a : first->P.find("apps")->second) {
    if (!a.is_object() || js(a, "name") != name) continue;
    std::string version = js(a, "version");
    if (cmpVersion(version, newest) == 0) return version;
  }
  return newest;
}

}  // namespace

// For "App" and "1.2.0" the parts 1, 2, 0 lose their trailing 0, leaving the prefix, a marked 1, a
// marked 2, a 0 byte and the text "1.2.0". Without that trimming "1.2.0" would sort above "1.2"
// although cmpVersion calls them equal. The cast to unsigned loses nothing, as "-" is a separator
// and no part can be negative.
std::string appVersionKey(std::string_view name, std::string_view version) {
  std::vector<uint64_t> parts;
  for (std::string_view p : versionParts(version)) parts.push_back(uint64_t(wholeOrZero(p)));
  while (!parts.empty() && parts.back() == 0) parts.pop_back();
  if (parts.empty()) return {};
  // Each part as a marked 8-byte big-endian number, the end as a 0 byte: byte order is the
  // order of cmpVersion, a version that goes on past another's end being the greater.
  std::string key = appNamePrefix(name);
  for (uint64_t v : parts) {
    key += '\x01';
    for (int i = 7; i >= 0; --i) key += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  key += '\0';
  // The text as written stands last: it cannot disturb the order of different versions, and
  // storedNewest reads it back from there.
  key += version;
  return key;
}

// "10.0.19045.3570" gives "10.0.19045" and 3570. Unlike versionParts this keeps empty parts, so
// positions stay fixed, and it splits at dots only; a fifth part is ignored.
std::pair<std::string, int64_t> deviceBuild(std::string_view version) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= version.size(); ++i) {
    if (i == version.size() || version[i] == '.') {
      parts.push_back(version.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() < 4) return {std::string(version), 0};
  std::string build =
      std::string(parts[0]) + "." + std::string(parts[1]) + "." + std::string(parts[2]);
  return {build, wholeOrZero(parts[3])};
}

// The shorter version is filled up with zeros, so "1.2" equals "1.2.0", and parts compare as
// numbers, so "1.10" is above "1.9". A word counts 0 as well, which makes "1.2-beta" equal to
// "1.2".
int cmpVersion(std::string_view a, std::string_view b) {
  const auto pa = versionParts(a), pb = versionParts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const int64_t x = i < pa.size() ? wholeOrZero(pa[i]) : 0;
    const int64_t y = i < pb.size() ? wholeOrZero(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

double parseBytes(std::string_view size) {
  const size_t at = size.find('(');
  if (at == std::string_view::npos) return 0;
  double v = 0;
  // Everything but digits is skipped, so thousands separators of either style do no harm: "(1,234
  // bytes)" builds up 1, 12, 123, 1234.
  for (char c : size.substr(at)) {
    if (c >= '0' && c <= '9') v = v * 10 + (c - '0');
  }
  return v;
}

std::string appTypeName(std::string_view type) {
  static const std::map<std::string_view, std::string_view> names = {
      {"winGetApp", "Microsoft Store (neu)"},
      {"win32LobApp", "Windows-App (Win32)"},
      {"officeSuiteApp", "Microsoft 365 Apps"},
      {"webApp", "Weblink"},
      {"windowsWebApp", "Weblink"},
      {"microsoftStoreForBusinessApp", "Microsoft Store für Unternehmen"},
      {"iosStoreApp", "iOS Store-App"},
      {"androidManagedStoreApp", "Android Store-App (verwaltet)"},
      {"managedIOSStoreApp", "iOS Store-App"},
      {"windowsMicrosoftEdgeApp", "Microsoft Edge"},
      {"macOSOfficeSuiteApp", "Microsoft 365 Apps (macOS)"},
      {"windowsMobileMSI", "Branchen-App (MSI)"},
      {"iosVppApp", "iOS VPP-App"}};
  // A type without an entry is shown under its raw name.
  auto it = names.find(type);
  return std::string(it == names.end() ? type : it->second);
}

std::string policyTypeName(std::string_view kind, std::string_view type) {
  // The kind decides before the type is looked at. After that the first matching piece of the type
  // name wins, case-sensitively, so the order of the tests matters for a name holding two of them.
  if (kind == "catalog") return "Einstellungskatalog";
  if (kind == "compliance") return "Konformitätsrichtlinie";
  if (contains(type, "UpdateForBusiness")) return "Update-Ring";
  if (contains(type, "EndpointProtection")) return "Endpunktschutz";
  if (contains(type, "GeneralConfiguration")) return "Geräteeinschränkungen";
  if (contains(type, "Custom")) return "Benutzerdefiniert (OMA-URI)";
  if (contains(type, "Wifi") || contains(type, "WiFi")) return "WLAN";
  if (contains(type, "Vpn")) return "VPN";
  return "Konfigurationsprofil";
}

std::string policyPlatform(std::string_view type, std::string_view platforms) {
  // Joined with a blank so that no match can arise across the border of the two texts. Windows is
  // the fallback, also when both are empty.
  const std::string t = toLower(std::string(type) + " " + std::string(platforms));
  if (contains(t, "ios")) return "iOS/iPadOS";
  if (contains(t, "android")) return "Android";
  if (contains(t, "macos")) return "macOS";
  return "Windows";
}

// Two targets, all devices and an excluded group named "Test", give "Alle Geräte, ohne Test"
// without intents. Entries that are no objects are skipped; a list that yields nothing reads as
// not assigned.
std::string assignText(const Json& assignments, const GroupNames& groups, bool withIntents) {
  std::string out;
  bool any = false;
  if (assignments.is_array()) {
    for (const Json& a : assignments) {
      if (!a.is_object()) continue;
      const Json* target = memberValue(a, "target");
      const std::string type = js(target, "@odata.type");
      const std::string gid = js(target, "groupId");
      auto name = groups.find(gid);
      std::string part;
      if (contains(type, "allDevices")) {
        part = "Alle Geräte";
      } else if (contains(type, "allLicensedUsers")) {
        part = "Alle Benutzer";
      } else if (contains(type, "exclusionGroup")) {
        part = "ohne " + (name == groups.end() ? std::string("Gruppe") : name->second);
      } else {
        // Any other target type is taken as an included group; one without a known name is shown
        // by its id.
        part = name == groups.end() ? "Gruppe " + gid : name->second;
      }
      if (withIntents) {
        const std::string intent = js(a, "intent");
        const char* label = intent == "required"    ? "erforderlich"
                            : intent == "available" ? "verfügbar"
                            : intent == "uninstall" ? "deinstallieren"
                                                    : "";
        part += std::string(" (") + label + ")";
      }
      // `any` rather than an empty `out` decides on the comma, because a group's name may itself
      // be empty.
      out += (any ? ", " : "") + part;
      any = true;
    }
  }
  return any ? out : "Nicht zugewiesen";
}

void m365Alert(Tx& tx, const Obj& item, std::string_view monitor, std::string_view key, bool active,
               std::string_view severity, std::string_view text, const Time& now) {
  const Obj* mon = tx.Get(monitor);
  if (!mon) return;
  auto en = mon->P.find("enabled");
  if (en == mon->P.end() || !en->second.is_boolean() || !en->second.get<bool>()) return;

  // Item, monitor and the caller's key together identify one condition, so one monitor can have
  // several alerts open on the same item. The caller must pass the same key again for the alert to
  // be closed later.
  const std::string alertKey = item.ID + "|" + std::string(monitor) + "|" + std::string(key);
  const Obj* open = nullptr;
  for (const Obj* a : tx.WithText("Alert", "key", alertKey)) {
    if (a->S("resolutionState") != "255") open = a;
  }
  // Nothing changes while the condition holds and an alert is open, so repeated runs neither add
  // alerts nor rewrite the text of the open one. Past this line, no open alert means `active` is
  // true.
  if (active == (open != nullptr)) return;
  if (open) {
    closeAlert(tx, *open, m365Actor, now, true);
    return;
  }

  const std::string itemName = item.S("displayName");
  Obj o;
  o.Class = "Alert";
  if (monitor == "mon.m365.defender") {
    // A text without a line break is taken whole, as find then gives npos.
    const std::string_view firstLine = text.substr(0, text.find('\n'));
    o.P["displayName"] = "Microsoft Defender: " + std::string(firstLine);
  } else {
    o.P["displayName"] = mon->S("displayName");
  }
  o.P["description"] = std::string(text);
  o.P["severity"] = std::string(severity);
  const std::string prio = mon->S("alertPriority");
  o.P["priority"] = prio.empty() ? "medium" : prio;
  o.P["resolutionState"] = "0";
  o.P["source"] = itemName;
  o.P["path"] = itemName;
  o.P["repeatCount"] = 0;
  o.P["key"] = alertKey;
  o.SetT("created", now);
  o.SetT("lastModified", now);
  o.Rel["computer"] = {item.ID};
  o.Rel["monitor"] = {mon->ID};
  o.Rel["org"] = {item.R1("org")};
  Obj* a = tx.Add(std::move(o));
  addHist(tx, *a, m365Actor, "Warnung erstellt", {});
  announce(tx, *a, "created", {});
  alertToIncident(tx, *tx.Get(a->ID));
}

void indexAppVersions(Store& store) {
  store.indexKeys(
      "WindowsComputer", kAppVersions,
      [](const Obj& pc, std::vector<std::string>& keys) {
        auto apps = pc.P.find("apps");
        if (apps == pc.P.end() || !apps->second.is_array()) return;
        // An app at version 0 gets an empty key and stays out of the index, which is why
        // storedNewest answers none for it.
        for (const Json& a : apps->second) {
          if (!a.is_object()) continue;
          std::string key = appVersionKey(js(a, "name"), js(a, "version"));
          if (!key.empty()) keys.push_back(std::move(key));
        }
      },
      true);
}

RunVersions runVersions(const m365Data& d) {
  RunVersions r;
  // A later reading replaces the one held only when it is newer, so the first of equal
  // versions stays.
  for (const Json& dev : d.devices) {
    auto it = d.detected.find(js(dev, "id"));
    if (it == d.detected.end()) continue;
    for (const Json& a : it->second) {
      // The first sight of an app enters it with "", which compares as 0. It stays listed even if
      // no reading is above that, so newestVersions still asks the store about it.
      std::string& held = r.apps[js(a, "displayName")];
      std::string version = js(a, "version");
      if (cmpVersion(version, held) > 0) held = std::move(version);
    }
  }
  for (const Json& dev : d.devices) {
    auto [build, rev] = deviceBuild(js(dev, "osVersion"));
    int64_t& held = r.revisions[build];
    if (rev > held) held = rev;
  }
  return r;
}

NewestVersions newestVersions(const Tx& tx, const RunVersions& run) {
  NewestVersions n;
  for (const auto& [name, reading] : run.apps) {
    std::optional<std::string> stored = storedNewest(tx, name);
    // The strict comparison lets the stored spelling win a tie: reading "1.2.0" against stored
    // "1.2" keeps "1.2". An app with neither a reading nor a stored version gets no entry.
    if (!reading.empty() && (!stored || cmpVersion(reading, *stored) > 0)) {
      n.apps.emplace(name, reading);
    } else if (stored) {
      n.apps.emplace(name, std::move(*stored));
    }
  }
  n.revisions = run.revisions;
  return n;
}

}  // namespace pelkar
