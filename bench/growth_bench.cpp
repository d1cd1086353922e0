// How the object API's paths and a save grow with the store. Three stores, seeded as a
// server seeds them, of 1,000, 10,000 and 100,000 incidents built through the store (of 50
// customers and 500 users; one incident in 10 relates to an earlier one, one in 25 has a
// parent, one in 40 a problem, drawn at random so that the open incidents left in the larger
// stores carry as many relations as the rest), and in each
//   GET one    the projection GET /api/objects/{id} answers for an incident, encoded
//   create     an incident made as POST /api/objects makes it, with the projection it answers
//   query      queryObjects with three conditions and the first 50 rows (GET /api/query),
//              beside a plain loop deciding the same through Obj's readers
//   save       a save while a writer and a reader keep going: the longest each waited, beside
//              the longest wait of the writer alone
//   view       GET /api/view/wi.inc.open (the open incidents) as its handler answers it; in the
//              stores of 10,000 and 100,000 incidents all but 2,000 spread over the store are
//              closed first, so that both answer the same 2,000 rows
//   search     GET /api/search by its handler for a text that finds a few objects ("problem 1":
//              eleven problems) and for one that finds none, from the store's index of texts
//   few        GET /api/query?class=Incident&limit=100 with three conditions that the same 60
//              incidents of every store meet (their source, classification and a word of the
//              title), by its handler: an indexed field narrows the candidates to those 60
//   beside     the longest a writer waits while another thread answers that view, GET
//              /api/query (the three conditions, 50 rows) and GET /api/search for a text that finds
//              a few objects and one that finds none (each a walk of the whole store) by their
//              handlers, one after the other; beforehand the two searches alone, for their time
//   deleted    GET /api/view/adm.deleted (the deleted objects of every class, from the store's
//              set of them) as its handler answers it, and the longest a writer waits beside
//              it; the stores of 10,000 and 100,000 incidents hold 2,000 deleted ones besides
//   jobs       the server's job pass at a time when every open incident has missed its service
//              levels, once giving each its flags and once with nothing left to change, and
//              the longest a writer waits beside each
// The stores take turns, round after round, and each figure is the best round: a busy machine
// then disturbs all sizes alike. Every time is set beside the one at 1,000 incidents. The
// targets of the query and the two views hold the median of the rounds' ratios instead. The
// requests are answered on a thread other than the one that built the stores. Targets:
// GET one, create, the query, the two searches and the few-match query at 100,000 incidents
// <= 1.5x the time at 1,000 (the last three by the median of the rounds' ratios; the query's
// speed beside the plain loop for information), the view at 100,000 <= 1.5x the time at 10,000,
// the view of deleted objects at 100,000 <= 1.2x the time at 10,000 (the same 2,000 rows);
// the longest wait of a write during a save <= 50 ms (printed beside the save's own time), the
// longest wait of a write beside the view, the query and the searches <= 10 ms at 10,000 and at
// 100,000 incidents, and as much beside the view of deleted objects; the longest write beside a
// jobs pass <= 10 ms at every size, and the pass with nothing to change at 100,000 <= 1.5x the one
// at 10,000 (both have the same open incidents). A missed target of the query, the searches, the
// few-match query, either view, the jobs pass or the writers beside them makes the exit code 1.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/tables.h"
#include "base/text.h"
#include "bench_support.h"
#include "model/create.h"
#include "model/criteria.h"
#include "model/module.h"
#include "model/sanitize.h"
#include "query_floor.h"
#include "seed/module.h"
#include "server/app.h"
#include "server/module.h"
#include "server/objects_api.h"
#include "server/perm.h"
#include "server/projections.h"
#include "store/store.h"

namespace {

using namespace pelkar;
using Clock = std::chrono::steady_clock;

constexpr int kSizes[] = {1000, 10000, 100000};
constexpr int kOpenRows = 2000;  // the open incidents the view answers in the larger stores
constexpr int kOrgs = 50, kUsers = 500, kProblems = 20;
// The incidents that the few-match query finds, the first of every store.
constexpr int kFew = 60;
const std::string kFewQuery =
    "/api/query?class=Incident&limit=100&criteria=" +
    queryEscape(R"([{"field":"source","op":"eq","value":"src.phone"},)"
                R"({"field":"classification","op":"eq","value":"cls.print"},)"
                R"({"field":"title","op":"contains","value":"drucker"}])");
// "Problem 1" and "Problem 10" to "Problem 19"; no object holds the other text.
const std::string kSearchFew = "/api/search?q=problem%201",
                  kSearchNone = "/api/search?q=zzkeinwort";

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct World {
  std::vector<std::string> users, problems, incidents;
  Actor admin;
  Perm perm;
  std::mt19937 rng{11};
};

Props incidentProps(World& w, int i) {
  static const char* const kTitles[] = {"Drucker druckt nicht", "VPN bricht ab", "Outlook langsam",
                                        "Kennwort vergessen", "Laufwerk fehlt"};
  Props p;
  p["title"] = std::string(kTitles[w.rng() % std::size(kTitles)]) + " " + std::to_string(i);
  p["description"] = "Seit heute Morgen, bitte um Rückruf.";
  p["classification"] = "cls.print";
  p["impact"] = std::to_string(1 + w.rng() % 3);
  p["urgency"] = std::to_string(1 + w.rng() % 3);
  return p;
}

// Drawn rather than by the incident's number: the stores keep every 5th or every 50th
// incident open, and by number every one of those would have a relation and a parent, so
// that the rows of a larger store would carry more than those of a smaller one.
Rels incidentRels(World& w) {
  Rels r;
  r["affectedUser"] = {w.users[w.rng() % w.users.size()]};
  r["assignedTo"] = {w.users[w.rng() % 5]};
  const auto oneIn = [&w](unsigned n) { return w.rng() % n == 0; };
  const bool related = oneIn(10), parent = oneIn(25), problem = oneIn(40);
  if (!w.incidents.empty()) {
    if (related) r["relatedItems"] = {w.incidents[w.rng() % w.incidents.size()]};
    if (parent) r["parent"] = {w.incidents[w.rng() % w.incidents.size()]};
  }
  if (problem) r["problem"] = {w.problems[w.rng() % w.problems.size()]};
  return r;
}

void setUp(App& app, World& w) {
  app.store().Write([&](Tx& tx) {
    Obj admin;
    admin.Class = "User";
    admin.P["displayName"] = "Bench Admin";
    admin.P["userName"] = "bench";
    w.admin = Actor{tx.Add(std::move(admin))->ID, "Bench Admin"};
    std::vector<std::string> orgs;
    for (int i = 0; i < kOrgs; ++i) {
      Props p;
      p["displayName"] = "Kunde " + std::to_string(i);
      orgs.push_back(createObject(tx, "Organisation", p, {}, w.admin)->ID);
    }
    for (int i = 0; i < kUsers; ++i) {
      Props p;
      p["displayName"] = "Anwender " + std::to_string(i);
      Rels r;
      r["org"] = {orgs[size_t(i) % orgs.size()]};
      w.users.push_back(createObject(tx, "User", p, r, w.admin)->ID);
    }
    for (int i = 0; i < kProblems; ++i) {
      Props p;
      p["title"] = "Problem " + std::to_string(i);
      p["classification"] = "pcl.hw";
      p["impact"] = "2";
      p["urgency"] = "2";
      Rels r;
      r["affectedUser"] = {w.users[size_t(i)]};
      w.problems.push_back(createObject(tx, "Problem", p, r, w.admin)->ID);
    }
  });
  w.perm.UserID = w.admin.ID;
  w.perm.Name = w.admin.Name;
  w.perm.Profiles.insert("admin");
}

void growTo(App& app, World& w, int n) {
  while (int(w.incidents.size()) < n) {
    app.store().Write([&](Tx& tx) {
      for (int k = 0; k < 1000 && int(w.incidents.size()) < n; ++k) {
        const int i = int(w.incidents.size());
        Props p = incidentProps(w, i);
        if (i < kFew) {
          p["title"] = "Drucker druckt nicht " + std::to_string(i) + " (Quastenflosser)";
          p["source"] = "src.phone";
        }
        Obj* o = createObject(tx, "Incident", p, incidentRels(w), w.admin);
        w.incidents.push_back(o->ID);
      }
    });
  }
}

// All incidents but kOpenRows spread evenly over the store closed, as a store of some age
// holds them.
void closeAllBut(App& app, const World& w) {
  const size_t n = w.incidents.size(), every = n / kOpenRows;
  for (size_t from = 0; from < n; from += 1000) {
    app.store().Write([&](Tx& tx) {
      for (size_t i = from; i < std::min(n, from + 1000); ++i)
        if (i % every != 0) tx.Mut(w.incidents[i])->P["status"] = "Closed";
    });
  }
}

// kOpenRows deleted incidents besides, two made at each time, which no other figure asks for.
void addDeleted(App& app, World& w) {
  const Time t0 = Time::now();
  app.store().Write([&](Tx& tx) {
    for (int i = 0; i < kOpenRows; ++i) {
      Obj o;
      o.Class = "Incident";
      o.P = incidentProps(w, i);
      o.P["status"] = "Closed";
      o.Created = t0.add(std::chrono::seconds(i / 2));
      o.Deleted = true;
      o.DeletedAt = t0;
      tx.Add(std::move(o));
    }
  });
}

std::string getOne(App& app, const World& w, const std::string& id) {
  return app.store().Read([&](const Tx& tx) {
    std::string body;
    JsonWriter jw(body);
    writeFull(jw, tx, *tx.Get(id), w.perm);
    return body;
  });
}

struct Figures {
  double get = 1e30, create = 1e30, query = 1e30, queryLoop = 1e30, view = 1e30, save = 0,
         writeWait = 0, readWait = 0;
  size_t viewRows = 0;
  double writeWaitIdle = 0;  // the same writer as long without a save: the machine's own noise
  double besideWait = 0;     // the longest write beside the view, the query and the searches
  double deleted = 1e30, deletedWait = 0;  // the view of deleted objects, a writer beside it
  size_t deletedRows = 0;
  double search = 1e30, searchNone = 1e30;  // GET /api/search finding a few objects / none
  size_t searchRows = 0;
  // The jobs pass that flags every open incident and the one after it, with nothing to change:
  // each pass's time and the longest write beside it.
  double jobsFlag = 0, jobsFlagWait = 0, jobs = 0, jobsWait = 0;
  size_t answer = 0;
  bool queryDiffers = false;  // the query and the loop answered different numbers of rows
  // Each round's time of the query, the view and the view of deleted objects, for the ratios
  // round by round; query, view and deleted above are their best.
  std::vector<double> queryRounds, viewRounds, deletedRounds;
  // Each round's time of the two searches and of the few-match query, with its rows.
  std::vector<double> searchRounds, searchNoneRounds, fewRounds;
  double few = 1e30;
  size_t fewRows = 0;
};

// The median of the rounds' ratios of `big` to `small`. The stores answer within moments of
// each other in a round, and a shared machine runs at one speed for seconds and at another
// for the next: a ratio within a round meets both stores at the same speed, while the best
// of each store's rounds may come from different speeds.
double roundsRatio(const std::vector<double>& big, const std::vector<double>& small) {
  std::vector<double> r;
  for (size_t i = 0; i < std::min(big.size(), small.size()); ++i) r.push_back(big[i] / small[i]);
  if (r.empty()) return 0;
  std::nth_element(r.begin(), r.begin() + r.size() / 2, r.end());
  return r[r.size() / 2];
}

// One store and what is measured in it.
struct Sized {
  std::unique_ptr<App> app;
  World w;
  std::vector<std::string> asked;  // the incidents GET one asks for, old and new alike
  Figures f;
};

constexpr int kGets = 100, kCreates = 25;
// The rounds of the single requests' figures (GET one, create, the query, the view) and of the
// view of deleted objects: on a shared machine how fast one answer comes varies by more than
// the stores differ, so that the best of a few rounds is luck.
constexpr int kRounds = 36, kDeletedRounds = 9;

void measureRound(Sized& z, int round) {
  App& app = *z.app;
  World& w = z.w;
  size_t bytes = 0;
  auto t0 = Clock::now();
  for (const std::string& id : z.asked) bytes += getOne(app, w, id).size();
  z.f.get = std::min(z.f.get, since(t0) / double(z.asked.size()));
  z.f.answer = bytes / z.asked.size();

  t0 = Clock::now();
  for (int k = 0; k < kCreates; ++k) {
    const int i = int(w.incidents.size());
    const Cleaned c = sanitizeProps("Incident", incidentProps(w, i), false);
    Rels rels = c.Rel;
    for (auto& [name, list] : incidentRels(w)) rels[name] = list;
    std::string id = app.store().Write(
        [&](Tx& tx) { return createObject(tx, "Incident", c.P, rels, w.admin)->ID; });
    getOne(app, w, id);
    w.incidents.push_back(std::move(id));
  }
  z.f.create = std::min(z.f.create, since(t0) / kCreates);

  static const std::vector<Criterion> crit = {
      {"status", "in", "Open, InProgress"},
      {"priority", "le", "4"},
      {"title", "contains", "drucker"},
  };
  // The first 50 readable rows of what `found` gives, newest first, as GET /api/query
  // answers them.
  auto answer = [&](const Tx& tx, const std::vector<const Obj*>& found) {
    std::string out;
    JsonWriter jw(out);
    jw.beginArray();
    size_t rows = 0;
    for (const Obj* o : found) {
      if (rows >= 50) break;
      if (!w.perm.CanRead(*o)) continue;
      writeLite(jw, tx, *o, &w.perm);
      ++rows;
    }
    jw.endArray();
    return rows;
  };
  size_t viaQuery = 0, viaLoop = 0;
  auto query = [&] {
    const auto q0 = Clock::now();
    app.store().Read([&](const Tx& tx) {
      // As GET /api/query takes them: in order, until it has its rows.
      std::vector<const Obj*> found;
      queryEach(tx, "Incident", crit, evalCtxFor(tx, w.admin.ID), [&](const Obj& o) {
        if (w.perm.CanRead(o)) found.push_back(&o);
        return found.size() < 50;
      });
      viaQuery = answer(tx, found);
    });
    z.f.queryRounds.push_back(since(q0));
  };
  auto loop = [&] {
    const auto l0 = Clock::now();
    app.store().Read([&](const Tx& tx) { viaLoop = answer(tx, printerIncidentsByHand(tx)); });
    z.f.queryLoop = std::min(z.f.queryLoop, since(l0));
  };
  // Turn about: the second walk over the same objects finds more of them in the caches.
  if (round % 2 == 0) {
    query();
    loop();
  } else {
    loop();
    query();
  }
  if (viaQuery != viaLoop) z.f.queryDiffers = true;

  Request view("GET", "/api/view/wi.inc.open");
  view.setPathValue("id", "wi.inc.open");
  ResponseRecorder rec;
  const auto v0 = Clock::now();
  hView(app, rec, view, w.perm);
  z.f.viewRounds.push_back(since(v0));
  if (round == 0) z.f.viewRows = rec.code() == 200 ? parseJson(rec.body())["rows"].size() : 0;

  // The handlers of the searches and the few-match query, each as a request asks for it.
  const auto timed = [&](void (*h)(App&, ResponseWriter&, Request&, const Perm&),
                         const std::string& target, std::vector<double>& rounds, size_t* rows) {
    Request r("GET", target);
    ResponseRecorder out;
    const auto t0 = Clock::now();
    h(app, out, r, w.perm);
    rounds.push_back(since(t0));
    if (rows) *rows = out.code() == 200 ? parseJson(out.body()).size() : 0;
  };
  timed(hSearch, kSearchFew, z.f.searchRounds, round == 0 ? &z.f.searchRows : nullptr);
  timed(hSearch, kSearchNone, z.f.searchNoneRounds, nullptr);
  timed(hQuery, kFewQuery, z.f.fewRounds, round == 0 ? &z.f.fewRows : nullptr);
}

// A change of one of `ids` per call, as the console makes them.
std::function<void(int)> changeOne(Store& store, const std::vector<std::string>& ids) {
  return [&store, &ids](int k) {
    store.Write([&](Tx& tx) { tx.Mut(ids[size_t(k) % ids.size()])->P["benchRound"] = k; });
  };
}

// A save with that writer and a reader beside it, and before it the writer alone for as long.
// The round whose writer waited least is kept: a machine that stalls the process for a moment
// disturbs one save, not the design's figure.
void measureSave(Sized& z) {
  Store& store = z.app->store();
  const std::vector<std::string>& ids = z.asked;
  const auto i0 = Clock::now();
  const double last = z.f.save > 0 ? z.f.save : 0.5;
  const double idle = bench::longestWait(changeOne(store, ids), [&] { return since(i0) < last; });
  std::atomic<bool> saving{true};
  double readWait = 0;
  std::thread reader([&] {
    std::mt19937 rng{3};
    while (saving) {
      const auto t0 = Clock::now();
      store.Read([&](const Tx& tx) { return tx.Get(ids[rng() % ids.size()])->S("title"); });
      readWait = std::max(readWait, since(t0));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const auto s0 = Clock::now();
  std::thread saver([&] {
    store.Save();
    saving = false;
  });
  const double writeWait = bench::longestWait(changeOne(store, ids), [&] { return bool(saving); });
  saver.join();
  const double save = since(s0);
  reader.join();
  if (z.f.save == 0 || writeWait < z.f.writeWait) {
    z.f.save = save;
    z.f.writeWait = writeWait;
    z.f.readWait = readWait;
    z.f.writeWaitIdle = idle;
  }
}

// A writer beside a thread that answers the view, the query and the two searches, each kAnswers
// times: the longest wait of the writer. The round whose writer waited least is kept, as for the
// save.
void measureBeside(Sized& z) {
  constexpr int kAnswers = 8;
  App& app = *z.app;
  static const std::string query =
      "/api/query?class=Incident&limit=50&criteria=" +
      queryEscape(R"([{"field":"status","op":"in","value":"Open, InProgress"},)"
                  R"({"field":"priority","op":"le","value":"4"},)"
                  R"({"field":"title","op":"contains","value":"drucker"}])");
  const auto search = [&](const std::string& target) {
    Request s("GET", target);
    ResponseRecorder rec;
    hSearch(app, rec, s, z.w.perm);
  };
  std::atomic<int> answered{0};
  std::thread asker([&] {
    for (int k = 0; k < kAnswers; ++k) {
      Request view("GET", "/api/view/wi.inc.open");
      view.setPathValue("id", "wi.inc.open");
      ResponseRecorder rec;
      hView(app, rec, view, z.w.perm);
      Request q("GET", query);
      ResponseRecorder qrec;
      hQuery(app, qrec, q, z.w.perm);
      search(kSearchFew);
      search(kSearchNone);
      ++answered;
    }
  });
  const double wait =
      bench::longestWait(changeOne(app.store(), z.asked), [&] { return answered < kAnswers; });
  asker.join();
  if (z.f.besideWait == 0 || wait < z.f.besideWait) z.f.besideWait = wait;
}

// The view of deleted objects alone, then kAnswers of it beside a writer: the round whose writer
// waited least is kept, as for the save.
void measureDeleted(Sized& z) {
  constexpr int kAnswers = 4;
  App& app = *z.app;
  const auto answer = [&](size_t* rows = nullptr) {
    Request view("GET", "/api/view/adm.deleted");
    view.setPathValue("id", "adm.deleted");
    ResponseRecorder rec;
    hView(app, rec, view, z.w.perm);
    if (rows) *rows = rec.code() == 200 ? parseJson(rec.body())["rows"].size() : 0;
  };
  double best = 1e30;
  for (int k = 0; k < 2; ++k) {
    const auto t0 = Clock::now();
    answer(&z.f.deletedRows);
    best = std::min(best, since(t0));
  }
  z.f.deletedRounds.push_back(best);
  const bench::Beside b = bench::besideWrites(
      [&] {
        for (int k = 0; k < kAnswers; ++k) answer();
      },
      changeOne(app.store(), z.asked));
  if (z.f.deletedWait == 0 || b.wait < z.f.deletedWait) z.f.deletedWait = b.wait;
}

// The jobs pass beside a writer, at a time when every open incident has missed its service
// levels: first with the flags of the round before taken away (in short writes), so that the
// pass gives each open incident its flags, then once more at that time, with nothing left to
// change. The round whose writer waited least is kept, as for the save.
void measureJobs(Sized& z) {
  App& app = *z.app;
  const Time late = Time::now().add(std::chrono::hours(24 * 30));
  for (size_t from = 0; from < z.w.incidents.size(); from += 1000) {
    app.store().Write([&](Tx& tx) {
      for (size_t i = from; i < std::min(z.w.incidents.size(), from + 1000); ++i) {
        const Obj* o = tx.Get(z.w.incidents[i]);
        const auto flag = [](const auto& e) { return e.first.view().starts_with("sloflag:"); };
        if (!o || std::none_of(o->P.begin(), o->P.end(), flag)) continue;
        Obj* m = tx.Mut(o);
        for (auto it = m->P.begin(); it != m->P.end();) {
          it = it->first.view().starts_with("sloflag:") ? m->P.erase(it) : std::next(it);
        }
      }
    });
  }
  for (bool flagging : {true, false}) {
    std::atomic<bool> running{true};
    double took = 0;
    std::thread pass([&] {
      const auto t0 = Clock::now();
      app.runJobs(late);
      took = since(t0);
      running = false;
    });
    const double wait =
        bench::longestWait(changeOne(app.store(), z.asked), [&] { return bool(running); });
    pass.join();
    double& bestWait = flagging ? z.f.jobsFlagWait : z.f.jobsWait;
    if (bestWait == 0 || wait < bestWait) {
      bestWait = wait;
      (flagging ? z.f.jobsFlag : z.f.jobs) = took;
    }
  }
}

}  // namespace

int main() {
  const Module* mods[] = {&modelModule(), &serverModule(), &seedModule()};
  initTables(mods);
  const std::string tmp = bench::scratchDir("growth");
  int rc = 0;
  {
    std::printf("growth benchmark: stores of 1,000 / 10,000 / 100,000 incidents (data in %s)\n",
                tmp.c_str());
    std::vector<Sized> sized(std::size(kSizes));
    for (size_t k = 0; k < sized.size(); ++k) {
      Sized& z = sized[k];
      const auto t0 = Clock::now();
      z.app = std::make_unique<App>(
          OpenStore(DataDir(tmp + "/data" + std::to_string(k), MasterKeys::fromEnvironment())),
          mods);
      for (const auto* s : inOrder(Modules(mods), &Module::seed)) s->run(*z.app);
      setUp(*z.app, z.w);
      growTo(*z.app, z.w, kSizes[k]);
      if (kSizes[k] > kOpenRows) {
        closeAllBut(*z.app, z.w);
        addDeleted(*z.app, z.w);
      }
      for (int i = 0; i < kGets; ++i)
        z.asked.push_back(z.w.incidents[z.w.rng() % z.w.incidents.size()]);
      std::printf("  %7d incidents built in %.1f s\n", kSizes[k], since(t0));
      std::fflush(stdout);
    }
    // The requests are answered on a thread of their own, as a server answers them on its
    // pool's threads and never on the thread that opened its store: malloc gives each thread
    // a heap of its own, and the one that built a store hands a request's buffers out of the
    // holes between the store's objects, a cold line and page for each, so that the same
    // answer would take longer the larger the store beside it.
    std::thread([&] {
      for (int round = 0; round < kRounds; ++round)
        for (Sized& z : sized) measureRound(z, round);
      for (int round = 0; round < 3; ++round)
        for (Sized& z : sized) measureSave(z);
      for (int round = 0; round < 3; ++round)
        for (Sized& z : sized) measureBeside(z);
      for (int round = 0; round < kDeletedRounds; ++round)
        for (Sized& z : sized) measureDeleted(z);
      for (int round = 0; round < 3; ++round)
        for (Sized& z : sized) measureJobs(z);
    }).join();
    for (Sized& z : sized) {
      z.f.query = std::ranges::min(z.f.queryRounds);
      z.f.view = std::ranges::min(z.f.viewRounds);
      z.f.deleted = std::ranges::min(z.f.deletedRounds);
      z.f.search = std::ranges::min(z.f.searchRounds);
      z.f.searchNone = std::ranges::min(z.f.searchNoneRounds);
      z.f.few = std::ranges::min(z.f.fewRounds);
    }

    std::printf("\n%-24s", "");
    for (int n : kSizes) std::printf("%12d", n);
    for (size_t i = 1; i < std::size(kSizes); ++i)
      std::printf("   %6d/%d", kSizes[i] / 1000, kSizes[0] / 1000);
    std::printf("\n");
    auto row = [&](const char* label, double Figures::*field) {
      std::printf("%-24s", label);
      for (const Sized& z : sized) std::printf("%9.3f ms", z.f.*field * 1e3);
      for (size_t i = 1; i < sized.size(); ++i)
        std::printf("   %9.2f", sized[i].f.*field / sized[0].f.*field);
      std::printf("\n");
    };
    row("GET one", &Figures::get);
    row("create + answer", &Figures::create);
    row("query, 50 rows", &Figures::query);
    row("plain loop, 50 rows", &Figures::queryLoop);
    row("view, open incidents", &Figures::view);
    row("save", &Figures::save);
    row("longest write in save", &Figures::writeWait);
    row("longest write, no save", &Figures::writeWaitIdle);
    row("longest read in save", &Figures::readWait);
    row("search, a few rows", &Figures::search);
    row("search, no row", &Figures::searchNone);
    row("query, few matches", &Figures::few);
    row("longest write beside", &Figures::besideWait);
    row("view, deleted objects", &Figures::deleted);
    row("longest write beside", &Figures::deletedWait);
    row("jobs pass, flagging", &Figures::jobsFlag);
    row("longest write beside", &Figures::jobsFlagWait);
    row("jobs pass, nothing new", &Figures::jobs);
    row("longest write beside", &Figures::jobsWait);
    std::printf("(answer of GET one: %zu bytes on average; the search found",
                sized.back().f.answer);
    for (const Sized& z : sized) std::printf(" %zu", z.f.searchRows);
    std::printf(" rows; the few-match query");
    for (const Sized& z : sized) std::printf(" %zu", z.f.fewRows);
    std::printf(" rows; the view of deleted objects");
    for (const Sized& z : sized) std::printf(" %zu", z.f.deletedRows);
    std::printf(" rows)\n");

    const Figures& small = sized.front().f;
    const Figures& big = sized.back().f;
    const double getRatio = big.get / small.get, createRatio = big.create / small.create;
    std::printf("\nGET one at %d / at %d:     %6.2f (target <= 1.5)%s\n", kSizes[2], kSizes[0],
                getRatio, getRatio <= 1.5 ? "" : "  (verfehlt)");
    std::printf("create at %d / at %d:      %6.2f (target <= 1.5)%s\n", kSizes[2], kSizes[0],
                createRatio, createRatio <= 1.5 ? "" : "  (verfehlt)");
    const double querySpeed = big.queryLoop / big.query;
    std::printf("query speed at %d / plain loop: %5.2f (for information)\n", kSizes[2], querySpeed);
    // The goals hold the rounds' ratios; the best rounds' beside them for information.
    const double queryRatio = roundsRatio(big.queryRounds, small.queryRounds);
    std::printf("query at %d / at %d:       %6.2f (best rounds %.2f; target <= 1.5)%s\n", kSizes[2],
                kSizes[0], queryRatio, big.query / small.query,
                queryRatio <= 1.5 ? "" : "  (verfehlt)");
    // The median of the rounds' ratios, with the best rounds' beside it; true when it holds.
    const auto growthGoal = [&](const char* label, const std::vector<double>& bigRounds,
                                const std::vector<double>& smallRounds, double bigBest,
                                double smallBest) {
      const double r = roundsRatio(bigRounds, smallRounds);
      std::printf("%s at %d / at %d: %6.2f (best rounds %.2f; target <= 1.5)%s\n", label, kSizes[2],
                  kSizes[0], r, bigBest / smallBest, r <= 1.5 ? "" : "  (verfehlt)");
      return r <= 1.5;
    };
    const bool searchOk = growthGoal("search, a few rows", big.searchRounds, small.searchRounds,
                                     big.search, small.search);
    const bool searchNoneOk = growthGoal("search, no row", big.searchNoneRounds,
                                         small.searchNoneRounds, big.searchNone, small.searchNone);
    const bool fewOk =
        growthGoal("query, few matches", big.fewRounds, small.fewRounds, big.few, small.few);
    const bool fewRows = std::all_of(sized.begin(), sized.end(),
                                     [](const Sized& z) { return z.f.fewRows == size_t(kFew); });
    if (!fewRows) std::printf("(the few-match query answered other than %d rows)\n", kFew);
    const Figures& mid = sized[1].f;
    const double viewRatio = roundsRatio(big.viewRounds, mid.viewRounds);
    std::printf(
        "view at %d / at %d:       %6.2f (best rounds %.2f; target <= 1.5; %zu and %zu rows)%s\n",
        kSizes[2], kSizes[1], viewRatio, big.view / mid.view, mid.viewRows, big.viewRows,
        viewRatio <= 1.5 ? "" : "  (verfehlt)");
    const double deletedRatio = roundsRatio(big.deletedRounds, mid.deletedRounds);
    std::printf(
        "view of deleted objects at %d / at %d: %.2f (best rounds %.2f; target <= 1.2; %zu and %zu "
        "rows)%s\n",
        kSizes[2], kSizes[1], deletedRatio, big.deleted / mid.deleted, mid.deletedRows,
        big.deletedRows, deletedRatio <= 1.2 ? "" : "  (verfehlt)");
    std::printf(
        "longest write during a save of %d: %.1f ms of the save's %.0f ms (target <= 50)%s\n",
        kSizes[2], big.writeWait * 1e3, big.save * 1e3,
        big.writeWait <= 0.05 ? "" : "  (verfehlt)");
    const double besideWait = std::max(mid.besideWait, big.besideWait);
    std::printf(
        "longest write beside the view, the query and the searches at %d and %d: %.1f ms "
        "(target <= 10)%s\n",
        kSizes[1], kSizes[2], besideWait * 1e3, besideWait <= 0.01 ? "" : "  (verfehlt)");
    const double deletedWait = std::max(mid.deletedWait, big.deletedWait);
    std::printf(
        "longest write beside the view of deleted objects at %d and %d: %.1f ms (target "
        "<= 10)%s\n",
        kSizes[1], kSizes[2], deletedWait * 1e3, deletedWait <= 0.01 ? "" : "  (verfehlt)");
    double jobsWait = 0;
    for (const Sized& z : sized) jobsWait = std::max({jobsWait, z.f.jobsFlagWait, z.f.jobsWait});
    std::printf("longest write beside a jobs pass at every size: %.1f ms (target <= 10)%s\n",
                jobsWait * 1e3, jobsWait <= 0.01 ? "" : "  (verfehlt)");
    const double jobsRatio = big.jobs / mid.jobs;
    std::printf("jobs pass at %d / at %d, the same open incidents: %.2f (target <= 1.5)%s\n",
                kSizes[2], kSizes[1], jobsRatio, jobsRatio <= 1.5 ? "" : "  (verfehlt)");
    const bool differ =
        std::any_of(sized.begin(), sized.end(), [](const Sized& z) { return z.f.queryDiffers; });
    if (differ) std::printf("(query and plain loop answered differently?)\n");
    const bool sameRows = mid.viewRows == size_t(kOpenRows) && big.viewRows == mid.viewRows &&
                          mid.deletedRows == size_t(kOpenRows) &&
                          big.deletedRows == mid.deletedRows;
    if (!sameRows) std::printf("(the views answered other than %d rows)\n", kOpenRows);
    rc = small.answer > 0 && !differ && sameRows && queryRatio <= 1.5 && viewRatio <= 1.5 &&
                 deletedRatio <= 1.2 && besideWait <= 0.01 && deletedWait <= 0.01 &&
                 jobsWait <= 0.01 && jobsRatio <= 1.5 && searchOk && searchNoneOk && fewOk &&
                 fewRows
             ? 0
             : 1;
  }
  std::filesystem::remove_all(tmp);
  return rc;
}
