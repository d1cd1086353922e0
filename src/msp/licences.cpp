/*
 * Compares the bought, assigned and billed quantities of each licence and turns the gaps into
 * German hints and running totals. licenseRecon makes one pass in the caller's transaction: it
 * drops removed licences and those of customers `p` does not see, adds hints and sums unless the
 * product is free, and sorts the finished rows. The handler opens the read transaction around it
 * and writes the JSON once that has ended.
 */
#include "msp/licences.h"

#include <algorithm>
#include <string>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "base/http/http.h"
#include "base/local_time.h"
#include "m365/sync/sku.h"
#include "model/history.h"
#include "msp/expiries.h"
#include "msp/money.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/perm.h"
#include "server/routes.h"
#include "store/obj.h"
#include "store/store.h"

namespace pelkar {

namespace {

// "DD.MM." of the renewal in the server's zone.
std::string renewalDayDE(const Time& t) {
  const date::year_month_day d{date::floor<date::days>(toLocal(t))};
  return fmt::format("{:02}.{:02}.", unsigned(d.day()), unsigned(d.month()));
}

// A key is created on its first use, so `sum` carries only totals that something was added to:
// without an underbilled licence there is no "unbilled" member at all.
void addSum(Json& sum, const char* key, double v) {
  if (!sum.contains(key)) sum[key] = 0.0;
  sum[key] = sum[key].get<double>() + v;
}

}  // namespace

Json licenseRecon(const Tx& tx, const Perm& p, std::string_view only) {
  const Time now = tx.now();
  std::vector<Json> rows;
  Json sum = Json::object();
  for (const Obj* l : only.empty() ? tx.Live("License") : tx.OfCustomer("License", only)) {
    if (l->B("m365Removed")) continue;
    const std::string org = l->R1("org");
    // Comes before any adding up, so the figures of a customer hidden from `p` reach neither the
    // rows nor the sums.
    if (!org.empty() && !p.SeesOrg(org)) continue;
    if (!only.empty() && org != only) continue;
    const int64_t total = l->I("total"), assigned = l->I("assigned"), billed = l->I("billedQty");
    const std::string salePrice = l->S("salePrice");
    const double price = parseMoney(salePrice);
    const bool free = freeSKU(l->S("skuPart"));
    const auto renewalProp = l->P.find("renewal");
    const Time renewal = anyTime(renewalProp != l->P.end() ? &renewalProp->second : nullptr);
    const int64_t unused = total - assigned;
    const auto q = l->P.find("billedQty");
    // Tells an entered quantity of 0 from a missing one; a stored null counts as missing.
    const bool hasQty = q != l->P.end() && !q->second.is_null();
    // 0 also stands for "no renewal date", which is why the 60-day test below asks isZero() first.
    const int64_t renewDays = renewal.isZero() ? 0 : daysUntil(now, renewal);
    Json hints = Json::array();
    if (!free) {
      if (unused > 0) {
        hints.push_back(fmt::format("{} ungenutzt", unused));
        if (!renewal.isZero() && renewDays <= 60) {
          hints.push_back(fmt::format("vor Verlängerung am {} um {} reduzieren",
                                      renewalDayDE(renewal), unused));
        }
      }
      // With 10 bought, 8 assigned, 5 billed and a price of 20, this notes 3 unbilled worth 60,
      // and further down 2 go to "unused" and 100 to "revenue". With 12 billed only the hint about
      // more billed than bought appears; with 9 billed, neither.
      if (!salePrice.empty() || hasQty) {
        if (billed < assigned) {
          hints.push_back(fmt::format("{} zugewiesen, aber nur {} abgerechnet", assigned, billed));
          addSum(sum, "unbilled", double(assigned - billed));
          addSum(sum, "unbilledEUR", double(assigned - billed) * price);
        } else if (billed > total) {
          hints.push_back(fmt::format("{} abgerechnet, aber nur {} gekauft", billed, total));
        }
      } else if (assigned > 0) {
        hints.push_back("Verkaufspreis/abgerechnete Anzahl fehlt");
        addSum(sum, "noPrice", 1);
      }
      // More assigned than bought makes `unused` negative. The row shows that as it is, but the
      // total takes it as 0 so that it does not offset unused licences elsewhere.
      addSum(sum, "unused", double(std::max<int64_t>(unused, 0)));
      addSum(sum, "revenue", double(billed) * price);
    }
    rows.push_back(Json{{"id", l->ID},
                        {"org", org},
                        {"orgName", nameOf(tx, org)},
                        {"name", l->S("displayName")},
                        {"sku", l->S("skuPart")},
                        {"total", total},
                        {"assigned", assigned},
                        {"unused", unused},
                        {"billedQty", hasQty ? q->second : Json(nullptr)},
                        {"salePrice", salePrice},
                        {"price", price},
                        {"renewal", l->S("renewal")},
                        {"renewDays", renewDays},
                        {"free", free},
                        {"hints", hints.empty() ? Json(nullptr) : std::move(hints)}});
  }
  // Names compare byte by byte, so an initial "Ä" sorts after "z"; equal names keep the order of
  // the pass.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    const auto& an = a["orgName"].get_ref<const std::string&>();
    const auto& bn = b["orgName"].get_ref<const std::string&>();
    if (an != bn) return an < bn;
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  return Json{{"rows", rows.empty() ? Json(nullptr) : Json(std::move(rows))},
              {"sum", std::move(sum)}};
}

void hLicenseRecon(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const std::string only = q.query("org");
  Json out = app.store().Read([&](const Tx& tx) { return licenseRecon(tx, p, only); });
  writeJSON(w, out);
}

void licenceRoutes(Routes& r) {
  App& app = r.app();
  r.console("GET /api/licenses/recon",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hLicenseRecon(app, w, q, p); });
}

}  // namespace pelkar
