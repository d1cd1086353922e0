/*
 * Simulates blocking of senders in Exchange Online: the tenant's block list, the junk mail
 * settings of a mailbox, its message rules, and the arrival of a test mail. exoBlock picks the
 * handler for a cmdlet by name, while graphBlock routes the Graph paths and the simulator's own
 * _sim calls. Both work on the same simBlock of the tenant, so what _sim/exodeny puts into its
 * deny set governs later cmdlets and rule requests. An inbound mail is sorted by simJunk when it
 * arrives, and folderSummary counts it in the folder it was given.
 */
#include "m365sim/mail/block.h"

#include <fmt/format.h>

#include "base/http/url.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365sim/mail/junk.h"
#include "m365sim/mail/mail.h"

namespace pelkar {

namespace {

using simNames = std::map<std::string, std::string, std::less<>>;

constexpr std::string_view kValidation =
    "|Microsoft.Exchange.Management.Tasks.ValidationException|";
// Applies to each list on its own. Exactly 1024 entries still pass, because setJunk refuses only
// sizes above this.
constexpr size_t kMaxJunkEntries = 1024;

// The keys must be lower case: simWellKnownName lowers the id before it searches, so a key with a
// capital letter would not be found.
simNames makeWellKnown() {
  return simNames{{"inbox", "Posteingang"},
                  {"archive", "Archiv"},
                  {"sentitems", "Gesendete Elemente"},
                  {"deleteditems", "Gelöschte Elemente"},
                  {"drafts", "Entwürfe"},
                  {"junkemail", "Junk-E-Mail"}};
}

// Null stands for a missing key or for an `obj` that is not an object; a key holding JSON null
// still yields a pointer. The pointer leads into `obj` and must not outlive it or a change to it.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Not the opposite of isFalse: a missing value, or a string such as "true", is neither. Callers
// choose the test by the default they want, so !isFalse treats a missing value as on and !isTrue
// treats it as off.
bool isTrue(const Json* v) {
  return v && v->is_boolean() && v->get<bool>();
}

bool isFalse(const Json* v) {
  return v && v->is_boolean() && !v->get<bool>();
}

// The expiry that one New-TenantAllowBlockListItems call gives all of its entries; null for
// none.
Json expiryOf(const msSim& sim, const Json& p) {
  // Checked first, so NoExpiration wins over an ExpirationDate sent in the same call.
  if (isTrue(member(p, "NoExpiration"))) return nullptr;
  const std::string fallback =
      formatRFC3339(sim.now().utc().truncateToSeconds().add(std::chrono::hours(24 * 30)));
  const std::string given = js(p, "ExpirationDate");
  if (given.empty()) return fallback;
  if (const auto at = parseRFC3339(given)) return formatRFC3339(at->utc().truncateToSeconds());
  // A value that is not a full timestamp is tried as a plain date and then lasts to the end of
  // that day in UTC: "2026-11-05" becomes 2026-11-05T23:59:00Z. If that fails too, the 30-day
  // default applies and no error is raised.
  const std::string day = given.substr(0, 10);
  if (const auto at = parseRFC3339(day + "T23:59:00Z"); at && day.size() == 10) {
    return formatRFC3339(*at);
  }
  return fallback;
}

void getList(msSim&, ResponseWriter& w, simTenant&, simBlock& b, const Json& p) {
  const std::string type = js(p, "ListType");
  // Another list type is not an error; it is answered without any of the sender entries. A missing
  // type means senders.
  if (!type.empty() && !equalFold(type, "Sender")) return simValueList(w);
  const std::vector<std::string> wanted = simStrList(member(p, "Entry"));
  Json out = Json::array();
  for (const Json& e : b.tabl) {
    // Only the first requested entry is compared, ignoring case. Without one, the whole list is
    // returned.
    if (!wanted.empty() && !equalFold(js(e, "Value"), wanted.front())) continue;
    out.push_back(e);
  }
  simValueList(w, std::move(out));
}

void newList(msSim& sim, ResponseWriter& w, simTenant&, simBlock& b, const Json& p) {
  if (!equalFold(js(p, "ListType"), "Sender") || !isTrue(member(p, "Block"))) {
    return simError(w, 400, "BadRequest", "Simulator: nur -ListType Sender -Block");
  }
  const std::vector<std::string> entries = simStrList(member(p, "Entries"));
  if (entries.empty()) {
    return simError(w, 400, "BadRequest",
                    std::string(kValidation) + "Entries darf nicht leer sein.");
  }
  // Every entry is checked before any is added, so a refused call leaves the list as it was.
  for (size_t i = 0; i < entries.size(); ++i) {
    bool taken = false;
    for (const Json& e : b.tabl) taken = taken || equalFold(js(e, "Value"), entries[i]);
    for (size_t j = 0; j < i; ++j) taken = taken || entries[j] == entries[i];
    if (taken) {
      return simError(w, 400, "BadRequest",
                      std::string(kValidation) + "Entry " + entries[i] + " already exists.");
    }
  }
  const Json expiry = expiryOf(sim, p);
  const std::string now = simNow(sim);
  Json added = Json::array();
  for (const std::string& text : entries) {
    // The counter is raised before use and padded to six digits, so a count of 41 gives
    // RgAAAAsim000042. messageRules draws from the same counter, and removing an entry does not
    // free its number.
    Json e{{"Identity", fmt::format("RgAAAAsim{:06}", ++b.seq)},
           {"Value", text},
           {"Action", "Block"},
           {"ListType", "Sender"},
           {"ListSubType", "Tenant"},
           {"Notes", js(p, "Notes")},
           {"ExpirationDate", expiry},
           {"LastModifiedDateTime", now},
           {"CreatedDateTime", now}};
    // The list gets a copy first and the answer then takes the original. In the reverse order the
    // list would store a moved-from value.
    b.tabl.push_back(e);
    added.push_back(std::move(e));
  }
  simValueList(w, std::move(added));
}

void removeList(msSim&, ResponseWriter& w, simTenant&, simBlock& b, const Json& p) {
  const std::vector<std::string> texts = simStrList(member(p, "Entries"));
  std::vector<std::string> ids;
  if (const Json* v = member(p, "Ids"); v && v->is_array()) {
    for (const Json& e : *v) {
      if (e.is_string()) ids.push_back(e.get<std::string>());
    }
  }
  // An entry matches by its value or by its identity, so one call may mix Entries and Ids.
  // Identities are compared exactly, case included.
  auto named = [&](const Json& e) {
    const std::string value = toLower(js(e, "Value"));
    const std::string id = js(e, "Identity");
    return std::find(texts.begin(), texts.end(), value) != texts.end() ||
           std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  // Erasing and checking happen in one step. The 404 comes only if nothing matched; if some of the
  // names are unknown, the others are still removed and the call succeeds.
  if (std::erase_if(b.tabl, named) == 0) {
    return simError(w, 404, "NotFound",
                    "|Microsoft.Exchange.Management.Tasks.ManagementObjectNotFoundException|"
                    "Entry not found.");
  }
  simValueList(w);
}

// Whether the identity names a mailbox; answers the not-found error when it does not.
bool knownMailbox(ResponseWriter& w, simTenant& t, const std::string& identity) {
  // A mailbox is known if it has a message list, whose keys are lower-case addresses, or if one of
  // its two addresses in t.Mailboxes matches. After a false result the error has been sent, so
  // callers return without writing again.
  if (t.Messages.contains(toLower(identity))) return true;
  for (const Json& m : t.Mailboxes) {
    if (equalFold(js(m, "PrimarySmtpAddress"), identity) ||
        equalFold(js(m, "UserPrincipalName"), identity)) {
      return true;
    }
  }
  simError(w, 404, "NotFound",
           "|Microsoft.Exchange.Configuration.Tasks.ManagementObjectNotFoundException|"
           "The operation couldn't be performed because object '" +
               identity + "' couldn't be found.");
  return false;
}

void getJunk(msSim&, ResponseWriter& w, simTenant& t, simBlock& b, const Json& p) {
  const std::string identity = js(p, "Identity");
  if (!knownMailbox(w, t, identity)) return;
  // The type tag goes into a copy made for the answer and so does not end up in the stored
  // settings.
  Json out{{"@odata.type", "#Exchange.MailboxJunkEmailConfiguration"}};
  for (const auto& [k, v] : b.junkCfg(identity).items()) out[k] = v;
  simValueList(w, Json::array({std::move(out)}));
}

// The list a Set-MailboxJunkEmailConfiguration parameter leaves: {"Add", "Remove"} edits the
// current one, anything else replaces it.
std::vector<std::string> editedList(const Json& cfg, std::string_view key, const Json& param) {
  // Additions come before removals, so a sender named in both ends up off the list. From [a, b],
  // adding [b, c] and removing [a] leaves [b, c], as b is not added twice.
  if (!param.is_object()) return simStrList(&param);
  std::vector<std::string> list = simStrList(member(cfg, key));
  for (const std::string& s : simStrList(member(param, "Add"))) {
    if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
  }
  const std::vector<std::string> drop = simStrList(member(param, "Remove"));
  std::erase_if(list, [&drop](const std::string& s) {
    return std::find(drop.begin(), drop.end(), s) != drop.end();
  });
  return list;
}

void setJunk(msSim&, ResponseWriter& w, simTenant& t, simBlock& b, const Json& p) {
  const std::string identity = js(p, "Identity");
  if (!knownMailbox(w, t, identity)) return;
  // A reference into the tenant's state: the assignments further down are what stores the change.
  Json& cfg = b.junkCfg(identity);
  // Both lists are worked out and checked before either is stored: a refused call changes
  // nothing.
  std::vector<std::pair<const char*, std::vector<std::string>>> lists;
  for (const char* key : {"BlockedSendersAndDomains", "TrustedSendersAndDomains"}) {
    const Json* param = member(p, key);
    // A parameter that was not sent leaves its list alone, whereas an empty array replaces it with
    // an empty list.
    if (!param) continue;
    lists.emplace_back(key, editedList(cfg, key, *param));
    // The size counts after the edit, so a full list accepts a call that removes one sender and
    // adds another.
    if (lists.back().second.size() > kMaxJunkEntries) {
      return simError(w, 400, "BadRequest",
                      "|Microsoft.Exchange.Data.DataValidationException|The value of "
                      "BlockedSendersAndDomains exceeds the maximum of 1024 entries.");
    }
  }
  for (auto& [key, list] : lists) cfg[key] = std::move(list);
  // Stored after the size checks, so a refused call does not switch the filter on or off either.
  if (const Json* en = member(p, "Enabled")) cfg["Enabled"] = *en;
  simValueList(w);
}

void inject(msSim& sim, ResponseWriter& w, simTenant& t, const Json& body) {
  // The message lists are keyed by lower-case address, so the name has to be lowered before the
  // lookup.
  const std::string key = toLower(js(body, "mailbox"));
  const auto list = t.Messages.find(key);
  if (list == t.Messages.end()) {
    return simError(w, 404, "ErrorInvalidUser", "Postfach nicht im Simulator: " + key);
  }
  simMailbox& box = simMailboxOf(t);
  const std::string id = simMailId("AAMkIN", ++box.seq);
  const std::string from = toLower(js(body, "from"));
  const std::string fromName = js(body, "fromName");
  Json m = simMail(id, "cv-in-" + id, fromName.empty() ? from : fromName, from, key,
                   js(body, "subject"), js(body, "body"), simNow(sim), false);
  m["internetMessageId"] = "<" + toLower(id) + "@" + std::string(kSimInboundDomain) + ">";
  // The lists and the clock at the moment of arrival decide. Blocking a sender later does not move
  // mail that is already here.
  const bool junk = simJunk(t, key, from, sim.now());
  // Inbox mail gets no folder mark here, since folderSummary reads a missing _folder as the inbox.
  if (junk) m["_folder"] = "junkemail";
  list->second.push_back(std::move(m));
  simJSON(w, 201, Json{{"id", id}, {"folder", junk ? "junkemail" : "inbox"}});
}

// `folder` has to be in lower case already, because it is compared exactly with the stored folder
// names. A mailbox without a message list gives two zero counts, not an error.
void folderSummary(ResponseWriter& w, simTenant& t, const std::string& key,
                   const std::string& folder, const std::string& name) {
  int64_t total = 0;
  int64_t unread = 0;
  if (const auto list = t.Messages.find(key); list != t.Messages.end()) {
    for (const Json& m : list->second) {
      const std::string f = js(m, "_folder");
      if ((f.empty() ? "inbox" : f) != folder) continue;
      ++total;
      // A message without an isRead flag counts as unread.
      if (!isTrue(member(m, "isRead"))) ++unread;
    }
  }
  simJSON(w, 200,
          Json{{"id", folder},
               {"displayName", name},
               {"unreadItemCount", unread},
               {"totalItemCount", total},
               {"value", Json::array()}});
}

void messageRules(ResponseWriter& w, const Request& r, simBlock& b, const std::string& key,
                  const simSegments& segs, const Json& body) {
  // "messageRules" is no cmdlet but a name that _sim/exodeny adds to the same set for {"rules":
  // false}. It blocks reading the rules as well as changing them.
  if (b.deny.contains("messageRules")) {
    return simError(w, 403, "ErrorAccessDenied",
                    "Access is denied. Check credentials and try again.");
  }
  const std::string& method = r.method();
  // The index operator creates an empty list on first use, so a mailbox without rules, even an
  // unknown one, is answered with an empty list.
  simList& rules = b.rules[key];
  if (method == "GET" && segs.size() == 5) {
    Json out = Json::array();
    for (const Json& rule : rules) out.push_back(publicCopy(rule));
    return simValueList(w, std::move(out));
  }
  if (method == "POST" && segs.size() == 5) {
    // Drawn before the target folder is checked, so a refused rule uses up a number and the ids
    // may have gaps.
    const std::string id = fmt::format("AQAAAsimrule{:04}=", ++b.seq);
    const Json* seq = member(body, "sequence");
    const Json* cond = member(body, "conditions");
    const Json* act = member(body, "actions");
    Json rule{{"id", id},
              {"displayName", js(body, "displayName")},
              {"sequence", seq ? *seq : Json()},
              {"isEnabled", !isFalse(member(body, "isEnabled"))},
              {"conditions", cond && cond->is_object() ? *cond : Json()},
              {"actions", act && act->is_object() ? *act : Json()},
              {"hasError", false},
              {"isReadOnly", false}};
    // A rule that moves mail may name only a well-known folder. "JunkEmail" passes, as the lookup
    // ignores case, while another folder id gets the malformed-id error. A rule without a move
    // target skips the check.
    const std::string target = act && act->is_object() ? js(*act, "moveToFolder") : "";
    if (!target.empty() && !simWellKnownName(target)) {
      return simError(w, 400, "ErrorInvalidIdMalformed", "Id is malformed.");
    }
    rules.push_back(rule);
    return simJSON(w, 201, rule);
  }
  if (method == "DELETE" && segs.size() == 6) {
    const std::string& id = segs[5];
    if (std::erase_if(rules, [&id](const Json& e) { return js(e, "id") == id; }) == 0) {
      return simError(w, 404, "ErrorItemNotFound",
                      "The specified object was not found in the store.");
    }
    return simNoContent(w);
  }
  simError(w, 400, "BadRequest", "Nicht simuliert: " + method + " messageRules");
}

}  // namespace

const simNames& simWellKnown() {
  // Built on first call and kept until the program ends, with initialisation guarded by the
  // language against concurrent first calls. The table is not changed afterwards, so pointers from
  // simWellKnownName stay valid.
  static const simNames names = makeWellKnown();
  return names;
}

const std::string* simWellKnownName(std::string_view id) {
  const auto it = simWellKnown().find(toLower(id));
  return it == simWellKnown().end() ? nullptr : &it->second;
}

void buildSimBlockTables() {
  // The call is made for its side effect alone: it has the table built now and not during the
  // first request.
  simWellKnown();
}

std::string simUserKey(std::string_view rawSegment) {
  const auto decoded = pathUnescape(rawSegment);
  return decoded ? toLower(*decoded) : std::string();
}

bool exoBlock(msSim& sim, ResponseWriter& w, simTenant& t, const std::string& cmdlet,
              const Json& params) {
  simBlock& b = simBlockOf(t);
  using Run = void (*)(msSim&, ResponseWriter&, simTenant&, simBlock&, const Json&);
  // The handlers share one signature so that a table can hold them; a new cmdlet needs just a
  // function and a row. Names are matched exactly, including case.
  static constexpr std::pair<std::string_view, Run> kCmdlets[] = {
      {"Get-TenantAllowBlockListItems", getList},
      {"New-TenantAllowBlockListItems", newList},
      {"Remove-TenantAllowBlockListItems", removeList},
      {"Get-MailboxJunkEmailConfiguration", getJunk},
      {"Set-MailboxJunkEmailConfiguration", setJunk},
  };
  for (const auto& [name, run] : kCmdlets) {
    if (name != cmdlet) continue;
    // Looked at only after the name was found in the table, so a denied cmdlet that is not listed
    // here still returns false and is left to the caller.
    if (b.deny.contains(cmdlet)) {
      simError(w, 403, "Forbidden",
               "|Microsoft.Exchange.Management.Tasks.CmdletAccessDeniedException|The user isn't "
               "assigned to any management roles that allow running the cmdlet " +
                   cmdlet + ".");
    } else {
      run(sim, w, t, b, params);
    }
    return true;
  }
  return false;
}

bool graphBlock(msSim& sim, ResponseWriter& w, Request& r, simTenant& t, const simSegments& segs,
                const Json& body) {
  simBlock& b = simBlockOf(t);
  const std::string& method = r.method();
  if (segs.size() == 2 && segs[0] == "_sim" && method == "POST") {
    if (segs[1] == "exodeny") {
      // Each call replaces the whole set, so an empty body lifts all earlier denials, the one for
      // the message rules included.
      b.deny.clear();
      if (const Json* c = member(body, "cmdlets"); c && c->is_array()) {
        for (const Json& e : *c) {
          if (e.is_string()) b.deny.insert(e.get<std::string>());
        }
      }
      if (isFalse(member(body, "rules"))) b.deny.insert("messageRules");
      simNoContent(w);
      return true;
    }
    if (segs[1] == "inbound") {
      inject(sim, w, t, body);
      return true;
    }
    return false;
  }
  if (segs.size() < 4 || segs[0] != "users" || segs[2] != "mailFolders") return false;
  const simSegments raw = simRawGraphSegments(r);
  // The mailbox key comes from the undecoded path segment, which simUserKey decodes and lowers to
  // match the keys of t.Messages. If there is no such segment the key is empty.
  const std::string key = raw.size() > 1 ? simUserKey(raw[1]) : std::string();
  if (segs.size() == 4) {
    if (method != "GET") return false;
    const std::string folder = toLower(segs[3]);
    const std::string* name = simWellKnownName(folder);
    // An unknown folder name is left to the caller, with nothing written so far.
    if (!name) return false;
    folderSummary(w, t, key, folder, *name);
    return true;
  }
  // Reading segs[4] is valid because paths with four segments have returned above.
  if (segs[4] != "messageRules") return false;
  messageRules(w, r, b, key, segs, body);
  return true;
}

}  // namespace pelkar
