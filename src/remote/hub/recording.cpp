/*
 * Writes the pictures of running sessions into sealed files, replays them over HTTP, wipes them
 * after their retention and ends sessions at their limits. A picture goes through rcRecord to its
 * recorder, which is looked up under the map's mutex and then written under its own. close takes
 * the recorder out of the map and remembers the id, so later pictures start no new file. For
 * replay the client first gets the list of times from hRecIndex, then fetches single pictures by
 * position from hRecFrame.
 */
#include "remote/hub/recording.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "auth/seclog.h"
#include "base/bytes.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/unique_fd.h"
#include "model/actors.h"
#include "model/history.h"
#include "platform/restrict_dir.h"
#include "remote/hub/hub.h"
#include "server/access.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/periodic.h"
#include "server/reauth.h"
#include "server/routes.h"
#include "store/crypt.h"
#include "store/read_slices.h"
#include "store/store.h"
#include "store/write_slices.h"

namespace pelkar {

// State of one running recording, guarded by `mu`. `fd` stays -1 until the first picture is to be
// written. `full` stops further pictures, both at the size limit and after a file error; `error`
// tells the two apart.
struct recorder {
  std::mutex mu;
  int fd = -1;
  Time last;
  std::string hash;
  int64_t frames = 0;
  int64_t bytes = 0;
  bool full = false;
  bool closed = false;  // set by close: a picture that arrives later is dropped
  std::string error;    // the first picture that could not be written, for the end record
  ~recorder() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

constexpr auto kMinGap = std::chrono::seconds(2);
constexpr auto kSameGap = std::chrono::seconds(30);
constexpr auto kClosedKept = std::chrono::hours(1);
constexpr auto kPurgeGate = std::chrono::hours(1);
constexpr std::string_view kNoRecording = "Keine Aufzeichnung vorhanden";

// A write may take only part of the data, so the loop goes on with the rest. On false, a part may
// already be in the file.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

std::string errnoText() {
  return std::strerror(errno);
}

int64_t unixMillis(const Time& t) {
  return t.sec * 1000 + t.nsec / 1'000'000;
}

}  // namespace

rcRecordings::rcRecordings(App& app)
    : app_(app), key_(recKey(app.store().key())), dir_(app.store().dataDir().file(kRecDir)) {}

rcRecordings::~rcRecordings() = default;

// Only the last path element counts, so the file stays directly inside dir_: "../../x" gives
// "x.rec" there. Names with a leading dot, ".." among them, give an empty path.
std::string rcRecordings::path(std::string_view auditID) const {
  const std::string name = baseName(auditID);
  if (auditID.empty() || name.empty() || name[0] == '.' || name == "/") return {};
  return joinPath(dir_, name + ".rec");
}

void rcRecordings::record(const std::string& auditID, const std::string& jpeg, const Time& now) {
  if (auditID.empty() || jpeg.empty()) return;
  const std::string file = path(auditID);
  if (file.empty()) return;
  std::shared_ptr<recorder> rec;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock that close uses to enter the id, so a late picture cannot create
    // a fresh recorder for an ended session.
    if (closed_.count(auditID)) return;
    auto& slot = recorders_[auditID];
    if (!slot) slot = std::make_shared<recorder>();
    rec = slot;
  }
  // mu_ is released by now: a slow disk holds up this session's pictures but not those of others.
  std::lock_guard lock(rec->mu);
  if (rec->closed || rec->full) return;
  if (!rec->last.isZero() && since(rec->last, now) < kMinGap) return;
  const std::string hash = sha1(jpeg);
  // `last` is the time of the last stored picture, not the last offered one. After a picture at 0
  // s, one at 1 s is dropped; at 10 s only a changed one is stored; at 30 s an identical one is
  // stored again.
  if (hash == rec->hash && since(rec->last, now) < kSameGap) return;
  if (rec->fd < 0) {
    ::mkdir(dir_.c_str(), 0700);
    try {
      restrictDir(dir_);
    } catch (const std::exception&) {
      // The folder stays as it is; the file itself is owner-only.
    }
    rec->fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (rec->fd < 0) {
      rec->full = true;
      rec->error = "Datei nicht angelegt: " + errnoText();
      return;
    }
    struct stat st {};
    // Only an empty file gets the magic. An existing one is continued behind its last record,
    // since a second magic in the middle would be read as a record header.
    if (::fstat(rec->fd, &st) != 0 || (st.st_size == 0 && !writeAll(rec->fd, kRecMagic))) {
      rec->full = true;
      rec->error = "Datei nicht beschreibbar: " + errnoText();
      return;
    }
  }
  std::string sealed;
  try {
    sealed = gcmSeal(key_, jpeg, auditID);
  } catch (const std::exception& e) {
    // Only this picture is lost: `full`, `last` and `hash` stay as they are, so the next picture
    // is tried without waiting. The first error text is kept.
    if (rec->error.empty()) rec->error = std::string("Bild nicht versiegelt: ") + e.what();
    return;
  }
  std::string record;
  record.reserve(12 + sealed.size());
  // Header of 12 bytes, time then length, in the layout recIndexFile reads; the two must change
  // together.
  appendBE(record, uint64_t(unixMillis(now)), 8);
  appendBE(record, uint64_t(sealed.size()), 4);
  record += sealed;
  if (!writeAll(rec->fd, record)) {
    // A failed write can leave part of a record at the end of the file. Nothing may be appended
    // behind it, because the index would take the following bytes for the missing rest and lose
    // its place.
    rec->full = true;
    if (rec->error.empty()) rec->error = "Bild nicht geschrieben: " + errnoText();
    return;
  }
  rec->last = now;
  rec->hash = hash;
  ++rec->frames;
  rec->bytes += int64_t(record.size());
  if (rec->bytes > kRecMaxBytes) rec->full = true;
}

// Works in two steps: under mu_ the id is marked as closed and the recorder leaves the map, then
// under the recorder's own mutex the file is closed. The second step waits for a picture that is
// just being written, so the totals include it.
std::pair<int64_t, int64_t> rcRecordings::close(const std::string& auditID, std::string* error) {
  std::shared_ptr<recorder> rec;
  {
    std::lock_guard lock(mu_);
    const Time now = Time::now();
    // Ids closed more than an hour ago are forgotten here, which keeps the map from growing with
    // every session.
    for (auto it = closed_.begin(); it != closed_.end();) {
      it = since(it->second, now) > kClosedKept ? closed_.erase(it) : std::next(it);
    }
    if (!auditID.empty()) closed_[auditID] = now;
    auto it = recorders_.find(auditID);
    // `error` is left untouched on this path, so the caller has to initialise it.
    if (it == recorders_.end()) return {0, 0};
    rec = std::move(it->second);
    recorders_.erase(it);
  }
  std::lock_guard lock(rec->mu);
  // A record() call that fetched this recorder before it left the map may still be waiting for the
  // mutex. Without the flag it would find fd at -1 and open the file again.
  rec->closed = true;
  if (rec->fd >= 0) {
    ::close(rec->fd);
    rec->fd = -1;
  }
  if (error) *error = rec->error;
  return {rec->frames, rec->bytes};
}

std::shared_ptr<const std::vector<recEntry>> rcRecordings::index(const std::string& auditID) {
  const std::string file = path(auditID);
  if (file.empty()) throw Error(std::string(kNoRecording));
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) throw Error(errnoText());
  std::lock_guard lock(indexMu_);
  Cached& c = index_[file];
  // The file is examined before its headers are read. If it grows in between, the older size is
  // remembered, the next call sees a difference and builds the list again.
  const int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (c.size != int64_t(st.st_size) || c.mtime != mtime || c.inode != uint64_t(st.st_ino)) {
    // No file has size -1, so if recIndexFile throws, the half-updated slot matches nothing and
    // the next call tries again.
    c.size = -1;
    // A new vector replaces the old one instead of changing it; requests still holding the old
    // list can go on reading it.
    c.entries = std::make_shared<const std::vector<recEntry>>(recIndexFile(file));
    c.size = st.st_size;
    c.mtime = mtime;
    c.inode = st.st_ino;
  }
  return c.entries;
}

bool rcRecordings::purgeDue(const Time& now) {
  std::lock_guard lock(mu_);
  if (!lastPurge_.isZero() && since(lastPurge_, now) <= kPurgeGate) return false;
  // Set in the same lock as the check, so of two simultaneous callers only one gets true. The hour
  // runs from this moment, whether or not the purge then succeeds.
  lastPurge_ = now;
  return true;
}

rcRecordings& rcRecordingsOf(App& app) {
  rcRecordings* r = app.attached().find<rcRecordings>();
  if (!r) throw Error("Fernwartung: keine Aufzeichnungen angelegt");
  return *r;
}

void rcRecord(App& app, const std::string& auditID, const std::string& jpeg) {
  rcRecordingsOf(app).record(auditID, jpeg, rcHubOf(app).clock());
}

std::pair<int64_t, int64_t> rcRecordClose(App& app, const std::string& auditID) {
  return rcRecordingsOf(app).close(auditID);
}

std::vector<recEntry> recIndex(App& app, const std::string& auditID) {
  return *rcRecordingsOf(app).index(auditID);
}

std::string recFrame(App& app, const std::string& auditID, const recEntry& e) {
  rcRecordings& recs = rcRecordingsOf(app);
  return recFrameFile(recs.path(auditID), recs.key(), auditID, e);
}

namespace {

// A recording without "recordingUntil" never runs out. Once purged, "recording" is false, so a
// later run passes the object over.
bool recordingRanOut(const Obj& o, const Time& now) {
  if (o.Class != "RemoteSession" || !o.B("recording")) return false;
  const Time until = o.T("recordingUntil");
  return !until.isZero() && until < now;
}

}  // namespace

int recPurgeJob(App& app, Store& store, const Time& now, const std::function<void()>& afterLooks) {
  std::vector<std::string> found, batch;
  size_t wiped = 0;
  SlicedReads(store).ofClass("RemoteSession", [&](const Tx&, const Obj& o) {
    if (recordingRanOut(o, now)) found.push_back(o.ID);
  });
  if (afterLooks) afterLooks();
  writeInSlices(
      store, found.size(), [&](Tx&) { batch.clear(); },
      [&](Tx& tx, size_t i) {
        const Obj* o = tx.Get(found[i]);
        // Judged again because the object may have gone, been wiped or had its date moved since
        // the read that found it.
        if (!o || !recordingRanOut(*o, now)) return;
        Obj* m = tx.Mut(o);
        m->P["recording"] = false;
        m->SetT("recordingDeleted", now.utc());
        addHist(tx, *m, systemActor, "Aufzeichnung nach Ablauf der Frist gelöscht", {});
        batch.push_back(m->ID);
      },
      [&](Tx& tx) {
        if (batch.empty()) return;
        // Registered in the transaction that clears the flags, so files and objects go together,
        // one slice at a time.
        recWipeAfter(app, tx, batch);
        wiped += batch.size();
      });
  return int(wiped);
}

void recWipeAfter(App& app, Tx& tx, const std::vector<std::string>& ids) {
  std::vector<std::string> files;
  rcRecordings& recs = rcRecordingsOf(app);
  for (const std::string& id : ids) {
    std::string f = recs.path(id);
    if (!f.empty()) files.push_back(std::move(f));
  }
  if (files.empty()) return;
  // The paths are worked out beforehand and moved into the callback, which therefore needs neither
  // `app` nor `ids` when it runs.
  tx.AfterCommit([files = std::move(files)] {
    for (const std::string& f : files) wipeFile(f);
  });
}

void rcWatchdogPass(rcHub& hub) {
  std::lock_guard lock(hub.mu);
  const Time now = hub.clock();
  for (auto& [id, sp] : hub.sessions) {
    rcSession& s = *sp;
    if (s.State != "active" || s.Started.isZero()) continue;
    std::string reason;
    // A limit of 0 or less switches this check off, as it does for the idle check below.
    if (s.MaxDur.count() > 0 && since(s.Started, now) > s.MaxDur) {
      reason = fmt::format("Höchstdauer laut Richtlinie erreicht ({} Min.)", s.MaxDur.count());
    }
    // Idle time runs from the later of start and last input; in a view-only session viewing counts
    // too. Started at 10:00, last input 10:05, last view 10:20, idle limit 15 minutes: it ends
    // after 10:35, or after 10:20 if not view-only.
    Time ref = s.lastInput < s.Started ? s.Started : s.lastInput;
    if (s.ViewOnly && ref < s.lastView) ref = s.lastView;
    // Exceeding the maximum duration takes precedence, so only one reason is reported.
    if (reason.empty() && s.IdleDur.count() > 0 && since(ref, now) > s.IdleDur) {
      reason = fmt::format("Automatisch getrennt nach {} Min. ohne Aktivität", s.IdleDur.count());
    }
    if (!reason.empty()) hub.end(s, std::move(reason));
  }
}

void rcWatchdog(App& app, std::stop_token stop) {
  rcHub& hub = rcHubOf(app);
  runPeriodically(stop, std::chrono::seconds(5), std::chrono::seconds(5),
                  [&hub] { rcWatchdogPass(hub); });
}

namespace {

// The checks both recording routes share; the label ("displayName") when they pass.
std::optional<std::string> playable(App& app, const std::string& id, const Perm& p) {
  // Each refusal gives the same empty result, so the answer does not reveal whether the session
  // exists, belongs to another customer or was not recorded. Beyond seeing the customer, the
  // caller must be an administrator or have the profile "advop".
  return app.store().Read([&](const Tx& tx) -> std::optional<std::string> {
    const Obj* o = tx.Get(id);
    if (!o || o->Class != "RemoteSession" || !p.SeesOrg(o->R1("org"))) return std::nullopt;
    if (!p.Admin() && !p.Profiles.count("advop")) return std::nullopt;
    if (!o->B("recording")) return std::nullopt;
    return o->S("displayName");
  });
}

}  // namespace

void hRecIndex(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string id = r.pathValue("id");
  const std::optional<std::string> label = playable(app, id, p);
  if (!label) throw ApiError(404, std::string(kNoRecording));
  if (needReauth(w, p)) return;
  std::vector<recEntry> entries;
  try {
    entries = recIndex(app, id);
  } catch (const Error& e) {
    throw ApiError(404, e.what());
  }
  const AuditCaller who = callerOf(p);
  // Logged only after the index could be read; a missing or damaged file ends in the 404 above
  // without an entry.
  audit(secLog(app), &r, &who, "rc.recording", "angesehen: " + *label, true);
  Json frames = Json::array();
  // The position in this array is the `n` that hRecFrame expects, so no entry may be skipped or
  // reordered.
  for (const recEntry& e : entries) frames.push_back(e.At);
  writeJSON(w, Json{{"frames", std::move(frames)}});
}

void hRecFrame(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string id = r.pathValue("id");
  const std::string nText = r.pathValue("n");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(nText.data(), nText.data() + nText.size(), n);
  if (ec != std::errc()) n = 0;
  // Unlike hRecIndex, this route does not ask for a new confirmation: an expired one gets the same
  // 404 as a recording the caller may not play.
  const bool fresh = !p.Confirmed.isZero() && since(p.Confirmed, Time::now()) <= kReauthWindow;
  if (!fresh || !playable(app, id, p)) return httpError(w, "nicht verfügbar", 404);
  std::shared_ptr<const std::vector<recEntry>> entries;
  try {
    entries = rcRecordingsOf(app).index(id);
  } catch (const Error&) {
    return httpError(w, "nicht gefunden", 404);
  }
  // Positions count from 0: with three pictures, 0 to 2 are valid.
  if (n < 0 || n >= int64_t(entries->size())) return httpError(w, "nicht gefunden", 404);
  std::string jpeg;
  try {
    jpeg = recFrame(app, id, (*entries)[size_t(n)]);
  } catch (const std::exception&) {
    return httpError(w, "nicht lesbar", 500);
  }
  w.header().set("Content-Type", "image/jpeg");
  // Keeps browsers and proxies from storing the decrypted picture.
  w.header().set("Cache-Control", "no-store");
  w.write(jpeg);
}

}  // namespace pelkar
