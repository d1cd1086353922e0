// The Graph mail routes of a simulated mailbox: the route table, listing folders and the
// mailbox, reading, creating, changing, moving and deleting messages. Composing (replies,
// attachments, upload sessions, send) lives in mail_compose.cpp.

#include "base/http/url.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365sim/mail/context.h"

namespace pelkar {

namespace {

// Answers Graph mail requests against the tenant's stored messages. mailRoute splits the path,
// bundles request, tenant, mail state and mailbox key into a simMailCtx, and picks the handler by
// the first matching rule, so the order of its tests matters. Paths with a message id are resolved
// once through findMsg, and the handlers change that stored object in place. Answers carry a
// publicCopy of it. saveDraft is where a new draft gets its id and defaults before it enters the
// table.
constexpr std::string_view kFolders[] = {"inbox",     "drafts",    "archive",
                                         "junkemail", "sentitems", "deleteditems"};

// Compares exactly, so callers lower the name first: "SentItems" is found only as "sentitems".
bool wellKnown(std::string_view folder) {
  for (std::string_view f : kFolders) {
    if (f == folder) return true;
  }
  return false;
}

// A missing or non-boolean flag counts as no draft; the type test keeps get<bool> from throwing.
bool isDraft(const Json& m) {
  const auto d = m.find("isDraft");
  return d != m.end() && d->is_boolean() && d->get<bool>();
}

// Messages without a folder tag are inbox mail. simDeliver relies on this and tags just the junk
// copies.
std::string folderOf(const Json& m) {
  const std::string f = js(m, "_folder");
  return f.empty() ? "inbox" : f;
}

void notSimulated(const simMailCtx& c, const simSegments& raw) {
  std::string path;
  for (size_t i = 0; i < c.segs.size(); ++i) {
    if (i) path += '/';
    // The mailbox segment is reported as it came in, still percent-encoded, while the others are
    // decoded.
    path += i == 1 && raw.size() > 1 ? raw[1] : c.segs[i];
  }
  simNotSimulated(c.w, c.r, path);
}

// The pointers lead into the stored tables, so nothing may be added or erased between collecting
// them and this call.
void answerList(simMailCtx& c, const std::vector<const Json*>& msgs) {
  Json out = Json::array();
  for (const Json* m : msgs) out.push_back(publicCopy(*m));
  simJSON(c.w, 200, Json{{"value", std::move(out)}});
}

void listFolder(simMailCtx& c) {
  const std::string folder = toLower(c.segs[3]);
  std::vector<const Json*> out;
  // An unknown folder name is answered with an empty list and status 200, not with an error.
  if (wellKnown(folder)) {
    if (const auto it = c.t.Messages.find(c.key); it != c.t.Messages.end()) {
      for (const Json& m : it->second) {
        if (folderOf(m) == folder) out.push_back(&m);
      }
    }
    if (folder == "sentitems") {
      for (const Json& m : c.box.sent) {
        const std::string owner = js(m, "_mailbox");
        const auto from = m.find("from");
        // The sent list is shared by the whole tenant. An entry that names no owner is assigned by
        // its sender address.
        if (equalFold(owner, c.key) ||
            (owner.empty() && from != m.end() && equalFold(mailAddr(*from).address, c.key))) {
          out.push_back(&m);
        }
      }
    }
    if (folder == "drafts") {
      for (const auto& [id, d] : c.box.drafts) {
        if (equalFold(js(d, "_mailbox"), c.key)) out.push_back(&d);
      }
    }
  }
  answerList(c, out);
}

// Received mail of all folders comes first, deleted items included, then the mailbox's sent mail.
// Drafts are not listed here.
void listMailbox(simMailCtx& c) {
  std::vector<const Json*> out;
  if (const auto it = c.t.Messages.find(c.key); it != c.t.Messages.end()) {
    for (const Json& m : it->second) out.push_back(&m);
  }
  for (const Json& m : c.box.sent) {
    if (equalFold(js(m, "_mailbox"), c.key)) out.push_back(&m);
  }
  answerList(c, out);
}

void newDraft(simMailCtx& c) {
  if (toLower(c.r.header("Content-Type")).starts_with("text/plain")) {
    // A MIME draft is read from the raw request text, not from the parsed JSON body.
    simMIME mime = simParseMIME(c.sim, c.sim.raw);
    if (!mime.error.empty()) return simError(c.w, 400, "ErrorMimeContentInvalid", mime.error);
    Json& d = c.saveDraft(std::move(mime.msg));
    if (!mime.atts.empty()) {
      // This has to follow saveDraft, which assigns the id used as key here and resets
      // hasAttachments to false. `d` refers to the stored draft, so the flag lands in the table.
      c.box.att[js(d, "id")] = std::move(mime.atts);
      d["hasAttachments"] = true;
    }
    return simJSON(c.w, 201, publicCopy(d));
  }
  Json msg{{"subject", simMember(c.body, "subject")},
           {"body", simMember(c.body, "body")},
           {"toRecipients", simMember(c.body, "toRecipients")},
           {"ccRecipients", simMember(c.body, "ccRecipients")},
           {"bccRecipients", simMember(c.body, "bccRecipients")}};
  // Copied only when given, so that saveDraft can supply the default sender.
  for (const char* k : {"from", "internetMessageHeaders"}) {
    if (const auto it = c.body.find(k); it != c.body.end() && !it->is_null()) msg[k] = *it;
  }
  simJSON(c.w, 201, publicCopy(c.saveDraft(std::move(msg))));
}

// A draft goes at once. A received message needs two deletes: the first tags it "deleteditems",
// the second erases it. After an erase `m` is dangling and must not be used again.
void deleteMsg(simMailCtx& c, Json& m, const std::string& id) {
  if (isDraft(m)) {
    c.box.drafts.erase(id);
  } else if (js(m, "_folder") == "deleteditems") {
    // Only an existing received list is filtered: creating one would make the mailbox start
    // receiving internal mail.
    if (const auto it = c.t.Messages.find(c.key); it != c.t.Messages.end()) {
      std::erase_if(it->second, [&id](const Json& e) { return js(e, "id") == id; });
    }
  } else {
    m["_folder"] = "deleteditems";
  }
  c.w.writeHeader(204);
}

void moveMsg(simMailCtx& c, Json& m) {
  const std::string dest = toLower(js(c.body, "destinationId"));
  if (!wellKnown(dest)) {
    return simError(c.w, 404, "ErrorFolderNotFound", "Der angegebene Ordner wurde nicht gefunden.");
  }
  // A move changes just the tag; the message keeps its id and stays in the list that holds it.
  m["_folder"] = dest;
  simJSON(c.w, 201, publicCopy(m));
}

void updateMsg(simMailCtx& c, Json& m) {
  const bool draft = isDraft(m);
  for (const char* k : {"isRead", "subject", "toRecipients", "ccRecipients", "bccRecipients",
                        "replyTo", "body", "from", "internetMessageHeaders"}) {
    const auto it = c.body.find(k);
    if (it == c.body.end()) continue;
    // Once a message is no draft, isRead is the one field that can change. Other fields in the
    // request are ignored and the answer is still 200.
    if (draft || std::string_view(k) == "isRead") m[k] = *it;
  }
  simJSON(c.w, 200, publicCopy(m));
}

}  // namespace

Json simMailCtx::defaultSender() const {
  Json sender{{"address", key}};
  const Json* u = t.userByAddr(key);
  // An address without a directory user is shown as "Support"; a user with an empty display name
  // gets no name at all.
  const std::string name = u ? js(*u, "displayName") : std::string("Support");
  if (!name.empty()) sender["name"] = name;
  return Json{{"emailAddress", std::move(sender)}};
}

Json& simMailCtx::saveDraft(Json msg) {
  // The id comes first because the defaults below derive from it. With seq at 6 the draft becomes
  // "AAMkDRAFT0007" in conversation "cv-out-AAMkDRAFT0007".
  const std::string id = simMailId("AAMkDRAFT", ++box.seq);
  msg["id"] = id;
  msg["isDraft"] = true;
  msg["hasAttachments"] = false;
  msg["createdDateTime"] = simNow(sim);
  msg["_mailbox"] = key;
  if (!msg.contains("from") || msg["from"].is_null()) msg["from"] = defaultSender();
  if (!msg.contains("conversationId") || msg["conversationId"].is_null()) {
    msg["conversationId"] = "cv-out-" + id;
  }
  if (!msg.contains("internetMessageId") || msg["internetMessageId"].is_null()) {
    msg["internetMessageId"] = "<" + toLower(id) + "@" + std::string(kSimMessageDomain) + ">";
  }
  // The returned reference is to the stored draft; std::map keeps it valid while other drafts are
  // added.
  return box.drafts.insert_or_assign(id, std::move(msg)).first->second;
}

void mailRoute(msSim& sim, ResponseWriter& w, Request& r, simTenant& t, const std::string&,
               const simSegments&, const Json& body) {
  const simSegments raw = simRawGraphSegments(r);
  simSegments segs;
  // Decoding happens after the split, so an id containing "%2F" stays one segment. A segment that
  // does not decode is kept raw.
  for (const std::string& s : raw) segs.push_back(pathUnescape(s).value_or(s));
  std::string key;
  if (raw.size() > 1) {
    // Lowered because the received lists are looked up by exact key.
    if (const auto k = pathUnescape(raw[1])) key = toLower(*k);
  }
  simMailCtx c{sim, w, r, t, simMailboxOf(t), key, segs, body};
  const std::string& method = r.method();
  const size_t n = segs.size();
  const std::string& coll = segs[2];

  if (coll == "sendMail" && method == "POST") return mailSendMail(c);  // 1
  if (coll == "mailFolders") {
    if (n >= 5 && segs[4] == "messages") return listFolder(c);  // 2
    return simJSON(w, 200, Json{{"value", Json::array()}});     // 3
  }
  if (coll == "messages" && n == 3) {
    if (method == "GET") return listMailbox(c);  // 4
    if (method == "POST") return newDraft(c);    // 5
  }
  if (coll != "messages" || n < 4) return notSimulated(c, raw);  // 19

  const std::string id = segs[3];
  Json* m = findMsg(t, key, id);  // 6
  if (!m) {
    return simError(w, 404, "ErrorItemNotFound",
                    "The specified object was not found in the store.");
  }
  if (n == 4) {
    if (method == "GET") return simJSON(w, 200, publicCopy(*m));  // 7
    if (method == "DELETE") return deleteMsg(c, *m, id);          // 8
    if (method == "PATCH") return updateMsg(c, *m);               // 10
  }
  // The conditional yields a temporary string in both cases, and binding it to the reference keeps
  // it alive to the end of the function.
  const std::string& action = n > 4 ? segs[4] : std::string();
  if (method == "POST" && action == "move") return moveMsg(c, *m);  // 9
  if (method == "POST" &&
      (action == "createReply" || action == "createReplyAll" || action == "createForward")) {
    return mailCreateReply(c, *m, action);  // 11
  }
  // 12: reply, replyAll and forward that would send at once are not simulated; answering
  // success without sending would hide the fault from the caller. They fall through to 18.
  if (action == "attachments") {
    if (method == "GET" && n == 5) {  // 13
      const auto a = c.box.att.find(id);
      // Copies the stored list, so moving it into the answer leaves the table as it was.
      Json list = a == c.box.att.end() ? Json::array() : Json(a->second);
      return simJSON(w, 200, Json{{"value", std::move(list)}});
    }
    if (method == "DELETE" && n == 6) return mailRemoveAttachment(c, *m);  // 14
    if (method == "POST" && n >= 6 && segs[5] == "createUploadSession") {
      return mailOpenUpload(c, *m);  // 15
    }
    if (method == "POST" && n == 5) return mailAddAttachment(c, *m);  // 16
  }
  if (method == "POST" && action == "send") return mailSend(c, *m);  // 17
  notSimulated(c, raw);                                              // 18
}

}  // namespace pelkar
