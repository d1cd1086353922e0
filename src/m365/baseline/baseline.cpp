/*
 * Fills the baseline's file-scope tables in successive build steps and hands them out by reference
 * through accessors. Source rows are collected first, then grouped and joined by the tables of
 * merge data; from these a catalogue is copied together and sorted by area, and two indexes point
 * into it. The order counts: assembly uses up rows that the source step gathered, and the
 * catalogue merges what assembly prepared. Level, phase and policy name are not stored but worked
 * out on each call. The Intune patterns stand apart and are filled in two steps, the second adding
 * to the first.
 */
#include "m365/baseline/baseline.h"

#include <algorithm>
#include <utility>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/tables.h"
#include "m365/baseline/content.h"

namespace pelkar {

namespace {

std::vector<BaselineReq> gCore;
std::vector<BaselineReq> gExt;
std::map<std::string, std::vector<BaselineVariant>, std::less<>> gAdd;
// buildBaselineAssembly moves these rows into gAdd and empties the list, so repeating assembly
// without the source step before it would leave gAdd empty.
std::vector<std::pair<std::string, BaselineVariant>> gAddRows;  // from the content, until assembly
std::map<std::string, BlVariantExtra, std::less<>> gExtra;
std::set<std::string, std::less<>> gLevel2;
std::map<std::string, std::string, std::less<>> gCisMap;
// gByVariant and gReqOfVariant hold raw pointers into this vector and its elements' Variants;
// adding, removing or sorting entries here would invalidate them, so change the contents through
// buildBaselineCatalog, which refills both.
std::vector<BaselineReq> gCatalog;
std::map<std::string, const BaselineVariant*, std::less<>> gByVariant;
std::map<std::string, const BaselineReq*, std::less<>> gReqOfVariant;
std::unique_ptr<const re2::RE2> gBreakGlass;
std::map<std::string, std::vector<std::string>, std::less<>> gSkuFeatures;
std::vector<BlDisposition> gDispositions;
nlohmann::json gBlockNow;
std::map<std::string, BlIntunePattern, std::less<>> gIntune;

// Yields one piece more than there are commas: "1.1,1.2" gives two, "1.1," gives "1.1" and an
// empty piece, and an empty text gives one empty piece, not an empty list.
std::vector<std::string> splitAtCommas(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    out.emplace_back(
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// An id that is already present is overwritten, so each variant has one pattern; alternatives
// belong inside that pattern, separated by "|".
void addPattern(std::string_view id, std::string_view plat, std::string_view pattern) {
  gIntune[std::string(id)] = BlIntunePattern{std::string(plat), mustCompile(pattern)};
}

}  // namespace

BlMaps mp(const std::vector<std::string>& pairs) {
  BlMaps out;
  // The bound i + 1 keeps pairs[i + 1] in range for an odd count, and for an empty list too. When
  // a framework id occurs twice, the later pair replaces the earlier one.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) out[pairs[i]] = splitAtCommas(pairs[i + 1]);
  return out;
}

void to_json(nlohmann::json& j, const BaselineVariant& v) {
  j = nlohmann::json::object();
  j["id"] = v.ID;
  j["platform"] = v.Platform;
  j["title"] = v.Title;
  j["path"] = v.Path;
  j["perm"] = v.Perm;
  if (!v.License.empty()) j["license"] = v.License;
  // Written even when false, unlike the flags below, whose absence stands for false.
  j["auto"] = v.Auto;
  if (v.CA) j["ca"] = true;
  if (!v.Note.empty()) j["note"] = v.Note;
  if (v.Group) j["group"] = true;
  if (v.Manual) j["manual"] = true;
  if (!v.Impact.empty()) j["impact"] = v.Impact;
  if (!v.Cmd.empty()) j["cmd"] = v.Cmd;
}

void to_json(nlohmann::json& j, const BaselineReq& r) {
  j = nlohmann::json::object();
  j["id"] = r.ID;
  j["area"] = r.Area;
  j["title"] = r.Title;
  j["desc"] = r.Desc;
  j["severity"] = r.Sev;
  j["maps"] = r.Maps;
  // nlohmann converts each element through the BaselineVariant overload above, so a field added
  // there also appears inside every requirement.
  j["variants"] = r.Variants;
}

const std::vector<BaselineReq>& baselineCore() {
  return gCore;
}
const std::vector<BaselineReq>& baselineExt() {
  return gExt;
}
const std::map<std::string, std::vector<BaselineVariant>, std::less<>>& blAddVariants() {
  return gAdd;
}
const std::map<std::string, BlVariantExtra, std::less<>>& blVariantExtra() {
  return gExtra;
}
const std::set<std::string, std::less<>>& blLevel2() {
  return gLevel2;
}
const std::map<std::string, std::string, std::less<>>& cisM365Map() {
  return gCisMap;
}
const std::vector<BaselineReq>& baselineCatalog() {
  return gCatalog;
}
const std::map<std::string, const BaselineVariant*, std::less<>>& baselineByVariant() {
  return gByVariant;
}
// The map's transparent comparator lets find take the string_view without building a std::string
// first.
const BaselineReq* blReqOfVariant(std::string_view variantID) {
  const auto it = gReqOfVariant.find(variantID);
  return it == gReqOfVariant.end() ? nullptr : it->second;
}
// The pointer is null until buildBaselineLookups has run, so call this only after that step.
const re2::RE2& breakGlassRe() {
  return *gBreakGlass;
}
const std::map<std::string, std::vector<std::string>, std::less<>>& skuFeatures() {
  return gSkuFeatures;
}
const nlohmann::json& blockNow() {
  return gBlockNow;
}
const std::map<std::string, BlIntunePattern, std::less<>>& blIntuneRe() {
  return gIntune;
}
const std::vector<BlDisposition>& cisM365Dispositions() {
  return gDispositions;
}

int blAreaRank(std::string_view area) {
  // The position is the rank, so reordering this list reorders the catalogue. Texts must match
  // byte for byte, umlauts included.
  static constexpr std::string_view kAreas[] = {"Endgeräte",       "Identität & Zugriff", "E-Mail",
                                                "Protokollierung", "SharePoint/OneDrive", "Teams"};
  for (size_t i = 0; i < std::size(kAreas); ++i) {
    if (kAreas[i] == area) return int(i);
  }
  // An unknown area shares rank 0 with the first one and therefore sorts among its requirements,
  // not at the end.
  return 0;
}

int blLevel(std::string_view reqID) {
  return gLevel2.contains(reqID) ? 2 : 1;
}

int blPhase(const BaselineReq& r, const BaselineVariant& v) {
  // Level is tested first, so a level-2 requirement such as "bl-pim" gives 3 whether or not its
  // variant has an impact text.
  if (blLevel(r.ID) == 2) return 3;
  // Pass the variant from the catalogue: its impact may have been merged in from gExtra, and the
  // source record without that text would give 1 instead of 2.
  return v.Impact.empty() ? 1 : 2;
}

double sevWeight(std::string_view severity) {
  if (severity == "high") return 3;
  if (severity == "medium") return 2;
  if (severity == "low") return 1;
  return 0;
}

std::string blPolicyName(const BaselineReq& r, const BaselineVariant& v) {
  if (!v.Name.empty()) return v.Name;
  // Built from title and platform, so editing either changes the name of every variant that has no
  // fixed Name.
  return "Pelkar – " + r.Title + " (" + v.Platform + ")";
}

std::vector<BaselineReq> buildBaseline() {
  std::vector<BaselineReq> out;
  out.reserve(gCore.size() + gExt.size());
  // Core comes before extension; the stable sort below keeps that order within an area.
  for (const auto* table : {&gCore, &gExt}) {
    for (const BaselineReq& src : *table) {
      // Works on a copy, because the merges below must not reach the source tables.
      BaselineReq r = src;
      // Appended before the extras are merged, so the added variants receive theirs as well. Rows
      // in gAdd whose id matches no requirement have no effect.
      if (const auto add = gAdd.find(r.ID); add != gAdd.end()) {
        r.Variants.insert(r.Variants.end(), add->second.begin(), add->second.end());
      }
      for (BaselineVariant& v : r.Variants) {
        const auto x = gExtra.find(v.ID);
        if (x == gExtra.end()) continue;
        // A text the variant brings itself wins over the one in gExtra; the same holds for Help.
        if (v.Impact.empty()) v.Impact = x->second.impact;
        if (v.Help.empty()) v.Help = x->second.help;
        // The extra can switch Manual on but never off: "av-mac" becomes manual here, while a
        // false in the table leaves the variant's own flag as it was.
        v.Manual = v.Manual || x->second.manual;
      }
      // The empty check matters because splitAtCommas would turn an empty text into a list with
      // one empty control id.
      if (const auto cis = gCisMap.find(r.ID); cis != gCisMap.end() && !cis->second.empty()) {
        // Replaces any "cism365" list the source record already carries rather than extending it.
        r.Maps["cism365"] = splitAtCommas(cis->second);
      }
      out.push_back(std::move(r));
    }
  }
  // Stability is needed because the comparison sees just the area: requirements of equal rank keep
  // their table order.
  std::stable_sort(out.begin(), out.end(), [](const BaselineReq& a, const BaselineReq& b) {
    return blAreaRank(a.Area) < blAreaRank(b.Area);
  });
  return out;
}

void buildBaselineSources() {
  gCore.clear();
  gExt.clear();
  gAddRows.clear();
  // Taken by value on purpose: elements of an initializer list are const, so through a reference
  // the moves below would silently become copies. The order of the three calls sets the table
  // order.
  for (BlAreaTables t : {blDeviceTables(), blIdentityTables(), blMailTables()}) {
    std::move(t.core.begin(), t.core.end(), std::back_inserter(gCore));
    std::move(t.ext.begin(), t.ext.end(), std::back_inserter(gExt));
    std::move(t.added.begin(), t.added.end(), std::back_inserter(gAddRows));
  }
}

void buildBaselinePatterns() {
  // Also drops what addBaselineIntuneExtras added, so that step has to follow this one.
  gIntune.clear();
  // The patterns carry no case flag and are written in lower case, so the text must be lower-cased
  // before matching. Several platforms share one pattern, as the four "comp-" entries do, so a
  // match counts only together with the platform.
  addPattern("enc-win", "Windows", "bitlocker|bit locker");
  addPattern("enc-mac", "macOS", "filevault|file vault");
  addPattern("enc-ios", "iOS/iPadOS",
             "passcode required: true|kennwort erforderlich: ja|gerätecode");
  addPattern("enc-and", "Android", "storage require encryption: true|verschlüsselung");
  addPattern("comp-win", "Windows", "konformität|compliance");
  addPattern("comp-mac", "macOS", "konformität|compliance");
  addPattern("comp-ios", "iOS/iPadOS", "konformität|compliance");
  addPattern("comp-and", "Android", "konformität|compliance");
  addPattern("lock-win", "Windows",
             "password minutes of inactivity|bildschirmsperre|kennwort erforderlich");
  addPattern("lock-mac", "macOS",
             "password minutes of inactivity|bildschirmsperre|password required: true");
  addPattern("lock-ios", "iOS/iPadOS", "passcode minutes of inactivity|passcode required: true");
  addPattern("lock-and", "Android",
             "password minutes of inactivity|work profile password|password required type");
  addPattern("av-win", "Windows", "antivirus|defender require real time|echtzeitschutz");
  addPattern("fw-win", "Windows", "firewall");
  addPattern("fw-mac", "macOS", "firewall");
  addPattern("upd-win", "Windows", "update|rückstellung qualitätsupdates");
  addPattern("upd-mac", "macOS", "update behavior|software ?update");
  addPattern("upd-ios", "iOS/iPadOS", "update");
  addPattern("rem-win", "Windows", "removable|wechseldatenträger");
  addPattern("asr-win", "Windows",
             "office apps|angriffsfläche|attack surface|prevent credential stealing");
  addPattern("ss-win", "Windows", "smart screen|smartscreen");
  addPattern("ss-mac", "macOS", "gatekeeper");
  addPattern("laps-win", "Windows", "laps|lokales administrator");
  addPattern("tamper-win", "Windows", "tamper|manipulationsschutz");

  // The explicit array() calls fix the JSON shape: one rule object holding a list with one action.
  // For the empty message list, bare braces would produce null instead of [].
  gBlockNow = nlohmann::json::array(
      {{{"ruleName", "PasswordRequired"},
        {"scheduledActionConfigurations",
         nlohmann::json::array({{{"actionType", "block"},
                                 {"gracePeriodHours", 0},
                                 {"notificationTemplateId", ""},
                                 {"notificationMessageCCList", nlohmann::json::array()}}})}}});
}

void buildBaselineAssembly() {
  gAdd.clear();
  // Rows for the same requirement keep their order, which becomes the order of the appended
  // variants.
  for (auto& [req, v] : gAddRows) gAdd[req].push_back(std::move(v));
  gAddRows.clear();
  // Keyed by variant id, whereas gLevel2 and gAdd use requirement ids: "ca-device" here is a
  // variant, "bl-ca-device" below a requirement. An entry whose id matches no variant is never
  // applied.
  gExtra = {
      {"comp-win",
       {"Nicht konforme Geräte (z. B. ohne Updates) erhalten einen Hinweis im Unternehmensportal.",
        {},
        false}},
      {"ca-device",
       {"Zugriff auf Microsoft 365 nur noch von Firmengeräten (Browser auf privaten PCs gesperrt).",
        {},
        false}},
      {"ca-signinrisk",
       {"Bei auffälligen Anmeldungen wird zusätzlich eine MFA verlangt.", {}, false}},
      {"av-mac", {"", {}, true}},
      {"tamper-win", {"", {}, true}},
      {"upd-and", {"", {}, true}},
      {"lock-win",
       {"Das Gerätekennwort braucht mindestens 12 Zeichen; der Bildschirm sperrt sich nach 15 "
        "Minuten ohne Eingabe.",
        {"win-sperren", "win-hello-pin", "sec-gutes-kennwort"},
        false}},
      {"lock-mac",
       {"Das Gerätekennwort braucht mindestens 12 Zeichen; der Bildschirm sperrt sich nach 15 "
        "Minuten ohne Eingabe.",
        {"sec-gutes-kennwort"},
        false}},
      {"lock-ios",
       {"Das iPhone verlangt einen 6-stelligen Code und sperrt nach 5 Minuten.",
        {"sec-privates-handy"},
        false}},
      {"lock-and",
       {"Das Handy verlangt eine 6-stellige PIN und sperrt nach 5 Minuten.",
        {"sec-privates-handy"},
        false}},
      {"rem-win",
       {"USB-Sticks werden blockiert und können über die IT freigegeben werden.",
        {"sec-usb-gesperrt"},
        false}},
      {"upd-win",
       {"Updates werden spätestens nach 2 Tagen mit Neustart installiert.",
        {"win-updates", "win-neustart"},
        false}},
      {"ca-mfa",
       {"Jede Anmeldung wird mit der Authenticator-App bestätigt.",
        {"m365-mfa-einrichten", "m365-mfa-anmelden", "sec-mfa-unerwartet"},
        false}},
      {"ca-legacy",
       {"Alte Mailprogramme (POP/IMAP, alte Apple-Mail-Konten) funktionieren nicht mehr.",
        {"outlook-welches"},
        false}},
      {"ca-userrisk",
       {"Bei hohem Benutzerrisiko muss das Kennwort geändert werden.",
        {"m365-kennwort-aendern"},
        false}},
      {"mam-ios",
       {"Outlook und Teams auf dem Handy verlangen eine eigene PIN; Kopieren in private Apps ist "
        "gesperrt.",
        {"sec-privates-handy", "outlook-handy"},
        false}},
      {"mam-and",
       {"Outlook und Teams auf dem Handy verlangen eine eigene PIN; Kopieren in private Apps ist "
        "gesperrt.",
        {"sec-privates-handy", "outlook-handy"},
        false}},
      {"mfa-weak-off",
       {"Bestätigung per SMS oder Anruf entfällt – die Authenticator-App ist nötig.",
        {"m365-mfa-einrichten"},
        false}},
      {"pw-noexpire",
       {"Kennwörter müssen nicht mehr regelmäßig geändert werden.",
        {"m365-kennwort-aendern"},
        false}},
      {"exo-fwd",
       {"Automatische Weiterleitungen an private Adressen werden nicht mehr zugestellt.",
        {"outlook-regeln"},
        false}},
      {"enc-win",
       {"Nach BIOS-Updates oder Hardwaretausch fragt Windows ggf. einmalig nach dem "
        "Wiederherstellungsschlüssel.",
        {"win-bitlocker-schluessel"},
        false}},
      {"exo-preset",
       {"Verdächtige E-Mails landen häufiger im Junk-Ordner oder in der Quarantäne.",
        {"outlook-junk-quarantaene", "sec-phishing-melden"},
        false}},
      {"spo-sharing",
       {"Teilen mit „Jeder mit dem Link“ ist nicht mehr möglich.",
        {"onedrive-freigeben", "outlook-grosse-dateien"},
        false}}};
  // Read by blLevel at call time and not copied into the catalogue, so this set alone decides
  // between level 1 and 2.
  gLevel2 = {"bl-intune-tenant", "bl-ca-phishres", "bl-directsend", "bl-owa",
             "bl-spo-idle",      "bl-pim",         "bl-ca-device"};
  gCisMap.clear();
  for (auto& [id, ids] : cisM365MapRows()) gCisMap[id] = std::move(ids);
}

void buildBaselineCatalog() {
  // Assigned before the indexes are filled, since they store addresses of the final elements.
  gCatalog = buildBaseline();
  gByVariant.clear();
  gReqOfVariant.clear();
  // Both loops must bind by reference; the address of a loop copy would dangle after its
  // iteration. If a variant id occurs twice, the later one wins in both maps, so they still agree.
  for (const BaselineReq& r : gCatalog) {
    for (const BaselineVariant& v : r.Variants) {
      gByVariant[v.ID] = &v;
      gReqOfVariant[v.ID] = &r;
    }
  }
}

void buildBaselineLookups() {
  // Ignores case through (?i) and allows one optional character in the middle, so "BreakGlass" and
  // "break-glass" both match, as do "bgadmin" and "bg-admin".
  gBreakGlass = mustCompile("(?i)notfall|break.?glass|emergency|bg-?admin");
  // Keys are compared with exact case, as in the mixed-case "Microsoft_365_E3"; a SKU not listed
  // here has no entry, which readers must allow for.
  gSkuFeatures = {
      {"SPB", {"P1", "MDO", "MDE"}},
      {"AAD_PREMIUM", {"P1"}},
      {"AAD_PREMIUM_P2", {"P1", "P2"}},
      {"EMS", {"P1"}},
      {"EMSPREMIUM", {"P1", "P2"}},
      {"SPE_E3", {"P1", "MDE", "WINE"}},
      {"SPE_E5", {"P1", "P2", "MDO", "MDE", "WINE"}},
      {"SPE_F1", {"P1"}},
      {"M365_F1", {"P1"}},
      {"Microsoft_365_E3", {"P1", "MDE", "WINE"}},
      {"Microsoft_365_E5", {"P1", "P2", "MDO", "MDE", "WINE"}},
      {"IDENTITY_THREAT_PROTECTION", {"P1", "P2", "MDO", "MDE"}},
      {"ATP_ENTERPRISE", {"MDO"}},
      {"THREAT_INTELLIGENCE", {"MDO"}},
      {"ENTERPRISEPREMIUM", {"MDO"}},
      {"MDE_SMB", {"MDE"}},
      {"DEFENDER_ENDPOINT_P1", {"MDE"}},
      {"WIN_DEF_ATP", {"MDE"}},
      {"MDATP_XPLAT", {"MDE"}},
      {"WIN10_VDA_E3", {"WINE"}},
      {"WIN10_VDA_E5", {"WINE", "MDE"}},
      {"WIN_ENT_E5", {"WINE", "MDE"}},
  };
  gDispositions = cisM365DispositionRows();
}

// Adds to gIntune without clearing it, so the entries of buildBaselinePatterns stay.
void addBaselineIntuneExtras() {
  addPattern("cg-win", "Windows", "credential guard");
  addPattern("lsa-win", "Windows",
             "lsa-schutz|lsa protected|configurelsaprotectedprocess|runasppl");
  addPattern("ntlm-win", "Windows", "lan manager authentication level|ntlmv2|ntlm v2");
  addPattern("netprot-win", "Windows",
             "defender network protection|netzwerkschutz|guard my folders|ordnerzugriff");
  // The word boundaries keep the short "edr" from matching inside longer words such as "bedrock".
  addPattern("edr-win", "Windows",
             "advanced threat protection|endpoint detection|edr-onboarding|\\bedr\\b");
}

}  // namespace pelkar
