#pragma once
// The 23 installation checks: how well the data, the keys, the sign-in, the log, the
// backups, the network and the customers' remote support are protected, each with its
// state, a detail with the measured values and, where an administrator can act, an
// action. The evaluation here is pure: it reads a SecFacts that the server gathered and
// decides; it never fails and changes nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"

namespace pelkar {

struct SecCheck {
  std::string Key, Area, Title, ISO;
  std::string State;  // "ok", "warn" or "bad"
  std::string Detail;
  std::string Action;  // may be empty

  // {"key","area","title","iso","state","detail"[,"action"]}: "action" only when set.
  void writeJson(JsonWriter& w) const;
};

// One console account as the checks see it.
struct SecAccount {
  std::string name;
  bool secondFactor = false;
  bool oldHash = false;
  bool admin = false;
  bool stale = false;  // no sign-in for more than 90 days
};

// What the checks measure, gathered by the caller at one moment.
struct SecFacts {
  Time now;
  std::string dataDir;
  // Files of the data directory.
  bool dataEnc = false, dataJson = false;
  int64_t attachments = 0, attachmentsPlain = 0;
  size_t vaultKeySize = 0;
  // The machine key file: its path, and whether it lies outside the data directory and
  // gives group and others no access.
  std::string keyFile;
  bool keyFileSafe = false;
  // The rights marker, and whether the directory is the running account's with no rights
  // for group or others.
  bool rightsMarker = false, dirOwnerOnly = false;
  std::optional<Time> recoveryCreated;
  std::string recoveryHint;
  // Settings, with their defaults.
  bool mfaRequired = false;
  int64_t sessionIdleMinutes = 120, purgeDeletedDays = 90, secLogMonths = 24, backupKeep = 14;
  std::string allowedNetworks = "privat";
  bool netAdmitsEveryone = false;  // from a guard compiled from allowedNetworks
  std::vector<SecAccount> accounts;
  // The security log's chain.
  int64_t logEntries = 0;
  std::string logProblem;
  // The last backup record (a JSON object) and the folder in use.
  std::optional<Json> backupLast;
  std::string backupDir;
  // Transport.
  bool tls = false;
  std::string tlsFingerprint, listenAddr;
  // Customers.
  int64_t orgs = 0, orgsMFA = 0, orgsIdleLimit = 0, orgsRecord = 0, orgsDirectWithoutNet = 0;
  std::vector<std::string> unattendedWithoutApproval;  // display names
};

// The checks in their fixed order, "db" … "purge".
std::vector<SecCheck> evaluateSecurityChecks(const SecFacts& f);

// Whether the listener's address serves this computer only.
bool listensLocally(std::string_view addr);

// Whether `path` is `folder` or lies below it, comparing whole path components of both
// cleaned paths ("/srv/pelkar-sicherung" is not below "/srv/pelkar").
bool pathWithin(std::string_view path, std::string_view folder);

}  // namespace pelkar
