#pragma once
// What one tenant sync reads from a customer tenant: filled outside the store's lock by the
// fetch (m365/sync/fetch.h), then applied in one write transaction (m365/sync/apply.h). The record
// belongs to the one sync that made it.
//
// Records are decoded JSON objects as the services sent them (numbers as doubles), read with
// js, jf and jtime (base/msgraph.h). Every map exists, empty, from the start.

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"

namespace pelkar {

using JsonList = std::vector<Json>;
using JsonMap = std::map<std::string, Json, std::less<>>;
using JsonLists = std::map<std::string, JsonList, std::less<>>;

// One posture result; stored as {"ok" (absent without a verdict), "detail"}.
struct postureItem {
  std::optional<bool> OK;
  std::string Detail;
};
void to_json(Json& j, const postureItem& p);

// Errors are kept as their text; empty means the read succeeded (or did not run).
struct postureData {
  JsonList ca;
  std::string caErr;
  std::optional<JsonList> dkim, safeLinks, safeAttach, antiPhish;  // absent: the call failed
  JsonList retPols, retRules;
  std::string retErr;
  std::optional<Json> orgCfg;
};

struct personalData {
  JsonList devices;
  std::string devErr;
  JsonList signIns;
  std::string signErr;
  JsonLists authApps;  // by user id
  JsonList appRegs, appPolicies;
  std::string appErr;
};

struct securityData {
  JsonList alerts;
  JsonMap incidents;  // by incident id
  std::string err;
  bool refused = false;        // the alerts were refused (no licence, no consent)
  bool incidentsRead = false;  // the incident list was read
};

struct printerRun {
  std::string intuneID;  // managed-device id
  std::string device;
  std::string output;  // the script's detection output
  Time at;
};

// The Apple and app-registration dates and the subscriptions of one tenant.
struct expiryData {
  std::optional<Json> apns;  // absent: the read failed
  JsonList dep, vpp, app, subs;
  bool subsErr = false;
};

// The mail DNS facts of one domain.
struct dnsMail {
  bool SPF = false;
  std::string DMARC;  // the policy, lower-case; empty without a record
};

// The tenant-wide settings only the baseline judges. An absent object or list was not read
// (its error under the read's key in `errs`); a present one, even empty, was read.
struct baselineData {
  std::optional<Json> authz, authMethods, adminConsent, secDefaults, spo;
  JsonList domains, gaMembers;
  std::optional<JsonList> exoOutbound, exoMalware, exoTransport, exoAudit, presetRules;
  std::map<std::string, std::string, std::less<>> errs;  // read key → cut error text
  std::optional<Json> devReg, dmSettings;
  std::optional<JsonList> groupSettings, enrollCfgs, extInOutlook, connFilter, owa, reportSub;
  std::map<std::string, dnsMail, std::less<>> dns;  // verified custom domain → facts
  expiryData exp;
};

// The policy kinds in the order they are read.
enum class PolicyKind { compliance = 0, config = 1, catalog = 2 };
inline constexpr std::array<const char*, 3> kPolicyKindNames = {"compliance", "config", "catalog"};

// Which reads finished without an error. Marking objects as gone from the tenant is only
// sound for an area whose list was read completely; the others keep their objects as they are,
// and what other areas derive from them (memberships, group names, licence names, the
// accounts behind shared mailboxes) stays as the last complete read left it.
struct m365Read {
  bool groups = false;
  std::set<std::string, std::less<>> members;  // ids of the groups whose member list was read
  bool skus = false;
  bool mailboxes = false;
  bool devices = false;
  bool defender = true;  // false: the machine list failed other than by a refusal
  bool apps = false;
  std::array<bool, 3> policies{};  // by PolicyKind
  bool sites = false;
  bool personal = false;  // set by the personal-device read
  bool issues = false;
};

struct m365Data {
  Json org = Json::object();  // empty when the tenant listed none
  JsonList users;
  JsonMap reg;  // user id → MFA registration details
  JsonList groups;
  JsonLists members;  // group id → members
  JsonList skus;
  JsonList mailboxes;
  JsonMap mbxStats;    // primary SMTP address → first statistics record
  JsonLists mbxPerms;  // primary SMTP address → mailbox permissions; absent: the read failed
  JsonLists rcpPerms;  // primary SMTP address → recipient permissions; absent: the read failed
  JsonList devices;
  JsonLists detected;  // managed-device id → detected software
  JsonMap machines;    // Entra device id → Defender for Endpoint machine
  JsonLists recs;      // Entra device id → recommendations; absent for a machine: not read
  JsonList mdeAlerts;
  JsonList apps;
  JsonLists appAssign;          // app id → assignments; absent: the read failed
  JsonMap appSum;               // app id → install summary
  JsonList policies;            // each with "_kind"
  JsonLists polAssign;          // policy id → assignments; absent: the read failed
  JsonMap polOver;              // policy id → device status overview
  JsonLists polSet;             // policy id → settings as lines of text
  JsonList issues;              // unresolved service-health issues
  Json score = Json::object();  // the newest secure score; empty when unread
  JsonMap protect;              // managed-device id → Windows protection state
  JsonList sites;
  std::vector<std::string> warnings;  // area + ": " + error, in the order of the fetch
  postureData posture;
  std::map<std::string, postureItem, std::less<>> extraPosture;
  std::vector<printerRun> printerRuns;
  personalData personal;
  securityData security;
  baselineData baseline;
  m365Read read;
};

}  // namespace pelkar
