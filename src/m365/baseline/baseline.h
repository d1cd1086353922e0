#pragma once
// The security baseline's fixed knowledge: every requirement with its platform variants, the
// tables it is assembled from and the look-ups derived from it.
//
// Every table here is built by the start-up steps of kBaseline (base/tables.h), once, before
// any thread runs, and is only read afterwards, without locks; a compiled pattern may be used
// from several threads at once. Reading a table before its step finds it empty. Code that
// needs a variant's record takes it from baselineByVariant or baselineCatalog and never
// changes it.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/msgraph.h"

namespace re2 {
class RE2;
}

namespace pelkar {

// The step of the baseline tables: after the licence names, before any table that reads the
// catalogue.
inline constexpr int kBaseline = 30;
// The step that completes the Intune patterns, beside the framework registration of the
// compliance catalogue, after the catalogue's hand-over to it.
inline constexpr int kBaselineIntuneExtras = 102;

// Microsoft's own names that the catalogue's texts carry.
inline constexpr std::string_view kSpfIncludeHost = "spf.protection.outlook.com";
inline constexpr std::string_view kConsumerMailDomain = "outlook.com";
// kSharePointDomain comes from base/msgraph.h, beside the other Microsoft hosts.

// Framework id to the control ids of that framework.
using BlMaps = std::map<std::string, std::vector<std::string>>;

// Pairs of framework id and comma-separated control ids to the map of split lists; the text
// is split at every comma without trimming, and a trailing single text is ignored.
BlMaps mp(const std::vector<std::string>& pairs);

// One concrete setting on one platform; the unit of every per-customer state, confirmation
// and activation.
struct BaselineVariant {
  std::string ID;
  std::string Platform;
  std::string Title;
  std::string Path;
  std::string Perm;
  std::string License;
  bool Auto = false;
  bool CA = false;
  std::string Note;
  bool Group = false;
  std::string Name;  // the tenant object's fixed name; empty: policyName's default
  bool Manual = false;
  std::string Impact;
  std::string Cmd;
  std::vector<std::string> Help;  // help keys, matched against knowledge articles' "helpKey"
};

// One security goal, met through its variants.
struct BaselineReq {
  std::string ID;
  std::string Area;
  std::string Title;
  std::string Desc;
  std::string Sev;
  BlMaps Maps;
  std::vector<BaselineVariant> Variants;
};

// The console's JSON forms: "license", "ca", "note", "group", "manual", "impact" and "cmd"
// are left out when empty or false; Name and Help are not sent.
void to_json(nlohmann::json& j, const BaselineVariant& v);
void to_json(nlohmann::json& j, const BaselineReq& r);

// The source tables, in table order: 33 core requirements, 30 extension requirements.
const std::vector<BaselineReq>& baselineCore();
const std::vector<BaselineReq>& baselineExt();
// Requirement id to the variants that assembly appends to it.
const std::map<std::string, std::vector<BaselineVariant>, std::less<>>& blAddVariants();
// What assembly merges into a variant that lacks it.
struct BlVariantExtra {
  std::string impact;
  std::vector<std::string> help;
  bool manual = false;
};
const std::map<std::string, BlVariantExtra, std::less<>>& blVariantExtra();
// The requirements of level 2 ("Stufe 2 – Erweitert").
const std::set<std::string, std::less<>>& blLevel2();
// Requirement id to its comma-separated CIS Microsoft 365 control ids (one row is a
// compliance check of its own, "mfa-all").
const std::map<std::string, std::string, std::less<>>& cisM365Map();
// "Endgeräte" 0 … "Teams" 5; any other text 0.
int blAreaRank(std::string_view area);

// The assembled catalogue from the source tables, in area order; the source tables stay as
// they are.
std::vector<BaselineReq> buildBaseline();
// The assembled catalogue: the only one that other code reads.
const std::vector<BaselineReq>& baselineCatalog();
// Variant id to the variant inside baselineCatalog.
const std::map<std::string, const BaselineVariant*, std::less<>>& baselineByVariant();
// The requirement that holds a variant of baselineCatalog; null for none.
const BaselineReq* blReqOfVariant(std::string_view variantID);

// 2 for a requirement of blLevel2, else 1.
int blLevel(std::string_view reqID);
// 3 for a level-2 requirement, else 2 when the variant has an impact text, else 1.
int blPhase(const BaselineReq& r, const BaselineVariant& v);
// "high" 3, "medium" 2, "low" 1, anything else 0.
double sevWeight(std::string_view severity);
// The display name of the tenant object a variant creates.
std::string blPolicyName(const BaselineReq& r, const BaselineVariant& v);

// Emergency-access administrator accounts, recognised by name.
const re2::RE2& breakGlassRe();
// Licence SKU part number to its licence features ("P1", "P2", "MDO", "MDE", "WINE").
const std::map<std::string, std::vector<std::string>, std::less<>>& skuFeatures();
// The scheduled actions of every device compliance policy that activation creates: block at
// once, without notification.
const nlohmann::json& blockNow();

// How an existing Intune policy is recognised as one variant: its platform, and a lower-case
// pattern matched anywhere in the policy's text.
struct BlIntunePattern {
  std::string plat;
  std::shared_ptr<const re2::RE2> re;
};
const std::map<std::string, BlIntunePattern, std::less<>>& blIntuneRe();

// The controls of the CIS Microsoft 365 benchmark and the explanations of those no check
// covers, in register order; the compliance catalogue takes them over at start-up.
struct BlControl {
  std::string ID;
  std::string Title;
  std::string Theme;
};
struct BlDisposition {
  std::string ID;
  std::string Status;  // "customer", "na" or "msp"
  std::string Reason;
};
std::vector<BlControl> registerCISM365();
const std::vector<BlDisposition>& cisM365Dispositions();

// The start-up steps of kBaseline, in the order they run.
void buildBaselineSources();   // baselineCore, baselineExt
void buildBaselinePatterns();  // blIntuneRe (24 entries), then blockNow
void buildBaselineAssembly();  // blAddVariants, blVariantExtra, blLevel2, cisM365Map
void buildBaselineCatalog();   // baselineCatalog, baselineByVariant
void buildBaselineLookups();   // breakGlassRe, skuFeatures, cisM365Dispositions
// Step kBaselineIntuneExtras: the five Windows patterns of the extension's device variants.
void addBaselineIntuneExtras();

}  // namespace pelkar
