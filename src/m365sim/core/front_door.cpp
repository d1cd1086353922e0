/*
 * Splits a request's path into the Microsoft host it imitates and the rest, then passes it to the
 * handler for that host. The size check and the parsing of parameters come before the lock on
 * `mu`; whatever touches `tenants`, `store` or `raw` runs under it. Upload, login, store and
 * public hosts are dispatched before the bearer token is looked at. The remaining hosts need a
 * token of the form that tokenEndpoint issues, because the tenant id is read back out of it.
 */
#include <cstring>
#include <exception>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http/url.h"
#include "base/log.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365sim/core/sim.h"

namespace pelkar {

namespace {

constexpr std::string_view kStoreType =
    "Microsoft.Marketplace.Storefront.StoreEdgeFD.BusinessLogic.Response.ManifestSearch."
    "ManifestSearchResponse";

// The parameter object: the body's JSON object, and for the login host its form fields too
// (first value of each, over a JSON member of the same name).
Json parameters(std::string_view host, const std::string& body) {
  Json params = Json::object();
  if (!body.empty()) {
    try {
      Json v = decodeJsonValue(body);
      // Any other JSON value, such as an array, is dropped, so the handlers always receive an
      // object.
      if (v.is_object()) params = std::move(v);
    } catch (const std::exception&) {
      // A body that is no JSON adds nothing; the token endpoint reads forms.
    }
  }
  if (host == kLoginHost) {
    for (const auto& [key, values] : parseQuery(body)) {
      if (!values.empty()) params[key] = values.front();
    }
  }
  return params;
}

}  // namespace

// Reduces eight random bytes modulo `n`, so `n` must not be 0; the result lies in 0 to n - 1.
uint64_t simRandomBelow(uint64_t n) {
  const std::string b = randomBytes(8);
  uint64_t v = 0;
  std::memcpy(&v, b.data(), sizeof v);
  return v % n;
}

void msSim::ServeHTTP(ResponseWriter& w, Request& r) {
  std::string_view p = r.path();
  if (p.starts_with("/sim/")) p.remove_prefix(5);
  const size_t slash = p.find('/');
  if (slash == std::string_view::npos) {
    simError(w, 404, "NotFound", "unbekannt");
    return;
  }
  // "/sim/host/users" gives the host "host" and the target "/users". The target keeps its slash,
  // which the prefix checks below rely on.
  const std::string host(p.substr(0, slash));
  const std::string target(p.substr(slash));
  try {
    const std::string& body = r.body();
    // Cutting a longer body would store a truncated upload as if it were whole; so would a
    // body the server already cut at a limit of its own below ours.
    const bool part = host == kSimDriveUploadHost;
    if (body.size() > (part ? kSimMaxUploadPart : kSimMaxBody) || r.bodyTruncated()) {
      simError(w, 413, "RequestEntityTooLarge",
               part ? "Teil größer als 60 MiB" : "Anfrage größer als 8 MiB");
      return;
    }
    const Json params = parameters(host, body);

    std::unique_lock lock(mu);
    // The handlers read the member `raw`, which all requests share, so it is set only while the
    // lock is held.
    raw = body;

    if (host == kImportHost) return simImport(w, r, target, raw);
    if (host == kOutlookWebHost) return simUploadPut(w, r, target, raw);
    if (part) return simDriveUploadPut(w, r, target, raw);
    if (host == kLoginHost) return tokenEndpoint(w, target, params);
    if (host == kStoreHost) return storeSearch(w, params);
    if (simPublic(w, r, host, target)) return;

    const std::string authText = r.header("Authorization");
    std::string_view token = authText;
    if (token.starts_with("Bearer ")) token.remove_prefix(7);
    const size_t dot = token.find('.');
    std::string_view id;
    if (dot != std::string_view::npos) {
      // In "sim.ID.scope" the id stands between the first and the second dot; a token without a
      // dot matches no tenant.
      id = token.substr(dot + 1);
      id = id.substr(0, id.find('.'));
    }
    auto known = [&] {
      const auto it = dot == std::string_view::npos ? tenants.end() : tenants.find(id);
      return it == tenants.end() ? nullptr : &it->second;
    };
    simTenant* t = known();
    if (t && latency.count() > 0) {
      // A real service answers many callers at once: the delay is waited without the lock, and
      // the request is served on the state as it is after it.
      lock.unlock();
      // Adds 0 to 59 ms, so a latency of 200 ms waits 200 to 259 ms.
      const auto d = latency + std::chrono::milliseconds(simRandomBelow(60));
      if (delay) {
        delay(d);
      } else {
        std::this_thread::sleep_for(d);
      }
      lock.lock();
      // Another request may have overwritten `raw` or changed `tenants` while the lock was open,
      // so the body is stored again and the tenant looked up anew.
      raw = body;
      t = known();
    }
    if (!t) {
      simError(w, 401, "InvalidAuthenticationToken", "Access token is empty or invalid.");
      return;
    }

    if (host == kGraphHost) {
      std::string_view gp = target;
      if (gp.starts_with("/v1.0")) gp.remove_prefix(5);
      if (gp.starts_with("/beta")) gp.remove_prefix(5);
      return graph(w, r, *t, std::string(gp), params);
    }
    if (host == kExchangeHost) return exo(w, r, *t, params);
    if (host == kDefenderHost) {
      std::string_view mp = target;
      if (mp.starts_with("/api")) mp.remove_prefix(4);
      return mde(w, r, *t, std::string(mp));
    }
    // Reached only with a known tenant; otherwise an unknown host has already been answered with
    // 401.
    simError(w, 404, "NotFound", "Dienst nicht simuliert: " + host);
  } catch (const std::exception& e) {
    logf("Microsoft-365-Simulator: {} {}: {}", r.method(), r.path(), e.what());
    // Unwinding has released the lock by now. A status other than 0 means an answer has begun, and
    // a second one must not follow it.
    if (w.status() == 0) simError(w, 500, "InternalServerError", "Interner Fehler des Simulators");
  }
}

void msSim::tokenEndpoint(ResponseWriter& w, std::string_view target, const Json& params) {
  while (target.starts_with('/')) target.remove_prefix(1);
  while (target.ends_with('/')) target.remove_suffix(1);
  const std::string part(target.substr(0, target.find('/')));
  const simTenant* found = nullptr;
  if (const auto it = tenants.find(part); it != tenants.end()) found = &it->second;
  std::string_view label = part;
  // "tolvi.onmicrosoft.com" becomes "tolvi", which matches the first label of the domain
  // "tolvi.example"; 16 is the length of the suffix.
  if (label.ends_with(".onmicrosoft.com")) label.remove_suffix(16);
  for (const auto& [id, t] : tenants) {
    if (found) break;
    std::string_view first = t.Domain;
    first = first.substr(0, first.find('.'));
    if (t.Domain == part || first == label) found = &t;
  }
  if (!found) {
    simJSON(w, 400,
            Json{{"error", "invalid_request"},
                 {"error_description", "AADSTS90002: Tenant '" + part +
                                           "' not found. Check to make sure you have the "
                                           "correct tenant ID."}});
    return;
  }
  // ServeHTTP cuts the id out at the dots, so a tenant id must not contain one; the base64url text
  // after it has none.
  simJSON(
      w, 200,
      Json{{"token_type", "Bearer"},
           {"expires_in", 3599},
           {"access_token", "sim." + found->ID + "." + base64RawUrlEncode(js(params, "scope"))}});
}

void msSim::storeSearch(ResponseWriter& w, const Json& params) {
  std::string keyword;
  if (const auto q = params.find("Query"); q != params.end() && q->is_object()) {
    keyword = toLower(js(*q, "KeyWord"));
  }
  Json data = Json::array();
  for (const Json& rec : store) {
    // An empty keyword is found in every text, so a search without a "Query" object returns the
    // whole store.
    if (toLower(js(rec, "PackageName") + " " + js(rec, "Publisher")).find(keyword) !=
        std::string::npos) {
      data.push_back(rec);
    }
  }
  simJSON(w, 200, Json{{"$type", kStoreType}, {"Data", std::move(data)}});
}

}  // namespace pelkar
