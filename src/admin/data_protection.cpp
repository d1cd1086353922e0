/*
 * Ties backups, the purge and attachment encryption to the server through one module record, which
 * names the attach hook, the routes, a start-up task, two jobs and two command-line roles.
 * Handlers and jobs reach the shared DataProtection through dataProtection(app), so the attach
 * hook has to run before them. A manual backup or check runs on the request's thread, the daily
 * one on a thread of its own, and the outcomes go to the security log. mu_ covers the two thread
 * handles and the time of the last purge; the thread bodies never take it, so waiting for them
 * under it cannot deadlock.
 */
#include "admin/data_protection.h"

#include <chrono>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "auth/seclog.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/log.h"
#include "model/events.h"
#include "server/access.h"
#include "server/app.h"
#include "server/cli.h"
#include "server/json_io.h"
#include "server/routes.h"
#include "server/tasks.h"
#include "store/attachments.h"
#include "store/purge.h"
#include "store/read_slices.h"
#include "store/restore_commands.h"
#include "store/store.h"
#include "store/write_slices.h"

namespace pelkar {
namespace {

// Records something the server did by itself, so there is no request or caller to name and the
// entry gets the fixed server user. Does nothing when there is no security log.
void addServerEvent(App& app, std::string_view event, std::string detail, bool ok) {
  SecLog* log = secLog(app);
  if (!log) return;
  SecEvent e;
  e.User = std::string(kSecLogServerUser);
  e.Event = std::string(event);
  e.Detail = std::move(detail);
  e.OK = ok;
  log->add(std::move(e));
}

std::string folderName(const BackupResult& r) {
  return baseName(r.Snapshot);
}

// Two kinds of failure differ here: an exception from create is answered with 500, while a backup
// that was written but did not verify still gets the normal result JSON. Both are logged as
// "backup.fail".
void hBackupNow(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const AuditCaller who{p.Name, p.UserID};
  BackupResult r;
  try {
    r = dataProtection(app).backups().create("manuell durch " + p.Name);
  } catch (const std::exception& e) {
    audit(secLog(app), &q, &who, "backup.fail", e.what(), false);
    jsonErr(w, 500, e.what());
    return;
  }
  const std::string tail = r.Verified ? std::string(", geprüft") : " – " + r.Problem;
  audit(secLog(app), &q, &who, r.Verified ? "backup" : "backup.fail",
        fmt::format("{} ({} Objekte, {} Anhänge){}", folderName(r), r.Objects, r.Attachments, tail),
        r.Verified);
  writeJSON(w, backupResultJson(r));
}

void hBackupVerify(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  Backups& b = dataProtection(app).backups();
  const std::string dir = b.backupDir();
  const std::vector<std::string> snaps = b.snapshots(dir);
  if (snaps.empty()) {
    jsonErr(w, 404, "Noch keine Sicherung vorhanden");
    return;
  }
  // Checks the last snapshot in the list; the list is known not to be empty here. This runs before
  // the write transaction below, so writers wait only for the result to be stored, not for the
  // check.
  const BackupResult r = b.verify(joinPath(dir, snaps.back()));
  const AuditCaller who{p.Name, p.UserID};
  audit(secLog(app), &q, &who, "backup.verify",
        fmt::format("{}: {}", snaps.back(), r.Verified ? std::string("in Ordnung") : r.Problem),
        r.Verified);
  // Keeps the outcome, good or bad, in the settings under "backupVerified", replacing the one
  // before and stamped with the transaction's own time.
  app.store().Write([&](Tx& tx) {
    Json v = Json::object();
    v["at"] = formatRFC3339Nano(tx.now());
    v["snapshot"] = snaps.back();
    v["ok"] = r.Verified;
    v["problem"] = r.Problem;
    tx.Settings()["backupVerified"] = std::move(v);
  });
  writeJSON(w, backupResultJson(r));
}

void addRoutes(Routes& r) {
  App& app = r.app();
  r.admin("POST /api/security/backup",
          [&app](ResponseWriter& w, Request& q, const Perm& p) { hBackupNow(app, w, q, p); });
  r.admin("POST /api/security/backup/verify",
          [&app](ResponseWriter& w, Request& q, const Perm& p) { hBackupVerify(app, w, q, p); });
}

// Plain files of an earlier version are encrypted once, in the background, while the server
// already serves: reading accepts both forms.
void migrateTask(App& app, std::stop_token) {
  const MigrateResult m = migrateAttachments(app.store().dataDir(), app.store().key());
  // The count and the error are independent: a run that encrypted some files and then met a
  // problem logs both lines.
  if (m.encrypted > 0) logf("Anhänge verschlüsselt: {}", m.encrypted);
  if (!m.error.empty()) logf("Anhänge verschlüsseln: {}", m.error);
}

Module make() {
  Module m;
  m.name = "dataProtection";
  m.attach = [](App& a) { a.attached().emplace<DataProtection>(a); };
  m.routes = addRoutes;
  m.tasks = {{"Anhänge verschlüsseln", migrateTask}};
  // The backup job works inside the pass's transaction. The purge has nullptr in that place and
  // takes the Store instead, because it opens its own short reads and writes.
  m.jobs = {
      {"Datensicherung",
       [](App& a, Tx& tx, const Time& now) { dataProtection(a).dailyBackup(tx, now); }},
      {"Bereinigung gelöschter Elemente", nullptr, 0,
       [](App& a, Store& store, const Time& now) { dataProtection(a).purge(store, now); }},
  };
  m.roles = {
      {{"sicherung-wiederherstellen"},
       [](const RoleCall& c) { return runRestoreBackup(c.args, defaultDataDir()); },
       {{10, "sicherung-wiederherstellen --von SICHERUNGSSTAND [--data ORDNER]", ""}}},
      {{"schluessel-wiederherstellen"},
       [](const RoleCall& c) { return runRestoreKey(c.args, defaultDataDir()); },
       {}},
  };
  return m;
}

}  // namespace

DataProtection::DataProtection(App& app) : app_(app), backups_(app.store()) {}

// The threads use app_ and backups_, so they have to end while both still exist.
DataProtection::~DataProtection() {
  join();
}

// Moves the handles out under the lock and waits without it, so a long backup does not hold up
// whoever needs mu_. A later call finds empty handles and returns at once.
void DataProtection::join() {
  std::jthread daily, removal;
  {
    std::lock_guard lock(mu_);
    daily = std::move(daily_);
    removal = std::move(removal_);
  }
  if (daily.joinable()) daily.join();
  if (removal.joinable()) removal.join();
}

void DataProtection::dailyBackup(Tx& tx, const Time& now) {
  if (app_.demo || !Backups::dailyDue(tx, now)) return;
  // "backupLast" changes only when a backup ends: while this one runs the check stays
  // due, and starting again would make a second snapshot and prune a good one.
  if (!backups_.tryStartDaily()) return;
  std::lock_guard lock(mu_);
  if (daily_.joinable()) daily_.join();  // finished: the guard was free
  daily_ = std::jthread([this] {
    // An exception leaving a thread's function would end the process, so a failed backup becomes a
    // log entry here, and endDaily below is still reached.
    try {
      const BackupResult r = backups_.create("automatisch");
      if (r.Verified) {
        addServerEvent(app_, "backup",
                       fmt::format("automatisch: {} ({} Objekte, {} Anhänge, geprüft)",
                                   folderName(r), r.Objects, r.Attachments),
                       true);
      } else {
        addServerEvent(app_, "backup.fail", "Prüfung: " + r.Problem, false);
      }
    } catch (const std::exception& e) {
      addServerEvent(app_, "backup.fail", e.what(), false);
    }
    backups_.endDaily();
  });
}

void DataProtection::purge(Store& store, const Time& now, const std::function<void()>& afterLooks) {
  {
    // The time is noted before the search, so a run that finds nothing or fails also counts for
    // the hour. Exactly one hour later is still too early: after a run at 10:00:00, 11:00:00
    // returns and 11:00:01 goes on.
    std::lock_guard lock(mu_);
    if (!lastPurge_.isZero() && since(lastPurge_, now) <= std::chrono::hours(1)) return;
    lastPurge_ = now;
  }
  // Found in short reads and removed in short writes, so that a writer waits for one of them,
  // not for a walk of every object; each write judges its objects again, so that one restored
  // meanwhile stays.
  const std::vector<std::string> found = findPurgeable(SlicedReads(store), now);
  if (found.empty()) return;
  if (afterLooks) afterLooks();
  // batch holds what the current write removed, ids what all finished writes removed. The files
  // are deleted by ids.
  std::vector<std::string> ids, batch;
  std::optional<std::chrono::nanoseconds> limit;
  // Hands ids to the removal thread, after waiting for the one of an earlier purge. Called on
  // success and on failure alike; with nothing removed it starts no thread and logs nothing.
  const auto removeFiles = [&] {
    if (ids.empty()) return;
    std::lock_guard lock(mu_);
    if (removal_.joinable()) removal_.join();
    // The files go after the writes; they belong to objects that no longer exist, so nothing
    // reads them meanwhile.
    removal_ = std::jthread([this, ids = std::move(ids)] {
      removeAttachments(app_.store().dataDir(), ids);
      addServerEvent(
          app_, "purge",
          fmt::format("{} gelöschte Elemente nach Ablauf der Frist endgültig entfernt", ids.size()),
          true);
    });
  };
  try {
    writeInSlices(
        store, found.size(),
        [&](Tx& tx) {
          // Read again in each write, so a changed period counts from the next slice on. Without a
          // limit the slice removes nothing.
          limit = purgeLimitOf(tx);
          batch.clear();
        },
        [&](Tx& tx, size_t i) {
          const Obj* o = tx.Get(found[i]);
          // Skips an object that is already gone or no longer purgeable since the search.
          if (!limit || !o || !purgeable(*o, now, *limit)) return;
          tx.Remove(found[i]);
          removeObjectSecrets(tx, found[i]);
          batch.push_back(found[i]);
        },
        [&](Tx& tx) {
          if (batch.empty()) return;
          if (const ModelEvents* events = modelEvents(tx)) events->objectsPurged(tx, batch);
          // Added only at the end of the write: if something throws earlier, this batch stays out
          // of ids and its files are kept.
          ids.insert(ids.end(), batch.begin(), batch.end());
        });
  } catch (...) {
    // What the writes before the failed one removed is gone for good: its files too.
    removeFiles();
    throw;
  }
  removeFiles();
}

DataProtection& dataProtection(App& app) {
  DataProtection* d = app.attached().find<DataProtection>();
  if (!d) throw Error("Datensicherung nicht angelegt");
  return *d;
}

const Module& dataProtectionModule() {
  // Built on the first call and shared by all later ones.
  static const Module m = make();
  return m;
}

}  // namespace pelkar
