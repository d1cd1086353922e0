/*
 * Runs each backup job of a customer on its own thread, from admission to the lasting record of
 * its outcome. startJob admits one job per customer, writes a marker file and starts a runner;
 * runJob then opens the repository, calls the workload, settles the status and frees the customer
 * again. Every run ends up in an encrypted run list, and some kinds also add an entry to a
 * hash-chained audit log. Markers left behind by an ended process are turned into cancelled runs
 * by recordKilledJobs. The service's `mu` guards the running table, each job's own `mu` its
 * fields, and `runnersMu_` the threads, which startJob and waitJobs join.
 */
#include "m365backup/service/jobs.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/local_time.h"
#include "base/log.h"
#include "m365backup/backend/holder.h"
#include "m365backup/backend/repo_lock.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/graph.h"
#include "m365backup/service/process.h"
#include "m365backup/service/state.h"
#include "m365backup/service/stats.h"

namespace pelkar {

namespace {

// At 300 entries warn() adds one closing line, so the list stops growing at 301.
constexpr size_t kMaxWarnings = 300;
constexpr size_t kRecordWarnings = 50;
// When a run list grows past this, the oldest records at its front are dropped.
constexpr size_t kMaxRunRecords = 400;
// runJob compares this with the end of an error text, so a cancellation is still recognised when
// other text such as "Repository: " stands before it.
constexpr std::string_view kCancelText = "Vorgang abgebrochen";
constexpr std::string_view kMarkerDir = "laufend";

// Path relative to the customer's directory: the id "abc" gives "laufend/abc.enc".
// recordKilledJobs gets the id back by cutting the last four characters, so the ending must stay
// ".enc" in both places.
std::string markerRel(const std::string& jobID) {
  return fmt::format("{}/{}.enc", kMarkerDir, jobID);
}

// Decides where mbScrub ends an address. Other punctuation, such as a comma or a closing bracket,
// counts as part of the address and is dropped with the rest when it follows a "?" or "#".
bool scrubStop(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '"' || c == '\'';
}

// The length of "http://" or "https://" at the start of `s`, 0 when neither.
size_t schemeAt(std::string_view s) {
  if (s.starts_with("http://")) return 7;
  if (s.starts_with("https://")) return 8;
  return 0;
}

// "YYYYMMDD-HHMMSS" of a UTC instant.
std::string jobStamp(const Time& t) {
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections below. The zero padding
  // makes the text order of the stamps their time order, which the sort in recordKilledJobs relies
  // on.
  const std::time_t secs = static_cast<std::time_t>(t.sec);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string localHHMM(const Time& t) {
  return date::format("%H:%M", toLocal(t));
}

// The position in `f` alone decides the key, so callers must fill it in the order of kKeys.
// audit() reads old entries and builds the new one in that same order.
void writeAuditEntry(JsonWriter& w, const std::string (&f)[6]) {
  static constexpr std::string_view kKeys[6] = {"time", "event", "actor", "detail", "prev", "hash"};
  w.beginObject();
  for (size_t i = 0; i < 6; ++i) {
    w.key(kKeys[i]);
    w.string(f[i]);
  }
  w.endObject();
}

}  // namespace

std::string mbScrub(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t scheme = schemeAt(text.substr(i));
    if (scheme == 0) {
      out.push_back(text[i++]);
      continue;
    }
    size_t end = i + scheme;
    while (end < text.size() && !scrubStop(text[end])) ++end;
    if (end == i + scheme) {  // "https://" alone is no address
      out.append(text.substr(i, scheme));
      i += scheme;
      continue;
    }
    const std::string_view url = text.substr(i, end - i);
    // Only the part before the first "?" or "#" is kept: a "?" at offset 20 of the address leaves
    // its first 20 characters, followed by the mark.
    const size_t cut = url.find_first_of("?#");
    if (cut == std::string_view::npos) {
      out.append(url);
    } else {
      out.append(url.substr(0, cut));
      out.append("?…");
    }
    // Continues at the stop character itself, which the next round copies like ordinary text.
    i = end;
  }
  return out;
}

// Constructor and destructor are defined here because the header only declares mbRepo, and
// destroying the unique_ptr to it needs the complete type.
mbJob::mbJob() = default;
mbJob::~mbJob() = default;

// Step keeps the text of the earlier phase until progress() replaces it.
void mbJob::setPhase(std::string phase, int64_t total) {
  std::lock_guard lock(mu);
  Phase = std::move(phase);
  Total = total;
  Done = 0;
}

void mbJob::progress(int64_t done, std::string step) {
  std::lock_guard lock(mu);
  Done = done;
  Step = std::move(step);
}

// Takes `mu` itself, so a workload must not hold it when calling. The text is scrubbed before
// locking, which keeps the lock short.
void mbJob::warn(std::string_view text) {
  std::string clean = mbScrub(text);
  std::lock_guard lock(mu);
  if (Warnings.size() < kMaxWarnings) {
    Warnings.push_back(std::move(clean));
  } else if (Warnings.size() == kMaxWarnings) {
    // Reached at exactly 300 entries. With this line the size is 301, neither branch matches any
    // more, and later warnings vanish.
    Warnings.emplace_back("… weitere Meldungen unterdrückt");
  }
}

void mbJob::warnOnce(const std::string& key, std::string_view text) {
  {
    // The inner block releases `mu` before warn() locks it again; the mutex is not recursive, so
    // calling warn() inside the block would deadlock.
    std::lock_guard lock(mu);
    if (!warned.insert(key).second) return;
  }
  warn(text);
}

// Does not lock: the caller must hold `mu`, as snapshot() does. Items and Bytes are atomic and may
// still grow while the object is written.
void mbJob::writeJSON(JsonWriter& w) {
  auto text = [&w](std::string_view k, const std::string& v) {
    w.key(k);
    w.string(v);
  };
  w.beginObject();
  text("id", ID);
  text("kind", Kind);
  text("customer", Customer);
  w.key("started");
  w.time(Started);
  w.key("finished");
  w.time(Finished);
  text("status", Status);
  text("phase", Phase);
  text("step", Step);
  w.key("done");
  w.integer(Done);
  w.key("total");
  w.integer(Total);
  w.key("items");
  w.integer(Items.load());
  w.key("bytes");
  w.integer(Bytes.load());
  w.key("warnings");
  if (Warnings.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const std::string& s : Warnings) w.string(s);
    w.endArray();
  }
  if (!Error.empty()) text("error", Error);
  w.key("result");
  w.value(Result);
  if (!Actor.empty()) text("actor", Actor);
  if (!Reason.empty()) text("reason", Reason);
  if (!Trigger.empty()) text("trigger", Trigger);
  w.endObject();
}

// Copies the state as JSON text under `mu` and does the parsing and arithmetic after releasing it,
// so a reader hardly delays the workload. Must be called without `mu` held.
Json mbJob::snapshot() {
  std::string json;
  Time started, finished;
  std::shared_ptr<mbGraph> client;
  {
    std::lock_guard lock(mu);
    JsonWriter w(json);
    writeJSON(w);
    started = Started;
    finished = Finished;
    // The copied pointer keeps the client alive for reading its counters after the lock is gone.
    client = g;
  }
  Json snap = parseJson(json);
  // A running job is measured up to the present, a finished one up to Finished, so its duration no
  // longer changes. For example, 10485760 bytes in 5 seconds give 10 / 5 = 2 for "mbPerSecond".
  const Time end = finished.isZero() ? (svc ? svc->clock() : Time::now()) : finished;
  const double seconds = double(since(started, end).count()) / 1e9;
  snap["seconds"] = seconds;
  if (seconds > 0) snap["mbPerSecond"] = double(Bytes.load()) / 1048576.0 / seconds;
  if (client) {
    snap["requests"] = client->Requests.load();
    snap["throttled"] = client->Throttles.load();
  }
  return snap;
}

// ---- mbService: starting and running jobs ----

std::shared_ptr<mbJob> mbService::startJob(const std::string& customer, const std::string& kind,
                                           Json opts, mbWorkload workload) {
  mbCheckCustomerID(customer);
  auto job = std::make_shared<mbJob>();
  {
    // One lock covers both the look into `running` and the entry made at the end of the block, so
    // two simultaneous calls for a customer cannot both be admitted.
    std::lock_guard lock(mu);
    auto t = tenants.find(customer);
    if (t == tenants.end()) throw pelkar::Error("Kunde im Sicherungsdienst nicht eingerichtet");
    if (auto r = running.find(customer); r != running.end()) {
      throw pelkar::Error(fmt::format("es läuft bereits ein Auftrag ({} seit {})", r->second->Kind,
                                      localHHMM(r->second->Started)));
    }
    const Time now = clock().utc();
    job->svc = this;
    job->t = t->second;
    job->ID = jobStamp(now) + "-" + randHexN(3);
    job->Kind = kind;
    job->Customer = customer;
    job->Started = now;
    if (!opts.is_object()) opts = Json::object();
    // A positive "maxBytes" in the options wins over the policy; a missing, non-numeric, zero or
    // negative one falls back to it. Converting a double beyond the int64_t range is undefined, so
    // values from 9.2e18 up become the largest int64_t, while 1500.7 becomes 1500.
    if (const Json* m = findKeyFold(opts, "maxBytes");
        m && m->is_number() && m->get<double>() > 0) {
      const double limit = m->get<double>();
      job->maxBytes = limit >= 9.2e18 ? std::numeric_limits<int64_t>::max() : int64_t(limit);
    } else if (job->t->Policy.MaxBytesPerRun > 0) {
      job->maxBytes = job->t->Policy.MaxBytesPerRun;
    }
    auto optText = [&opts](const char* key, std::string& out) {
      if (auto it = opts.find(key); it != opts.end() && it->is_string())
        out = it->get<std::string>();
    };
    // Must come before `opts` is moved into the job below. An option that is missing or not a
    // string leaves its field empty, and writeJSON then omits it.
    optText("actor", job->Actor);
    optText("reason", job->Reason);
    optText("trigger", job->Trigger);
    job->opts = std::move(opts);
    mbJob* raw = job.get();
    // Stopping the service cancels the job through this callback; if the service has already been
    // stopped, the callback runs at once and the job starts out cancelled. It holds a raw pointer
    // because the job owns the callback: a shared_ptr would keep the job alive for as long as the
    // callback exists. Destroying the job unregisters the callback first.
    job->link_.emplace(stop_.get_token(), std::function<void()>([raw] { raw->cancel(); }));
    running[customer] = job;
  }
  // The marker that lets the next process record this job should this one be killed.
  try {
    // Written before the runner exists, so that runJob's removal at the end cannot come before
    // this write. A failure is only logged, and the job runs without a marker.
    writeEnc(customer, markerRel(job->ID),
             toJson(Json{{"job", job->snapshot()},
                         {"holder", mbHolderJSON(mbSelfHolder(job->ID + " " + kind))}}));
  } catch (const std::exception& e) {
    logf("Auftrag {}: Laufmarke nicht geschrieben: {}", job->ID, mbScrub(e.what()));
  }
  std::vector<std::thread> ended;
  {
    // The lock is held until the thread is in the map. Even a very short job can therefore not
    // report its id as ended before takeEndedRunners is able to find it.
    std::lock_guard lock(runnersMu_);
    ++runners_;
    std::thread runner(
        [this, job, w = std::move(workload)]() mutable { runJob(std::move(job), std::move(w)); });
    const std::thread::id id = runner.get_id();
    runnerThreads_.emplace(id, std::move(runner));
    ended = takeEndedRunners();
  }
  // Joined after the lock is released, so other runners can report their end meanwhile.
  for (std::thread& t : ended) t.join();
  return job;
}

// Hands over the threads that can be joined without a long wait. The caller must hold `runnersMu_`
// and must join the result, since destroying a joinable std::thread ends the process.
std::vector<std::thread> mbService::takeEndedRunners() {
  std::vector<std::thread> out;
  // With no runner left every thread in the map is finished, so all are taken at once. startJob
  // has just counted its own runner and so normally takes the path below, which picks the reported
  // ids only.
  if (runners_ == 0) {
    for (auto& [id, t] : runnerThreads_) out.push_back(std::move(t));
    runnerThreads_.clear();
    endedRunners_.clear();
    return out;
  }
  for (const std::thread::id& id : endedRunners_) {
    if (auto it = runnerThreads_.find(id); it != runnerThreads_.end()) {
      out.push_back(std::move(it->second));
      runnerThreads_.erase(it);
    }
  }
  endedRunners_.clear();
  return out;
}

// Body of a runner thread. Whatever the workload throws is turned into an error text, because an
// exception leaving a thread function would end the whole process.
void mbService::runJob(std::shared_ptr<mbJob> job, mbWorkload workload) {
  const CancelCtx ctx = job->ctx();
  std::string err;
  bool failed = false;
  // Declared outside the try block so that the store lock also covers the later Flush and the
  // statistics.
  std::unique_ptr<mbRepoLock> repoLock;
  try {
    const mbTenant& t = *job->t;
    try {
      std::shared_ptr<mbGraph> g = newGraph(t, t.Read);
      std::lock_guard lock(job->mu);
      job->g = std::move(g);
    } catch (const pelkar::Error&) {
      // Without a read client only the kinds in graphKinds fail; the others go on with `g` empty.
      if (reg.graphKinds.count(job->Kind)) throw;
    }
    if (reg.writeKinds.count(job->Kind) && t.Policy.RestoreEnabled && t.Write.ok()) {
      try {
        // A failure here is swallowed and leaves `gw` empty, so a workload that writes has to
        // check for it.
        job->gw = newGraph(t, t.Write);
      } catch (const pelkar::Error&) {
      }
    }
    // A job reads the index and the snapshots as the storage holds them: a copy this process
    // read before would let verify pass an index file the storage has lost or damaged since.
    try {
      job->repo = openRepo(ctx, t, true);
    } catch (const pelkar::Error& e) {
      rethrowWith("Repository: ", e);
    }
    // Beside the one job per customer of this process, the lock in the store keeps out every
    // other process and machine.
    repoLock = std::make_unique<mbRepoLock>(
        ctx, job->repo->st, job->repo->prefix, reg.exclusiveKinds.count(job->Kind) > 0,
        mbSelfHolder(job->ID + " " + job->Kind), clock, lockTimes);
    if (!workload) throw std::logic_error("keine Arbeitsfunktion für " + job->Kind);
    workload(*job, ctx);
    // Belongs inside the try block: if the last data cannot be written, the job counts as failed.
    job->repo->Flush(ctx);
  } catch (const pelkar::Error& e) {
    failed = true;
    err = e.what();
  } catch (const std::exception& e) {
    failed = true;
    err = fmt::format("interner Fehler: {}", e.what());
  } catch (...) {
    failed = true;
    err = "interner Fehler: unbekannte Ausnahme";
  }

  try {
    {
      std::lock_guard lock(job->mu);
      job->Finished = clock().utc();
      // Both conditions are needed. A job that breaks for another reason after a stop request
      // stays "failed", and one that completes despite the request keeps its normal result.
      if (failed && ctx.stopToken().stop_requested() &&
          std::string_view(err).ends_with(kCancelText)) {
        job->Status = "cancelled";
        job->Error = "abgebrochen";
      } else if (failed) {
        job->Status = "failed";
        job->Error = mbScrub(err);
      } else if (auto p = job->Result.find("partial"); p != job->Result.end() && *p == true) {
        job->Status = "partial";
      } else if (!job->Warnings.empty()) {
        job->Status = "warning";
      } else {
        job->Status = "ok";
      }
      if (job->repo) job->Result["repo"] = parseJson(mbRepoStatsJSON(job->repo->stats()));
    }
    if (job->repo && failed) {
      // What was stored before the error keeps its index, also after a cancellation; a slow
      // target gets a minute for it, so that a cancelled job ends.
      try {
        // Uses a fresh context because the job's own one may already be stopped.
        job->repo->Flush(CancelCtx().withTimeout(std::chrono::minutes(1)));
      } catch (const std::exception&) {
      }
    }
    if (job->repo && !failed) {
      // After the kinds that change what is stored the figures are stale at once; after the
      // others they are refreshed only when old.
      refreshStats(*job, CancelCtx(), reg.changingKinds.count(job->Kind) > 0);
    }
    // Released explicitly before the customer leaves `running`. Left to the end of the function,
    // it would still be held when the next job for this customer asks for it.
    repoLock.reset();
    recordJob(*job);
  } catch (const std::exception& e) {
    logf("Auftrag {}: Abschluss fehlgeschlagen: {}", job->ID, mbScrub(e.what()));
  }
  try {
    // Removed only after recordJob has had its turn: a process killed before this point leaves the
    // marker, and with it a trace of the run.
    fs.remove(joinPath(tdir(job->Customer), markerRel(job->ID)));
  } catch (const std::exception& e) {
    logf("Auftrag {}: Laufmarke bleibt: {}", job->ID, e.what());
  }
  {
    // The customer becomes free only now, after the run list has been written. appendRunRecord
    // reads, changes and rewrites that file without a lock of its own, so an earlier release would
    // let the next job's record collide with it.
    std::lock_guard lock(mu);
    if (auto r = running.find(job->Customer); r != running.end() && r->second == job)
      running.erase(r);
  }
  logf("Auftrag {} {} für {}: {} {}", job->ID, job->Kind, job->Customer, job->Status, job->Error);
  job->cancel();
  // The runner lets go of the job and of everything the workload captured before it counts itself
  // as ended.
  job.reset();
  workload = nullptr;
  std::lock_guard lock(runnersMu_);
  --runners_;
  endedRunners_.push_back(std::this_thread::get_id());
  runnersCv_.notify_all();
}

// Returns once every runner is finished and joined. A workload must not call it, since its own
// runner is still counted and the wait would never end.
void mbService::waitJobs() {
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(runnersMu_);
    runnersCv_.wait(lock, [this] { return runners_ == 0; });
    ended = takeEndedRunners();
  }
  for (std::thread& t : ended) t.join();
}

// Reads the whole list, appends the run and writes the list back. False means the run was not
// stored, which recordKilledJobs takes as the sign to keep the marker. Only a file that was not
// found starts a new list.
bool mbService::appendRunRecord(const std::string& customer, Json snap, const std::string& jobID) {
  Json list = Json::array();
  try {
    list = readEncJson(customer, "laeufe.enc");
    if (!list.is_array()) throw pelkar::Error("keine Liste");
  } catch (const pelkar::Error& e) {
    if (!e.notFound()) {
      // The file stays as it is: replacing it would lose every earlier record.
      logf("Laufprotokoll {}: {} – Lauf {} nicht eingetragen", customer, e.what(), jobID);
      return false;
    }
    list = Json::array();
  }
  // Shortens the stored copy only. With 301 warnings, 50 stay and the added line reads "… 251
  // weitere", making 51 entries. The null of a run without warnings is not an array and passes
  // through.
  if (auto w = snap.find("warnings");
      w != snap.end() && w->is_array() && w->size() > kRecordWarnings) {
    const size_t beyond = w->size() - kRecordWarnings;
    w->erase(w->begin() + kRecordWarnings, w->end());
    w->push_back(fmt::format("… {} weitere", beyond));
  }
  list.push_back(std::move(snap));
  // With 401 records one is erased from the front, where the oldest stands.
  if (list.size() > kMaxRunRecords) {
    list.erase(list.begin(), list.begin() + std::ptrdiff_t(list.size() - kMaxRunRecords));
  }
  try {
    writeEnc(customer, "laeufe.enc", toJson(list));
  } catch (const std::exception& e) {
    logf("Laufprotokoll {}: {}", customer, e.what());
    return false;
  }
  return true;
}

// Enters runs whose process ended before it could record them. Names are collected first because
// the loop below deletes files from the same directory. If the directory cannot be opened, the
// iterator is empty and nothing happens.
void mbService::recordKilledJobs(const std::string& customer) {
  const std::string dir = joinPath(tdir(customer), std::string(kMarkerDir));
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".enc")) names.push_back(name.substr(0, name.size() - 4));
  }
  std::sort(names.begin(), names.end());  // ids begin with their start: oldest first
  for (const std::string& id : names) {
    Json marker;
    try {
      marker = readEncJson(customer, markerRel(id));
    } catch (const std::exception& e) {
      logf("Laufmarke {} {}: {}", customer, id, e.what());
      continue;
    }
    const mbHolder holder = mbReadHolder(marker.value("holder", Json()));
    // A marker is passed over only while its holder is neither gone nor this process. As the
    // process's own markers are taken too, this must run before it starts jobs for the customer;
    // otherwise a live job would be entered as cancelled.
    if (!mbHolderGone(holder) && !mbHolderIsSelf(holder)) continue;
    Json snap = marker.value("job", Json());
    if (!snap.is_object()) snap = Json{{"id", id}};
    const Time now = clock().utc();
    // The snapshot in the marker dates from the start and still says "running", so the outcome is
    // overwritten here.
    snap["status"] = "cancelled";
    snap["error"] = "abgebrochen";
    snap["finished"] = formatRFC3339(now);
    // The marker goes only once the record is stored; otherwise it stays for the next call.
    if (appendRunRecord(customer, std::move(snap), id)) {
      fs.remove(joinPath(tdir(customer), markerRel(id)));
      logf("Auftrag {} für {}: abgebrochen (Prozess beendet)", id, customer);
    }
  }
}

// Must be called without the job's `mu` held, because snapshot() and the block below lock it
// themselves.
void mbService::recordJob(mbJob& job) {
  appendRunRecord(job.Customer, job.snapshot(), job.ID);
  if (reg.auditKinds.count(job.Kind)) {
    std::string status, reason;
    {
      std::lock_guard lock(job.mu);
      status = job.Status;
      reason = job.Reason;
    }
    try {
      audit(job.Customer, "job." + job.Kind, job.Actor,
            fmt::format("{} {}: {}", job.ID, status, reason));
    } catch (const std::exception&) {
      // Logged by audit; the run itself is recorded.
    }
  }
}

// Appends one entry to the customer's log, with each entry's hash covering the hash before it. The
// service's `mu` is held from reading to writing, so two calls cannot both build on the same last
// entry.
void mbService::audit(const std::string& customer, const std::string& event,
                      const std::string& actor, const std::string& detail) {
  mbCheckCustomerID(customer);
  std::lock_guard lock(mu);
  try {
    Json chain = Json::array();
    try {
      chain = readEncJson(customer, "protokoll.enc");
    } catch (const pelkar::Error& e) {
      // Only a log that was not found starts empty. Any other read error ends the call before the
      // write, so the stored log is not replaced.
      if (!e.notFound()) throw;
      chain = Json::array();
    }
    if (!chain.is_array()) throw pelkar::Error("Protokoll ist keine Liste");
    std::string out;
    JsonWriter w(out);
    w.beginArray();
    std::string prev;
    for (const Json& e : chain) {
      if (!e.is_object()) throw pelkar::Error("Protokolleintrag ist kein Objekt");
      std::string f[6];
      static constexpr std::string_view kKeys[6] = {"time",   "event", "actor",
                                                    "detail", "prev",  "hash"};
      for (size_t i = 0; i < 6; ++i) {
        if (!readMember(e, kKeys[i], f[i]))
          throw pelkar::Error("Protokolleintrag hat den falschen Typ");
      }
      writeAuditEntry(w, f);
      // After the loop this is the last entry's hash; it stays empty for the first entry of a log.
      prev = f[5];
    }
    // The hash uses this formatted text, the same one that is stored, so it can be recomputed from
    // the entry's fields.
    const std::string time = formatRFC3339(clock().utc().truncateToSeconds());
    std::string hashed = prev;
    for (const std::string* part : {&time, &event, &actor, &detail}) {
      // The separator keeps field borders in the hash: "ab" with "c" and "a" with "bc" would
      // otherwise give the same input.
      hashed += '\x1f';
      hashed += *part;
    }
    const std::string entry[6] = {time, event, actor, detail, prev, sha256Hex(hashed)};
    writeAuditEntry(w, entry);
    w.endArray();
    writeEnc(customer, "protokoll.enc", out);
  } catch (const std::exception& e) {
    logf("Protokoll {}: {}", customer, e.what());
    // Logged and also thrown, so a caller can refuse to go on without an audit entry; recordJob
    // chooses to ignore it.
    throw pelkar::Error(fmt::format("Protokoll {}: {}", customer, e.what()));
  }
}

}  // namespace pelkar
