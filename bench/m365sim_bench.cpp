// Listing a large simulated tenant: every page of GET /v1.0/users?$select=id,displayName
// through the simulator's handler, following the next links, for a bakery grown to 2,000 and
// to 20,000 users. The reference is nlohmann's parse of the same page bodies, timed in the
// same run; a ratio that grows with the size would mean a page costs more than its entries.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/http/http.h"
#include "base/json.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365sim/backup/backup.h"
#include "m365sim/core/builder.h"
#include "m365sim/core/sim.h"

namespace {

using namespace pelkar;
using Clock = std::chrono::steady_clock;

constexpr char kBakery[] = "3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10";

double listAll(Handler& h, std::vector<std::string>& bodies) {
  bodies.clear();
  std::string target = "/sim/graph.microsoft.com/v1.0/users?$select=id,displayName";
  const auto start = Clock::now();
  while (!target.empty()) {
    Headers auth;
    auth.add("Authorization", std::string("Bearer sim.") + kBakery + ".x");
    Request r("GET", target, std::move(auth));
    ResponseRecorder w;
    h(w, r);
    bodies.push_back(w.body());
    // The link is found as text, so the figure holds the simulator's work only.
    const std::string& b = bodies.back();
    constexpr std::string_view kLink = "\"@odata.nextLink\":\"https://";
    const size_t at = b.find(kLink);
    target.clear();
    if (at != std::string::npos) {
      const size_t from = at + kLink.size();
      // The writer escapes "&" as in Go; the link has no other escape.
      target = "/sim/" + replaceAll(b.substr(from, b.find('"', from) - from), "\\u0026", "&");
    }
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

double parseAll(const std::vector<std::string>& bodies) {
  const auto start = Clock::now();
  size_t n = 0;
  for (const std::string& b : bodies) n += Json::parse(b)["value"].size();
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  if (n == 0) std::puts("leer");
  return ns;
}

// An inbox of 5,000 messages listed through the handler, beside writing the same public
// copies with toJson: the listing should cost little more than writing its answer.
void mailInbox() {
  constexpr size_t kInbox = 5000;
  constexpr char kProvider[] = "b0a0f0e0-1111-4222-8333-444455556666";
  auto sim = newSim();
  sim->latency = std::chrono::milliseconds(0);
  simTenant& t = sim->tenants.at(kProvider);
  simList& inbox = t.Messages.at("support@tolvi.example");
  const Json model = inbox.front();
  inbox.clear();
  for (size_t i = 0; i < kInbox; ++i) {
    Json m = model;
    m["id"] = "AAMkBENCH" + std::to_string(i);
    inbox.push_back(std::move(m));
  }
  Handler h = sim->handler();
  double best = 1e300, ref = 1e300;
  size_t sink = 0;
  for (int run = 0; run < 5; ++run) {
    auto start = Clock::now();
    Headers auth;
    auth.add("Authorization", std::string("Bearer sim.") + kProvider + ".x");
    Request r(
        "GET",
        "/sim/graph.microsoft.com/v1.0/users/support%40tolvi.example/mailFolders/inbox/messages",
        std::move(auth));
    ResponseRecorder w;
    h(w, r);
    sink += w.body().size();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    start = Clock::now();
    Json list = Json::array();
    for (const Json& m : inbox) list.push_back(publicCopy(m));
    sink += toJson(Json{{"value", std::move(list)}}).size();
    ref = std::min(ref, std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::printf("Posteingang %zu Nachrichten: Liste %.2f ms, toJson %.2f ms, Faktor %.2f (%zu)\n",
              kInbox, best * 1e3, ref * 1e3, best / ref, sink % 10);
}

// The vulnerability export of a tenant of 1,000 machines with 8 recommendations each, beside
// writing the same rows with toJson: building a row should cost about what writing it does.
void vulnerabilityExport() {
  constexpr size_t kMachines = 1000, kRecs = 8;
  auto sim = newSim();
  simTenant& t = sim->tenants.at(kBakery);
  const Json* machineWithRecs = nullptr;
  for (const Json& m : t.Machines) {
    auto it = t.Recs.find(js(m, "id"));
    if (it != t.Recs.end() && !it->second.empty()) machineWithRecs = &m;
  }
  if (!machineWithRecs) {
    std::puts("Schwachstellen: keine Empfehlungen im Seed");
    return;
  }
  const Json machine = *machineWithRecs;
  const simList recs = t.Recs.at(js(machine, "id"));
  t.Machines.clear();
  t.Recs.clear();
  for (size_t i = 0; i < kMachines; ++i) {
    Json m = machine;
    const std::string id = "benchmachine" + std::to_string(i);
    m["id"] = id;
    simList& mine = t.Recs[id];
    for (size_t k = 0; k < kRecs; ++k) {
      Json r = recs[k % recs.size()];
      r["id"] = js(r, "id") + "-" + std::to_string(k);
      mine.push_back(std::move(r));
    }
    t.Machines.push_back(std::move(m));
  }
  double best = 1e300, ref = 1e300;
  size_t rows = 0, sink = 0;
  for (int run = 0; run < 5; ++run) {
    auto start = Clock::now();
    simList out = sim->mdeSoftwareVulns(t);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    rows = out.size();
    start = Clock::now();
    for (const Json& row : out) sink += toJson(row).size();
    ref = std::min(ref, std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::printf(
      "Schwachstellen-Export %zu Zeilen: %.0f Zeilen/s, toJson %.0f Zeilen/s, Faktor %.2f "
      "(%zu)\n",
      rows, double(rows) / best, double(rows) / ref, best / ref, sink % 10);
}

// A full backup read of the bakery through the handler: every OneDrive's and site drive's
// delta with each file's content, one backup mailbox's folder deltas (every page) with each
// message's MIME text. The reference writes the same item JSON with toJson and base64 of
// the same bytes: reading should cost about what a client pays to take the data apart.
void backupRead() {
  auto sim = newSim();
  sim->latency = std::chrono::milliseconds(0);
  simTenant& t = sim->tenants.at(kBakery);
  Handler h = sim->handler();
  auto get = [&h](const std::string& path) {
    Headers auth;
    auth.add("Authorization", std::string("Bearer sim.") + kBakery + ".x");
    Request r("GET", "/sim/graph.microsoft.com/v1.0" + path, std::move(auth));
    ResponseRecorder w;
    h(w, r);
    return w.body();
  };
  std::vector<std::string> drives;
  for (const Json& u : t.Users) drives.push_back("od-" + js(u, "id"));
  for (const Json& site : t.Sites) drives.push_back(js(site, "_driveId"));
  const std::string user = js(t.Users.front(), "id");

  double best = 1e300, ref = 1e300;
  size_t items = 0, sink = 0;
  for (int run = 0; run < 5; ++run) {
    items = 0;
    auto start = Clock::now();
    for (const std::string& d : drives) {
      const Json delta = Json::parse(get("/drives/" + d + "/root/delta"));
      for (const Json& it : delta["value"]) {
        ++items;
        if (it.contains("file"))
          sink += get("/drives/" + d + "/items/" + js(it, "id") + "/content").size();
      }
    }
    std::vector<std::string> folders;
    const Json top = Json::parse(get("/users/" + user + "/mailFolders"));
    for (const Json& f : top["value"]) {
      folders.push_back(js(f, "id"));
      if (jf(f, "childFolderCount") == 0) continue;
      const Json kids =
          Json::parse(get("/users/" + user + "/mailFolders/" + js(f, "id") + "/childFolders"));
      for (const Json& k : kids["value"]) folders.push_back(js(k, "id"));
    }
    for (const std::string& f : folders) {
      std::string next = "/users/" + user + "/mailFolders/" + f + "/messages/delta";
      while (!next.empty()) {
        const Json page = Json::parse(get(next));
        for (const Json& m : page["value"]) {
          ++items;
          sink += get("/users/" + user + "/messages/" + js(m, "id") + "/$value").size();
        }
        next.clear();
        if (page.contains("@odata.nextLink")) {
          const std::string link = page["@odata.nextLink"];
          next = link.substr(link.find("/v1.0") + 5);
        }
      }
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());

    start = Clock::now();
    for (const auto& [id, list] : t.bk->drives) {
      for (const simBkFile& f : list)
        sink += toJson(simBkItemJSON(f)).size() + base64Encode(f.Data).size();
    }
    for (const simBkMsg& m : t.bk->boxes.at(user).Msgs) {
      sink += toJson(simBkMsgJSON(m)).size() + base64Encode(simBkMIME(m)).size();
    }
    ref = std::min(ref, std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::printf(
      "Sicherung lesen %zu Elemente: %.0f Elemente/s, toJson+base64 %.0f Elemente/s, "
      "Faktor %.2f (%zu)\n",
      items, double(items) / best, double(items) / ref, best / ref, sink % 10);
}

}  // namespace

int main() {
  std::printf("%8s  %14s  %14s  %6s\n", "Benutzer", "Liste ns/Ben.", "Parse ns/Ben.", "Faktor");
  for (size_t size : {size_t(2000), size_t(20000)}) {
    auto sim = newSim();
    sim->latency = std::chrono::milliseconds(0);
    simTenant& t = sim->tenants.at(kBakery);
    const Json model = t.Users.at(1);
    for (size_t i = t.Users.size(); i < size; ++i) {
      Json u = model;
      u["id"] = "bench-" + std::to_string(i);
      u["userPrincipalName"] = "u" + std::to_string(i) + "@brandt.example";
      t.Users.push_back(std::move(u));
    }
    Handler h = sim->handler();
    std::vector<std::string> bodies;
    double best = 1e300, ref = 1e300;
    for (int run = 0; run < 5; ++run) {
      best = std::min(best, listAll(h, bodies));
      ref = std::min(ref, parseAll(bodies));
    }
    const double n = static_cast<double>(size);
    std::printf("%8zu  %14.0f  %14.0f  %6.2f\n", size, best / n, ref / n, best / ref);
  }
  mailInbox();
  vulnerabilityExport();
  backupRead();
  return 0;
}
