#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "mail/system_mail.h"
#include "model/actors.h"
#include "model/create.h"
#include "model/history.h"
#include "model/lists.h"
#include "model/sanitize.h"
#include "portal/handlers.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/perm.h"
#include "store/store.h"

namespace pelkar {
namespace {

// The longest answer one prompt takes, in bytes.
constexpr size_t kMaxAnswerBytes = 20000;

// An answer as the text the request records. The page sends texts, numbers and yes/no;
// numbers print as they read back (1e+06 for a million), a list or an object as its
// compact JSON text, so that the same answer always gives the same text.
std::string answerText(const Json* v) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) return std::string(trimSpace(v->get_ref<const std::string&>()));
  if (v->is_boolean()) return v->get<bool>() ? "Ja" : "Nein";
  if (v->is_number()) return goFormatFloat(v->get<double>());
  return std::string(trimSpace(toJson(*v)));
}

std::string promptText(const Json& prompt, std::string_view key) {
  auto it = prompt.find(key);
  return it != prompt.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Submitted {
  std::string id;
  std::string displayId;
  std::string mailNote;
};

bool switchedOn(const Obj& o, const char* key) {
  auto it = o.P.find(key);
  return it != o.P.end() && it->second.is_boolean() && it->second.get<bool>();
}

// The portal promises a mail only where one will leave: a way out exists, and the user has an
// address that a subscription to the affected user of this class, or the survey at the end,
// writes to. Then the sentence names the address; else it is empty.
std::string mailPromise(App& app, const Tx& tx, const std::string& cls, const std::string& user) {
  const MailWays ways = mailWays(app, tx);
  if (!ways.smtp && !ways.mailbox) return "";
  const Obj* u = tx.Get(user);
  if (!u) return "";
  const std::string email = u->S("email");
  std::string to;
  for (const Obj* sub : tx.Live("Subscription")) {
    const std::string target = sub->S("targetClass");
    if (!switchedOn(*sub, "enabled") || !switchedOn(*sub, "toAffected")) continue;
    if (!target.empty() && target != cls && target != "WorkItem") continue;
    if (email.find('@') != std::string::npos) to = email;
  }
  const bool surveyed =
      (cls == "Incident" || cls == "ServiceRequest") && tx.SettingStr("csatMode", "") != "off";
  if (to.empty() && surveyed) {
    to = email.empty() ? u->S("upn") : email;
    if (to.find('@') == std::string::npos) to.clear();
  }
  if (to.empty()) return "";
  return fmt::format("Sobald Ihre Anfrage erledigt ist, erhalten Sie eine E-Mail an {}.", to);
}

// Everything up to createObject only reads; a refusal anywhere, createObject's own
// included, throws out of the caller's Write, whose journal then undoes what was made (the
// ticket number drawn among it).
Submitted submit(Tx& tx, const std::string& offeringID, const Json& answers, const Perm& p) {
  const Obj* offering = offeringID.empty() ? nullptr : tx.Get(offeringID);
  if (!offering || offering->Class != "RequestOffering" || offering->S("status") != "published") {
    throw Error("Angebot nicht verfügbar");
  }
  const Obj* tpl = tx.Get(offering->R1("template"));
  if (!tpl) throw Error("Dem Angebot ist keine Vorlage zugeordnet");
  const std::string cls = tpl->S("targetClass");

  Props props;
  std::vector<std::string> lines;
  if (auto prompts = offering->P.find("prompts");
      prompts != offering->P.end() && prompts->second.is_array()) {
    size_t pos = 0;
    for (const Json& prompt : prompts->second) {
      const std::string key = std::to_string(pos++);
      if (!prompt.is_object()) continue;
      const std::string label = promptText(prompt, "label");
      const Json* given = nullptr;
      if (answers.is_object()) {
        if (auto a = answers.find(key); a != answers.end()) given = &*a;
      }
      const std::string value = answerText(given);
      auto req = prompt.find("required");
      if (req != prompt.end() && req->is_boolean() && req->get<bool>() && value.empty()) {
        throw Error(fmt::format("Bitte ausfüllen: {}", label));
      }
      if (value.size() > kMaxAnswerBytes) throw Error(fmt::format("{}: Eingabe zu lang", label));
      if (value.empty()) continue;

      std::string shown = value;
      const std::string list = promptText(prompt, "list");
      if (promptText(prompt, "type") == "list" && !list.empty()) {
        shown = listLabel(tx.D().Lists, list, value);
      }
      lines.push_back(fmt::format("{}: {}", label, shown));

      const std::string mapTo = promptText(prompt, "mapTo");
      if (mapTo.empty()) continue;
      Json& slot = props[mapTo];
      if (mapTo == "description" && slot.is_string() &&
          !slot.get_ref<const std::string&>().empty()) {
        slot = slot.get<std::string>() + "\n\n" + value;
      } else {
        slot = value;
      }
    }
  }
  if (auto t = props.find("title"); t == props.end() || !t->second.is_string() ||
                                    trimSpace(t->second.get_ref<const std::string&>()).empty()) {
    props["title"] = offering->S("displayName");
  }
  const std::string userInput = join(lines, "\n");
  props["userInput"] = userInput;
  props["source"] = "src.portal";

  Cleaned c = sanitizeProps(cls, props, false);
  // The field is read-only (or absent) for the classes the portal makes, so cleaning drops
  // it; the new item carries it all the same.
  c.P["userInput"] = userInput;
  if (cls == "ServiceRequest") c.Rel["offering"] = {offering->ID};
  c.Rel["affectedUser"] = {p.UserID};

  const Obj* made =
      createObject(tx, cls, c.P, c.Rel, Actor{p.UserID, p.Name}, CreateOpts{tpl->ID, false});
  // The creation's workflows may have changed the item's relations; it keeps the offering it
  // was filed from.
  if (cls == "ServiceRequest") tx.Mut(made)->Rel["offering"] = {offering->ID};
  return {made->ID, displayID(*made), ""};
}

}  // namespace

void hPortalSubmit(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  const Json body = readBodyObject(r);
  std::string offering;
  if (!readMember(body, "offering", offering)) throw ApiError(400, std::string(kBadRequest));
  const Json* answers = memberValue(body, "answers");
  if (answers && !answers->is_object()) throw ApiError(400, std::string(kBadRequest));

  Submitted made;
  try {
    made = app.store().Write([&](Tx& tx) {
      Submitted s = submit(tx, offering, answers ? *answers : Json::object(), p);
      if (const Obj* o = tx.Get(s.id)) s.mailNote = mailPromise(app, tx, o->Class, p.UserID);
      return s;
    });
  } catch (const ApiError&) {
    throw;
  } catch (const Error& e) {
    throw ApiError(400, e.what());
  }
  writeJSON(w, Json{{"ok", true},
                    {"id", made.id},
                    {"displayId", made.displayId},
                    {"mailNote", made.mailNote}});
}

}  // namespace pelkar
