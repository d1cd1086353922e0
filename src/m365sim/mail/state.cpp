// The mail state of a tenant and what a send does with it: the sender check against the
// mailbox's addresses, aliases and send-as grants, and the delivery of copies inside the
// tenant.

#include <atomic>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/encoding.h"
#include "base/error.h"
#include "base/html_entities.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365sim/core/cfg.h"
#include "m365sim/mail/junk.h"
#include "m365sim/mail/mail.h"

namespace pelkar {

namespace {

// Keeps a tenant's mail state and carries a send through it. The state hangs on the tenant and is
// created by simMailboxOf when first asked for; received lists live apart from it in t.Messages.
// For a send, simCheckFrom may rewrite the sender in the message itself, so it has to run before
// simDeliver takes its copies. Delivery draws new ids from the shared counter and duplicates the
// attachment lists under them.
bool mailboxIs(const Json& m, std::string_view key) {
  const std::string owner = js(m, "_mailbox");
  return owner.empty() || equalFold(owner, key);
}

}  // namespace

simMailbox& simMailboxOf(simTenant& t) {
  if (!t.mail) t.mail = std::make_shared<simMailbox>();
  return *t.mail;
}

std::string simMailId(std::string_view prefix, int64_t n, int width) {
  // The width is a minimum: 7 gives "0007", while 12345 keeps all five digits.
  return fmt::format("{}{:0{}}", prefix, n, width);
}

Json* findMsg(simTenant& t, std::string_view key, std::string_view id) {
  // The received lists are matched by exact key, so `key` must already be in lower case. The
  // result points into the store and is valid while its list is unchanged.
  if (const auto it = t.Messages.find(key); it != t.Messages.end()) {
    for (Json& m : it->second) {
      if (js(m, "id") == id) return &m;
    }
  }
  simMailbox& box = simMailboxOf(t);
  if (const auto d = box.drafts.find(id); d != box.drafts.end() && mailboxIs(d->second, key)) {
    return &d->second;
  }
  for (Json& m : box.sent) {
    if (js(m, "id") == id && mailboxIs(m, key)) return &m;
  }
  return nullptr;
}

bool simIsAlias(const Json& user, std::string_view addr) {
  const auto p = user.find("proxyAddresses");
  if (p == user.end() || !p->is_array()) return false;
  for (const Json& e : *p) {
    if (!e.is_string()) continue;
    const std::string& s = e.get_ref<const std::string&>();
    // The prefix test is case-sensitive on purpose of the format: "smtp:" marks an alias and
    // "SMTP:" the primary address. The address after it is compared ignoring case.
    if (s.size() >= 5 && s.starts_with("smtp:") && equalFold(std::string_view(s).substr(5), addr)) {
      return true;
    }
  }
  return false;
}

bool hasSendAs(const simTenant& t, std::string_view identity, std::string_view trustee) {
  for (const Json& p : t.RcpPerms) {
    if (equalFold(js(p, "Identity"), identity) && equalFold(js(p, "Trustee"), trustee)) return true;
  }
  return false;
}

simFromCheck simCheckFrom(simTenant& t, Json& msg, std::string_view key) {
  const auto f = msg.find("from");
  const std::string from = f == msg.end() ? std::string() : mailAddr(*f).address;
  if (from.empty() || equalFold(from, key)) return {};
  const Json* u = t.userByAddr(key);
  if (u && simIsAlias(*u, from)) {
    // An alias survives only when the setting exists and is true. Otherwise the sender becomes the
    // mailbox address and the alias is kept in "_aliasRewritten"; `from` is a copy, so overwriting
    // the field does not lose it.
    const auto setting = t.cfg().exo.find("SendFromAliasEnabled");
    if (setting != t.cfg().exo.end() && setting->is_boolean() && setting->get<bool>()) return {};
    Json sender{{"address", key}};
    if (const std::string name = js(*u, "displayName"); !name.empty()) sender["name"] = name;
    msg["from"] = Json{{"emailAddress", std::move(sender)}};
    msg["_aliasRewritten"] = from;
    return {};
  }
  // A mailbox without a directory user is checked for grants under its own address.
  const std::string trustee = u ? js(*u, "userPrincipalName") : std::string(key);
  if (hasSendAs(t, from, trustee)) return {};
  return simFromCheck{
      403, "ErrorSendAsDenied",
      fmt::format("The user account which was used to submit this request does not have the "
                  "right to send mail on behalf of the specified sending account. Cannot submit "
                  "message. ({} \u2192 {})",
                  key, from)};
}

std::string simPreview(const Json& body) {
  std::string text = js(body, "content");
  if (equalFold(js(body, "contentType"), "html")) {
    // A blank takes the place of each tag so that words stay apart: "<p>a</p><p>b</p>" ends as "a
    // b", not "ab".
    RE2::GlobalReplace(&text, simTagRe(), " ");
    text = htmlUnescape(text);
  }
  std::string out;
  std::string_view rest = text;
  bool pendingBlank = false;
  while (!rest.empty()) {
    const auto [r, n] = decodeRune(rest);
    if (isSpaceRune(r)) {
      // A blank is written just before the next visible character, which drops white space at both
      // ends.
      pendingBlank = !out.empty();
    } else {
      if (pendingBlank) out.push_back(' ');
      pendingBlank = false;
      out.append(rest.substr(0, n));
    }
    rest.remove_prefix(n);
  }
  return std::string(cutUtf8(out, 120));
}

void simDeliver(simTenant& t, const msSim& sim, const Json& msg, std::string_view sender) {
  simMailbox& box = simMailboxOf(t);
  const std::string msgId = js(msg, "id");
  for (const char* list : {"toRecipients", "ccRecipients", "bccRecipients"}) {
    const auto l = msg.find(list);
    if (l == msg.end() || !l->is_array()) continue;
    for (const Json& entry : *l) {
      const std::string to = toLower(mailAddr(entry).address);
      const auto inbox = t.Messages.find(to);
      // Addresses without a received list are skipped silently. The test comes before the counter
      // moves, so a skipped recipient uses up no id.
      if (inbox == t.Messages.end() || equalFold(to, sender)) continue;
      const std::string id = simMailId("AAMkDLV", ++box.seq);
      Json copy = publicCopy(msg);
      copy["id"] = id;
      copy["isRead"] = false;
      copy["isDraft"] = false;
      // The caller must have set sentDateTime before delivery, as it becomes the time of receipt.
      copy["receivedDateTime"] = js(msg, "sentDateTime");
      if (const auto b = msg.find("body"); b != msg.end() && b->is_object()) {
        copy["bodyPreview"] = simPreview(*b);
      }
      if (simJunk(t, to, sender, sim.now())) copy["_folder"] = "junkemail";
      inbox->second.push_back(std::move(copy));
      if (const auto a = box.att.find(msgId); a != box.att.end() && !a->second.empty()) {
        // Copied before the new key enters the same table, so nothing depends on `a` staying
        // valid. Removing a file from one message then leaves the other's list alone.
        simList same = a->second;
        box.att[id] = std::move(same);
      }
    }
  }
}

std::string simAttachmentId(const msSim& sim) {
  // Ids come from the clock; two made within one tick (a forward copies several at once)
  // take the next free nanosecond instead.
  static std::atomic<int64_t> last{0};
  int64_t id = sim.now().unixNanos();
  int64_t prev = last.load();
  do {
    // If the last id was 100 and the clock also reads 100, the result is 101. A failed exchange
    // reloads `prev` and the test runs again, so ids strictly increase across threads.
    if (id <= prev) id = prev + 1;
  } while (!last.compare_exchange_weak(prev, id));
  return "att-" + std::to_string(id);
}

Json simFileAttachment(const msSim& sim, std::string_view name, std::string_view content) {
  const std::string lower = toLower(name);
  std::string type = "application/octet-stream";
  if (lower.ends_with(".pdf")) type = "application/pdf";
  if (lower.ends_with(".png")) type = "image/png";
  if (lower.ends_with(".jpg")) type = "image/jpeg";
  if (lower.ends_with(".txt")) type = "text/plain";
  return Json{{"@odata.type", "#microsoft.graph.fileAttachment"},
              {"id", simAttachmentId(sim)},
              {"name", name},
              {"contentType", type},
              {"size", content.size()},
              {"isInline", false},
              {"contentBytes", base64Encode(content)}};
}

const re2::RE2& simTagRe() {
  static const re2::RE2 re("(?s)<[^>]*>");
  if (!re.ok()) throw Error("Tag-Muster: " + re.error());
  return re;
}

void buildSimMailTables() {
  // Compiles the pattern at start-up, so a bad one fails there and not in the middle of a request.
  simTagRe();
}

}  // namespace pelkar
