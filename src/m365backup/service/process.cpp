/*
 * Starts the backup service and builds the table of workloads it runs. mbNewService fills and
 * checks a registry first, then loads or makes the master key, then publishes each customer record
 * that opens and closes off jobs left by a killed process. mbRegistry::add derives the kind sets
 * from one workload entry and notes duplicates, which mbCheckRegistry later turns into an error.
 * mbRunAll combines the registered parts into the single job "all". Shutdown runs the other way:
 * the destructor stops the context and waits for the runners.
 */
#include "m365backup/service/process.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "base/version.h"
#include "m365backup/service/api_repo.h"
#include "m365backup/service/jobs.h"
#include "m365backup/service/maintenance.h"
#include "m365backup/service/testrestore.h"

namespace pelkar {

// ---- the process state ----

mbService::mbService(std::string dataDir_, std::string master_, std::string secret_,
                     FileSystem& fs_)
    : dataDir(std::move(dataDir_)),
      master(std::move(master_)),
      secret(std::move(secret_)),
      fs(fs_) {}

mbService::~mbService() {
  // Dropping the link first waits out a callback running on another thread, so none can touch
  // stop_ later. The runners use this object's members, so these may go only after waitJobs
  // returns.
  parentLink_.reset();
  stop_.request_stop();
  waitJobs();
}

void mbService::setContext(std::stop_token parent) {
  // If `parent` has already ended, the callback runs right here and the service context starts out
  // stopped.
  parentLink_.emplace(std::move(parent), std::function<void()>([this] { stop_.request_stop(); }));
}

std::string mbLoadMaster(const std::string& dir) {
  const std::string path = joinPath(dir, kMbMasterFile);
  std::string text;
  try {
    text = readFile(path);
  } catch (const Error& e) {
    // Only a missing file leads to a new key. Going on after any other read error would replace
    // the key under which the existing state is encrypted.
    if (!e.notFound()) throw;
    std::string key = randomBytes(32);
    std::error_code ec;
    const bool made = std::filesystem::create_directories(dir, ec);
    if (ec) throw Error(fmt::format("Datenordner {}: {}", dir, ec.message()), ec);
    // create_directories gives false for a folder that already existed, whose mode is then left
    // alone.
    if (made) ::chmod(dir.c_str(), 0700);
    // Stored before it is returned: if the write throws, nothing can have been encrypted under a
    // key that exists nowhere.
    writeFileAtomic(path, base64Encode(key) + "\n", 0600);
    logf("Neuer Hauptschlüssel erzeugt: {} – getrennt sichern (Tresor)!", path);
    return key;
  }
  // The key opens every customer's state: a file others may read gives it away.
  struct stat st {};
  // The mask 077 covers the group and other bits: 0640 leaves 040 and is refused, 0600 and 0400
  // leave 0.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    throw Error(fmt::format("Hauptschlüssel {}: Dateirechte {:04o} zu offen (erwartet 0600)", path,
                            unsigned(st.st_mode & 07777)));
  }
  std::optional<std::string> key = base64Decode(trimSpace(text));
  if (!key || key->size() != 32) throw Error("Hauptschlüssel beschädigt");
  return *key;
}

std::unique_ptr<mbService> mbNewService(const std::string& dataDir, const std::string& secret,
                                        const mbRegistrations& regs, FileSystem* fs) {
  // A workload with a part missing stops the start before anything is read or written.
  mbRegistry reg;
  for (mbRegistration r : regs) r(reg);
  mbCheckRegistry(reg);
  std::string master = mbLoadMaster(dataDir);
  auto svc = std::make_unique<mbService>(dataDir, std::move(master), secret, fs ? *fs : realFS());
  mbCleanTmp(dataDir);
  svc->reg = std::move(reg);
  std::error_code ec;
  // With `ec`, a "kunden" folder that can't be opened, as on a first start, gives an empty loop
  // instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(joinPath(dataDir, "kunden"), ec)) {
    const std::string name = entry.path().filename().string();
    // Folders of names that are no customer id were never written by this service.
    if (!mbValidCustomerID(name)) continue;
    try {
      mbTenant t = svc->loadTenant(name);
      if (t.CustomerID != name) continue;
      svc->tenants[name] = std::make_shared<const mbTenant>(std::move(t));
    } catch (const std::exception&) {
      continue;
    }
    svc->recordKilledJobs(name);
  }
  return svc;
}

namespace {
// Evaluated at compile time. The length test inside the loop also keeps substr in range: a name
// longer than the host returns false before it. For a six-letter name the rest compared starts at
// index 6, "-archiv.local".
constexpr bool journalHostNamesProduct() {
  const std::string_view name = kProductName;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? char(name[i] - 'A' + 'a') : name[i];
    if (i >= kMbJournalDefaultHost.size() || kMbJournalDefaultHost[i] != c) return false;
  }
  return kMbJournalDefaultHost.substr(name.size()) == "-archiv.local";
}
static_assert(journalHostNamesProduct(), "the receiver's default name follows the product's");
}  // namespace

std::string mbJournalHost() {
  const char* listen = std::getenv("M365B_SMTP_LISTEN");
  if (!listen || !*listen) return "";
  const char* host = std::getenv("M365B_SMTP_HOST");
  // A host of blanks only trims to nothing and so gets the default, like an unset one.
  const std::string_view h = host ? trimSpace(host) : std::string_view();
  return std::string(h.empty() ? kMbJournalDefaultHost : h);
}

// ---- the registries ----

void mbRegistry::add(mbWorkloadKind w) {
  workloads[w.job] = w.backup;
  graphKinds.insert(w.job);
  changingKinds.insert(w.job);
  if (!w.restore.empty()) {
    writeKinds.insert(w.restore);
    auditKinds.insert(w.restore);
    maskedKinds.insert(w.restore);
  }
  // "all" becomes a known kind only through a last part, matching mbRunAll, which yields no job
  // without one.
  if (w.all == mbAllPart::last) {
    graphKinds.insert("all");
    changingKinds.insert("all");
  }
  if (w.stateLive) stateLive.push_back(w.stateLive);
  for (mbWorkloadKind& had : kinds) {
    // One equal name is enough for a duplicate: after job "a" with snapshot "x", job "b" with
    // snapshot "x" replaces the entry and "b" is noted in `twice`. `w` is moved from here, so the
    // sets above must be filled first.
    if (had.job != w.job && had.snapshot != w.snapshot) continue;
    // Kept for mbCheckRegistry; the later one takes the place, so that nothing reads two.
    twice.push_back(w.job.empty() ? w.snapshot : w.job);
    had = std::move(w);
    return;
  }
  kinds.push_back(std::move(w));
}

// Null for an unknown kind. The pointer leads into `kinds`, where a later add may overwrite or
// move the entry, so look up only once registration is done.
const mbWorkloadKind* mbRegistry::bySnapshot(const std::string& kind) const {
  for (const mbWorkloadKind& w : kinds) {
    if (w.snapshot == kind) return &w;
  }
  return nullptr;
}

const mbWorkloadKind* mbRegistry::byJob(const std::string& kind) const {
  for (const mbWorkloadKind& w : kinds) {
    if (w.job == kind) return &w;
  }
  return nullptr;
}

void mbCheckRegistry(const mbRegistry& r) {
  for (const mbWorkloadKind& w : r.kinds) {
    const std::string name = w.job.empty() ? w.snapshot : w.job;
    // Conditional parts are written as implications: `!w.times || enabled` holds for a workload
    // without times and demands the switch from one with them.
    const std::pair<const char*, bool> parts[] = {
        {"Auftragsart", !w.job.empty()},
        {"Stand-Art", !w.snapshot.empty()},
        {"Sicherung", bool(w.backup)},
        {"benötigte Blobs", bool(w.live)},
        {"Statistik", bool(w.figures)},
        {"Notfall-Export", bool(w.exportTo)},
        {"Zeitplan-Schalter", !w.times || bool(w.enabled)},
        {"Status-Schalter", w.label.empty() || bool(w.enabled)},
        {"Schalter für den Lauf \"all\"", w.all != mbAllPart::first || bool(w.enabled)},
        {"Name für den Lauf \"all\"", w.all != mbAllPart::first || !w.label.empty()}};
    for (const auto& [part, there] : parts) {
      if (!there) throw Error(fmt::format("Arbeitslast {} unvollständig: {} fehlt", name, part));
    }
  }
  // Comes after the parts check, so two entries without a job name, which add counts as
  // duplicates, are reported as incomplete.
  if (!r.twice.empty()) throw Error(fmt::format("Arbeitslast {} doppelt angemeldet", r.twice[0]));
  const mbWorkloadKind* last = nullptr;
  for (const mbWorkloadKind& w : r.kinds) {
    if (w.all != mbAllPart::last) continue;
    if (last) {
      throw Error(
          fmt::format("Lauf \"all\" hat mehr als einen letzten Teil ({}, {})", last->job, w.job));
    }
    last = &w;
  }
}

mbWorkload mbRunAll(const mbRegistry& r) {
  // Each part's job as the runner starts it alone (mbWorkloads), copied: the job may outlive
  // a registry that a test refills.
  auto job = [&r](const mbWorkloadKind& w) {
    auto it = r.workloads.find(w.job);
    return it == r.workloads.end() ? w.backup : it->second;
  };
  std::vector<std::tuple<mbWorkload, mbPolicySwitch, std::string>> before;
  mbWorkload last;
  for (const mbWorkloadKind& w : r.kinds) {
    if (w.all == mbAllPart::first) before.emplace_back(job(w), w.enabled, w.label);
    if (w.all == mbAllPart::last) last = job(w);
  }
  // An empty function, which callers can test for, when no workload closes the run.
  if (!last) return {};
  // The last part runs after all the first ones, wherever it was registered. A first part that
  // throws leaves a warning under its label and the next one still runs; an exception from the
  // last part leaves the job.
  return [before = std::move(before), last](mbJob& job, const CancelCtx& ctx) {
    for (const auto& [fn, enabled, label] : before) {
      // The switch is asked when the part's turn comes, with the policy of the job's own record,
      // not when the run is put together.
      if (!job.t || !enabled(job.t->Policy)) continue;
      try {
        fn(job, ctx);
      } catch (const std::exception& e) {
        job.warn(label + ": " + e.what());
      }
    }
    last(job, ctx);
  };
}

void mbRegisterCore(mbRegistry& r) {
  // Only the kinds of what is no workload of the table: a workload's come with its entry
  // (mbRegistry::add), the test restore's with its registration.
  r.graphKinds.insert("archive");
  r.auditKinds.insert({"archiveverify", "umzug"});
  // An assignment, unlike the inserts around it: exclusive kinds added by an earlier registration
  // would be lost, so others must be added after this point.
  r.exclusiveKinds = {"maintenance", "umzug"};
  r.changingKinds.insert({"archive", "maintenance"});
  mbRegisterTestRestore(r);
  mbRegisterMaintenance(r);
}

}  // namespace pelkar
