/*
 * Computes the onboarding checklist of customers and stores what a person confirms on it. A
 * request opens a store transaction and makes an obView in it; onboardingOf then walks the item
 * table, runs each item's check against that view and lays the stored confirmations over the
 * results. The listing handler only reads, while the confirming handler changes the customer,
 * computes the entry again in the same transaction and records the completion. The table is shared
 * by all requests, so the audit-document checks must be bound before the first one is served.
 */
#include "msp/onboarding.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/error.h"
#include "base/http/http.h"
#include "base/local_time.h"
#include "base/text.h"
#include "compliance/doc_status.h"
#include "compliance/documents.h"
#include "compliance/evaluate.h"
#include "m365/baseline/state.h"
#include "m365/sync/sku.h"
#include "model/actors.h"
#include "model/history.h"
#include "msp/money.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/objects_api.h"
#include "server/perm.h"
#include "server/routes.h"
#include "store/obj.h"
#include "store/store.h"

namespace pelkar {

namespace {

constexpr size_t kMaxObNote = 500;

// Text of nothing but blanks counts as missing, so a space typed into a field does not fill it.
bool obBlank(const Obj& o, std::string_view key) {
  return trimSpace(o.S(key)).empty();
}

// Names what is missing in the order of the table: without address and phone the detail reads
// "fehlt: Anschrift, Telefon".
obResult ckStamm(const obView&, const Obj& o) {
  static constexpr std::pair<std::string_view, std::string_view> kFields[] = {
      {"customerNumber", "Kundennummer"},
      {"address", "Anschrift"},
      {"phone", "Telefon"},
      {"email", "E-Mail"}};
  std::string missing;
  for (const auto& [key, label] : kFields) {
    if (!obBlank(o, key)) continue;
    if (!missing.empty()) missing += ", ";
    missing += label;
  }
  if (missing.empty()) return {true, ""};
  return {false, "fehlt: " + missing};
}

// Type and start are needed in any case, and a monthly fee above 0 for every type but "time". A
// "time" contract with a start is therefore done without a fee, while "flat" with a fee of 0 stays
// open.
obResult ckContract(const obView&, const Obj& o) {
  const std::string type = o.S("contractType");
  const bool done =
      !type.empty() && !o.S("contractStart").empty() && (type == "time" || o.I("monthlyFee") > 0);
  if (!done) return {false, "Reiter „Vertrag & Abrechnung“ am Kunden"};
  if (type == "flat") return {true, "Pauschale (Managed Service)"};
  if (type == "quota") return {true, "Stundenkontingent"};
  return {true, "Nach Aufwand"};
}

// Tests for an "@" and nothing more. The stored text is returned even when the item is open, so
// the reader sees what was entered.
obResult ckBillingmail(const obView&, const Obj& o) {
  const std::string mail = o.S("billingEmail");
  return {mail.find('@') != std::string::npos, mail};
}

// The order of the tests decides the message: a missing id comes first, then a working connection,
// and the stored error is shown only when there is no connection. Without an error text the detail
// says that no sync has succeeded yet.
obResult ckTenant(const obView&, const Obj& o) {
  if (o.S("tenantId").empty()) return {false, "Mandanten-ID fehlt"};
  if (o.B("m365Connected")) return {true, "letzter Abgleich " + localMinuteDE(o.T("m365LastSync"))};
  const std::string err = o.S("m365ConnError");
  return {false, err.empty() ? std::string("noch kein erfolgreicher Abgleich") : err};
}

// Counts only emergency accounts whose secret is stored. One gives "im Tresor: 1 von 2" and stays
// open, two give "2 von 2".
obResult ckBreakglass(const obView& v, const Obj& o) {
  const int64_t n = obCount(v, "Credential", o.ID, [](const Obj& c) {
    return c.S("kind") == "cred.breakglass" && c.B("hasSecret");
  });
  const bool done = n >= 2;
  return {done, fmt::format("{}{} von 2", done ? "" : "im Tresor: ", n)};
}

// Takes every credential that is not an emergency account, so one credential never serves both
// this item and ckBreakglass.
obResult ckAdminaccts(const obView& v, const Obj& o) {
  const int64_t n =
      obCount(v, "Credential", o.ID, [](const Obj& c) { return c.S("kind") != "cred.breakglass"; });
  return {n >= 1, fmt::format("{} {}", n, n == 1 ? "Eintrag" : "Einträge")};
}

// The presence of "posture" closes the item, not the height of the score: a low score is done too,
// and a score without "pct" is shown as 0 %.
obResult ckBaseline(const obView& v, const Obj& o) {
  const auto it = o.P.find("posture");
  if (it == o.P.end() || it->second.is_null()) return {false, "erst nach dem ersten Abgleich"};
  const Json score = baselineScore(v.tx(), o);
  const Json* pct = score.is_object() && score.contains("pct") ? &score["pct"] : nullptr;
  int64_t n = 0;
  if (pct) jsonToInt(*pct, n);
  return {true, fmt::format("Sicherheitswert {} %", n)};
}

obResult ckMfa(const obView& v, const Obj& o) {
  int64_t counted = 0, registered = 0;
  // Counted as the compliance check counts: emergency accounts have no second factor by
  // design, and counting them would keep this step open for good.
  for (const Obj* u : v.of("User", o.ID)) {
    if (!countedActiveAccount(*u)) continue;
    ++counted;
    if (u->B("mfaRegistered")) ++registered;
  }
  // Without this return a customer with no counted account would pass, since 0 registered equals 0
  // counted.
  if (counted == 0) return {false, "keine Benutzer aus Entra ID"};
  return {registered == counted, fmt::format("{} von {} Benutzern", registered, counted)};
}

// A live Hornetsecurity connection wins; otherwise any provider name closes the item and becomes
// its detail.
obResult ckBackup(const obView&, const Obj& o) {
  if (o.B("hornetConnected")) return {true, "Hornetsecurity verbunden"};
  const std::string provider = o.S("backupProvider");
  return {!provider.empty(), provider};
}

obResult ckRestore(const obView& v, const Obj& o) {
  const Time t = o.T("backupLastTested");
  if (t.isZero()) return {false, "noch nie"};
  // 8784 hours are 366 days of 24 hours, so a test made on the same date last year still counts
  // across a leap day. At exactly 366 days the item opens again.
  const bool done = since(t, v.tx().now()) < std::chrono::hours(8784);
  return {done, "zuletzt " + localDateDE(t)};
}

// Counts the lines that hold more than blanks. For "a\n\nb" the start moves 0, 2, 3, 5 and the
// result is 2. The loop also runs when start equals the size, which handles empty text and a
// closing line break as one blank line, not counted; start = end + 1 then ends it.
obResult ckWebsites(const obView&, const Obj& o) {
  const std::string text = o.S("websites");
  int64_t n = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (!trimSpace(std::string_view(text).substr(start, end - start)).empty()) ++n;
    start = end + 1;
  }
  return {n >= 1, fmt::format("{} Hosts", n)};
}

obResult ckMaint(const obView& v, const Obj& o) {
  const int64_t n = obCount(v, "MaintenancePlan", o.ID, [](const Obj& p) { return p.B("active"); });
  return {n >= 1, fmt::format("{} aktive Pläne", n)};
}

// Needs a provider contract and at least one site or device: two devices and a contract are
// enough, three sites without a contract are not.
obResult ckNetwork(const obView& v, const Obj& o) {
  const int64_t s = obCount(v, "NetworkSite", o.ID);
  const int64_t d = obCount(v, "NetworkDevice", o.ID);
  const int64_t c = obCount(v, "ProviderContract", o.ID);
  return {s + d >= 1 && c >= 1,
          fmt::format("{} Standorte, {} Geräte, {} Anbieterverträge", s, d, c)};
}

// The VNC secret is only tested for being set; its value never leaves this function.
obResult ckRemote(const obView& v, const Obj& o) {
  // Both halves are needed: the allowed network on the customer and a non-empty entry in the
  // secrets under "vnc:" plus the customer's id. Either one alone leaves the item open.
  const std::string allow = o.S("rcAllow");
  const auto& secrets = v.tx().D().Secrets;
  const auto it = secrets.find("vnc:" + o.ID);
  if (!allow.empty() && it != secrets.end() && !it->second.empty()) {
    return {true, "Freigabenetz " + allow};
  }
  return {false, "Fernwartungskonsole › Kunde einrichten"};
}

// Removed licences, those without units and free products are left out, so they can't hold the
// item open. Of the rest each needs a sale price above 0 and a billed quantity that is set; a
// quantity of 0 counts as set. Since parseMoney gives 0 for text it can't read, "12,50 €" counts
// as a price and "ca. 12" does not.
obResult ckLicprice(const obView& v, const Obj& o) {
  int64_t counted = 0, priced = 0;
  for (const Obj* l : v.of("License", o.ID)) {
    if (l->B("m365Removed") || l->I("total") <= 0 || freeSKU(l->S("skuPart"))) continue;
    ++counted;
    const auto q = l->P.find("billedQty");
    if (parseMoney(l->S("salePrice")) > 0 && q != l->P.end() && !q->second.is_null()) ++priced;
  }
  if (counted == 0) return {false, "keine kostenpflichtigen Lizenzen gefunden"};
  return {priced == counted, fmt::format("{} von {} Produkten", priced, counted)};
}

obResult ckPortal(const obView& v, const Obj& o) {
  std::string names;
  // Kept apart from the names, so that a user with an empty display name still closes the item.
  bool any = false;
  for (const Obj* u : v.of("User", o.ID)) {
    if (!u->B("portalAudit")) continue;
    if (any) names += ", ";
    names += u->S("displayName");
    any = true;
  }
  return {any, names};
}

// Hands out the table for writing, which bindObAuditDocs needs; everything else goes through the
// const obItems. The vector is built on first use and never changes its size afterwards, so
// pointers to its items stay valid.
std::vector<obItem>& obTable() {
  static std::vector<obItem> items = [] {
    const std::string contract = "Vertrag & Stammdaten", m365 = "Zugang Microsoft 365",
                      secure = "Absicherung", ops = "Betrieb & Dokumentation",
                      handover = "Übergabe an den Kunden";
    // The order here is the order of the answer. Each key is also the name under which a
    // confirmation is stored on the customer, so renaming one cuts it off from the confirmations
    // already saved. An item with an empty check and a false manual flag gets its check from
    // bindObAuditDocs.
    std::vector<obItem> t = {
        {"stamm", contract, "Stammdaten vollständig (Kundennummer, Anschrift, Telefon, E-Mail)",
         "Grundlage für Rechnung, Portal und Benachrichtigungen.", "", false, ckStamm},
        {"contract", contract, "Vertrag erfasst (Vertragsart, Beginn, Konditionen)",
         "Monatsabrechnung, Kontingent und Kündigungsfrist.", "", false, ckContract},
        {"billingmail", contract, "Rechnungsempfänger (E-Mail, Käuferreferenz)",
         "E-Rechnung (XRechnung) braucht eine elektronische Adresse des Empfängers.", "", false,
         ckBillingmail},
        {"avv",
         contract,
         "Auftragsverarbeitungsvertrag (AVV) unterschrieben",
         "Pflicht nach Art. 28 DSGVO, bevor wir auf personenbezogene Daten zugreifen.",
         "comp.docs",
         false,
         {}},
        {"betrieb",
         contract,
         "Leistungsbeschreibung / Betriebskonzept übergeben",
         "Servicezeiten, Reaktionszeiten und Mitwirkungspflichten klar regeln.",
         "comp.docs",
         false,
         {}},
        {"tenant", m365, "Mandant verbunden (App-Registrierung, Administratorzustimmung)",
         "Ohne Verbindung kein Inventar, keine Sicherheitsprüfung, keine Ablaufüberwachung.",
         "adm.m365", false, ckTenant},
        {"gdap",
         m365,
         "Partnerzugriff nur über GDAP mit minimalen Rollen (kein DAP, kein dauerhafter Globaler "
         "Administrator)",
         "Microsoft-Empfehlung für Partner; DAP-Beziehungen entfernen.",
         "",
         true,
         {}},
        {"breakglass", m365, "Zwei Notfallkonten (Break-Glass) eingerichtet und im Tresor",
         "Zugang bei Fehlkonfiguration des bedingten Zugriffs (CIS 1.1.2).", "sec.vault", false,
         ckBreakglass},
        {"adminaccts", m365, "Zugänge (Firewall, Router, Hersteller) im Tresor hinterlegt",
         "Keine Kennwörter in Tabellen oder E-Mails; Wechsel wird überwacht.", "sec.vault", false,
         ckAdminaccts},
        {"baseline", secure, "Sicherheits-Baseline geprüft (Sicherheitswert ermittelt)",
         "Ausgangslage dokumentieren, Maßnahmen priorisieren.", "sec.policies", false, ckBaseline},
        {"mfa", secure, "MFA für alle Benutzer registriert",
         "Wichtigste Einzelmaßnahme gegen Kontoübernahmen.", "sec.identity", false, ckMfa},
        {"backup", secure, "Datensicherung eingerichtet (Microsoft 365 und Server)",
         "Microsoft sichert keine Daten gegen Löschen/Verschlüsselung über die Aufbewahrung "
         "hinaus.",
         "sec.backup", false, ckBackup},
        {"restore", secure, "Rücksicherung getestet (innerhalb 12 Monate)",
         "Nur eine getestete Sicherung ist eine Sicherung.", "sec.backup", false, ckRestore},
        {"websites", secure, "Webseiten für Zertifikatsüberwachung eingetragen",
         "Abgelaufene SSL-Zertifikate früh erkennen.", "sec.expiry", false, ckWebsites},
        {"maint", ops, "Wartungspaket angelegt",
         "Wiederkehrende Prüfungen (Updates, Konten, Backup, Firewall) laufen automatisch als "
         "Ticket.",
         "wi.maint.due", false, ckMaint},
        {"network", ops, "Netzwerk dokumentiert (Standort, Internet, Firewall/WLAN)",
         "Schnelle Hilfe bei Störungen, Grundlage Netzplan (BSI NET.1.1).", "net.sites", false,
         ckNetwork},
        {"remote", ops, "Fernwartung eingerichtet (Freigabenetz/VPN, Intune-Skript verteilt)",
         "Hilfe ohne Anfahrt; Kunde muss Zugriffen zustimmen.", "m365.remote", false, ckRemote},
        {"licprice", ops, "Lizenzen mit Verkaufspreis und Abrechnungsmenge gepflegt",
         "Keine unberechneten Lizenzen; Abgleich vor jeder NCE-Verlängerung.", "m365.lic.recon",
         false, ckLicprice},
        {"notfall",
         ops,
         "Notfallplan IT abgestimmt",
         "Wer tut was bei Ausfall, Verschlüsselung, Datenpanne (NIS2/ISO A.5.29).",
         "comp.docs",
         false,
         {}},
        {"portal", handover, "Kundenportal: Organisationszugang für die Geschäftsleitung",
         "Kunde sieht alle Tickets, Berichte und Nachweise selbst.", "adm.sec.users", false,
         ckPortal},
        {"welcome",
         handover,
         "Begrüßung: Support-Wege mitgeteilt (support@, Telefon, Portal, Fernwartung)",
         "Anfragen kommen von Anfang an über den richtigen Kanal.",
         "",
         true,
         {}},
        {"kickoff",
         handover,
         "Startgespräch geführt, Ansprechpartner und Freigabewege festgelegt",
         "Wer darf Änderungen beauftragen, wer bekommt Berichte?",
         "",
         true,
         {}},
        {"qbr",
         handover,
         "Erstes Quartalsgespräch (QBR) terminiert",
         "Regelmäßiger Abgleich von Sicherheitswert, Kosten und Plänen.",
         "rep.qbr",
         true,
         {}},
    };
    return t;
  }();
  return items;
}

// Null for an unknown key, which the confirming handler turns into a 400 before anything is
// written.
const obItem* obItemByKey(std::string_view key) {
  for (const obItem& it : obItems()) {
    if (it.Key == key) return &it;
  }
  return nullptr;
}

}  // namespace

// Fills the cache for a class on the first request and answers later ones from it. The span points
// into the cached vector; entries of a std::map don't move, so it survives later fills but not the
// view. The caches change inside const methods without a lock, so a view belongs to one thread. In
// a view of one customer the first request for a class decides what is cached, so callers must
// pass that customer's id.
std::span<const Obj* const> obView::of(std::string_view cls, std::string_view org) const {
  auto c = byOrg_.find(cls);
  if (c == byOrg_.end()) {
    Groups g;
    if (one_.empty()) {
      for (const Obj* o : tx_.Live(cls)) g[o->R1("org")].push_back(o);
    } else if (org == one_) {
      g[one_] = tx_.OfCustomer(cls, one_);
    }
    c = byOrg_.emplace(std::string(cls), std::move(g)).first;
  }
  const auto it = c->second.find(org);
  if (it == c->second.end()) return {};
  return it->second;
}

std::span<const Obj* const> obView::withText(std::string_view cls, std::string_view prop,
                                             std::string_view value) const {
  // The line break keeps the parts of the key from running together. A view of every customer
  // caches all values of the property under one key, "AuditDocument\ndocKey"; a view of one
  // customer loads a single value at a time and so needs it in the key, as in
  // "AuditDocument\ndocKey\navv".
  std::string key = std::string(cls) + '\n' + std::string(prop);
  if (!one_.empty()) key += '\n' + std::string(value);
  auto c = byText_.find(key);
  if (c == byText_.end()) {
    Groups g;
    if (one_.empty()) {
      for (const Obj* o : tx_.Live(cls)) g[o->S(prop)].push_back(o);
    } else {
      g[std::string(value)] = tx_.WithText(cls, prop, value);
    }
    c = byText_.emplace(key, std::move(g)).first;
  }
  const auto it = c->second.find(value);
  if (it == c->second.end()) return {};
  return it->second;
}

const std::vector<obItem>& obItems() {
  return obTable();
}

int64_t obCount(const obView& v, std::string_view cls, std::string_view org,
                const std::function<bool(const Obj&)>& keep) {
  // An empty id counts nothing and returns before a class is loaded.
  if (org.empty()) return 0;
  const auto objs = v.of(cls, org);
  if (!keep) return int64_t(objs.size());
  return std::count_if(objs.begin(), objs.end(), [&](const Obj* o) { return keep(*o); });
}

// Takes a null pointer too, so callers can pass the result of a lookup without testing it first.
std::string asStr(const Json* v) {
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

obCheck obAuditDoc(std::string_view key) {
  // The key is copied into the closure, because the check outlives the view it was passed as. The
  // document is looked up on each run, and an unknown key gives an open item without detail.
  return [key = std::string(key)](const obView& v, const Obj& o) -> obResult {
    const AuditDoc* doc = auditDocByKey(key);
    if (!doc) return {false, ""};
    // Grouped once for the list of every customer; one customer's page reads its own.
    const Json st = v.one().empty()
                        ? auditDocStatusAmong(v.withText("AuditDocument", "docKey", key), o.ID,
                                              *doc, v.tx().now())
                        : auditDocStatus(v.tx(), o.ID, *doc);
    // On a const Json the index operator must not be used with a missing member, so contains is
    // asked first, here and for the file name.
    const std::string status =
        st.is_object() ? asStr(st.contains("status") ? &st["status"] : nullptr) : "";
    if (status == "ok") {
      return {true, "hochgeladen: " + std::string(trimSpace(asStr(
                                          st.contains("fileName") ? &st["fileName"] : nullptr)))};
    }
    if (status == "expired") return {false, "abgelaufen – neue Fassung hochladen"};
    return {false, "noch nicht hochgeladen (Vorlage unter Audit-Dokumente)"};
  };
}

// Until this has run the three items have no check, and onboardingOf would list them as open and
// without "auto".
void bindObAuditDocs() {
  for (obItem& it : obTable()) {
    if (it.Key == "avv" || it.Key == "betrieb" || it.Key == "notfall")
      it.check = obAuditDoc(it.Key);
  }
}

// A check runs first and a confirmation is laid over it, so a confirmation can close an item but
// never reopen one. If ckRestore says "noch nie" and the confirmation has a note, the item is done
// with the note as detail; with an empty note "noch nie" stays. Where the check itself succeeds
// its own detail is kept, and the confirmation is still returned under "confirmed".
Json onboardingOf(const obView& v, const Obj& org) {
  const auto conf = org.P.find("onboarding");
  // Anything stored here that is not an object is treated as no confirmations at all.
  const Json* confirmations =
      conf != org.P.end() && conf->second.is_object() ? &conf->second : nullptr;
  Json items = Json::array();
  int64_t done = 0;
  for (const obItem& it : obItems()) {
    Json e = {{"key", it.Key}, {"group", it.Group}, {"title", it.Title},
              {"why", it.Why}, {"nav", it.Nav},     {"manual", it.Manual}};
    obResult r;
    if (it.check) {
      r = it.check(v, org);
      e["auto"] = true;
    }
    if (confirmations) {
      const auto c = confirmations->find(it.Key);
      if (c != confirmations->end() && c->is_object()) {
        e["confirmed"] = *c;
        if (!r.done) {
          const std::string note = asStr(c->contains("note") ? &(*c)["note"] : nullptr);
          if (!note.empty()) r.detail = note;
        }
        r.done = true;
      }
    }
    e["done"] = r.done;
    e["detail"] = r.detail;
    if (r.done) ++done;
    items.push_back(std::move(e));
  }
  const int64_t total = int64_t(obItems().size());
  const auto completed = org.P.find("onboardingDone");
  // The percentage is cut off, not rounded: 22 of 23 is 2200 / 23 = 95, so 100 appears only when
  // every item is done. The table is never empty, which keeps the division valid.
  return Json{{"id", org.ID},
              {"name", org.S("displayName")},
              {"done", done},
              {"total", total},
              {"pct", done * 100 / total},
              {"items", std::move(items)},
              {"created", formatRFC3339(org.Created)},
              {"completed", completed != org.P.end() ? completed->second : Json(nullptr)}};
}

// An id that is unknown, deleted, of another class or not visible to the caller gives an empty
// "customers" list, not an error. The provider's own organisation is skipped in both forms of the
// request.
void hOnboarding(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const std::string only = q.query("org");
  std::vector<Json> entries;
  app.store().Read([&](const Tx& tx) {
    // Made inside the transaction and gone before it ends, because it caches pointers to the
    // store's objects.
    const obView v(tx, only);
    std::vector<const Obj*> orgs;
    if (only.empty()) {
      orgs = tx.Live("Organisation");
    } else if (const Obj* o = tx.Get(only); o && !o->Deleted && o->Class == "Organisation") {
      orgs.push_back(o);
    }
    for (const Obj* o : orgs) {
      if (!p.SeesOrg(o->ID) || o->B("isProvider")) continue;
      Json e = onboardingOf(v, *o);
      // The full listing leaves the items out of the answer, yet they had to be computed for the
      // counts.
      if (only.empty()) e.erase("items");
      entries.push_back(std::move(e));
    }
  });
  // Sorted after the transaction, on the finished entries alone. Names compare byte by byte, and
  // equal names keep the store's order.
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  writeJSON(w, Json{{"customers", Json(std::move(entries))}});
}

// Rights, body and item key are tested before the write transaction opens; only the customer
// itself has to be looked up inside it.
void hOnboardingConfirm(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  if (!p.CanWrite("Organisation")) throw ApiError(403, std::string(kForbidden));
  const ApiError bad(400, std::string(kBadRequest));
  Json body;
  try {
    body = readJSON(q);
  } catch (const Error&) {
    throw bad;
  }
  std::string org, key, note;
  bool done = false;
  if (!body.is_object() || !readMember(body, "org", org) || !readMember(body, "key", key) ||
      !readMember(body, "done", done) || !readMember(body, "note", note)) {
    throw bad;
  }
  // A customer the caller may not see is answered like a malformed body, not with a 403. An empty
  // id passes here and is left to the lookup below.
  if (!org.empty() && !p.SeesOrg(org)) throw bad;
  const obItem* item = obItemByKey(key);
  if (!item) throw ApiError(400, "unbekannter Punkt");
  // Trimmed before it is cut, so leading blanks don't use up the limit.
  note = std::string(cutRunes(trimSpace(note), kMaxObNote));
  const Actor actor{p.UserID, p.Name};
  Json entry;
  app.store().Write([&](Tx& tx) {
    const Obj* found = tx.Get(org);
    if (!found || found->Class != "Organisation") throw ApiError(404, "Kunde nicht gefunden");
    Obj* o = tx.Mut(found);
    // Works on a copy that replaces the stored value below; a stored value that is not an object
    // gives way to a fresh one.
    Json conf = Json::object();
    if (auto it = o->P.find("onboarding"); it != o->P.end() && it->second.is_object()) {
      conf = it->second;
    }
    // Confirming again overwrites the time, name and note of the earlier confirmation, whose text
    // remains in the history. Withdrawing an item that was never confirmed erases nothing but
    // still adds a history line.
    if (done) {
      conf[key] = Json{{"at", formatRFC3339(tx.now().utc().truncateToSeconds())},
                       {"by", p.Name},
                       {"note", note}};
      std::string what = "Onboarding bestätigt: " + item->Title;
      if (!note.empty()) what += " – " + note;
      addHist(tx, *o, actor, what, {});
    } else {
      conf.erase(key);
      addHist(tx, *o, actor, "Onboarding-Bestätigung zurückgenommen: " + item->Title, {});
    }
    // Must come before onboardingOf, which reads the confirmations from the object and would
    // otherwise answer with the old state.
    o->P["onboarding"] = std::move(conf);
    const obView v(tx);
    entry = onboardingOf(v, *o);
    // The date is set once: withdrawing a confirmation later and giving it again keeps the first
    // one. The listing handler doesn't store it, so a list closed by its checks alone gets its
    // date from the next call here.
    if (entry["done"] == entry["total"] && !o->P.contains("onboardingDone")) {
      o->SetT("onboardingDone", tx.now());
      addHist(tx, *o, actor, "Onboarding abgeschlossen", {});
    }
  });
  writeJSON(w, entry);
}

void onboardingRoutes(Routes& r) {
  // The handlers capture the App and not the Routes object, as they run long after this function
  // has returned.
  App& app = r.app();
  r.console("GET /api/onboarding",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hOnboarding(app, w, q, p); });
  r.console("POST /api/onboarding/confirm", [&app](ResponseWriter& w, Request& q, const Perm& p) {
    hOnboardingConfirm(app, w, q, p);
  });
}

}  // namespace pelkar
