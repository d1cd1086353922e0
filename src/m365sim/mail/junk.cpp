/*
 * Decides whether a mail counts as junk and keeps the state behind that decision. Configurations
 * and the block state itself are created on first use by the functions that change them, whereas
 * simJunk only reads and takes missing state as "nothing blocked". Keys and compared addresses are
 * lower-cased throughout, so the case of the input does not matter.
 */
#include "m365sim/mail/junk.h"

#include "base/msgraph.h"
#include "base/text.h"

namespace pelkar {

Json& simBlock::junkCfg(std::string_view identity) {
  const std::string id = toLower(identity);
  auto it = junk.find(id);
  if (it == junk.end()) {
    // The defaults hold no blocked senders, so creating a configuration by itself turns no mail
    // into junk. The returned reference survives later insertions, as std::map does not move its
    // entries.
    it = junk.emplace(id, Json{{"Identity", id},
                               {"Enabled", true},
                               {"BlockedSendersAndDomains", Json::array()},
                               {"TrustedSendersAndDomains", Json::array()},
                               {"TrustedRecipientsAndDomains", Json::array()},
                               {"TrustedListsOnly", false},
                               {"ContactsTrusted", true},
                               {"SenderScreeningEnabled", false}})
             .first;
  }
  return it->second;
}

simBlock& simBlockOf(simTenant& t) {
  if (!t.blk) t.blk = std::make_shared<simBlock>();
  return *t.blk;
}

std::vector<std::string> simStrList(const Json* v) {
  std::vector<std::string> out;
  auto take = [&out](const Json& e) {
    if (!e.is_string()) return;
    const std::string_view t = trimSpace(e.get_ref<const std::string&>());
    if (!t.empty()) out.push_back(toLower(t));
  };
  if (!v) return out;
  if (v->is_array()) {
    for (const Json& e : *v) take(e);
  } else {
    take(*v);
  }
  return out;
}

bool simBlockMatch(std::string_view entry, std::string_view sender) {
  // Without this, "@kunden.example" would be taken for a full address and match nobody.
  if (entry.starts_with('@')) entry.remove_prefix(1);
  const std::string e = toLower(entry);
  const std::string s = toLower(sender);
  if (e.find('@') != std::string::npos) return e == s;
  const size_t at = s.rfind('@');
  return at != std::string::npos && s.substr(at + 1) == e;
}

// Asks the mailbox configuration, then its inbox rules, then the tenant list; the first match
// settles it.
bool simJunk(const simTenant& t, std::string_view key, std::string_view sender, const Time& now) {
  if (!t.blk) return false;
  const simBlock& b = *t.blk;
  const std::string k = toLower(key);
  const std::string from = toLower(sender);

  if (const auto c = b.junk.find(k); c != b.junk.end()) {
    const auto en = c->second.find("Enabled");
    // Only an explicit false switches the list off; a missing or non-boolean value leaves it on.
    // Rules treat `isEnabled` alike.
    const bool disabled = en != c->second.end() && en->is_boolean() && !en->get<bool>();
    if (!disabled) {
      const auto list = c->second.find("BlockedSendersAndDomains");
      for (const std::string& e : simStrList(list == c->second.end() ? nullptr : &*list)) {
        if (simBlockMatch(e, from)) return true;
      }
    }
  }

  if (const auto rs = b.rules.find(k); rs != b.rules.end()) {
    for (const Json& rule : rs->second) {
      const auto en = rule.find("isEnabled");
      if (en != rule.end() && en->is_boolean() && !en->get<bool>()) continue;
      const auto cond = rule.find("conditions");
      if (cond == rule.end() || !cond->is_object()) continue;
      bool hit = false;
      if (const auto fa = cond->find("fromAddresses"); fa != cond->end() && fa->is_array()) {
        for (const Json& a : *fa) {
          if (a.is_object() && equalFold(mailAddr(a).address, from)) hit = true;
        }
      }
      const auto sc = cond->find("senderContains");
      for (const std::string& part : simStrList(sc == cond->end() ? nullptr : &*sc)) {
        if (from.find(part) != std::string::npos) hit = true;
      }
      if (!hit) continue;
      const auto act = rule.find("actions");
      // A rule that hits but moves the mail elsewhere does not end the search; later rules and the
      // tenant list still count.
      if (act != rule.end() && act->is_object() &&
          equalFold(js(*act, "moveToFolder"), "junkemail")) {
        return true;
      }
    }
  }

  for (const Json& e : b.tabl) {
    if (!simBlockMatch(js(e, "Value"), from)) continue;
    const std::string exp = js(e, "ExpirationDate");
    if (exp.empty()) return true;
    const std::optional<Time> until = parseRFC3339(exp);
    // An entry still blocks at the exact moment it expires, and one with an unreadable date never
    // lapses.
    if (!until || !(*until < now)) return true;
  }
  return false;
}

}  // namespace pelkar
