/*
 * Serves the policy notes over HTTP: reading them as JSON, saving or resetting an administrator's
 * replacement, and downloading the PDF, for the console and for the organisation portal. Both
 * sides share answerNotes and sendNotesPDF and differ in where the customer comes from: the
 * console passes an id that is checked against the caller's rights, the portal uses the caller's
 * own organisation. Saving changes only the setting "policyNotes", which the next read merges into
 * the texts.
 */
#include "msp/audit/routes.h"

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "msp/audit/notes.h"
#include "render/download.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/objects_api.h"
#include "server/perm.h"
#include "server/routes.h"
#include "store/store.h"

namespace pelkar {
namespace {

// The most text one save may carry, the three fields together.
constexpr size_t kMaxNoteText = 40000;

constexpr std::string_view kNoTopic = "Thema nicht gefunden";
constexpr std::string_view kNoCustomer = "Kunde nicht gefunden";

// The organisation a console caller asked for, when the caller sees it; else none.
const Obj* visibleOrg(const Tx& tx, const Perm& p, std::string_view id) {
  // Empty, not visible, unknown and of another class all give null. The notes are then still
  // answered, just without evidence and with the placeholder in place of a name.
  if (id.empty() || !p.SeesOrg(id)) return nullptr;
  const Obj* o = tx.Get(id);
  return o && o->Class == "Organisation" ? o : nullptr;
}

// `console` switches two things at once: the check of the asked-for organisation, and whether the
// default texts are sent along. The JSON is collected in `out`, so the response is written only
// after the read has ended.
void answerNotes(App& app, ResponseWriter& w, const Perm& p, std::string_view orgID, bool console) {
  std::string out;
  app.store().Read([&](const Tx& tx) {
    const Obj* org = nullptr;
    if (console) {
      org = visibleOrg(tx, p, orgID);
    } else if (!orgID.empty()) {
      org = tx.Get(orgID);
    }
    JsonWriter j(out);
    notesJSON(j, tx, org, console);
  });
  writeJSONText(w, std::move(out));
}

// A member that must be a text when present; null and absent read as empty.
bool textField(const Json& body, std::string_view key, std::string& out) {
  // `out` isn't touched when the member is absent or null, so callers have to pass in an empty
  // string.
  const Json* v = findKeyFold(body, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

void sendNotesPDF(App& app, ResponseWriter& w, std::string_view orgID, std::string_view key,
                  std::string_view author) {
  NotesPDF pdf = policyNotesPDF(app, orgID, key, author);
  if (!pdf.error.empty()) {
    jsonErr(w, 404, pdf.error);
    return;
  }
  sendPDF(w, pdf.name, std::move(pdf.bytes));
}

}  // namespace

void hPolicyNotes(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  answerNotes(app, w, p, r.query("org"), true);
}

// Checks run from rights to topic to body, and nothing is written unless all pass. A save replaces
// the whole entry of the topic: a field left out of the body is stored empty and shows its default
// again.
void hPolicyNoteSave(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  if (!p.Admin()) {
    jsonErr(w, 403, kForbidden);
    return;
  }
  const policyNote* n = findPolicyNote(r.pathValue("key"));
  if (!n) {
    jsonErr(w, 404, kNoTopic);
    return;
  }
  Json body;
  try {
    body = readJSON(r);
  } catch (const Error&) {
    jsonErr(w, 400, kBadRequest);
    return;
  }
  std::string customer, msp, tech;
  bool reset = false;
  bool ok = body.is_object() && textField(body, "customer", customer) &&
            textField(body, "msp", msp) && textField(body, "tech", tech);
  if (ok) {
    // Absent and null mean no reset; any other value that isn't a boolean makes the request fail.
    if (const Json* v = findKeyFold(body, "reset"); v && !v->is_null()) {
      ok = v->is_boolean();
      if (ok) reset = v->get<bool>();
    }
  }
  // Sizes are bytes, not characters, so an "ü" in UTF-8 counts as two. A sum of exactly 40000 is
  // still accepted.
  if (!ok || customer.size() + msp.size() + tech.size() > kMaxNoteText) {
    jsonErr(w, 400, kBadRequest);
    return;
  }
  app.store().Write([&](Tx& tx) {
    // The setting is copied, changed for this topic and put back whole, which keeps the other
    // topics' entries. If it is missing or not an object, the copy starts empty.
    Json notes = Json::object();
    if (auto s = tx.D().Settings.find("policyNotes");
        s != tx.D().Settings.end() && s->second.is_object()) {
      notes = s->second;
    }
    if (reset) {
      // Removing the entry, rather than emptying it, is what makes the topic count as not
      // customised again. Erasing a key that isn't there does nothing.
      notes.erase(n->Key);
    } else {
      // The two lists are stored as typed; splitLines strips bullets and empty lines on each read.
      notes[n->Key] = Json{{"customer", std::string(trimSpace(customer))},
                           {"msp", msp},
                           {"tech", tech},
                           {"at", formatRFC3339(tx.now().utc())},
                           {"by", p.Name}};
    }
    tx.Settings()["policyNotes"] = std::move(notes);
  });
  writeJSON(w, Json{{"ok", true}});
}

void hPolicyNotesPDF(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const std::string org = r.query("org");
  if (!org.empty() && !p.SeesOrg(org)) {
    // A customer the caller may not see gets the same answer as one that doesn't exist, so the
    // reply doesn't reveal which it was.
    jsonErr(w, 404, kNoCustomer);
    return;
  }
  sendNotesPDF(app, w, org, r.query("key"), p.Name);
}

// The customer is taken from the caller's permissions and not from the request, so no query can
// point it elsewhere.
void hOrgPolicyNotes(App& app, ResponseWriter& w, Request&, const Perm& p) {
  answerNotes(app, w, p, p.OwnOrg, false);
}

void hOrgPolicyNotesPDF(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  sendNotesPDF(app, w, p.OwnOrg, r.query("key"), p.Name);
}

void policyNoteRoutes(Routes& r) {
  App& app = r.app();
  // Fits the handlers to the route signature by adding the App. It is held by reference and must
  // outlive the registered routes; the handler pointer is copied.
  auto bind = [&app](void (*h)(App&, ResponseWriter&, Request&, const Perm&)) {
    return [&app, h](ResponseWriter& w, Request& q, const Perm& p) { h(app, w, q, p); };
  };
  r.console("GET /api/policynotes", bind(hPolicyNotes));
  r.console("GET /api/policynotes/pdf", bind(hPolicyNotesPDF));
  r.console("PUT /api/policynotes/{key}", bind(hPolicyNoteSave));
  r.orgPortal("GET /api/portal/org/policynotes", bind(hOrgPolicyNotes));
  r.orgPortal("GET /api/portal/org/policynotes.pdf", bind(hOrgPolicyNotesPDF));
}

}  // namespace pelkar
