// The apply run on a copy of the organisation's objects, written back in short transactions.
//
// The run itself takes seconds for a large tenant; inside the store's write lock that would
// stop every technician for as long. So the objects it reads are copied under reads of a few
// milliseconds, the run works on a store of its own made of the copy, and its differences go
// back in writes of a few milliseconds. What makes the outcome the one a single transaction
// gives is the check before the first write: the class marks (Tx::ClassMark) show which
// classes anybody touched since the copy, and only for those the copied objects, the keys
// looked up and the objects of the organisation are compared with the store as it is now.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "m365/sync/apply.h"
#include "m365/sync/areas.h"
#include "model/events.h"
#include "server/app.h"
#include "store/store.h"

namespace pelkar {

namespace {
// Named, since the files of a folder compile together and share an anonymous namespace.
namespace staged {

using Clock = std::chrono::steady_clock;

constexpr int kAttempts = 3;

// The classes the run finds objects of by a key (ApplyRun::upsert), with that key.
constexpr std::pair<std::string_view, std::string_view> kKeyed[] = {
    {"User", "entraId"},         {"EntraGroup", "entraId"},         {"License", "skuId"},
    {"Mailbox", "exoId"},        {"WindowsComputer", "intuneId"},   {"MobileDevice", "intuneId"},
    {"IntuneApp", "intuneId"},   {"IntunePolicy", "intuneId"},      {"SharePointSite", "siteId"},
    {"PersonalDevice", "pdKey"}, {"SecurityIncident", "externalId"}};

// Classes the run reads beyond the organisation's objects: itself, and what it keys by the
// organisation's id (service-health announcements, printers).
constexpr std::string_view kAlsoRead[] = {"Organisation", "Announcement", "Printer"};

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

// The objects the run reads of its organisation, by id: the organisation, every object that
// names it in "org", and the announcements and printers keyed by its id (the run finds those
// by key among all).
std::vector<std::string> scopeIds(const Tx& tx, const std::string& oid) {
  std::vector<std::string> ids{oid};
  for (const Obj* o : tx.AllReferrers("org", oid)) ids.push_back(o->ID);
  const std::string prefix = oid + "|";
  tx.EachLive("Announcement", [&](const Obj& o) {
    auto it = o.P.find("m365IssueId");
    if (it != o.P.end() && it->second.is_string() &&
        startsWithFold(it->second.get_ref<const std::string&>(), prefix))
      ids.push_back(o.ID);
  });
  tx.EachLive("Printer", [&](const Obj& o) {
    auto it = o.P.find("pkey");
    if (it != o.P.end() && it->second.is_string() &&
        it->second.get_ref<const std::string&>().starts_with(prefix))
      ids.push_back(o.ID);
  });
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool sameNewest(const NewestVersions& a, const NewestVersions& b) {
  return a.apps == b.apps && a.revisions == b.revisions;
}

// A key lookup of the run and its answer ("" for none).
struct Lookup {
  std::string cls, prop, key, id;
};

// What the run read of the store, as it read it.
struct Copy {
  std::string oid;
  std::unordered_map<std::string, Obj> before;  // every object copied, as copied
  std::map<std::string, std::optional<uint64_t>, std::less<>> marks;  // class → mark then
  std::vector<Lookup> lookups;
  NewestVersions newest;
  TextMap<Json> settings;
  int64_t seq = 0;
};

// Thrown out of a write transaction whose check failed, so that it changes nothing.
struct Stale {};

void noteMark(const Tx& tx, Copy& c, std::string_view cls) {
  if (!c.marks.contains(cls)) c.marks.emplace(std::string(cls), tx.ClassMark(cls));
}

Copy copyScope(Store& store, const std::string& oid, const ApplyPrep& prep, StagedApply& st) {
  Copy c;
  c.oid = oid;
  std::vector<std::string> ids;
  size_t next = 0;
  // The first read fixes what belongs to the run and the marks its check compares against;
  // the later ones copy what is left. An object that changes between two of them changes its
  // class's mark, so the check compares it.
  auto copySome = [&](const Tx& tx, Clock::time_point t0) {
    for (const size_t from = next; next < ids.size(); ++next) {
      if (next > from && secondsSince(t0) > st.slice) return;
      if (const Obj* o = tx.Get(ids[next])) c.before.emplace(o->ID, *o);
    }
  };
  auto t0 = Clock::now();
  store.Read([&](const Tx& tx) {
    const Obj* org = tx.Get(oid);
    if (!org) throw Error("Objekt nicht gefunden");
    ids = scopeIds(tx, oid);
    std::set<std::string, std::less<>> classes;
    for (const std::string& id : ids) classes.insert(tx.Get(id)->Class);
    for (const auto& [cls, prop] : kKeyed) classes.emplace(cls);
    for (std::string_view cls : kAlsoRead) classes.emplace(cls);
    for (const std::string& cls : classes) noteMark(tx, c, cls);
    c.newest = newestVersions(tx, prep.versions);
    c.settings = tx.D().Settings;
    c.seq = tx.D().Seq;
    copySome(tx, t0);
  });
  st.longestRead = std::max(st.longestRead, secondsSince(t0));
  while (next < ids.size()) {
    t0 = Clock::now();
    store.Read([&](const Tx& tx) { copySome(tx, t0); });
    st.longestRead = std::max(st.longestRead, secondsSince(t0));
  }
  return c;
}

// Whether the store still holds what the run read: true when the classes copied are
// untouched, else when each touched class's copied objects, key answers and the objects
// belonging to the run are as they were.
bool unchanged(const Tx& tx, const Copy& c, const ApplyPrep& prep) {
  std::set<std::string, std::less<>> touched;
  for (const auto& [cls, mark] : c.marks) {
    if (tx.ClassMark(cls) != mark) touched.insert(cls);
  }
  if (touched.empty()) return true;
  for (const std::string& id : scopeIds(tx, c.oid)) {
    if (!c.before.contains(id)) return false;
  }
  for (const auto& [id, was] : c.before) {
    if (!touched.contains(was.Class)) continue;
    const Obj* now = tx.Get(id);
    if (!now || !(*now == was)) return false;
  }
  for (const Lookup& l : c.lookups) {
    if (!touched.contains(l.cls)) continue;
    const std::vector<const Obj*> found = tx.WithText(l.cls, l.prop, l.key);
    if ((found.empty() ? std::string() : found.front()->ID) != l.id) return false;
  }
  return !touched.contains("WindowsComputer") ||
         sameNewest(newestVersions(tx, prep.versions), c.newest);
}

// One object as the run left it: new, or changed from its copy.
struct Written {
  Obj obj;
  bool fresh = false;
};

// The run on the copy; nullopt when it did something a copy cannot hold (an event, a numbered
// object, a setting), which only the store itself can take.
struct Outcome {
  std::string summary;
  std::vector<Written> writes;  // the organisation last
  std::vector<ApplyStaging::Alert> alerts;
  Time now;
};

std::optional<Outcome> runOnCopy(App& app, Copy& c, const m365Data& d, const ApplyPrep& prep,
                                 StagedApply& st) {
  Data seed;
  seed.Seq = c.seq;
  seed.Settings = c.settings;
  for (const auto& [id, o] : c.before) seed.Objects.emplace(id, o);
  std::unique_ptr<Store> copy = ScratchStore(app.store(), std::move(seed));
  bool announced = false;
  ModelEvents& events = copy->context().emplace<ModelEvents>();
  events.objectChanged.add(
      [&](Tx&, const Obj&, std::string_view, const std::vector<Change>&) { announced = true; });
  events.statusChanged.add([&](Tx&, const Obj&, std::string_view) { announced = true; });
  events.incidentClosed.add([&](Tx&, const Obj&) { announced = true; });

  ApplyStaging staging;
  staging.newest = c.newest;
  staging.find = [&](std::string_view cls, std::string_view prop, std::string_view key, Tx& into) {
    Lookup l{std::string(cls), std::string(prop), std::string(key), {}};
    std::optional<Obj> found;
    const auto t0 = Clock::now();
    app.store().Read([&](const Tx& tx) {
      noteMark(tx, c, cls);
      const std::vector<const Obj*> hits = tx.WithText(cls, prop, key);
      if (hits.empty()) return;
      l.id = hits.front()->ID;
      if (!c.before.contains(l.id)) found = *hits.front();
    });
    st.longestRead = std::max(st.longestRead, secondsSince(t0));
    if (found) {
      // Another customer's object: the tenant moved, and takes it along.
      Obj* o = into.Add(*found);
      o->Modified = found->Modified;
      c.before.emplace(l.id, std::move(*found));
    }
    c.lookups.push_back(l);
    return l.id;
  };

  Outcome out;
  out.summary = copy->Write([&](Tx& tx) {
    ApplyRun run(app, tx, *tx.Mut(c.oid), d);
    run.staging = &staging;
    out.now = run.now;
    return applyTenant(run, prep);
  });
  bool held = !announced;
  copy->Read([&](const Tx& tx) {
    const Data& D = tx.D();
    held = held && D.Seq == c.seq && D.Settings == c.settings && D.Secrets.empty() &&
           D.Sessions.empty() && D.Perf.empty() && D.States.empty() && D.Lists.is_null() &&
           D.Nav.is_null() && D.Outbox.empty() && !D.Outbox.isList();
    if (!held) return;
    std::optional<Written> org;
    for (const auto& [id, o] : D.Objects) {
      auto was = c.before.find(id);
      if (was != c.before.end() && was->second == o) continue;
      Written w{o, was == c.before.end()};
      if (id == c.oid) {
        org = std::move(w);
      } else {
        out.writes.push_back(std::move(w));
      }
    }
    if (org) out.writes.push_back(std::move(*org));
  });
  if (!held) return std::nullopt;
  out.alerts = std::move(staging.alerts);
  return out;
}

// Writes what the run changed, in slices; false, with nothing of the slice written, when the
// store no longer holds what the run read (the first slice) or what a later slice writes over.
bool writeBack(Store& store, const Copy& c, Outcome& out, const ApplyPrep& prep, StagedApply& st) {
  size_t next = 0;
  st.writes = 0;
  for (bool first = true;; first = false) {
    bool done = false;
    const auto t0 = Clock::now();
    try {
      store.Write([&](Tx& tx) {
        if (first && !unchanged(tx, c, prep)) throw Stale{};
        const auto start = Clock::now();
        for (size_t i = next; i < out.writes.size(); ++i) {
          if (i > next && secondsSince(start) > st.slice) {
            next = i;
            return;
          }
          Written& w = out.writes[i];
          const Obj* now = tx.Get(w.obj.ID);
          if (w.fresh) {
            if (now) throw Stale{};
            const Time modified = w.obj.Modified;
            tx.Add(std::move(w.obj))->Modified = modified;
          } else {
            // The first slice's check covered what it writes over.
            if (!now || (!first && !(*now == c.before.at(w.obj.ID)))) throw Stale{};
            *tx.Mut(now) = std::move(w.obj);
          }
        }
        for (const ApplyStaging::Alert& a : out.alerts)
          m365Alert(tx, a.item, a.monitor, a.key, a.active, a.severity, a.text, out.now);
        next = out.writes.size();
        done = true;
      });
    } catch (const Stale&) {
      const double took = secondsSince(t0);
      st.longestWrite = std::max(st.longestWrite, took);
      st.writeTotal += took;
      return false;
    }
    const double took = secondsSince(t0);
    st.longestWrite = std::max(st.longestWrite, took);
    st.writeTotal += took;
    ++st.writes;
    if (done) return true;
    // A writer that waited for this slice would not get the lock before the next one: the
    // lock hands nothing over, and this thread takes it again at once. A read waits behind a
    // waiting writer, so an empty one lets every writer that waited go first.
    store.Read([](const Tx&) {});
    if (st.between) st.between();
  }
}

}  // namespace staged
}  // namespace

void indexApplyKeys(Store& store) {
  for (const auto& [cls, prop] : staged::kKeyed) store.indexText(cls, prop);
}

std::string applyTenantStaged(App& app, const std::string& orgID, const m365Data& d,
                              const ApplyPrep& prep, StagedApply* seams) {
  StagedApply none;
  StagedApply& st = seams ? *seams : none;
  for (st.attempts = 1; st.attempts <= staged::kAttempts; ++st.attempts) {
    staged::Copy c = staged::copyScope(app.store(), orgID, prep, st);
    if (st.between) st.between();
    std::optional<staged::Outcome> out = staged::runOnCopy(app, c, d, prep, st);
    if (!out) break;
    if (st.between) st.between();
    if (staged::writeBack(app.store(), c, *out, prep, st)) return out->summary;
  }
  st.attempts = std::min(st.attempts, staged::kAttempts);
  st.inLock = true;
  const auto t0 = staged::Clock::now();
  std::string summary = app.store().Write([&](Tx& tx) {
    Obj* o = tx.Mut(orgID);
    if (!o) throw Error("Objekt nicht gefunden");
    return applyTenant(app, tx, *o, d, prep);
  });
  st.longestWrite = std::max(st.longestWrite, staged::secondsSince(t0));
  st.writeTotal += staged::secondsSince(t0);
  return summary;
}

}  // namespace pelkar
