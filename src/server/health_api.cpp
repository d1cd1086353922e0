// The two read-only monitoring views of the console: the health tree of one computer with
// its recent state changes, and the performance samples of several computers.

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "model/sanitize.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/objects_api.h"
#include "server/perm.h"
#include "server/routes.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr int64_t kMaxPerfHours = 48;
// Also used when "hours" is missing, not a number or out of range; such a value is not clamped, so
// 100 gives 6 hours, not 48.
constexpr int64_t kDefaultPerfHours = 6;

struct Category {
  std::string_view key;
  std::string_view name;
};
// The order matters: hHealth builds its category nodes in this order and uses a position in this
// table as the index into them.
constexpr Category kCategories[] = {
    {"availability", "Verfügbarkeit"},
    {"configuration", "Konfiguration"},
    {"performance", "Leistung"},
    {"security", "Sicherheit"},
};

// Higher is worse. Any other text, including "maintenance" and the empty string, ranks 0 and so
// never changes the state of a category.
int stateRank(std::string_view s) {
  if (s == "healthy") return 1;
  if (s == "warning") return 2;
  if (s == "critical") return 3;
  return 0;
}

// One node of the health tree: the computer at the root, the categories below it and one leaf per
// monitor state. Children are held by value, so write recurses through the whole tree. Empty
// monitor, knowledge and children are left out of the JSON rather than written as empty values.
struct Node {
  std::string key, name, state, monitor, knowledge;
  std::vector<Node> children;

  void write(JsonWriter& w) const {
    w.beginObject();
    w.key("key");
    w.string(key);
    w.key("name");
    w.string(name);
    w.key("state");
    w.string(state);
    if (!monitor.empty()) {
      w.key("monitor");
      w.string(monitor);
    }
    if (!knowledge.empty()) {
      w.key("knowledge");
      w.string(knowledge);
    }
    if (!children.empty()) {
      w.key("children");
      w.beginArray();
      for (const Node& c : children) c.write(w);
      w.endArray();
    }
    w.endObject();
  }
};

// A record that is no object, a missing key and a value that is no string all give "", so a
// malformed event still yields a complete row.
std::string textOf(const Json& rec, std::string_view key) {
  const Json* v = rec.is_object() ? findKeyFold(rec, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

// Builds and encodes the whole answer inside one store read and sends it after the read has ended.
// A missing object, one of another class and one the caller may not read give the same 404, so the
// answer does not tell which case applied.
void hHealth(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string id = r.pathValue("id");
  std::string answer;
  const bool found = app.store().Read([&](const Tx& tx) {
    const Obj* c = tx.Get(id);
    if (!c || c->Class != "WindowsComputer" || !p.CanRead(*c)) return false;
    std::vector<Node> cats;
    for (const Category& k : kCategories) {
      // Categories start as healthy and can only get worse below; one without monitor states
      // therefore stays healthy.
      cats.push_back(Node{"cat:" + std::string(k.key), std::string(k.name), "healthy", "", "", {}});
    }
    const bool maintenance = c->S("health") == "maintenance";
    const Json* mstate = nullptr;
    if (auto it = c->P.find("mstate"); it != c->P.end() && it->second.is_object()) {
      mstate = &it->second;
    }
    if (mstate) {
      for (const Obj* m : tx.Live("Monitor")) {
        const std::string cat = m->S("category");
        auto k = std::find_if(std::begin(kCategories), std::end(kCategories),
                              [&](const Category& x) { return x.key == cat; });
        // A monitor whose category is not in the table does not appear in the tree.
        if (k == std::end(kCategories)) continue;
        Node& parent = cats[size_t(k - std::begin(kCategories))];
        for (const auto& [key, value] : mstate->items()) {
          const size_t bar = key.find('|');
          // Keys have the form "monitor" or "monitor|target". For "m1|C:" the part before the bar
          // is compared with the monitor's ID and "C:" becomes the target; without a bar, substr
          // takes the whole key.
          if (key.substr(0, bar) != m->ID) continue;
          const std::string target = bar == std::string::npos ? "" : key.substr(bar + 1);
          Node child;
          child.key = key;
          child.name = m->S("displayName") + (target.empty() ? "" : " – " + target);
          child.state = value.is_string() ? value.get<std::string>() : "";
          // Set before the ranking, so a state hidden by maintenance does not count against the
          // category.
          if (maintenance) child.state = "maintenance";
          child.monitor = m->ID;
          child.knowledge = m->S("knowledge");
          // The worst child wins: children warning, healthy, critical take the category from
          // healthy to warning, leave it there, then raise it to critical. This must come before
          // the child is moved away.
          if (stateRank(parent.state) < stateRank(child.state)) parent.state = child.state;
          parent.children.push_back(std::move(child));
        }
      }
    }
    // The root shows the health stored on the computer; it is not worked out from the categories.
    Node root{"entity", "Entitätsintegrität – " + c->S("displayName"), c->S("health"), "", "", {}};
    for (Node& cat : cats) {
      std::sort(cat.children.begin(), cat.children.end(),
                [](const Node& a, const Node& b) { return a.name < b.name; });
      // Overrides the healthy start value, also for categories without children.
      if (maintenance) cat.state = "maintenance";
      root.children.push_back(std::move(cat));
    }

    JsonWriter out(answer);
    out.beginObject();
    out.key("tree");
    root.write(out);
    out.key("events");
    out.beginArray();
    if (auto st = tx.D().States.find(id); st != tx.D().States.end() && st->second.is_array()) {
      const Json& list = st->second;
      // Walks the stored list backwards, so its last entry comes first in the answer.
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const Json& e = *it;
        const std::string monitor = textOf(e, "monitor"), target = textOf(e, "target");
        out.beginObject();
        out.key("at");
        const Json* at = e.is_object() ? findKeyFold(e, "at") : nullptr;
        // Passed on as stored, whatever its JSON type; null when the event has no such key.
        out.value(at ? *at : Json(nullptr));
        for (std::string_view k : {"monitor", "target", "from", "to", "context"}) {
          out.key(k);
          out.string(textOf(e, k));
        }
        out.key("key");
        out.string(monitor + "|" + target);
        out.endObject();
      }
    }
    out.endArray();
    out.key("computer");
    out.string(c->S("displayName"));
    out.endObject();
    return true;
  });
  if (!found) throw ApiError(404, "Computer nicht gefunden");
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  answer += '\n';
  w.write(answer);
}

// Answers with an object keyed by computer ID. Unknown and unreadable IDs are left out without an
// error, so one of them does not spoil the request for the others; an ID sent twice fills the same
// entry again.
void hPerf(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  int64_t hours = 0;
  if (!parseDecimal(r.query("hours"), hours) || hours < 1 || hours > kMaxPerfHours) {
    hours = kDefaultPerfHours;
  }
  const std::vector<std::string> ids = split(r.query("ids"), ",");
  Json out = Json::object();
  app.store().Read([&](const Tx& tx) {
    const Time start = tx.now().add(-std::chrono::hours(hours));
    for (const std::string& id : ids) {
      const Obj* o = tx.Get(id);
      if (!o || !p.CanRead(*o)) continue;
      Json samples = Json::array();
      if (auto it = tx.D().Perf.find(id); it != tx.D().Perf.end()) {
        for (const PerfSample& s : it->second) {
          int64_t sec = s.time();
          // A sample kept as JSON may spell its time key in another letter case, which the
          // page has always accepted.
          if (const Json* j = s.json()) {
            const Json* t = j->is_object() ? findKeyFold(*j, "t") : nullptr;
            // A JSON sample without a usable time cannot be placed in the window and is dropped.
            if (!t || !jsonToInt(*t, sec)) continue;
          }
          if (sec >= start.sec) samples.push_back(s.toJson());
        }
      }
      // An object without samples in the window still gets its entry, with null instead of an
      // empty array.
      out[id] = {{"name", o->S("displayName")},
                 {"samples", samples.empty() ? Json(nullptr) : std::move(samples)}};
    }
  });
  writeJSON(w, out);
}

// The handlers capture the App by reference, so it must outlive the route table.
void addHealthRoutes(Routes& r) {
  App& app = r.app();
  r.console("GET /api/health/{id}",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hHealth(app, w, q, p); });
  r.console("GET /api/perf",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hPerf(app, w, q, p); });
}

}  // namespace pelkar
