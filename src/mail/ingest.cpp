/*
 * Files one mail, given as a Microsoft Graph message, into the ticket store: it joins the ticket
 * it belongs to or opens a new one. The mail's text and attachments are gathered first, then a
 * single write transaction looks for a duplicate, a ticket number and a known conversation, in
 * that order, and stores the result. Marking the mail as read comes last, once the transaction is
 * through. The lookups query the indexes that indexMailLookups registers, and the mail history
 * written here is what later lookups read.
 */
#include "mail/ingest.h"

#include <re2/re2.h>

#include <array>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/html_entities.h"
#include "base/http/url.h"
#include "base/log.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365/client/ms.h"
#include "model/classes.h"
#include "model/create.h"
#include "model/history.h"
#include "model/status.h"
#include "server/app.h"
#include "store/attachments.h"
#include "store/ids.h"
#include "store/store.h"

namespace pelkar {

namespace {

// RE2 records a bad pattern instead of throwing, so each accessor passes through here and turns it
// into an Error.
const re2::RE2& compiled(const re2::RE2& re) {
  if (!re.ok()) throw Error("E-Mail-Muster " + re.pattern() + ": " + re.error());
  return re;
}

// Takes the elements with their content; reTags alone would leave style sheets and script code
// behind as text.
const re2::RE2& reStyle() {
  static const re2::RE2 re(R"((?is)<(style|script|head)[^>]*>.*?</(style|script|head)>)");
  return compiled(re);
}
// Closing tags count, not opening ones, so a paragraph gives one line break: "<p>a</p><p>b</p>"
// becomes "a\nb\n".
const re2::RE2& reBlock() {
  static const re2::RE2 re(R"((?i)<(br|/p|/div|/tr|/li|/h[1-6])[^>]*>)");
  return compiled(re);
}
const re2::RE2& reTags() {
  static const re2::RE2 re(R"((?s)<[^>]*>)");
  return compiled(re);
}
const re2::RE2& reBlanks() {
  static const re2::RE2 re(R"(\n{3,})");
  return compiled(re);
}

// The store's indexes the filing looks up in, so that a mail costs the items it names
// rather than every history of the store: the Internet Message-IDs of a ticket's mail
// history, and a work item's display number as equalFold compares it.
constexpr std::string_view kByMessageID = "mailMessageIds";
constexpr std::string_view kByNumber = "displayIdFolded";

// An address without "@", or with nothing after it, gives an empty text, which orgByDomain takes
// as no match.
std::string domainOf(std::string_view addr) {
  const size_t at = addr.rfind('@');
  if (at == std::string_view::npos) return {};
  return toLower(addr.substr(at + 1));
}

// The customer whose domain the address has (its "tenantDomain", or the domain of its
// "email"); null when none.
const Obj* orgByDomain(const Tx& tx, std::string_view addr) {
  // Without this return an empty domain would equal the "tenantDomain" of each customer that has
  // none.
  const std::string domain = domainOf(addr);
  if (domain.empty()) return nullptr;
  const auto found = tx.LiveWhere("Organisation", [&](const Obj& o) {
    // The "@" in the suffix keeps the domain "firma.example" from matching an address at
    // "altfirma.example".
    return toLower(o.S("tenantDomain")) == domain || hasSuffix(toLower(o.S("email")), "@" + domain);
  });
  return found.empty() ? nullptr : found.front();
}

// An empty address equals nothing, not even another empty one, so a missing "mailFrom" or "upn"
// never makes a sender known.
bool sameAddr(std::string_view a, std::string_view b) {
  a = trimSpace(a);
  return !a.empty() && equalFold(a, trimSpace(b));
}

// Whether any address of a history entry's "from", "to" or "cc" is `addr`.
bool entryNames(const Json& entry, std::string_view addr) {
  // Whole pieces are compared, so an address inside a longer one does not count. "a, b" splits
  // into "a", an empty piece and "b"; sameAddr rejects the empty one.
  for (const char* key : {"from", "to", "cc"}) {
    const std::string text = js(entry, key);
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find_first_of(",; \t", start);
      if (end == std::string::npos) end = text.size();
      if (sameAddr(std::string_view(text).substr(start, end - start), addr)) return true;
      start = end + 1;
    }
  }
  return false;
}

// Gives one key per history entry that has an Internet Message-ID, so a ticket is found by any
// mail filed in it.
void messageIDsOf(const Obj& o, std::vector<std::string>& keys) {
  const Json* thread = mailProp(o, "mailThread");
  if (!thread || !thread->is_array()) return;
  for (const Json& e : *thread) {
    if (!e.is_object()) continue;
    std::string id = js(e, "internetMessageId");
    if (!id.empty()) keys.push_back(std::move(id));
  }
}

// Each class whose objects show a work item's display number, for the number index.
template <class F>
void forEachWorkItemClass(F f) {
  // Both the registration of the number index and the search in ingestMail go through here, so
  // they cover the same classes.
  for (const Class& c : classes()) {
    if (isWorkItem(c.name)) f(c.name);
  }
}

// The key is folded as ingestMail folds the number it looks for; the two must stay alike or no
// number is found.
void numberOf(const Obj& o, std::vector<std::string>& keys) {
  std::string key = foldKey(displayID(o));
  if (!key.empty()) keys.push_back(std::move(key));
}

struct Fetched {
  std::string name;
  std::string data;
};

// Returns what could be had: a failed listing gives an empty list and an undecodable item is
// passed over, so the mail itself is still filed.
std::vector<Fetched> fetchAttachments(App& app, const CancelCtx& ctx, const std::string& tenant,
                                      const std::string& path) {
  std::vector<Fetched> out;
  MsList list = ms(app).List(ctx, tenant, path + "/attachments");
  if (list.error || !list.items.is_array()) return out;
  for (const Json& a : list.items) {
    if (!a.is_object()) continue;
    const auto inl = a.find("isInline");
    // Inline parts are mostly pictures of the HTML body, such as signature logos; they are left
    // out.
    if (inl != a.end() && inl->is_boolean() && inl->get<bool>()) continue;
    // In Graph only file attachments carry "contentBytes"; attached items and links to cloud files
    // do not.
    if (js(a, "@odata.type").find("fileAttachment") == std::string::npos) continue;
    std::optional<std::string> data = base64Decode(js(a, "contentBytes"));
    if (!data) continue;
    std::string name = js(a, "name");
    if (name.empty()) name = "Anhang";
    out.push_back({std::move(name), std::move(*data)});
  }
  return out;
}

// Backslashes count as separators too: "C:\Temp\a.pdf" becomes "a.pdf".
std::string baseName(std::string name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

// The brackets and capitals are required and one blank is allowed: "[IR1042]" and "[IR 1042]"
// match, a bare "IR1042" does not.
const re2::RE2& reTicketNo() {
  static const re2::RE2 re(R"(\[(IR|SR|CR|PR)\s?(\d+)\])");
  return compiled(re);
}

// Needs no brackets, so it is also looked for in running text. Callers use the whole match, not
// the group of digits.
const re2::RE2& reCasNo() {
  static const re2::RE2 re(R"(CAS-(\d{5})-[A-Z0-9]{6})");
  return compiled(re);
}

// The classes and index names must agree with those ingestMail passes to WithKey and WithText.
void indexMailLookups(Store& store) {
  for (std::string_view c : kTicketClasses) {
    store.indexKeys(c, kByMessageID, messageIDsOf);
    store.indexText(c, "mailConversation");
  }
  forEachWorkItemClass([&](const std::string& cls) { store.indexKeys(cls, kByNumber, numberOf); });
}

// Each pattern is a function-local static, built on first use. Calling them all here makes a bad
// one throw now rather than in the middle of a mail.
void buildMailPatterns() {
  reTicketNo();
  reCasNo();
  reStyle();
  reBlock();
  reTags();
  reBlanks();
}

std::string graphUserBase(std::string_view mailbox) {
  return "https://" + std::string(kGraphHost) + "/v1.0/users/" + pathEscape(mailbox);
}

// A bracketed number wins over a CAS number and loses its brackets and blank: "Re: [IR 1042]
// Drucker" gives "IR1042". The result is empty when neither is there.
std::string ticketNoFromText(std::string_view text) {
  std::string prefix, digits;
  if (RE2::PartialMatch(text, reTicketNo(), &prefix, &digits)) return prefix + digits;
  re2::StringPiece whole;
  re2::StringPiece in(text.data(), text.size());
  if (reCasNo().Match(in, 0, in.size(), RE2::UNANCHORED, &whole, 1)) return std::string(whole);
  return {};
}

// The order matters. Line breaks are made while the block tags still exist, and entities are
// decoded after the tags are gone, so that "&lt;b&gt;" stays as the visible text "<b>" instead of
// being removed as a tag.
std::string htmlToText(std::string_view html) {
  std::string s(html);
  RE2::GlobalReplace(&s, reStyle(), "");
  RE2::GlobalReplace(&s, reBlock(), "\n");
  RE2::GlobalReplace(&s, reTags(), "");
  s = htmlUnescape(s);
  std::erase(s, '\r');
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  while (true) {
    const size_t nl = s.find('\n', start);
    // A view into s, which must not change while this loop runs.
    std::string_view line(s.data() + start, (nl == std::string::npos ? s.size() : nl) - start);
    while (true) {
      if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
      } else if (line.ends_with("\xC2\xA0")) {
        // The no-break space, often left by "&nbsp;", is two bytes in UTF-8.
        line.remove_suffix(2);
      } else {
        break;
      }
    }
    out += line;
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
  }
  // Works only after the trimming above: a line holding just blanks is empty by now, so "a\n
  // \n\nb" shrinks to "a\n\nb".
  RE2::GlobalReplace(&out, reBlanks(), "\n\n");
  return std::string(trimSpace(out));
}

// Anything not declared as HTML is taken as plain text and only trimmed.
std::string msgBody(const Json& msg) {
  const auto b = msg.is_object() ? msg.find("body") : msg.end();
  const Json* body = (msg.is_object() && b != msg.end()) ? &*b : nullptr;
  const std::string content = js(body, "content");
  if (equalFold(js(body, "contentType"), "html")) return htmlToText(content);
  return std::string(trimSpace(content));
}

// A missing or non-list "mailThread" is replaced by a new list. The item must be a writable one,
// from Mut or newly made.
void appendMailThread(Obj& item, Json entry) {
  Json& thread = item.P["mailThread"];
  if (!thread.is_array()) thread = Json::array();
  thread.push_back(std::move(entry));
  item.Modified = Time::now();
}

// Tries the ticket's first sender, its affected user, the users of its customer, the customer's
// domain and last the addresses of its mail history. Someone merely copied on an earlier mail
// therefore counts as known.
bool senderKnownFor(const Tx& tx, const Obj& item, std::string_view addr) {
  if (sameAddr(item.S("mailFrom"), addr)) return true;
  if (const Obj* u = tx.Get(item.R1("affectedUser"))) {
    if (sameAddr(u->S("email"), addr) || sameAddr(u->S("upn"), addr)) return true;
  }
  const std::string org = item.R1("org");
  if (!org.empty()) {
    for (const Obj* u : tx.Referrers("User", "org", org)) {
      if (sameAddr(u->S("email"), addr) || sameAddr(u->S("upn"), addr)) return true;
    }
    const Obj* byDomain = orgByDomain(tx, addr);
    if (byDomain && byDomain->ID == org) return true;
  }
  if (const Json* thread = mailProp(item, "mailThread"); thread && thread->is_array()) {
    for (const Json& e : *thread) {
      if (e.is_object() && entryNames(e, addr)) return true;
    }
  }
  return false;
}

// With `force` a ticket number counts whoever sent the mail, and a ticket is made even without a
// customer. The class `cls` matters only for a new ticket. The result names the ticket with
// Created or Assigned, or gives the reason in Skipped.
mailIngestResult ingestMail(App& app, const CancelCtx& ctx, const std::string& tenant,
                            const std::string& mailbox, const Json& msg, const Actor& actor,
                            bool force, const std::string& cls) {
  mailIngestResult res;
  const auto member = [&](const char* key) -> const Json* {
    if (!msg.is_object()) return nullptr;
    const auto it = msg.find(key);
    return it == msg.end() ? nullptr : &*it;
  };
  const MailAddress from = mailAddr(member("from"));
  // Mail the mailbox sent itself would otherwise come back as a ticket or as a customer's answer.
  if (equalFold(from.address, mailbox)) {
    res.Skipped = kSkipOwn;
    return res;
  }
  std::string subject = js(msg, "subject");
  if (subject.empty()) subject = "(ohne Betreff)";
  const std::string body = msgBody(msg);
  const std::string conv = js(msg, "conversationId");
  const std::string msgID = js(msg, "id");
  const std::string imid = js(msg, "internetMessageId");
  const std::string path = graphUserBase(mailbox) + "/messages/" + pathEscape(msgID);
  const Json* hasAtt = member("hasAttachments");
  std::vector<Fetched> files;
  // Fetched before the write transaction, so that it does not wait for the network.
  if (hasAtt && hasAtt->is_boolean() && hasAtt->get<bool>()) {
    files = fetchAttachments(app, ctx, tenant, path);
  }
  const std::string newClass = cls.empty() ? "Incident" : cls;

  // A return inside this function ends only the filing; the reason is then in res.Skipped. An
  // Error leaves ingestMail before the mail is marked as read.
  app.store().Write([&](Tx& tx) {
    // Duplicate by Internet Message-ID anywhere in a ticket's history.
    if (!imid.empty()) {
      for (std::string_view c : kTicketClasses) {
        const std::vector<const Obj*> found = tx.WithKey(c, kByMessageID, imid);
        if (found.empty()) continue;
        res.Ticket = found.front()->ID;
        res.DisplayID = displayID(*found.front());
        res.Skipped = kSkipDuplicate;
        return;
      }
    }
    std::string number = ticketNoFromText(subject);
    // In the body only a CAS number counts; a bracketed ticket number there is ignored.
    if (number.empty()) {
      re2::StringPiece whole;
      re2::StringPiece in(body);
      if (reCasNo().Match(in, 0, in.size(), RE2::UNANCHORED, &whole, 1)) number = whole;
    }
    const Obj* item = nullptr;
    if (!number.empty()) {
      // Of several items showing the number, the first by id, as a walk of the store meets
      // them.
      const std::string key = foldKey(number);
      // This `cls` is the class being searched and hides the parameter of the same name.
      forEachWorkItemClass([&](const std::string& cls) {
        for (const Obj* o : tx.WithKey(cls, kByNumber, key))
          if (!item || o->ID < item->ID) item = o;
      });
      // Ticket numbers are easy to guess: in automatic intake a stranger's number is ignored,
      // so that nobody can add mail and files to, or reopen, another customer's ticket.
      if (item && !force && !senderKnownFor(tx, *item, from.address)) item = nullptr;
    }
    // Reached only when no number led to a ticket. The loop does not stop at a hit, so the last
    // class with one decides, and within it the last item.
    if (!item && !conv.empty()) {
      for (std::string_view c : kTicketClasses) {
        const std::vector<const Obj*> found = tx.WithText(c, "mailConversation", conv);
        if (!found.empty()) item = found.back();
      }
    }
    if (item) {
      // Second duplicate test, by the Graph id and within this ticket only; it catches a repeated
      // mail that carries no Internet Message-ID.
      if (const Json* thread = mailProp(*item, "mailThread"); thread && thread->is_array()) {
        for (const Json& e : *thread) {
          if (e.is_object() && !msgID.empty() && js(e, "msgId") == msgID) {
            res.Ticket = item->ID;
            res.DisplayID = displayID(*item);
            res.Skipped = kSkipDuplicate;
            return;
          }
        }
      }
    }
    Obj* target = nullptr;
    if (item) {
      res.Assigned = true;
      target = tx.Mut(item);
      // Filled only when empty: a ticket keeps its first conversation.
      if (target->S("mailConversation").empty()) target->P["mailConversation"] = conv;
      addLog(tx, *target, actor, "mail", "E-Mail von " + from.address + " eingegangen: " + subject,
             true, 0);
      // Copied before setStatus changes it. An answer turns "Closed" into "Open" and
      // "WaitCustomer" into "InProgress"; other states stay. A refused change is swallowed, since
      // the mail must be filed either way.
      const std::string status = target->S("status");
      if (status == "Closed") {
        bool ok = true;
        try {
          setStatus(tx, *target, "Open", actor);
        } catch (const Error&) {
          ok = false;
        }
        // Taken anew, because setStatus worked on the transaction in between.
        target = tx.Mut(target->ID);
        if (ok && target->S("status") == "Open") {
          addLog(tx, *target, actor, "status", "Durch Kundenantwort wieder geöffnet", false, 0);
        }
      } else if (status == "WaitCustomer") {
        try {
          setStatus(tx, *target, "InProgress", actor);
        } catch (const Error&) {
        }
        target = tx.Mut(target->ID);
      }
    } else {
      const auto senders = tx.LiveWhere("User", [&](const Obj& u) {
        return sameAddr(u.S("upn"), from.address) || sameAddr(u.S("email"), from.address);
      });
      const Obj* user = senders.empty() ? nullptr : senders.front();
      std::string org = user ? user->R1("org") : std::string();
      // A known user without a customer still gets one through the domain of the address.
      if (org.empty()) {
        if (const Obj* o = orgByDomain(tx, from.address)) org = o->ID;
      }
      if (org.empty() && !force) {
        res.Skipped = kSkipNoCustomer;
        return;
      }
      std::string affected;
      // An unknown sender with a known customer becomes a contact who cannot sign in. With
      // neither, which only `force` lets through, the acting user stands in, then the user
      // "ueberwachung"; failing both, the ticket has no affected user.
      if (!user && !org.empty()) {
        Obj contact;
        contact.Class = "User";
        contact.P["displayName"] = from.name.empty() ? from.address : from.name;
        contact.P["email"] = from.address;
        contact.P["loginEnabled"] = false;
        contact.Rel["org"] = {org};
        Obj* added = tx.Add(std::move(contact));
        addHist(tx, *added, actor, "Kontakt aus E-Mail angelegt", {});
        affected = added->ID;
      } else if (user) {
        affected = user->ID;
      } else if (!actor.ID.empty()) {
        affected = actor.ID;
      } else if (const Obj* mon = tx.Find("User", "userName", "ueberwachung")) {
        affected = mon->ID;
      }
      Rels rels;
      if (!affected.empty()) rels["affectedUser"] = {affected};
      if (!org.empty()) rels["org"] = {org};
      std::string title = subject;
      // A number that led to no ticket would mislead in the title of a new one: "[IR 1042]
      // Drucker" becomes "Drucker".
      RE2::GlobalReplace(&title, reTicketNo(), "");
      RE2::GlobalReplace(&title, reCasNo(), "");
      Props props;
      props["title"] = std::string(trimSpace(title));
      props["description"] = body;
      props["source"] = "src.mail";
      if (newClass == "Incident") {
        props["classification"] = "cls.mail";
        props["impact"] = "2";
        props["urgency"] = "2";
      }
      Obj* created = createObject(tx, newClass, props, rels, actor);
      target = tx.Mut(created->ID);
      // Later mails depend on these: "mailConversation" finds the ticket for an answer without a
      // number, and "mailFrom" makes this sender known to senderKnownFor.
      target->P["mailConversation"] = conv;
      target->P["mailbox"] = mailbox;
      target->P["mailFrom"] = from.address;
      addLog(tx, *target, actor, "mail",
             "Ticket aus E-Mail von " + from.address + " erstellt: " + subject, true, 0);
      res.Created = true;
    }
    Json saved = Json::array();
    const std::string by = from.name.empty() ? from.address : from.name;
    // Has to wait until here, since the files are stored under the ticket's id. One that cannot be
    // written is logged and left out of both lists; the mail and the other files stay.
    for (const Fetched& f : files) {
      const std::string id = newID();
      try {
        writeAttachment(app.store().dataDir(), app.store().key(), target->ID, id, f.data);
      } catch (const Error& e) {
        logf("Support-Postfach: Anhang {} nicht gespeichert: {}", f.name, e.what());
        continue;
      }
      const std::string name = baseName(f.name);
      target->Attachments.push_back(Attachment{id, name, int64_t(f.data.size()), tx.now(), by});
      saved.push_back(Json{{"id", id}, {"name", name}});
    }
    // "internetMessageId" and "msgId" feed the two duplicate tests; without them the same mail
    // would be filed again. "attachments" is null, not an empty list, when nothing was saved.
    appendMailThread(*target, Json{{"dir", "in"},
                                   {"from", from.address},
                                   {"fromName", from.name},
                                   {"to", mailbox},
                                   {"cc", addrList(member("ccRecipients"))},
                                   {"subject", subject},
                                   {"body", body},
                                   {"at", jtime(msg, "receivedDateTime")},
                                   {"msgId", msgID},
                                   {"internetMessageId", imid},
                                   {"conversationId", conv},
                                   {"attachments", saved.empty() ? Json() : saved}});
    res.Ticket = target->ID;
    res.DisplayID = displayID(*target);
  });

  // A duplicate names its ticket too, so Skipped must be tested as well: only a mail filed in this
  // call is marked as read.
  if (!res.Ticket.empty() && res.Skipped.empty()) {
    const Json patch{{"isRead", true}};
    try {
      ms(app).Do(ctx, tenant, "PATCH", path, &patch);
    } catch (const Error&) {
      // The mail is filed; an unread flag in the mailbox is harmless.
    }
  }
  return res;
}

// Null when the key is absent; unlike operator[], the lookup adds nothing. The pointer leads into
// the object's own properties, so it must not outlive them.
const Json* mailProp(const Obj& o, std::string_view key) {
  auto it = o.P.find(key);
  return it == o.P.end() ? nullptr : &it->second;
}

}  // namespace pelkar
