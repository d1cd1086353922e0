/*
 * Appends to an object's history and log and derives the names shown for it. Only the history is
 * cut to a maximum; the log grows without one. nameOf looks the object up and passes it to
 * displayName, which asks displayID first.
 */
#include "model/history.h"

#include "model/classes.h"
#include "store/ids.h"
#include "store/store.h"

namespace pelkar {

void addHist(const Tx& tx, Obj& o, const Actor& actor, std::string_view what,
             std::vector<Change> changes) {
  if (what.empty() && changes.empty()) return;
  o.History.push_back(Hist{tx.now(), actor.Name, std::string(what), std::move(changes)});
  if (o.History.size() > kMaxHistory) {
    // The oldest entries stand in front: at 501 one goes, at 503 three go, so 500 remain.
    o.History.erase(o.History.begin(),
                    o.History.begin() + std::ptrdiff_t(o.History.size() - kMaxHistory));
  }
}

void addLog(const Tx& tx, Obj& o, const Actor& actor, std::string_view kind, std::string_view text,
            bool priv, int64_t minutes) {
  LogEntry e;
  e.ID = newID();
  e.At = tx.now();
  e.By = actor.Name;
  e.ByID = actor.ID;
  e.Kind = kind;
  e.Text = text;
  e.Private = priv;
  e.Minutes = minutes;
  o.Log.push_back(std::move(e));
}

std::string displayID(const Obj& o) {
  if (std::string t = o.S("ticketNo"); !t.empty()) return t;
  const Class* c = classByName(o.Class);
  // With an unknown class, an empty prefix or a Num of 0 the result is empty, and displayName
  // falls back to its other texts.
  if (c && !c->prefix.empty() && o.Num > 0) return c->prefix + std::to_string(o.Num);
  return "";
}

std::string displayName(const Obj* o) {
  if (!o) return "";
  if (o->Class == "KnowledgeArticle") return o->S("title");
  if (std::string id = displayID(*o); !id.empty()) return id + " - " + o->S("title");
  if (std::string n = o->S("displayName"); !n.empty()) return n;
  return o->S("title");
}

std::string nameOf(const Tx& tx, std::string_view id) {
  return displayName(tx.Get(id));
}

}  // namespace pelkar
