// The credential vault's routes: the list without secrets, showing a secret after a fresh
// identity confirmation, and storing one.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "auth/vault.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "identity/module.h"
#include "identity/routes.h"
#include "model/history.h"
#include "model/lists.h"
#include "server/access.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/reauth.h"
#include "server/routes.h"
#include "store/obj.h"
#include "store/store.h"

namespace pelkar {
namespace {

// Both handlers that check the profile themselves throw this text with a 403, and vaultOnly
// answers with the same one, so a refusal reads alike on every vault route.
constexpr std::string_view kNoRight = "Keine Berechtigung für diese Aktion";
// Counted in bytes of UTF-8, so an umlaut takes two. Exactly 4096 bytes still pass, 4097 are
// refused.
constexpr size_t kMaxSecret = 4096;

// Either profile is enough. Which customers' entries the caller may touch is a separate question,
// answered by SeesOrg for each credential.
bool mayUseVault(const Perm& p) {
  return p.Profiles.count("admin") || p.Profiles.count("advop");
}

std::string text(const Obj& o, std::string_view key) {
  return o.S(key);
}

// "Title (Customer)" for the log.
std::string label(const Tx& tx, const Obj& c) {
  return c.S("displayName") + " (" + nameOf(tx, c.R1("org")) + ")";
}

// Builds the list inside one read transaction and writes it out afterwards. Secrets are looked up
// just to tell whether one is stored; neither the sealed nor the plain value enters a row. An
// empty "org" query means all customers the caller may see, and the filter can narrow that set but
// not widen it.
void hCredentials(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string onlyOrg = r.query("org");
  Json items = app.store().Read([&](const Tx& tx) {
    const Time now = tx.now();
    std::vector<Json> out;
    for (const Obj* c : tx.Live("Credential")) {
      const std::string org = c->R1("org");
      if (!p.SeesOrg(org)) continue;
      if (!onlyOrg.empty() && org != onlyOrg) continue;
      auto secret = tx.D().Secrets.find(vaultEntryKey(c->ID));
      Json due = nullptr;
      int64_t days = 0;
      const int64_t months = c->I("rotateMonths");
      const Time rotated = c->T("lastRotated");
      // Without an interval or a first rotation, "rotateDue" stays null and "rotateDays" 0, so a 0
      // means "due today" only when "rotateDue" is set. Example: rotated on 15 January with 3
      // months gives 15 April, and the days are counted from the transaction's time to that day.
      if (months > 0 && !rotated.isZero()) {
        const Time at = addMonths(rotated.utc(), months);
        due = formatRFC3339(at);
        days = daysUntil(now, at);
      }
      out.push_back({{"id", c->ID},
                     {"title", text(*c, "displayName")},
                     {"org", org},
                     {"orgName", nameOf(tx, org)},
                     {"kind", listLabel(tx.D().Lists, "CredentialKind", c->S("kind"))},
                     {"url", text(*c, "url")},
                     {"username", text(*c, "username")},
                     {"notes", text(*c, "notes")},
                     {"lastRotated", text(*c, "lastRotated")},
                     {"lastRevealed", text(*c, "lastRevealed")},
                     {"hasSecret", secret != tx.D().Secrets.end() && !secret->second.empty()},
                     {"rotateDue", due},
                     {"rotateDays", days}});
    }
    // Customer name first, then title. Strings compare byte by byte, so "Zeta" comes before
    // "Ärzte"; entries equal in both keep the store's order.
    std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
      const std::string &an = a["orgName"].get_ref<const std::string&>(),
                        &bn = b["orgName"].get_ref<const std::string&>();
      if (an != bn) return an < bn;
      return a["title"].get_ref<const std::string&>() < b["title"].get_ref<const std::string&>();
    });
    Json list = Json::array();
    for (Json& j : out) list.push_back(std::move(j));
    return list;
  });
  // loadVaultKey leaves the key empty when it cannot be read, which shows here as "keyOK" false
  // while the list itself still works.
  writeJSON(w, {{"items", std::move(items)}, {"keyOK", vaultKey(app).size() == 32}});
}

// The order matters: profile first, then the fresh confirmation, then the lookup, then opening the
// secret. The success entry in the security log is written after the secret has been opened, just
// before the answer.
void hCredentialReveal(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string id = r.pathValue("id");
  const AuditCaller who{p.Name, p.UserID};
  if (!mayUseVault(p)) {
    audit(secLog(app), &r, &who, "vault.denied", id, false);
    throw ApiError(403, std::string(kNoRight));
  }
  // When this returns true the handler stops without writing anything itself.
  if (needReauth(w, p, app.store().Read([](const Tx& tx) { return tx.now(); }))) return;
  std::string sealed, what;
  try {
    app.store().Write([&](Tx& tx) {
      const Obj* c = tx.Get(id);
      // A wrong id, an object of another class and a customer the caller may not see all give the
      // same 404, so the answer does not tell which one it was.
      if (!c || c->Class != "Credential" || !p.SeesOrg(c->R1("org"))) {
        throw Error("Objekt nicht gefunden");
      }
      auto it = tx.D().Secrets.find(vaultEntryKey(id));
      if (it == tx.D().Secrets.end() || it->second.empty()) {
        throw Error("Kein Kennwort hinterlegt");
      }
      // Copied out because opening and logging happen after the transaction. Finding the secret
      // and recording the display share one write, and all checks stand before Mut, so a refused
      // request changes no object.
      sealed = it->second;
      what = label(tx, *c);
      Obj* m = tx.Mut(c);
      m->SetT("lastRevealed", tx.now());
      addHist(tx, *m, Actor{p.UserID, p.Name}, "Kennwort angezeigt", {});
    });
  } catch (const Error& e) {
    throw ApiError(404, e.what());
  }
  std::string secret;
  try {
    // Key and id must match what hCredentialSet passed to vaultSeal.
    secret = vaultOpen(vaultKey(app), id, sealed);
  } catch (const Error& e) {
    throw ApiError(500, e.what());
  }
  audit(secLog(app), &r, &who, "vault.reveal", what, true);
  writeJSON(w, {{"secret", secret}});
}

void hCredentialSet(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  if (!mayUseVault(p)) throw ApiError(403, std::string(kNoRight));
  const std::string id = r.pathValue("id");
  const Json body = bodyOrEmpty(r);
  const std::string secret = field(body, "secret");
  if (secret.empty() || secret.size() > kMaxSecret) throw ApiError(400, "Kennwort fehlt");
  std::string sealed;
  try {
    // Sealed before the write transaction starts: an unusable key ends in a 500 with the store
    // untouched, and the plain text never gets into the transaction.
    sealed = vaultSeal(vaultKey(app), id, secret);
  } catch (const Error& e) {
    throw ApiError(500, e.what());
  }
  std::string what;
  try {
    app.store().Write([&](Tx& tx) {
      const Obj* c = tx.Get(id);
      if (!c || c->Class != "Credential" || !p.SeesOrg(c->R1("org"))) {
        throw Error("nicht gefunden");
      }
      auto it = tx.D().Secrets.find(vaultEntryKey(id));
      // Must be read before the assignment below; afterwards an entry would always exist and the
      // history would call a first password a changed one.
      const bool existed = it != tx.D().Secrets.end() && !it->second.empty();
      what = label(tx, *c);
      tx.Secrets()[vaultEntryKey(id)] = sealed;
      Obj* m = tx.Mut(c);
      m->P["hasSecret"] = true;
      m->SetT("lastRotated", tx.now());
      addHist(tx, *m, Actor{p.UserID, p.Name},
              existed ? "Kennwort geändert" : "Kennwort hinterlegt", {});
    });
  } catch (const Error& e) {
    throw ApiError(404, e.what());
  }
  const AuditCaller who{p.Name, p.UserID};
  audit(secLog(app), &r, &who, "vault.change", what, true);
  writeJSON(w, {{"ok", true}});
}

// Wraps a handler so that it runs only for callers mayUseVault accepts. The wrapper owns the
// handler by move, since it outlives this call.
PermHandler vaultOnly(PermHandler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r, const Perm& p) {
    if (!mayUseVault(p)) {
      jsonErr(w, 403, kNoRight);
      return;
    }
    h(w, r, p);
  };
}

}  // namespace

// The handlers keep a reference to the App, which therefore has to outlive the registered routes.
void addVaultRoutes(Routes& r) {
  App& app = r.app();
  r.console("GET /api/credentials", vaultOnly([&app](ResponseWriter& w, Request& q, const Perm& p) {
              hCredentials(app, w, q, p);
            }));
  // The showing route checks the profile itself: its refusals go on record.
  r.console(
      "GET /api/credentials/{id}/secret",
      [&app](ResponseWriter& w, Request& q, const Perm& p) { hCredentialReveal(app, w, q, p); });
  r.console("POST /api/credentials/{id}/secret",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hCredentialSet(app, w, q, p); });
}

}  // namespace pelkar
