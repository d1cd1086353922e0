/*
 * Serves the console's mailbox routes and sends mail through Graph. The list, read and to-ticket
 * handlers first check the caller's scope, then resolve tenant and mailbox through ctxOr400, and
 * only then call Graph, whose failures become 400 answers. Graph calls run outside store
 * transactions: a handler copies what it needs from the store, talks to Graph, and opens a write
 * transaction afterwards. Console sending works on a draft whose id links the steps: create it,
 * add attachments, send it, then record it in the outbox and the ticket.
 */
#include <algorithm>
#include <map>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/http/url.h"
#include "base/mail/text.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365/client/ms.h"
#include "m365/client/sim_link.h"
#include "m365sim/mail/mail.h"
#include "mail/ingest.h"
#include "mail/mail_status.h"
#include "mail/mailbox.h"
#include "mail/notifier.h"
#include "mail/system_mail.h"
#include "model/classes.h"
#include "model/history.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/perm.h"
#include "server/routes.h"
#include "store/attachments.h"
#include "store/ids.h"
#include "store/store.h"

namespace pelkar {

namespace {

using std::chrono::seconds;

constexpr std::string_view kForbidden = "Keine Berechtigung für diese Aktion";
constexpr std::string_view kNoTicket = "Ticket nicht gefunden";
// 3 × 1024 × 1024 bytes, compared with the raw content. Base64 makes four characters of three
// bytes, so a file of exactly this size still passes and travels as 4194304 characters.
constexpr size_t kMaxSendAttachment = 3145728;
// As for the system mails, which leave past the outbox worker as well.
constexpr size_t kOutboxKeep = 500;

// One of the three profiles is enough. Filing and sending both ask this before they read the
// request body.
bool mayFile(const Perm& p) {
  return p.Profiles.contains("admin") || p.Profiles.contains("advop") ||
         p.Profiles.contains("incident");
}

// The support mailbox holds every customer's mail, so only callers who see every customer
// may read it; a caller's own mailbox is theirs alone.
bool seesAll(const Perm& p) {
  return p.AllOrgs || p.Admin();
}

// mailCtx takes any choice but "me" as the support mailbox, so an empty or misspelt choice needs
// the wide scope as well.
void requireMailboxScope(const Perm& p, std::string_view choice) {
  if (choice != "me" && !seesAll(p)) throw ApiError(403, std::string(kForbidden));
}

// ApiError is caught first and passed on, so it keeps its own status; a plain Error, such as the
// missing home tenant or mailbox, becomes a 400 with its German text.
MailCtx ctxOr400(App& app, const Perm& p, std::string_view choice) {
  try {
    return mailCtx(app, &p, choice);
  } catch (const ApiError&) {
    throw;
  } catch (const Error& e) {
    throw ApiError(400, e.what());
  }
}

// Binds Graph work to the request's stop token and adds a time limit. hMailSend hands one such
// context to its draft, attachment and send calls instead of making one for each.
CancelCtx limit(const Request& q, seconds s) {
  return CancelCtx(q.stopToken()).withTimeout(s);
}

// A missing key and a value that is no string both read as "", so callers need only one check for
// "not given".
std::string field(const Json& body, std::string_view key) {
  const Json* v = findKeyFold(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Only a JSON true counts; a missing key, null or the text "true" gives false.
bool flag(const Json& m, const char* key) {
  const auto it = m.find(key);
  return it != m.end() && it->is_boolean() && it->get<bool>();
}

// A setting that is missing, no string or empty counts as "off", so the simulation route opens
// only for an explicit "sim".
std::string modeOf(const Tx& tx) {
  const auto it = tx.D().Settings.find("m365Mode");
  if (it == tx.D().Settings.end() || !it->second.is_string() ||
      it->second.get<std::string>().empty()) {
    return "off";
  }
  return it->second.get<std::string>();
}

// Throws on failure, so a caller that gets a value back need not look for an error; it still has
// to check that the value is an object.
Json graphGet(App& app, const CancelCtx& ctx, const std::string& tenant, const std::string& url) {
  Json out;
  try {
    ms(app).Do(ctx, tenant, "GET", url, nullptr, &out);
  } catch (const Error& e) {
    throw ApiError(400, e.what());
  }
  return out;
}

void hMailPoll(App& app, ResponseWriter& w, Request& q) {
  try {
    writeJSON(w, pollMailbox(app, limit(q, seconds(90))).toJson());
  } catch (const Error& e) {
    jsonErr(w, 400, e.what());
  }
}

// Lists the inbox from Graph first and matches it against the tickets afterwards, so the read
// transaction does not wait for the network.
void hMailInbox(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const std::string choice = q.query("mailbox");
  requireMailboxScope(p, choice);
  const MailCtx mc = ctxOr400(app, p, choice);
  MsList list =
      ms(app).List(limit(q, seconds(45)), mc.tenant,
                   graphUserBase(mc.mailbox) +
                       "/mailFolders/inbox/messages?$top=50&$select=id,subject,from,"
                       "receivedDateTime,bodyPreview,conversationId,isRead,hasAttachments");
  // The list carries its error instead of throwing it; without this call a failed request would
  // look like an empty inbox.
  try {
    list.rethrow();
  } catch (const Error& e) {
    throw ApiError(400, e.what());
  }
  // Built once per request, so each of the up to 50 rows needs two map lookups instead of a walk
  // over all tickets.
  std::map<std::string, Json, std::less<>> byConv, byMsg;
  app.store().Read([&](const Tx& tx) {
    for (std::string_view c : kTicketClasses) {
      for (const Obj* o : tx.Live(c)) {
        const Json ref{{"id", o->ID}, {"displayId", displayID(*o)}};
        // Empty conversations and ids stay out of the maps; otherwise every message lacking one
        // would match the same ticket. A later item overwrites an earlier one, so if an Incident
        // and a Problem share a conversation, the row shows the Problem.
        if (const std::string conv = o->S("mailConversation"); !conv.empty()) byConv[conv] = ref;
        const Json* thread = mailProp(*o, "mailThread");
        if (!thread || !thread->is_array()) continue;
        for (const Json& e : *thread) {
          if (const std::string id = js(e, "msgId"); !id.empty()) byMsg[id] = ref;
        }
      }
    }
  });
  std::vector<Json> rows;
  if (list.items.is_array()) {
    for (const Json& m : list.items) {
      if (!m.is_object()) continue;
      const MailAddress from = mailAddr(m.contains("from") ? &m["from"] : nullptr);
      Json row{{"id", js(m, "id")},
               {"subject", js(m, "subject")},
               {"fromName", from.name},
               {"fromAddr", from.address},
               {"received", jtime(m, "receivedDateTime")},
               {"preview", js(m, "bodyPreview")},
               {"conversationId", js(m, "conversationId")},
               {"isRead", flag(m, "isRead")},
               {"hasAttachments", flag(m, "hasAttachments")}};
      // The message's own filing outranks its conversation: a mail recorded in the history of IR9
      // shows IR9 even if its conversation belongs to SR7. Without either match the row has no
      // "ticket" key.
      if (auto it = byMsg.find(js(m, "id")); it != byMsg.end()) {
        row["ticket"] = it->second;
      } else if (auto c = byConv.find(js(m, "conversationId")); c != byConv.end()) {
        row["ticket"] = c->second;
      }
      rows.push_back(std::move(row));
    }
  }
  // Compares the timestamps as text, which follows time only while jtime gives them all in one
  // format. Messages with equal times keep the order Graph returned.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return a["received"].get<std::string>() > b["received"].get<std::string>();
  });
  Json messages = Json::array();
  for (Json& r : rows) messages.push_back(std::move(r));
  writeJSON(w, Json{{"mailbox", mc.mailbox}, {"messages", std::move(messages)}});
}

void hMailMessage(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const std::string choice = q.query("mailbox");
  requireMailboxScope(p, choice);
  const MailCtx mc = ctxOr400(app, p, choice);
  const CancelCtx ctx = limit(q, seconds(45));
  const Json m = graphGet(app, ctx, mc.tenant,
                          graphUserBase(mc.mailbox) + "/messages/" + pathEscape(q.pathValue("id")) +
                              "?$select=id,subject,from,toRecipients,ccRecipients,receivedDateTime,"
                              "body,conversationId,isRead,hasAttachments");
  // Stays null until the first name is pushed, so a mail without listed attachments answers
  // "attachments": null, not an empty list.
  Json names;
  if (m.is_object() && flag(m, "hasAttachments")) {
    MsList list = ms(app).List(ctx, mc.tenant,
                               graphUserBase(mc.mailbox) + "/messages/" + pathEscape(js(m, "id")) +
                                   "/attachments?$select=id,name,size,isInline");
    // A failed attachment list is tolerated: the message is shown without names. Inline parts,
    // such as pictures within the text, are not listed.
    if (!list.error && list.items.is_array()) {
      for (const Json& a : list.items) {
        if (a.is_object() && !flag(a, "isInline")) names.push_back(js(a, "name"));
      }
    }
  }
  // A const Json must not be indexed with a key it lacks, so presence is tested first and absence
  // is passed on as a null pointer.
  const auto member = [&](const char* key) -> const Json* {
    return m.is_object() && m.contains(key) ? &m[key] : nullptr;
  };
  const MailAddress from = mailAddr(member("from"));
  writeJSON(w, Json{{"id", js(m, "id")},
                    {"subject", js(m, "subject")},
                    {"fromName", from.name},
                    {"fromAddr", from.address},
                    {"to", addrList(member("toRecipients"))},
                    {"cc", addrList(member("ccRecipients"))},
                    {"received", jtime(m, "receivedDateTime")},
                    {"conversationId", js(m, "conversationId")},
                    {"body", msgBody(m)},
                    {"attachments", names}});
}

// Fetches the message anew from Graph by its id and takes only mailbox, class and id from the
// request, so what gets filed is the mailbox's content and not text the console sent.
void hMailToTicket(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  if (!mayFile(p)) throw ApiError(403, std::string(kForbidden));
  const Json body = readBodyObject(q);
  const std::string choice = field(body, "mailbox");
  requireMailboxScope(p, choice);
  const MailCtx mc = ctxOr400(app, p, choice);
  // Anything but "ServiceRequest" falls back to "Incident"; a request for "ChangeRequest"
  // therefore opens an Incident.
  const std::string cls = field(body, "class") == "ServiceRequest" ? "ServiceRequest" : "Incident";
  const CancelCtx ctx = limit(q, seconds(60));
  const Json m = graphGet(app, ctx, mc.tenant,
                          graphUserBase(mc.mailbox) + "/messages/" + pathEscape(field(body, "id")) +
                              "?$select=id,subject,from,toRecipients,ccRecipients,receivedDateTime,"
                              "body,conversationId,internetMessageId,hasAttachments");
  mailIngestResult r;
  try {
    // The true is `force`: a technician picked this mail, so an unknown sender does not stop the
    // filing and a ticket number counts whoever sent it.
    r = ingestMail(app, ctx, mc.tenant, mc.mailbox, m, Actor{p.UserID, p.Name}, true, cls);
  } catch (const Error& e) {
    throw ApiError(400, e.what());
  }
  if (r.Created) {
    // "mailSeen" maps message ids to the time they were filed. The map is copied, extended and put
    // back as a whole; a setting that is no object starts as a new map.
    app.store().Write([&](Tx& tx) {
      auto settings = tx.Settings();
      Json seen = settings["mailSeen"];
      if (!seen.is_object()) seen = Json::object();
      seen[js(m, "id")] = formatRFC3339(tx.now().utc().truncateToSeconds());
      settings["mailSeen"] = std::move(seen);
    });
    writeJSON(w, Json{{"ok", true}, {"ticket", r.Ticket}, {"displayId", r.DisplayID}});
    return;
  }
  // "ok" means that a new ticket was created. A mail added to SR7 is filed and still answers
  // false, with the ticket and a text naming SR7; a skipped mail answers with its skip reason.
  writeJSON(w, Json{{"ok", false},
                    {"ticket", r.Ticket},
                    {"displayId", r.DisplayID},
                    {"error", r.Skipped.empty() ? "E-Mail wurde dem bestehenden Ticket " +
                                                      r.DisplayID + " zugeordnet"
                                                : r.Skipped}});
}

void hMailThread(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  Json out;
  app.store().Read([&](const Tx& tx) {
    const Obj* o = tx.Get(q.pathValue("wid"));
    // Leaving `out` null is the signal for the 404 after the read; an item with no history still
    // yields an object with an empty "thread".
    if (!o || !isWorkItem(o->Class) || !p.CanRead(*o)) return;
    const Json* thread = mailProp(*o, "mailThread");
    out = Json{{"thread", thread && thread->is_array() ? *thread : Json::array()},
               {"conversationId", o->S("mailConversation")},
               {"mailbox", o->S("mailbox")}};
  });
  if (out.is_null()) throw ApiError(404, std::string(kNoTicket));
  writeJSON(w, out);
}

void hMailSimInbound(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const std::string mode = app.store().Read([](const Tx& tx) { return modeOf(tx); });
  if (mode != "sim") throw ApiError(400, "Nur im Simulationsmodus verfügbar");
  const Json body = readBodyObject(q);
  // Uses the support mailbox whatever the request says, so the simulated message lands where
  // pollMailbox looks.
  const MailCtx mc = ctxOr400(app, p, "support");
  simHandler(app);
  const std::string id =
      inbound(simulator(app), mc.mailbox, field(body, "From"), field(body, "FromName"),
              field(body, "Subject"), field(body, "Body"), field(body, "ConversationID"),
              field(body, "Attachment"));
  writeJSON(w, Json{{"ok", true}, {"id", id}});
}

// Copy of an attachment's id and name, taken inside the read transaction because the file is read
// and sent after it has ended.
struct SendAtt {
  std::string id;
  std::string name;
};

// Everything that can be refused without Graph is checked before the draft is created. Outbox and
// ticket history are written only after Graph accepted the send, so a failure before that records
// nothing.
void hMailSend(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  if (!mayFile(p)) throw ApiError(403, std::string(kForbidden));
  const Json req = readBodyObject(q);
  const std::string workItem = field(req, "workItem");
  // A mail of a ticket leaves from the support mailbox even if the request names another one.
  const std::string choice = workItem.empty() ? field(req, "mailbox") : "support";
  const MailCtx mc = ctxOr400(app, p, choice);
  const std::string to(trimSpace(field(req, "to")));
  std::string subject(trimSpace(field(req, "subject")));
  const std::string text(trimSpace(field(req, "body")));
  const std::string cc = field(req, "cc");
  const std::string replyTo = field(req, "replyTo");
  Json toList, ccList;
  try {
    toList = recipients(to);
    ccList = recipients(cc);
  } catch (const Error& e) {
    throw ApiError(400, e.what());
  }
  // Recipients without any "@" were dropped rather than refused, so a "to" holding just a name
  // ends here with an empty list.
  if (toList.empty() || text.empty()) throw ApiError(400, "Empfänger und Text sind erforderlich");

  std::string org = field(req, "org");
  std::string number, quote;
  bool replyInThread = false;
  std::vector<SendAtt> atts;
  app.store().Read([&](const Tx& tx) {
    const Obj* o = tx.Get(workItem);
    // Returning here leaves `number` empty, which becomes the 404 below when a work item was asked
    // for; without one it just means that there is no ticket to draw on.
    if (workItem.empty() || !o || !p.CanRead(*o)) return;
    if (org.empty()) org = o->R1("org");
    number = displayID(*o);
    if (const Json* ids = findKeyFold(req, "attachments"); ids && ids->is_array()) {
      for (const Json& id : *ids) {
        if (!id.is_string()) continue;
        // Looks ids up among this ticket's own attachments only, so an id from another ticket has
        // no effect. The order is that of the request.
        for (const Attachment& a : o->Attachments) {
          if (a.ID == id.get<std::string>()) atts.push_back({a.ID, a.Name});
        }
      }
    }
    if (!replyTo.empty()) {
      if (const Json* thread = mailProp(*o, "mailThread"); thread && thread->is_array()) {
        for (const Json& e : *thread) {
          // A hit shows that the answered message belongs to a ticket the caller may read, which
          // spares the mailbox scope check below; its text is kept as the quote for the history.
          if (js(e, "msgId") == replyTo) {
            quote = js(e, "body");
            replyInThread = true;
          }
        }
      }
    }
  });
  if (!workItem.empty() && number.empty()) throw ApiError(404, std::string(kNoTicket));
  // Answering a mailbox message reads it; outside the caller's own tickets that is reading
  // the support mailbox, and a signature names a customer only the caller may see.
  if (!replyTo.empty() && !replyInThread && !seesAll(p) && choice != "me") {
    throw ApiError(403, std::string(kForbidden));
  }
  // Has to follow the read, as the customer comes from the ticket when the request names none, and
  // precede buildSignature, which puts that customer's data into the mail.
  if (!p.SeesOrg(org)) throw ApiError(403, std::string(kForbidden));
  // The bracketed number is what ticketNoFromText finds in an answer and what the mail status
  // searches the outbox for.
  subject = withTicketNo(subject, number);
  const std::string full =
      text + app.store().Read([&](const Tx& tx) { return buildSignature(tx, p.UserID, org); });

  const CancelCtx ctx = limit(q, seconds(90));
  const std::string base = graphUserBase(mc.mailbox);
  Json created;
  // createReply keeps the draft in the original's conversation but takes subject and recipients
  // from the original, so a PATCH then sets those the caller entered.
  if (!replyTo.empty()) {
    const Json reply{{"comment", full}};
    try {
      ms(app).Do(ctx, mc.tenant, "POST", base + "/messages/" + pathEscape(replyTo) + "/createReply",
                 &reply, &created);
    } catch (const Error& e) {
      throw ApiError(400, std::string("Antwort konnte nicht erstellt werden: ") + e.what());
    }
    Json patch{{"subject", subject}, {"toRecipients", toList}};
    if (!ccList.empty()) patch["ccRecipients"] = ccList;
    try {
      ms(app).Do(ctx, mc.tenant, "PATCH", base + "/messages/" + pathEscape(js(created, "id")),
                 &patch);
    } catch (const Error& e) {
      throw ApiError(400, e.what());
    }
  } else {
    Json draft{{"subject", subject},
               {"body", {{"contentType", "text"}, {"content", full}}},
               {"toRecipients", toList}};
    if (!ccList.empty()) draft["ccRecipients"] = ccList;
    try {
      ms(app).Do(ctx, mc.tenant, "POST", base + "/messages", &draft, &created);
    } catch (const Error& e) {
      throw ApiError(400, std::string("Entwurf konnte nicht erstellt werden: ") + e.what());
    }
  }
  // Both branches leave the new draft in `created`; attachments and the send go to its id.
  const std::string msgPath = base + "/messages/" + pathEscape(js(created, "id"));
  std::vector<std::string> sent;
  for (const SendAtt& a : atts) {
    std::string content;
    try {
      // An attachment that cannot be read is left out and the mail still goes; `sent` collects
      // what was really attached, and history, log and answer name only those.
      content = readAttachment(app.store().dataDir(), app.store().key(), workItem, a.id);
    } catch (const Error&) {
      continue;
    }
    if (content.size() > kMaxSendAttachment) {
      throw ApiError(400, "Anhang „" + a.name + "“ ist größer als 3 MB – bitte als Link teilen");
    }
    const Json up{{"@odata.type", "#microsoft.graph.fileAttachment"},
                  {"name", a.name},
                  {"contentBytes", base64Encode(content)}};
    try {
      ms(app).Do(ctx, mc.tenant, "POST", msgPath + "/attachments", &up);
    } catch (const Error& e) {
      throw ApiError(400, "Anhang „" + a.name + "“: " + e.what());
    }
    sent.push_back(a.name);
  }
  const Json empty = Json::object();
  try {
    ms(app).Do(ctx, mc.tenant, "POST", msgPath + "/send", &empty);
  } catch (const Error& e) {
    throw ApiError(400, std::string("Senden fehlgeschlagen: ") + e.what());
  }
  Json sentNames = Json::array();
  for (const std::string& n : sent) sentNames.push_back(n);
  // Sent through the mailbox, past the outbox worker: the outbox still lists it, with its way.
  std::vector<std::string> rcpts;
  for (const Json* list : {&toList, &ccList}) {
    for (const Json& e : *list)
      rcpts.push_back(e.value("emailAddress", Json::object()).value("address", ""));
  }
  // The "sent" status makes the mail status count this mail as gone. Appending and trimming share
  // one transaction, so readers do not see the outbox above its limit because of this mail.
  app.store().Write([&](Tx& tx) {
    MailRec rec{tx.now(), rcpts,
                subject,  full,
                "sent",   workItem.empty() ? "mailbox" : "ticket",
                newID(),  std::string(kViaGraph)};
    tx.OutboxAppend(rec.toRecord());
    trimOutbox(tx, kOutboxKeep);
  });
  if (!workItem.empty()) {
    app.store().Write([&](Tx& tx) {
      // Fetched anew, since the Graph calls took time and the item may be gone by now; the mail
      // then remains listed in the outbox only.
      Obj* o = tx.Mut(workItem);
      if (!o) return;
      Json entry{{"dir", "out"},
                 {"from", mc.mailbox},
                 {"to", to},
                 {"cc", cc},
                 {"subject", subject},
                 {"body", full},
                 {"at", formatRFC3339(tx.now().utc().truncateToSeconds())},
                 {"by", p.Name},
                 {"msgId", js(created, "id")},
                 {"conversationId", js(created, "conversationId")},
                 {"attachments", sentNames}};
      if (!quote.empty()) entry["quote"] = quote;
      appendMailThread(*o, std::move(entry));
      // Only the first conversation is linked, together with the mailbox it lives in; a ticket
      // that already follows one keeps it, and later mails add just their history entry.
      if (o->S("mailConversation").empty() && !js(created, "conversationId").empty()) {
        o->P["mailConversation"] = js(created, "conversationId");
        o->P["mailbox"] = mc.mailbox;
      }
      // Set once: a second mail does not move the first response.
      if (o->S("firstResponseDate").empty()) o->SetT("firstResponseDate", tx.now());
      std::string log = "E-Mail an " + to + " gesendet: " + subject;
      if (!sent.empty()) {
        log += " (Anhänge: ";
        // The separator precedes every name but the first: two files give "(Anhänge: a.pdf,
        // b.pdf)".
        for (size_t i = 0; i < sent.size(); ++i) log += (i ? ", " : "") + sent[i];
        log += ")";
      }
      addLog(tx, *o, Actor{p.UserID, p.Name}, "mail", log, true, 0);
    });
  }
  writeJSON(
      w,
      Json{{"ok", true}, {"subject", subject}, {"attachments", sent.empty() ? Json() : sentNames}});
}

}  // namespace

// Cuts at single separators, so "A; B" gives "A", an empty part and "B"; the empty one goes for
// lack of an "@". At the end of the text `end` becomes its size and `start` one more, which stops
// the loop.
Json recipients(std::string_view text) {
  Json out = Json::array();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(",; ", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (part.find('@') == std::string_view::npos) continue;
    const std::string addr(trimSpace(part));
    // A part that is no single address (a line break with a header behind it, say) would
    // reach the mail system as something else than one recipient.
    if (!validAddrSpec(addr)) throw Error("Ungültige E-Mail-Adresse: " + escapeControls(addr));
    out.push_back(Json{{"emailAddress", {{"address", addr}}}});
  }
  return out;
}

// An id that finds no object adds nothing. The "--" line belongs to the user's part, so without a
// user the customer's lines follow the text directly.
std::string buildSignature(const Tx& tx, std::string_view userID, std::string_view orgID) {
  std::string out;
  if (const Obj* u = tx.Get(userID)) {
    const std::string sig(trimSpace(u->S("mailSignature")));
    out += "\n\n--\n" + (sig.empty() ? u->S("displayName") : sig);
  }
  if (const Obj* o = tx.Get(orgID)) {
    const std::string sig(trimSpace(o->S("mailSignature")));
    if (!sig.empty()) out += "\n\n" + sig;
    const std::string num(trimSpace(o->S("serviceNumber")));
    if (!num.empty()) out += "\n\nIhre Servicerufnummer: " + num;
  }
  return out;
}

std::string withTicketNo(std::string_view subject, std::string_view number) {
  std::string s(trimSpace(subject));
  // Searching with the brackets keeps "[SR70]" from passing as SR7. "Drucker" becomes "Drucker
  // [SR7]", "AW: Drucker [SR7]" stays as it is, and the outer trim turns an empty subject into
  // "[SR7]" without a leading blank.
  if (!number.empty() && s.find("[" + std::string(number) + "]") == std::string::npos) {
    s = std::string(trimSpace(s + " [" + std::string(number) + "]"));
  }
  return s;
}

// The handlers hold `app` by reference, so it must outlive the routes.
void mailRoutes(Routes& r) {
  App& app = r.app();
  r.console("POST /api/mail/poll",
            [&app](ResponseWriter& w, Request& q, const Perm&) { hMailPoll(app, w, q); });
  r.console("GET /api/mail/inbox",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hMailInbox(app, w, q, p); });
  r.console("GET /api/mail/message/{id}",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hMailMessage(app, w, q, p); });
  r.console("POST /api/mail/to-ticket",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hMailToTicket(app, w, q, p); });
  r.console("GET /api/mail/thread/{wid}",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hMailThread(app, w, q, p); });
  r.console(
      "POST /api/mail/simulate-inbound",
      [&app](ResponseWriter& w, Request& q, const Perm& p) { hMailSimInbound(app, w, q, p); });
  r.console("POST /api/mail/send",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hMailSend(app, w, q, p); });
  mailStatusRoutes(r);
}

// Sends in one call without a draft and asks Graph to keep no copy in the sent items. Failures
// leave as exceptions for the system mail code, since there is no request to answer; for the same
// reason the call brings its own time limit.
void attachGraphSender(App& app) {
  setGraphMailSender(
      app, [&app](const std::string& tenant, const std::string& mailbox, const std::string& to,
                  const std::string& subject, const std::string& body) {
        Json rcpt = recipients(to);
        // recipients throws for a malformed address but silently drops text without "@", so an
        // empty list needs its own refusal before Graph is called.
        if (rcpt.empty()) throw Error("Ungültige E-Mail-Adresse: " + escapeControls(to));
        const Json req{{"message",
                        {{"subject", subject},
                         {"body", {{"contentType", "text"}, {"content", body}}},
                         {"toRecipients", std::move(rcpt)}}},
                       {"saveToSentItems", false}};
        ms(app).Do(CancelCtx().withTimeout(std::chrono::seconds(30)), tenant, "POST",
                   graphUserBase(mailbox) + "/sendMail", &req);
      });
}

}  // namespace pelkar
