/*
 * Serves billing over HTTP: the list as JSON, the month close, the CSV, the proof of service and
 * the electronic invoice. Each handler settles visibility, either by passing the user's filter
 * into computeBilling or by checking the one customer first and then computing with kEveryone. The
 * list and the CSV read the store in slices, while the PDF computes in one read, and the close and
 * the invoice run in a write transaction. Responses are written after the transaction has ended.
 */
#include "msp/billing_routes.h"

#include "base/error.h"
#include "base/http/files.h"
#include "base/json.h"
#include "base/safe_file.h"
#include "base/text.h"
#include "msp/billing.h"
#include "msp/billing_docs.h"
#include "msp/money.h"
#include "msp/xrechnung.h"
#include "render/download.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/routes.h"
#include "store/store.h"

namespace pelkar {

namespace {

// For use after the handler has checked the customer itself, since it lets every id through.
const SeesOrg kEveryone = [](std::string_view) { return true; };

// Holds a reference to the permissions, so the result must not outlive the request's Perm.
SeesOrg seesOf(const Perm& p) {
  return [&p](std::string_view id) { return p.SeesOrg(id); };
}

void hBilling(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const std::string org = q.query("org");
  // The time is taken in a short read of its own, which fixes the month before the sliced
  // computation starts.
  const Month m =
      parseMonth(q.query("month"), app.store().Read([](const Tx& tx) { return tx.now(); }));
  // Entries are included when one customer is asked for. A customer the user may not see gives an
  // empty list here, not an error.
  const auto recs = computeBilling(app.store(), seesOf(p), m.from, m.to, org, !org.empty());
  std::string out;
  {
    double total = 0;
    // The inner block ends the writer's life before `out`, which it writes into, is moved away.
    JsonWriter j(out);
    j.beginObject();
    j.key("month"), j.string(m.key);
    j.key("customers");
    j.beginArray();
    for (const billOrg& b : recs) {
      writeBillOrg(j, b);
      total += b.Total;
    }
    j.endArray();
    j.key("total"), j.number(roundCents(total));
    j.endObject();
  }
  writeJSONText(w, std::move(out));
}

void hBillingClose(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  if (!p.Profiles.contains("admin") && !p.Profiles.contains("advop")) {
    throw ApiError(403, "Keine Berechtigung für diese Aktion");
  }
  Json body;
  try {
    body = readJSON(q);
  } catch (const Error&) {
    throw ApiError(400, std::string(kBadRequest));
  }
  if (!body.is_object()) throw ApiError(400, std::string(kBadRequest));
  std::string org, month;
  bool undo = false;
  // A customer outside the user's view is answered like a malformed body, so the reply does not
  // reveal that the id exists.
  if (!readMember(body, "org", org) || !readMember(body, "month", month) ||
      !readMember(body, "undo", undo) || !p.SeesOrg(org)) {
    throw ApiError(400, std::string(kBadRequest));
  }
  // The month is parsed, checked and closed in one transaction; an ApiError thrown inside leaves
  // nothing half done, neither a used number nor a close record.
  app.store().Write([&](Tx& tx) {
    const Month m = parseMonth(month, tx.now());
    // A mistyped month must not close the current one and take an invoice number for it.
    if (!m.given) throw ApiError(400, std::string(kBadRequest));
    closeMonth(tx, org, m, undo, p.UserID, p.Name);
  });
  writeJSON(w, Json{{"ok", true}});
}

void hBillingCSV(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const Month m =
      parseMonth(q.query("month"), app.store().Read([](const Tx& tx) { return tx.now(); }));
  const std::vector<billOrg> recs = computeBilling(app.store(), seesOf(p), m.from, m.to, "", false);
  w.header().set("Content-Type", "text/csv; charset=utf-8");
  w.header().set("Content-Disposition", contentDisposition("Abrechnung-" + m.key + ".csv"));
  w.writeHeader(200);
  w.write(billingCSV(recs, m));
}

void hBillingPDF(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const std::string id = q.pathValue("org");
  if (!p.SeesOrg(id)) throw ApiError(404, "Kunde nicht gefunden");
  Month m;
  billOrg b;
  std::string company;
  Time today;
  // Name, time and record come from the same read, so they fit together. The PDF is laid out after
  // it, which keeps the slow part out of the transaction.
  app.store().Read([&](const Tx& tx) {
    today = tx.now();
    m = parseMonth(q.query("month"), today);
    company = tx.SettingStr("companyName", "Pelkar");
    auto recs = computeBilling(tx, kEveryone, m.from, m.to, id, true);
    if (!recs.empty()) {
      b = std::move(recs.front());
      return;
    }
    // Without contract, fee, time or licences there is no record. The customer still gets a
    // document, filled from the master data, with no positions and a total of 0.
    const Obj* o = tx.Get(id);
    if (!o || id.empty()) throw ApiError(404, "Kunde nicht gefunden");
    b.Org = o->ID;
    b.Name = o->S("displayName");
    b.Number = o->S("customerNumber");
    b.Type = o->S("contractType");
  });
  sendPDF(w, "Leistungsnachweis-" + safeFile(b.Name) + "-" + m.key,
          billingPDF(company, b, m, today));
}

void hBillingXRechnung(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const std::string id = q.pathValue("org");
  if (!p.SeesOrg(id)) throw ApiError(404, "Kunde nicht gefunden");
  // A write although the request is a GET, because buildXRechnung is handed the writable
  // transaction.
  XRechnung x = app.store().Write([&](Tx& tx) {
    const Obj* o = tx.Get(id);
    if (!o || o->Class != "Organisation") throw ApiError(404, "Kunde nicht gefunden");
    const Month m = parseMonth(q.query("month"), tx.now());
    const auto recs = computeBilling(tx, kEveryone, m.from, m.to, id, false);
    if (recs.empty()) {
      XRechnung none;
      // Reported through `missing` instead of thrown, so this case takes the same 409 path below
      // as the gaps found while building.
      none.missing.emplace_back("keine Abrechnung für diesen Kunden");
      return none;
    }
    return buildXRechnung(tx, *o, recs.front(), m);
  });
  if (!x.missing.empty()) {
    jsonErr(w, 409, "XRechnung nicht möglich – " + join(x.missing, "; "));
    return;
  }
  w.header().set("Content-Type", "application/xml; charset=utf-8");
  w.header().set("Content-Disposition",
                 contentDisposition("XRechnung-" + safeFile(x.number) + ".xml"));
  w.writeHeader(200);
  w.write(x.doc);
}

}  // namespace

void billingRoutes(Routes& r) {
  App& app = r.app();
  // Adapts the plain handler functions to the router's signature. The function pointer is copied,
  // but `app` is held by reference and must outlive the routes.
  auto bind = [&app](void (*h)(App&, ResponseWriter&, Request&, const Perm&)) {
    return [&app, h](ResponseWriter& w, Request& q, const Perm& p) { h(app, w, q, p); };
  };
  r.console("GET /api/billing", bind(hBilling));
  r.console("POST /api/billing/close", bind(hBillingClose));
  r.console("GET /api/billing/csv", bind(hBillingCSV));
  r.console("GET /api/billing/{org}/pdf", bind(hBillingPDF));
  r.console("GET /api/billing/{org}/xrechnung", bind(hBillingXRechnung));
}

}  // namespace pelkar
