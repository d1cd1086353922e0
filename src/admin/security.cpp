/*
 * Serves the security administration: the security log as JSON and CSV, its verification, the
 * security checks and the creation of a recovery code. The log handlers read one month's file and
 * decode it line by line, then record the access itself in the log. For the checks, gatherFacts
 * collects the state of files, store, log and server settings into one struct, and
 * evaluateSecurityChecks judges it; the status route and securityChecks share this path. The
 * module's route hook also registers the settings, outbox and export routes.
 */
#include "admin/security.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "admin/outbox_export.h"
#include "admin/security_report.h"
#include "admin/settings.h"
#include "auth/netguard.h"
#include "auth/password.h"
#include "auth/seclog.h"
#include "base/csv.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/http/files.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/text.h"
#include "identity/module.h"
#include "model/history.h"
#include "platform/key_file.h"
#include "remote/hub/policy.h"
#include "server/access.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/reauth.h"
#include "server/routes.h"
#include "server/settings.h"
#include "store/backup.h"
#include "store/recovery.h"
#include "store/store.h"

namespace pelkar {
namespace {

// Limits the entries of the JSON view; the CSV export has no such limit.
constexpr size_t kViewMax = 2000;
constexpr std::string_view kNotAdmin = "Keine Berechtigung für diese Aktion";

// The month a request names, or the current local month.
// The vault key, or nothing on a server without the vault (the desk alone, as in its tests),
// which the checks count as no key loaded.
std::string vaultKeyIfAny(App& app) {
  try {
    return vaultKey(app);
  } catch (const Error&) {
    // Only Error counts as a missing vault; other exceptions go on to the caller. The empty string
    // becomes a vaultKeySize of 0 in gatherFacts.
    return {};
  }
}

// Returns the request's text unchecked, so it has to pass through secLogMonthName before it
// becomes part of a path. Without one, the local calendar decides, zero-padded to match the file
// names: April 2031 gives "2031-04".
std::string requestedMonth(const Request& q) {
  std::string month = q.query("month");
  if (!month.empty()) return month;
  const auto day = date::floor<date::days>(toLocal(Time::now()));
  const date::year_month_day ymd(day);
  return fmt::format("{:04}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()));
}

// Expects a name already cut by secLogMonthName: "2031-04" becomes the file "2031-04.log" in the
// log folder.
std::string monthPath(App& app, std::string_view name) {
  return joinPath(joinPath(app.store().dir(), kSecLogDir), std::string(name) + ".log");
}

void hSecLog(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  if (!p.Admin()) return jsonErr(w, 403, kNotAdmin);
  SecLog* log = secLog(app);
  const std::string month = requestedMonth(q);
  const std::string name = secLogMonthName(month);
  // Trimmed and lowered once, as the text it is compared with is lowered too. A blank query lists
  // everything.
  const std::string search = toLower(trimSpace(q.query("q")));
  std::string out;
  JsonWriter j(out);
  j.beginObject();
  j.key("items");
  j.beginArray();
  if (log) {
    const SecLogLines lines = readLines(monthPath(app, name));
    size_t n = 0;
    // Runs from the end of the file, so the newest entries come first. n counts entries written,
    // not lines read: with a search, the loop goes past lines that do not match and can find
    // entries older than the last 2000 lines.
    for (auto it = lines.lines.rbegin(); it != lines.lines.rend() && n < kViewMax; ++it) {
      SecEvent e;
      try {
        e = log->decode(*it);
      } catch (const std::exception&) {
        // A line that cannot be decoded appears as an entry of its own instead of vanishing. It
        // has no "seq", is listed whatever the search is, and counts towards the limit.
        j.beginObject();
        j.key("at");
        j.string("");
        j.key("event");
        j.string("fehler");
        j.key("label");
        j.string("Zeile nicht entschlüsselbar");
        j.key("ok");
        j.boolean(false);
        j.endObject();
        ++n;
        continue;
      }
      const std::string_view label = secEventLabel(e.Event);
      if (!search.empty()) {
        // The fields are joined by blanks into one text, so a search may also match across a
        // boundary, such as the end of the label and the start of the detail.
        const std::string hay =
            toLower(fmt::format("{} {} {} {} {}", e.User, e.IP, label, e.Detail, e.Event));
        if (hay.find(search) == std::string::npos) continue;
      }
      j.beginObject();
      j.key("seq");
      j.integer(e.Seq);
      j.key("at");
      j.string(formatRFC3339(e.At.utc()));
      for (const auto& [k, v] : {std::pair<const char*, std::string_view>{"user", e.User},
                                 {"ip", e.IP},
                                 {"event", e.Event},
                                 {"label", label},
                                 {"detail", e.Detail}}) {
        j.key(k);
        j.string(v);
      }
      j.key("ok");
      j.boolean(e.OK);
      j.endObject();
      ++n;
    }
  }
  j.endArray();
  j.key("months");
  const std::vector<std::string> files = log ? log->files() : std::vector<std::string>{};
  if (files.empty()) {
    // No files, or no log at all, gives null here, not an empty array.
    j.null();
  } else {
    j.beginArray();
    // Cuts the four characters of ".log": "2031-04.log" becomes "2031-04".
    for (const std::string& f : files) j.string(f.substr(0, f.size() - 4));
    j.endArray();
  }
  j.key("month");
  j.string(month);
  j.endObject();
  // After the reading, so the answer that caused it does not hold it; the next view does.
  const AuditCaller who = callerOf(p);
  audit(log, &q, &who, "export", "Sicherheitsprotokoll angesehen (" + month + ")", true);
  writeJSONText(w, std::move(out));
}

// Unlike the JSON view, this keeps the order of the file, takes no search and exports the whole
// month. Lines that cannot be decoded leave no row.
void hSecLogCSV(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  if (!p.Admin()) return jsonErr(w, 403, kNotAdmin);
  SecLog* log = secLog(app);
  const std::string name = secLogMonthName(requestedMonth(q));
  CsvWriter csv({{"Nr"},
                 {"Zeit"},
                 {"Benutzer", true},
                 {"IP"},
                 {"Ereignis", true},
                 {"Details", true},
                 {"Erfolg"}});
  if (log) {
    for (const std::string& line : readLines(monthPath(app, name)).lines) {
      SecEvent e;
      try {
        e = log->decode(line);
      } catch (const std::exception&) {
        continue;
      }
      // The calls fill the row from left to right, so their order has to match the seven columns
      // declared above.
      csv.integer(e.Seq).seconds(e.At).text(e.User).text(e.IP);
      csv.text(secEventLabel(e.Event)).text(e.Detail).text(e.OK ? "ja" : "nein");
      csv.endRow();
    }
  }
  const AuditCaller who = callerOf(p);
  audit(log, &q, &who, "export", "Sicherheitsprotokoll exportiert (" + name + ")", true);
  w.header().set("Content-Type", "text/csv; charset=utf-8");
  w.header().set("Content-Disposition",
                 contentDisposition("sicherheitsprotokoll-" + name + ".csv"));
  w.writeHeader(200);
  w.write(csv.data());
}

void hSecLogVerify(App& app, ResponseWriter& w, Request&, const Perm& p) {
  if (!p.Admin()) return jsonErr(w, 403, kNotAdmin);
  SecLog::Verified v;
  if (SecLog* log = secLog(app)) v = log->verify();
  std::string out;
  JsonWriter j(out);
  j.beginObject();
  j.key("entries");
  j.integer(v.count);
  j.key("ok");
  // The log counts as intact exactly when verify names no problem.
  j.boolean(v.problem.empty());
  j.key("problem");
  j.string(v.problem);
  j.endObject();
  writeJSONText(w, std::move(out));
}

// ---- the checks ----

int64_t settingNum(const Tx& tx, std::string_view key, int64_t def) {
  return tx.SettingInt(key, def);
}

// The facts for the checks, plus two settings that only the status answer shows. backupDirSetting
// is the text as stored, while f.backupDir is the folder Backups derives from it.
struct StatusFacts {
  SecFacts f;
  std::string backupDirSetting;
  int64_t backupHour = 2;
};

bool fileExists(const std::string& path) {
  std::error_code ec;
  // The error_code form returns false for a missing or unreachable path instead of throwing. A
  // directory is not a regular file and gives false as well.
  return std::filesystem::is_regular_file(path, ec);
}

// Counts the attachment files, and among them those that do not begin with the eight-byte mark of
// the encrypted form.
void countAttachments(const std::string& root, SecFacts& f) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  // Without the folder there is nothing to count, and both numbers stay as they were.
  if (ec) return;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    // An error while walking ends the walk; the counts so far stand.
    if (ec) break;
    std::error_code fe;
    if (!it->is_regular_file(fe)) continue;
    ++f.attachments;
    std::ifstream in(it->path(), std::ios::binary);
    // A file that cannot be opened is counted as an attachment but not as a plain one.
    if (!in) continue;
    char head[8] = {};
    in.read(head, sizeof head);
    // A file too short for the mark is plain too: five bytes give a gcount of 5. The explicit
    // length 8 takes in the line break at the end of the mark.
    if (in.gcount() < 8 || std::string_view(head, 8) != std::string_view("PLKENC1\n", 8))
      ++f.attachmentsPlain;
  }
}

// Reads the store twice and does the slow work, such as walking the attachments and verifying the
// log, outside both transactions. f.now is taken once, so every age is measured from the same
// moment.
StatusFacts gatherFacts(App& app) {
  StatusFacts s;
  SecFacts& f = s.f;
  f.now = Time::now();
  const DataDir& dd = app.store().dataDir();
  f.dataDir = dd.path();
  f.dataEnc = fileExists(dd.file("data.enc"));
  f.dataJson = fileExists(dd.file("data.json"));
  countAttachments(dd.file("anhaenge"), f);
  f.vaultKeySize = vaultKeyIfAny(app).size();
  const KeyFileState key = machineKeyFile(dd.keys());
  f.keyFile = key.path;
  // The mask 077 selects the rights of group and others: mode 0600 leaves 0 and passes, 0640
  // leaves 040 and fails. The key must also lie outside the data folder, so that a copy of the
  // folder does not carry it along.
  f.keyFileSafe = key.exists && (key.mode & 077) == 0 && !pathWithin(key.path, f.dataDir);
  f.rightsMarker = fileExists(dd.file(DataDir::kRightsMarker));
  f.dirOwnerOnly = ownerOnlyDir(f.dataDir);
  try {
    const RecoveryBlob r = readRecovery(dd);
    f.recoveryCreated = r.Created;
    f.recoveryHint = r.Hint;
  } catch (const std::exception&) {
    // no recovery file: the check says so
  }

  Backups backups(app.store());
  app.store().Read([&](const Tx& tx) {
    f.mfaRequired = tx.SettingStr("mfaRequired", "") == "true";
    f.sessionIdleMinutes = settingNum(tx, "sessionIdleMinutes", 120);
    f.purgeDeletedDays = settingNum(tx, "purgeDeletedDays", 90);
    f.secLogMonths = settingNum(tx, "secLogMonths", 24);
    f.backupKeep = settingNum(tx, "backupKeep", 14);
    s.backupHour = settingNum(tx, "backupHour", 2);
    f.allowedNetworks = tx.SettingStr("allowedNetworks", "privat");
    s.backupDirSetting = tx.SettingStr("backupDir", "");
    // Passes the open transaction on, so the folder comes from the same state as the other
    // settings.
    f.backupDir = backups.backupDir(tx);
    const auto& settings = tx.D().Settings;
    if (auto it = settings.find("backupLast"); it != settings.end() && it->second.is_object())
      f.backupLast = it->second;
    const auto& secrets = tx.D().Secrets;
    auto secret = [&secrets](const std::string& k) {
      auto it = secrets.find(k);
      return it == secrets.end() ? std::string() : it->second;
    };
    // 90 days are 7,776,000 seconds.
    const int64_t staleBefore = f.now.sec - 90 * 86400;
    for (const Obj* u : tx.Live("User")) {
      // Only live users who may log in, have a stored password and have console rights are listed;
      // the others are skipped one condition at a time.
      if (!u->B("loginEnabled")) continue;
      const std::string hash = secret("pw:" + u->ID);
      if (hash.empty()) continue;
      const Perm perm = permFor(tx, *u);
      if (!perm.Console()) continue;
      SecAccount a;
      a.name = u->S("displayName");
      a.secondFactor = secrets.count("totp:" + u->ID) > 0;
      a.oldHash = passwordNeedsRehash(hash);
      a.admin = perm.Admin();
      const Time last = u->T("lastLogin");
      // The zero time means that no login is recorded. The age of the account counts instead: one
      // created 100 days ago and never used is stale, one created 10 days ago is not.
      const bool hasLast = last.sec != Time::kZeroUnix || last.nsec != 0;
      a.stale = hasLast ? last.sec < staleBefore : u->Created.sec < staleBefore;
      f.accounts.push_back(std::move(a));
    }
  });
  if (SecLog* log = secLog(app)) {
    const SecLog::Verified v = log->verify();
    f.logEntries = v.count;
    f.logProblem = v.problem;
  } else {
    f.logProblem = "kein Sicherheitsprotokoll";
  }
  // Either sign is enough: a certificate fingerprint of the server itself, or cookies set to
  // secure.
  f.tls = !app.tlsFingerprint.empty() || app.secureCookies;
  f.tlsFingerprint = app.tlsFingerprint;
  f.listenAddr = app.listenAddr;
  // A guard compiled just for this question from the setting read above; it filters no requests.
  NetGuard guard;
  guard.compile(f.allowedNetworks);
  f.netAdmitsEveryone = guard.admitsEveryone();

  app.store().Read([&](const Tx& tx) {
    const auto& secrets = tx.D().Secrets;
    for (const Obj* o : tx.Live("Organisation")) {
      const rcPolicy rc = orgRCPolicy(tx, o->ID);
      ++f.orgs;
      f.orgsMFA += rc.RequireMFA;
      f.orgsIdleLimit += rc.IdleMinutes > 0;
      f.orgsRecord += rc.Record;
      // Unattended access is switched on, but its approval does not hold at f.now.
      if (o->B("rcUnattended") && !rc.unattendedValid(f.now))
        f.unattendedWithoutApproval.push_back(o->S("displayName"));
      // Counts organisations with a stored "vnc:" secret whose list of allowed networks is empty
      // or only blanks.
      if (secrets.count("vnc:" + o->ID) > 0 && trimSpace(o->S("rcAllow")).empty())
        ++f.orgsDirectWithoutNet;
    }
  });
  return s;
}

void hSecStatus(App& app, ResponseWriter& w, Request&, const Perm&) {
  const StatusFacts s = gatherFacts(app);
  const std::vector<SecCheck> checks = evaluateSecurityChecks(s.f);
  std::string out;
  JsonWriter j(out);
  j.beginObject();
  j.key("checks");
  j.beginArray();
  int64_t ok = 0;
  for (const SecCheck& c : checks) {
    c.writeJson(j);
    // The comparison adds 1 or 0, so ok ends as the number of checks in state "ok", to be read
    // against "total".
    ok += c.State == "ok";
  }
  j.endArray();
  j.key("ok");
  j.integer(ok);
  j.key("total");
  j.integer(static_cast<int64_t>(checks.size()));
  j.key("dataDir");
  j.string(s.f.dataDir);
  j.key("backupDir");
  j.string(s.f.backupDir);
  j.key("keyProtection");
  j.string("file");
  j.key("tlsFingerprint");
  j.string(s.f.tlsFingerprint);
  j.key("settings");
  j.beginObject();
  j.key("mfaRequired");
  j.boolean(s.f.mfaRequired);
  j.key("sessionIdleMinutes");
  j.integer(s.f.sessionIdleMinutes);
  j.key("purgeDeletedDays");
  j.integer(s.f.purgeDeletedDays);
  // The setting as entered, which may be empty; the "backupDir" further up is the folder in
  // effect.
  j.key("backupDir");
  j.string(s.backupDirSetting);
  j.key("backupKeep");
  j.integer(s.f.backupKeep);
  j.key("backupHour");
  j.integer(s.backupHour);
  j.key("secLogMonths");
  j.integer(s.f.secLogMonths);
  j.key("allowedNetworks");
  j.string(s.f.allowedNetworks);
  j.endObject();
  j.endObject();
  writeJSONText(w, std::move(out));
}

void hSecRecovery(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  // The store's clock, which the sessions read too, so both agree on how old a
  // confirmation is.
  if (needReauth(w, p, app.store().Read([](const Tx& tx) { return tx.now(); }))) return;
  const std::string vault = vaultKeyIfAny(app);
  std::string code;
  try {
    // vault may be empty here, on a server without one. If this throws, the answer is 500 and no
    // "key.recovery" entry is written.
    code = createRecovery(app.store().dataDir(), app.store().key(), vault);
  } catch (const std::exception& e) {
    return jsonErr(w, 500, e.what());
  }
  const AuditCaller who = callerOf(p);
  // The log gets only the last five characters, enough to tell codes apart: of eleven, substr
  // starts at 6. The length test keeps the unsigned subtraction from wrapping on a shorter code.
  // The full code goes only into the answer below.
  audit(secLog(app), &q, &who, "key.recovery",
        "endet auf …" + code.substr(code.size() >= 5 ? code.size() - 5 : 0), true);
  std::string out;
  JsonWriter j(out);
  j.beginObject();
  j.key("code");
  j.string(code);
  j.key("dataDir");
  j.string(app.store().dir());
  j.endObject();
  writeJSONText(w, std::move(out));  // sets "Cache-Control: no-store"
}

void addSecurityRoutes(Routes& r) {
  App& app = r.app();
  // Turns a plain handler function into a route callback. The function pointer is copied, but app
  // is held by reference and has to outlive the routes.
  auto bind = [&app](void (*h)(App&, ResponseWriter&, Request&, const Perm&)) {
    return [&app, h](ResponseWriter& w, Request& q, const Perm& p) { h(app, w, q, p); };
  };
  r.admin("GET /api/security/log", bind(hSecLog));
  r.admin("GET /api/security/log.csv", bind(hSecLogCSV));
  r.admin("POST /api/security/log/verify", bind(hSecLogVerify));
  r.admin("GET /api/security/status", bind(hSecStatus));
  r.admin("POST /api/security/recovery", bind(hSecRecovery));
  r.admin("GET /api/security/report.pdf", bind(hSecReport));
  addSettingsRoutes(r);
  addOutboxExportRoutes(r);
}

Module makeSecurity() {
  Module m;
  m.name = "security";
  m.routes = addSecurityRoutes;
  return m;
}

}  // namespace

const Module& securityModule() {
  static const Module m = makeSecurity();
  return m;
}

// Keeps what follows the last slash or backslash, so that a month from a request cannot name
// another folder: "../x/2031-04" becomes "2031-04". Text without a separator is returned
// unchanged, and text ending in one gives an empty name.
std::string secLogMonthName(std::string_view month) {
  const size_t cut = month.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? month : month.substr(cut + 1));
}

// Gathers everything anew on each call, including the walk over the attachments and the
// verification of the log, so it is too costly for frequent use.
std::vector<SecCheck> securityChecks(App& app) {
  return evaluateSecurityChecks(gatherFacts(app).f);
}

}  // namespace pelkar
