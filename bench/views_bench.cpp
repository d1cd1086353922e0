// The software inventory over 2,000 computers with 120 apps each (a fifth of them offered a
// newer version), answered by the handler behind GET "/api/m365/software" with its JSON text,
// beside nlohmann parsing the same "apps" lists as JSON text in the same run: building the
// inventory should stay in the order of reading what it sums up.

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"
#include "base/tables.h"
#include "bench_support.h"
#include "m365/module.h"
#include "m365/views/views.h"
#include "model/module.h"
#include "server/app.h"
#include "server/module.h"
#include "server/perm.h"
#include "store/store.h"

namespace {

using namespace pelkar;

constexpr int kComputers = 2000;
constexpr int kApps = 120;
constexpr int kProducts = 400;  // each computer has 120 of these

Json appsOf(int c) {
  Json apps = Json::array();
  for (int a = 0; a < kApps; ++a) {
    const int prod = (c * 7 + a * 3) % kProducts;
    apps.push_back(Json{{"name", fmt::format("Produkt {} für Windows", prod)},
                        {"publisher", fmt::format("Hersteller {}", prod % 37)},
                        {"version", fmt::format("{}.{}.{}", prod % 9, (c + a) % 4, a % 11)}});
  }
  return apps;
}

Json updatesOf(int c) {
  Json ups = Json::array();
  for (int a = 0; a < kApps; a += 5) {
    const int prod = (c * 7 + a * 3) % kProducts;
    ups.push_back(Json{{"kind", "app"},
                       {"app", fmt::format("Produkt {} für Windows", prod)},
                       {"available", fmt::format("{}.9.{}", prod % 9, c % 13)}});
  }
  return ups;
}

}  // namespace

int main() {
  const Module* mods[] = {&modelModule(), &serverModule(), &m365Module()};
  initTables(mods);
  const std::string tmp = bench::scratchDir("views");
  int rc = 0;
  {
    App app(OpenStore(DataDir(tmp + "/data", MasterKeys::fromEnvironment())), mods);
    std::vector<std::string> texts;
    app.store().Write([&](Tx& tx) {
      std::vector<std::string> orgs;
      for (int o = 0; o < 20; ++o) {
        Obj org;
        org.Class = "Organisation";
        org.P["displayName"] = fmt::format("Kunde {}", o);
        orgs.push_back(tx.Add(std::move(org))->ID);
      }
      for (int c = 0; c < kComputers; ++c) {
        Obj pc;
        pc.Class = "WindowsComputer";
        pc.P["displayName"] = fmt::format("PC-{:04}", c);
        pc.P["apps"] = appsOf(c);
        pc.P["updates"] = updatesOf(c);
        pc.Rel["org"] = {orgs[size_t(c) % orgs.size()]};
        texts.push_back(pc.P["apps"].dump());
        tx.Add(std::move(pc));
      }
    });
    Perm admin;
    admin.Profiles.insert("admin");
    admin.AllOrgs = true;

    size_t answered = 0;
    const double view = bench::bestSeconds(
        [&] {
          Request q("GET", "/api/m365/software");
          ResponseRecorder w;
          hM365Software(app, w, q, admin);
          answered = w.body().size();
          if (w.code() != 200) rc = 1;
        },
        5);
    size_t parsed = 0;
    const double parse = bench::bestSeconds(
        [&] {
          parsed = 0;
          for (const std::string& t : texts) parsed += Json::parse(t).size();
        },
        5);
    if (parsed != size_t(kComputers) * kApps || answered == 0) rc = 1;
    std::printf(
        "Software-Inventar, %d Computer mit je %d Programmen: %.1f ms (Antwort %.1f MB); "
        "nlohmann-Parse der \"apps\"-Listen %.1f ms (%.1f MB); Faktor %.2f\n",
        kComputers, kApps, view * 1e3, double(answered) / 1e6, parse * 1e3,
        double(texts.size() ? texts[0].size() * texts.size() : 0) / 1e6, view / parse);
  }
  std::filesystem::remove_all(tmp);
  return rc;
}
