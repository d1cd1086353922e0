// The software and update inventories of the customers' Windows computers, computed from
// what the tenant sync stored, in one read transaction per request.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/msgraph.h"
#include "base/text.h"
#include "m365/areas.h"
#include "m365/views.h"
#include "model/history.h"
#include "server/app.h"
#include "server/json_io.h"
#include "store/store.h"

namespace pelkar {

namespace {

// The computers of the request: readable by the caller and, with "org", of that customer.
std::vector<const Obj*> computers(const Tx& tx, const Perm& p, const std::string& filter,
                                  bool intuneOnly) {
  // The pointers refer to objects of the open transaction, so callers use them inside the same
  // Read callback and copy out what they keep.
  std::vector<const Obj*> out;
  for (const Obj* o : tx.Live("WindowsComputer")) {
    if (!p.CanRead(*o) || (!filter.empty() && o->R1("org") != filter)) continue;
    if (intuneOnly && o->S("intuneId").empty()) continue;
    out.push_back(o);
  }
  return out;
}

// A missing key gives a shared null value, so callers can test is_array() or is_number() directly.
// The reference points into the object or at the static and must not be kept past the transaction.
const Json& prop(const Obj& o, std::string_view key) {
  static const Json null;
  auto it = o.P.find(key);
  return it == o.P.end() ? null : it->second;
}

// One product name merged over all computers in the request. Each app entry adds one to `versions`
// and one row to `devices`; `latest` stays empty unless at least one computer was offered an
// update.
struct Product {
  std::string name;
  std::string publisher;
  std::map<std::string, int64_t> versions;
  Json devices = Json::array();
  int64_t outdated = 0;
  std::string latest;
};

}  // namespace

// Works in two steps inside one read transaction: each computer's app entries are merged into
// products by exact name, then the products are sorted and turned into JSON.
void hM365Software(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const std::string filter = q.query("org");
  Json out = app.store().Read([&](const Tx& tx) {
    std::vector<Product> products;
    std::map<std::string, size_t, std::less<>> byName;
    std::map<std::string, std::string, std::less<>> orgNames;
    for (const Obj* c : computers(tx, p, filter, false)) {
      // App updates offered to this one computer, keyed by app name. An app listed twice keeps the
      // later entry's version, and an entry without an app name is skipped.
      std::map<std::string, std::string, std::less<>> offered;
      if (const Json& ups = prop(*c, "updates"); ups.is_array()) {
        for (const Json& u : ups) {
          if (!u.is_object() || js(u, "kind") != "app") continue;
          std::string app = js(u, "app");
          if (!app.empty()) offered[std::move(app)] = js(u, "available");
        }
      }
      const Json& apps = prop(*c, "apps");
      if (!apps.is_array()) continue;
      const std::string orgId = c->R1("org");
      // Customer names are looked up once per organisation and reused for its other computers.
      auto on = orgNames.find(orgId);
      if (on == orgNames.end()) on = orgNames.emplace(orgId, nameOf(tx, orgId)).first;
      const std::string computerName = c->S("displayName");
      for (const Json& a : apps) {
        if (!a.is_object()) continue;
        std::string name = js(a, "name");
        // The index stored is the size before the push, which is the slot push_back fills next:
        // with 2 products, a new name maps to 2. Indexes stay right when the vector grows, where
        // pointers would not. The publisher comes from the first entry seen.
        auto [it, fresh] = byName.try_emplace(name, products.size());
        if (fresh) products.push_back(Product{name, js(a, "publisher")});
        Product& prod = products[it->second];
        const std::string version = js(a, "version");
        ++prod.versions[version];
        auto off = offered.find(name);
        const bool old = off != offered.end();
        if (old) {
          ++prod.outdated;
          // Computers can be offered different versions of one product; the highest by cmpVersion
          // wins, whatever order the computers come in.
          if (cmpVersion(off->second, prod.latest) > 0) prod.latest = off->second;
        }
        prod.devices.push_back(Json{{"id", c->ID},
                                    {"name", computerName},
                                    {"org", on->second},
                                    {"version", version},
                                    {"outdated", old},
                                    {"available", old ? off->second : std::string()}});
      }
    }
    // Sorting pairs of lower-cased name and index lower-cases each name once and leaves the
    // products in place. Names that differ only in case keep the order in which they were first
    // seen.
    std::vector<std::pair<std::string, size_t>> order;
    order.reserve(products.size());
    for (size_t i = 0; i < products.size(); ++i) order.emplace_back(toLower(products[i].name), i);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Json list = Json::array();
    for (const auto& [key, i] : order) {
      Product& prod = products[i];
      Json versions = Json::object();
      for (const auto& [v, n] : prod.versions) versions[v] = n;
      list.push_back(Json{{"name", std::move(prod.name)},
                          {"publisher", std::move(prod.publisher)},
                          {"versions", std::move(versions)},
                          {"devices", std::move(prod.devices)},
                          {"outdated", prod.outdated},
                          {"latest", std::move(prod.latest)}});
    }
    return list;
  });
  writeJSON(w, out);
}

// Lists the computers that have an "intuneId", including those with nothing pending, with the most
// pending updates first.
void hM365Updates(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const std::string filter = q.query("org");
  Json out = app.store().Read([&](const Tx& tx) {
    // The sort keys stand beside the finished JSON row, so that comparing two rows needs no JSON
    // lookup.
    struct Row {
      int64_t pending;
      std::string name;
      Json row;
    };
    std::vector<Row> rows;
    for (const Obj* c : computers(tx, p, filter, true)) {
      const std::string orgId = c->R1("org");
      const Json& pend = prop(*c, "pendingUpdates");
      // A missing or non-numeric value counts as 0 and is reported as 0.
      const int64_t pending = pend.is_number() ? c->I("pendingUpdates") : 0;
      Json row = {{"id", c->ID},
                  {"name", c->S("displayName")},
                  {"org", nameOf(tx, orgId)},
                  {"orgId", orgId},
                  {"user", nameOf(tx, c->R1("primaryUser"))},
                  {"osVersion", c->S("osVersion")},
                  {"osCurrent", c->B("osCurrent")},
                  {"pending", pending},
                  {"updates", prop(*c, "updates")},
                  {"lastSync", c->S("lastSync")},
                  {"exposure", c->S("exposure")},
                  {"compliance", c->S("compliance")}};
      rows.push_back(Row{pending, c->S("displayName"), std::move(row)});
    }
    // Pending count descending, then name ascending: (5, "B"), (0, "C"), (5, "A") becomes A, B, C.
    // Unlike the software list, this comparison is case-sensitive.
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
