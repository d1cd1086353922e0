// The authors' side of the console's shape: the entries of the selection lists, and their
// own folders and views in the navigation tree, shared or personal. What the program relies
// on stays: locked lists keep their entries, built-in entries and nodes never disappear, and
// the tree stays free of cycles, since the guide lookup walks up the parent chain.

#include <map>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "model/lists.h"
#include "model/nav.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/objects_api.h"
#include "server/perm.h"
#include "server/tasks.h"
#include "store/ids.h"
#include "store/store.h"

namespace pelkar {
namespace {

bool authoring(const Perm& p) {
  return holdsProfile(p, {"admin", "author", "advop"});
}

template <typename T>
Json recordJson(const T& v) {
  std::string text;
  JsonWriter w(text);
  v.writeJson(w);
  return parseJson(text);
}

std::string idOf(const Json& rec) {
  const Json* id = rec.is_object() ? findKeyFold(rec, "id") : nullptr;
  return id && id->is_string() ? id->get<std::string>() : std::string();
}

void collectIDs(const std::vector<ListItem>& items, std::set<std::string, std::less<>>& ids) {
  for (const ListItem& it : items) {
    ids.insert(it.id);
    collectIDs(it.children, ids);
  }
}

void collectLabels(const std::vector<ListItem>& items, std::map<std::string, std::string>& out) {
  for (const ListItem& it : items) {
    out[it.id] = it.label;
    collectLabels(it.children, out);
  }
}

// The first built-in entry, depth first, that the request left out.
const ListItem* missingSystem(const std::vector<ListItem>& stored,
                              const std::set<std::string, std::less<>>& kept) {
  for (const ListItem& it : stored) {
    if (it.system && !kept.count(it.id)) return &it;
    if (const ListItem* m = missingSystem(it.children, kept)) return m;
  }
  return nullptr;
}

std::vector<ListItem> cleanItems(std::vector<ListItem> items) {
  std::vector<ListItem> out;
  for (ListItem& it : items) {
    if (trimSpace(it.label).empty()) continue;
    if (it.id.empty()) it.id = "x." + newID().substr(0, 8);
    it.children = cleanItems(std::move(it.children));
    out.push_back(std::move(it));
  }
  return out;
}

// A refusal of the navigation routes that answers 403 on a save.
struct NavForbidden : Error {
  NavForbidden() : Error(std::string(kForbidden)) {}
};

struct StoredNode {
  size_t index;
  NavNode node;
};

std::vector<StoredNode> storedNodes(const Tx& tx) {
  std::vector<StoredNode> out;
  const Json& nav = tx.D().Nav;
  if (!nav.is_array()) return out;
  for (size_t i = 0; i < nav.size(); ++i) {
    try {
      out.push_back({i, NavNode::fromJson(nav[i])});
    } catch (const Error&) {
      // A record of another shape is nobody's parent and cannot be changed here.
    }
  }
  return out;
}

// The seeded folders of the personal workspace carry no owner; what users put into them
// must still be theirs alone.
bool personalFolder(const NavNode& n) {
  return n.ID.starts_with("ws.my") || n.ID.starts_with("my.") || !n.Owner.empty();
}

// Whether `from` or one of its ancestors is `node`. The walk remembers where it has been,
// so a cycle stored by an earlier version ends it as well.
bool underNode(const std::vector<StoredNode>& nodes, std::string from, std::string_view node) {
  std::set<std::string, std::less<>> seen;
  while (!from.empty() && seen.insert(from).second) {
    if (from == node) return true;
    std::string next;
    for (const StoredNode& s : nodes) {
      if (s.node.ID == from) next = s.node.Parent;  // the last match, as parents are found
    }
    from = next;
  }
  return false;
}

}  // namespace

void hSaveList(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  if (!authoring(p)) throw ApiError(403, std::string(kForbidden));
  std::vector<ListItem> items;
  try {
    const Json body = readJSON(r);
    if (!body.is_object()) throw Error("kein Objekt");
    if (const Json* v = findKeyFold(body, "items"); v && !v->is_null()) {
      if (!v->is_array()) throw Error("keine Liste");
      for (const Json& e : *v) items.push_back(ListItem::fromJson(e));
    }
  } catch (const Error&) {
    throw ApiError(400, std::string(kBadRequest));
  }
  const std::string listID = r.pathValue("id");
  try {
    app.store().Write([&](Tx& tx) {
      const Json& lists = tx.D().Lists;
      std::optional<size_t> index;
      List list;
      for (size_t i = 0; lists.is_array() && i < lists.size() && !index; ++i) {
        if (idOf(lists[i]) != listID) continue;
        list = List::fromJson(lists[i]);
        index = i;
      }
      if (!index) throw Error(std::string(kObjectNotFound));
      std::set<std::string, std::less<>> sent;
      collectIDs(items, sent);
      if (const ListItem* m = missingSystem(list.items, sent)) {
        throw Error(fmt::format("Der Systemeintrag „{}“ kann nicht gelöscht werden", m->label));
      }
      if (list.locked) {
        std::map<std::string, std::string> labels;
        collectLabels(items, labels);
        for (ListItem& it : list.items) {
          auto l = labels.find(it.id);
          if (l == labels.end()) continue;
          std::string_view label = trimSpace(l->second);
          if (!label.empty()) it.label = std::string(label);
        }
      } else {
        list.items = cleanItems(std::move(items));
      }
      tx.Lists()[*index] = recordJson(list);
    });
  } catch (const Error& e) {
    throw ApiError(400, e.what());
  }
  writeJSON(w, Json{{"ok", true}});
}

void hSaveNav(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  NavNode n;
  try {
    const Json body = readJSON(r);
    if (!body.is_object()) throw Error("kein Objekt");
    n = NavNode::fromJson(body);
  } catch (const Error&) {
    throw ApiError(400, std::string(kBadRequest));
  }
  n.Name = std::string(trimSpace(n.Name));
  if (n.Name.empty()) throw ApiError(400, "Name fehlt");
  if (n.Kind != "folder" && n.Kind != "view") throw ApiError(400, "ungültiger Typ");
  if (n.Kind == "view" && n.Class.empty() && n.Queue.empty()) {
    throw ApiError(400, "Klasse für die Ansicht wählen");
  }
  const std::string pathID = r.pathValue("id");
  const bool create = pathID.empty() || pathID == "new";
  std::string answerID;
  try {
    app.store().Write([&](Tx& tx) {
      const std::vector<StoredNode> nodes = storedNodes(tx);
      const NavNode* parent = nullptr;
      for (const StoredNode& s : nodes) {
        if (s.node.ID == n.Parent) parent = &s.node;
      }
      if (!parent) throw Error("Ordner nicht gefunden");
      // Another user's folder is theirs alone, however personal it is.
      if (!parent->Owner.empty() && parent->Owner != p.UserID) throw NavForbidden();
      const bool personal = personalFolder(*parent);
      if (!personal && !authoring(p)) throw NavForbidden();

      Json& nav = tx.Nav();
      if (create) {
        n.ID = "v." + newID().substr(0, 12);
        n.System = false;
        n.Order = int64_t(nav.is_array() ? nav.size() : 0) + 1000;
        if (personal) n.Owner = p.UserID;
        if (!nav.is_array()) nav = Json::array();
        nav.push_back(n.toJson());
        answerID = n.ID;
        return;
      }
      const StoredNode* stored = nullptr;
      for (const StoredNode& s : nodes) {
        if (s.node.ID == pathID) {
          stored = &s;
          break;
        }
      }
      if (!stored) throw Error(std::string(kObjectNotFound));
      const NavNode& old = stored->node;
      // What decides is the stored node, not the parent the body names: a shared or
      // built-in node is the authors' wherever the body claims to put it.
      if (!old.Owner.empty() && old.Owner != p.UserID) throw NavForbidden();
      if ((old.System || old.Owner.empty()) && !authoring(p)) throw NavForbidden();
      if (old.System) {
        NavNode changed = old;
        changed.Columns = n.Columns;
        changed.Sort = n.Sort;
        changed.Desc = n.Desc;
        changed.Group = n.Group;
        nav[stored->index] = changed.toJson();
        answerID = n.ID;
        return;
      }
      if (underNode(nodes, n.Parent, old.ID)) {
        throw Error(
            "Ein Ordner kann nicht in sich selbst oder einen seiner Unterordner verschoben "
            "werden");
      }
      n.ID = old.ID;
      n.Owner = old.Owner;
      n.Order = old.Order;
      n.System = old.System;
      nav[stored->index] = n.toJson();
      answerID = n.ID;
    });
  } catch (const NavForbidden& e) {
    throw ApiError(403, e.what());
  } catch (const Error& e) {
    throw ApiError(400, e.what());
  }
  writeJSON(w, Json{{"ok", true}, {"id", answerID}});
}

void hDeleteNav(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string id = r.pathValue("id");
  try {
    app.store().Write([&](Tx& tx) {
      const std::vector<StoredNode> nodes = storedNodes(tx);
      const StoredNode* found = nullptr;
      for (const StoredNode& s : nodes) {
        if (s.node.ID == id) {
          found = &s;
          break;
        }
      }
      if (!found) throw Error(std::string(kObjectNotFound));
      const NavNode& node = found->node;
      if (node.System) throw Error("Systemordner und -ansichten können nicht gelöscht werden");
      if (!node.Owner.empty() ? node.Owner != p.UserID : !authoring(p)) {
        throw Error(std::string(kForbidden));
      }
      for (const StoredNode& s : nodes) {
        if (s.node.Parent == id) throw Error("Der Ordner ist nicht leer");
      }
      Json& nav = tx.Nav();
      nav.erase(nav.begin() + std::ptrdiff_t(found->index));
    });
  } catch (const Error& e) {
    throw ApiError(400, e.what());
  }
  writeJSON(w, Json{{"ok", true}});
}

}  // namespace pelkar
