// The software and update inventories of the customers' Windows computers, computed from
// what the tenant sync stored, in one read transaction per request.

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/msgraph.h"
#include "base/text.h"
#include "m365/sync/areas.h"
#include "m365/sync/readers.h"
#include "m365/views/views.h"
#include "model/history.h"
#include "server/app.h"
#include "server/json_io.h"
#include "store/store.h"

namespace pelkar {

namespace {

// The computers of the request: readable by the caller and, with "org", of that customer.
std::vector<const Obj*> computers(const Tx& tx, const Perm& p, const std::string& filter,
                                  bool intuneOnly) {
  // The pointers lead into the store's objects, so both handlers use them up inside the same Read
  // callback and return only finished text or Json.
  std::vector<const Obj*> out;
  for (const Obj* o : tx.Live("WindowsComputer")) {
    if (!p.CanRead(*o) || (!filter.empty() && o->R1("org") != filter)) continue;
    if (intuneOnly && o->S("intuneId").empty()) continue;
    out.push_back(o);
  }
  return out;
}

// One installation: the computer, its organisation's name and what it has and is offered.
struct Install {
  // Both pointers are borrowed: the computer from the transaction, the name from the orgNames map
  // of hM365Software. Nodes of a std::map stay in place while others are added, so the name's
  // address holds until the text is written.
  const Obj* computer;
  const std::string* org;
  std::string version;
  std::string available;  // empty when nothing newer is offered
  bool outdated = false;  // an offer exists, also one of an empty version
};

// All installations that share one exact name. The publisher is that of the first installation
// met; versions counts installations per installed version, while latest is the highest version on
// offer, empty when there is no offer.
struct Product {
  std::string name;
  std::string publisher;
  std::map<std::string, int64_t, std::less<>> versions;
  std::vector<Install> devices;
  int64_t outdated = 0;
  std::string latest;
};

// A member as js reads it, without a copy when it is a text: the inventory reads a quarter of
// a million entries in one request.
std::string_view textOf(const Json& obj, std::string_view key, std::string& scratch) {
  // The view points into obj or into scratch. The next call with the same scratch may overwrite
  // it, so a result must be used or copied before that.
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) return it->get_ref<const std::string&>();
  scratch = js(obj, key);
  return scratch;
}

// Writes straight into the output text instead of building a Json tree of the whole inventory
// first. The versions come out in the map's byte order, so "10.0" stands before "9.0".
void writeProduct(JsonWriter& jw, const Product& prod) {
  jw.beginObject();
  jw.key("name");
  jw.string(prod.name);
  jw.key("publisher");
  jw.string(prod.publisher);
  jw.key("versions");
  jw.beginObject();
  for (const auto& [v, n] : prod.versions) {
    jw.key(v);
    jw.integer(n);
  }
  jw.endObject();
  jw.key("devices");
  jw.beginArray();
  for (const Install& d : prod.devices) {
    jw.beginObject();
    jw.key("id");
    jw.string(d.computer->ID);
    jw.key("name");
    // Looked up in place to spare a copy per installation; a missing name or one that is no text
    // is written as "".
    auto name = d.computer->P.find("displayName");
    jw.string(name != d.computer->P.end() && name->second.is_string()
                  ? std::string_view(name->second.get_ref<const std::string&>())
                  : std::string_view());
    jw.key("org");
    jw.string(*d.org);
    jw.key("version");
    jw.string(d.version);
    jw.key("outdated");
    jw.boolean(d.outdated);
    jw.key("available");
    jw.string(d.available);
    jw.endObject();
  }
  jw.endArray();
  jw.key("outdated");
  jw.integer(prod.outdated);
  jw.key("latest");
  jw.string(prod.latest);
  jw.endObject();
}

}  // namespace

void hM365Software(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const std::string filter = q.query("org");
  std::string out = app.store().Read([&](const Tx& tx) {
    std::vector<Product> products;
    // Maps a name to its index in products, not to an address, because push_back may move the
    // elements.
    std::map<std::string, size_t, std::less<>> byName;
    std::map<std::string, std::string, std::less<>> orgNames;
    std::string scratch;
    for (const Obj* c : computers(tx, p, filter, false)) {
      // What this computer is offered, by app name; of two offers for the same app the later one
      // counts.
      std::map<std::string, std::string, std::less<>> offered;
      if (const Json& ups = propOrNull(*c, "updates"); ups.is_array()) {
        for (const Json& u : ups) {
          if (!u.is_object() || js(u, "kind") != "app") continue;
          std::string app = js(u, "app");
          if (!app.empty()) offered[std::move(app)] = js(u, "available");
        }
      }
      const Json& apps = propOrNull(*c, "apps");
      // Offers alone list nothing: a product appears only through an installed app.
      if (!apps.is_array()) continue;
      const std::string orgId = c->R1("org");
      auto on = orgNames.find(orgId);
      if (on == orgNames.end()) on = orgNames.emplace(orgId, nameOf(tx, orgId)).first;
      for (const Json& a : apps) {
        if (!a.is_object()) continue;
        const std::string_view name = textOf(a, "name", scratch);
        auto it = byName.find(name);
        if (it == byName.end()) {
          it = byName.emplace(std::string(name), products.size()).first;
          products.push_back(Product{std::string(name), js(a, "publisher")});
        }
        // Taken after the push_back above, which could have left an earlier reference dangling; it
        // is valid for this round only.
        Product& prod = products[it->second];
        Install d{c, &on->second, std::string(textOf(a, "version", scratch))};
        auto v = prod.versions.find(d.version);
        if (v == prod.versions.end()) v = prod.versions.emplace(d.version, 0).first;
        ++v->second;
        // Searched by prod.name, since reading the version may have overwritten the scratch text
        // behind name. The offer itself marks the installation as outdated; the installed version
        // is not compared with it.
        if (auto off = offered.find(prod.name); off != offered.end()) {
          ++prod.outdated;
          if (cmpVersion(off->second, prod.latest) > 0) prod.latest = off->second;
          d.available = off->second;
          d.outdated = true;
        }
        prod.devices.push_back(std::move(d));
      }
    }
    // The lower-case keys are made once per product rather than in each comparison. "Git" and
    // "git" are two products with equal keys; the stable sort keeps them in the order they were
    // first met.
    std::vector<std::pair<std::string, size_t>> order;
    order.reserve(products.size());
    for (size_t i = 0; i < products.size(); ++i) order.emplace_back(toLower(products[i].name), i);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text;
    JsonWriter jw(text);
    jw.beginArray();
    for (const auto& [key, i] : order) writeProduct(jw, products[i]);
    jw.endArray();
    return text;
  });
  writeJSONText(w, std::move(out));
}

void hM365Updates(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const std::string filter = q.query("org");
  Json out = app.store().Read([&](const Tx& tx) {
    // The sort keys stand beside the row so that comparing does not have to search the Json.
    struct Row {
      int64_t pending;
      std::string name;
      Json row;
    };
    std::vector<Row> rows;
    for (const Obj* c : computers(tx, p, filter, true)) {
      const std::string orgId = c->R1("org");
      const Json& pend = propOrNull(*c, "pendingUpdates");
      // A computer whose count is missing or no number is shown with 0 pending updates.
      const int64_t pending = pend.is_number() ? c->I("pendingUpdates") : 0;
      Json row = {{"id", c->ID},
                  {"name", c->S("displayName")},
                  {"org", nameOf(tx, orgId)},
                  {"orgId", orgId},
                  {"user", nameOf(tx, c->R1("primaryUser"))},
                  {"osVersion", c->S("osVersion")},
                  {"osCurrent", c->B("osCurrent")},
                  {"pending", pending},
                  {"updates", propOrNull(*c, "updates")},
                  {"lastSync", c->S("lastSync")},
                  {"exposure", c->S("exposure")},
                  {"compliance", c->S("compliance")}};
      rows.push_back(Row{pending, c->S("displayName"), std::move(row)});
    }
    // Most pending first, then by name in byte order: (2, "A"), (5, "C"), (5, "B") becomes B, C,
    // A.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      return a.pending != b.pending ? a.pending > b.pending : a.name < b.name;
    });
    Json list = Json::array();
    for (Row& r : rows) list.push_back(std::move(r.row));
    return list;
  });
  writeJSON(w, out);
}

}  // namespace pelkar
