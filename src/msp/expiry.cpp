/*
 * Collects the dated items of one tenant from Microsoft Graph and turns them into properties of
 * the customer and its licences. The work is split in two so that no network call happens inside a
 * transaction: fetchExpiryData only fills `b.exp`, and computeExpiryData later works from that
 * alone. The fetch has to come first, as it resets the shared struct. `subsErr` is the one failure
 * handed from the first half to the second, where it decides whether subscription rows and
 * renewals are touched.
 */
#include "msp/expiry.h"

#include <map>
#include <string>

#include "base/msgraph.h"
#include "base/text.h"
#include "m365/baseline/json.h"
#include "m365/client/client.h"
#include "m365/sync/sku.h"
#include "store/obj.h"
#include "store/store.h"

namespace pelkar {

using namespace bl;

namespace {

// client.List is given full addresses built on this, while `get` takes the path alone.
const std::string kGraph = "https://" + std::string(kGraphHost);

// Keeps just the object entries, so later field lookups have objects to work on. A list that is no
// array gives an empty result and `error` is dropped, so a caller that cares about failure must
// look at the MsList itself.
JsonList objects(const MsList& l) {
  JsonList out;
  if (!l.items.is_array()) return out;
  for (const Json& v : l.items) {
    if (v.is_object()) out.push_back(v);
  }
  return out;
}

Json item(std::string_view kind, std::string title, std::string detail, std::string date) {
  return Json{{"kind", kind},
              {"title", std::move(title)},
              {"detail", std::move(detail)},
              {"date", std::move(date)}};
}

// The type check matters because get<double> throws on a string or null; such values and a missing
// key count as 0.
double numberProp(const Obj& o, std::string_view key) {
  auto it = o.P.find(key);
  return it != o.P.end() && it->second.is_number() ? it->second.get<double>() : 0;
}

}  // namespace

void fetchExpiryData(const CancelCtx& ctx, MSClient& client, std::string_view tenant,
                     baselineData& b, const BaselineGet& get) {
  expiryData& e = b.exp;
  // Clears leftovers of an earlier fill, `subsErr` included.
  e = expiryData{};
  e.apns = get("apns", "/v1.0/deviceManagement/applePushNotificationCertificate");
  // The tokens and applications only add dates; a failed read leaves fewer of them, which the
  // expiry watch cannot tell from a tenant that has none.
  e.dep =
      objects(client.List(ctx, tenant, kGraph + "/beta/deviceManagement/depOnboardingSettings"));
  e.vpp = objects(client.List(ctx, tenant, kGraph + "/v1.0/deviceAppManagement/vppTokens"));
  e.app = objects(client.List(
      ctx, tenant,
      kGraph + "/v1.0/applications?$select=displayName,appId,passwordCredentials,keyCredentials"));
  // Held as an MsList because objects() would lose the error read below.
  const MsList subs = client.List(ctx, tenant, kGraph + "/v1.0/directory/subscriptions");
  e.subs = objects(subs);
  e.subsErr = bool(subs.error);
}

void computeExpiryData(Tx& tx, Obj& org, const baselineData& b) {
  const expiryData& e = b.exp;
  Json items = Json::array();
  if (e.apns && !text(*e.apns, "expirationDateTime").empty()) {
    items.push_back(item("apns", "Apple-MDM-Push-Zertifikat",
                         "Apple-ID: " + text(*e.apns, "appleIdentifier"),
                         text(*e.apns, "expirationDateTime")));
  }
  // Unlike the push certificate, a token is listed even when its date text is empty, so readers of
  // "m365Expiry" must cope with that.
  for (const Json& t : e.dep) {
    items.push_back(item("dep", "ADE-Token " + text(t, "tokenName"),
                         "Apple-ID: " + text(t, "appleIdentifier"),
                         text(t, "tokenExpirationDateTime")));
  }
  for (const Json& t : e.vpp) {
    items.push_back(item("vpp", "VPP-Token " + text(t, "organizationName"),
                         "Apple-ID: " + text(t, "appleId"), text(t, "expirationDateTime")));
  }
  // With no own app id stored nothing is marked, not even an app whose appId is missing and would
  // otherwise match as empty equals empty.
  const std::string ownApp = org.S("appClientId");
  for (const Json& a : e.app) {
    const bool own = !ownApp.empty() && text(a, "appId") == ownApp;
    // Each credential becomes an item of its own: an app with two secrets and one certificate
    // gives three items with the same title, told apart by detail and date.
    for (const auto& [key, word] : {std::pair{"passwordCredentials", "Geheimer Clientschlüssel"},
                                    std::pair{"keyCredentials", "Zertifikat"}}) {
      const Json* creds = list(a, key);
      if (!creds) continue;
      for (const Json& c : *creds) {
        const std::string end = text(c, "endDateTime");
        if (!c.is_object() || end.empty()) continue;
        const std::string detail =
            std::string(word) + " " + text(c, "displayName") + (own ? " · App von Pelkar" : "");
        items.push_back(item("secret", "App „" + text(a, "displayName") + "“",
                             std::string(trimSpace(detail)), end));
      }
    }
  }
  // Replaced as a whole on each run, so items gone from the tenant vanish here too; null stands
  // for none. This comes before the subscription check because it does not depend on that read.
  org.P["m365Expiry"] = items.empty() ? Json() : std::move(items);
  // Without a complete read the last known rows and renewals stay.
  if (e.subsErr) return;

  // Licences are gathered first and changed only after the walk over tx.Live has ended.
  std::vector<const Obj*> licences;
  std::map<std::string, double, std::less<>> assigned;
  for (const Obj* l : tx.Live("License")) {
    if (l->R1("org") != org.ID) continue;
    licences.push_back(l);
    assigned[l->S("skuPart")] = numberProp(*l, "assigned");
  }
  std::map<std::string, std::string, std::less<>> renewal;  // part number → earliest
  Json rows = Json::array();
  for (const Json& s : e.subs) {
    const std::string sku = text(s, "skuPartNumber");
    const std::string next = text(s, "nextLifecycleDateTime");
    if (!next.empty()) {
      auto it = renewal.find(sku);
      // Comparing text finds the earlier date as long as the values share one ISO 8601 form:
      // "2025-03-01T00:00:00Z" sorts before "2025-09-01T00:00:00Z".
      if (it == renewal.end() || next < it->second) renewal[sku] = next;
    }
    auto a = assigned.find(sku);
    // One row per subscription, not per part number: two subscriptions of the same SKU both carry
    // that SKU's full assigned count, and a SKU without a licence object shows 0.
    rows.push_back(Json{{"sku", sku},
                        {"name", skuName(sku)},
                        {"status", text(s, "status")},
                        {"total", num(s, "totalLicenses")},
                        {"assigned", a == assigned.end() ? 0.0 : a->second},
                        {"renewal", next},
                        {"trial", flag(s, "isTrial")},
                        {"free", freeSKU(sku)}});
  }
  org.P["subscriptions"] = rows.empty() ? Json() : std::move(rows);
  for (const Obj* l : licences) {
    auto r = renewal.find(l->S("skuPart"));
    // A licence whose part number has no date in this read keeps the renewal it has.
    if (r == renewal.end()) continue;
    auto cur = l->P.find("renewal");
    // An equal value is skipped before tx.Mut, so an unchanged licence is not opened for writing.
    if (cur != l->P.end() && cur->second == Json(r->second)) continue;
    tx.Mut(l)->P["renewal"] = r->second;
  }
}

}  // namespace pelkar
