// Composing in a simulated mailbox: reply, reply-all and forward drafts, file attachments,
// opening upload sessions, sending a draft and sendMail.

#include <cmath>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http/url.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365sim/mail/context.h"

namespace pelkar {

namespace {

// Applies to the decoded bytes, not to the longer Base64 text, and content of exactly this size
// still passes: 3 * 1,048,576 + 1,024 = 3,146,752.
constexpr size_t kMaxInlineAttachment = 3'146'752;
// 150 * 1,048,576 bytes, the 150 MB named in the error text of mailOpenUpload; a file of exactly
// this size is accepted.
constexpr int64_t kMaxUpload = 157'286'400;
constexpr auto kUploadLife = std::chrono::minutes(15);

// A missing or non-boolean flag counts as "not a draft", so the routes that need a draft refuse
// such a message instead of failing on the type.
bool isDraft(const Json& m) {
  const auto d = m.find("isDraft");
  return d != m.end() && d->is_boolean() && d->get<bool>();
}

void notDraftAttachment(simMailCtx& c) {
  simError(c.w, 400, "ErrorInvalidRequest", "Anhänge können nur Entwürfen hinzugefügt werden.");
}

// A subject that already carries the prefix stays as it is, whatever its case. For a reply, "Re:
// Angebot" also counts as marked and is kept, while a forward turns it into "WG: Re: Angebot".
std::string replySubject(const std::string& subject, const std::string& kind) {
  const std::string prefix = kind == "createForward" ? "WG: " : "AW: ";
  const std::string upper = toUpper(subject);
  if (upper.starts_with(toUpper(prefix))) return subject;
  if (prefix == "AW: " && upper.starts_with("RE:")) return subject;
  return prefix + subject;
}

Json senderObject(const MailAddress& a) {
  Json e{{"address", a.address}};
  if (!a.name.empty()) e["name"] = a.name;
  return Json{{"emailAddress", std::move(e)}};
}

// The pointer leads into `m` and holds only while `m` is unchanged. Null stands both for a missing
// key and for a value that is not a list.
const Json* listOf(const Json& m, const char* key) {
  const auto it = m.find(key);
  return it != m.end() && it->is_array() ? &*it : nullptr;
}

// Checks the sender and stores nothing when it is refused; true when the send may go on.
bool senderAllowed(simMailCtx& c, Json& msg) {
  // Status 0 means the sender passed. Any other value goes out as the HTTP status, so a caller
  // that gets false must return without writing a second answer.
  const simFromCheck check = simCheckFrom(c.t, msg, c.key);
  if (check.status == 0) return true;
  simError(c.w, check.status, check.code, check.message);
  return false;
}

}  // namespace

// Recipients, quoted body and subject are worked out from `src` first, then the caller's own
// fields replace some of them. Attachments come after storing, because they are filed under the id
// the stored draft carries.
void mailCreateReply(simMailCtx& c, const Json& src, const std::string& kind) {
  const auto f = src.find("from");
  const MailAddress from = f == src.end() ? MailAddress{} : mailAddr(*f);
  const auto b = src.find("body");
  const bool html = b != src.end() && equalFold(js(*b, "contentType"), "html");

  Json to = Json::array();
  Json cc = Json::array();
  if (kind != "createForward") to.push_back(senderObject(from));
  if (kind == "createReplyAll") {
    if (const Json* l = listOf(src, "toRecipients")) {
      for (const Json& e : *l) {
        const std::string a = mailAddr(e).address;
        if (!equalFold(a, c.key) && !equalFold(a, from.address)) to.push_back(e);
      }
    }
    if (const Json* l = listOf(src, "ccRecipients")) {
      for (const Json& e : *l) {
        if (!equalFold(mailAddr(e).address, c.key)) cc.push_back(e);
      }
    }
  }

  const std::string comment = js(c.body, "comment");
  Json body;
  if (html) {
    std::string content =
        "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
        "charset=utf-8\"></head><body>";
    if (!comment.empty()) content += "<div>" + comment + "</div>";
    content += "<div><br></div>" + simQuote(src, c.key, true) + "</body></html>";
    body = Json{{"contentType", "html"}, {"content", std::move(content)}};
  } else {
    body = Json{{"contentType", "text"}, {"content", comment + simQuote(src, c.key, false)}};
  }

  const auto conv = src.find("conversationId");
  Json draft{
      {"conversationId", conv == src.end() ? Json() : *conv},
      {"subject", replySubject(js(src, "subject"), kind)},
      {"body", std::move(body)},
      {"toRecipients", std::move(to)},
      {"ccRecipients", std::move(cc)},
      {"internetMessageHeaders",
       Json::array({Json{{"name", "In-Reply-To"}, {"value", js(src, "internetMessageId")}}})}};
  // A field given here replaces the computed one whole; lists are not merged. This is how a
  // forward, which starts with no recipients, can get them in the same request. Other fields of
  // `message`, such as a subject, are ignored. A `from` taken over here is checked when mailSend
  // runs, not now.
  if (const auto m = c.body.find("message"); m != c.body.end() && m->is_object()) {
    for (const char* k : {"toRecipients", "ccRecipients", "bccRecipients", "from"}) {
      if (const auto v = m->find(k); v != m->end()) draft[k] = *v;
    }
  }
  // The source's attachments are read before the draft is stored: storing may not move them,
  // but the list is copied first so the draft's own list never aliases the source's.
  const std::string srcId = js(src, "id");
  simList srcAtts;
  if (const auto a = c.box.att.find(srcId); a != c.box.att.end()) srcAtts = a->second;

  // `d` refers to the stored draft, not to a copy, so the attachment flag set further down reaches
  // the mailbox. The answer is built last so that it shows the flag too.
  Json& d = c.saveDraft(std::move(draft));
  simList atts;
  for (const Json& a : srcAtts) {
    if (kind == "createForward") {
      Json copy = a;
      copy["id"] = simAttachmentId(c.sim);
      atts.push_back(std::move(copy));
    } else {
      // A reply carries over only inline attachments, which an HTML quote may show by content id;
      // ordinary files are left behind. A forward takes both kinds, with new ids.
      const auto in = a.find("isInline");
      if (in != a.end() && in->is_boolean() && in->get<bool>()) atts.push_back(a);
    }
  }
  if (!atts.empty()) {
    if (kind == "createForward") d["hasAttachments"] = true;
    c.box.att[js(d, "id")] = std::move(atts);
  }
  simJSON(c.w, 201, publicCopy(d));
}

void mailRemoveAttachment(simMailCtx& c, Json& msg) {
  const std::string id = js(msg, "id");
  // Indexing creates an empty list when the message has none, which the erase below takes away
  // again.
  simList& list = c.box.att[id];
  // Index 5 is the sixth path segment counted from "users", so the route must have matched a path
  // at least that long. An unknown id removes nothing and is still answered with 204.
  std::erase_if(list, [&c](const Json& a) { return js(a, "id") == c.segs[5]; });
  // The flag has to be set before the erase, since `list` refers into the map and is gone
  // afterwards.
  msg["hasAttachments"] = !list.empty();
  if (list.empty()) c.box.att.erase(id);
  c.w.writeHeader(204);
}

void mailOpenUpload(simMailCtx& c, const Json& msg) {
  if (!isDraft(msg)) return notDraftAttachment(c);
  const auto it = c.body.find("AttachmentItem");
  const Json item = it != c.body.end() && it->is_object() ? *it : Json::object();
  // Fractions are cut off before the range test: 0.9 becomes 0 and is refused, 1.7 becomes 1.
  // Testing for "not inside the range" also refuses NaN, and the later conversion to int64_t
  // cannot overflow.
  const double announced = std::trunc(jf(item, "size"));
  if (!(announced >= 1 && announced <= double(kMaxUpload))) {
    return simError(c.w, 400, "ErrorInvalidRequest", "Ungültige Größe des Anhangs (max. 150 MB).");
  }
  const std::string id = simMailId("ups", ++c.box.seq, 6);
  simUpload up;
  // The session remembers the draft by id rather than by reference, because the draft may be sent
  // or change its place before the upload ends.
  up.draft = js(msg, "id");
  up.name = js(item, "name");
  up.contentID = js(item, "contentId");
  const auto in = item.find("isInline");
  up.isInline = in != item.end() && in->is_boolean() && in->get<bool>();
  up.size = int64_t(announced);
  // The URL is the session's only credential, as with the real service: a random token of
  // 128 bits, checked on every chunk.
  up.token = base64RawUrlEncode(randomBytes(16));
  // Whole seconds keep the stored expiry equal to the text sent out: opened at 10:00:07.8, the
  // session runs until 10:15:07.
  up.expires = c.sim.now().utc().truncateToSeconds().add(kUploadLife);
  const std::string url = "https://" + std::string(kOutlookWebHost) + "/api/v2.0/sim-upload/" +
                          c.t.ID + "/" + pathEscape(c.key) + "/" + id + "?authtoken=" + up.token;
  // Everything read from `up` must be taken before the next line moves it into the map.
  const std::string expires = formatRFC3339(up.expires);
  c.box.uploads.insert_or_assign(id, std::move(up));
  simJSON(c.w, 201,
          Json{{"uploadUrl", url},
               {"expirationDateTime", expires},
               {"nextExpectedRanges", Json::array({"0-"})}});
}

void mailAddAttachment(simMailCtx& c, Json& msg) {
  if (!isDraft(msg)) return notDraftAttachment(c);
  const std::optional<std::string> content = base64Decode(js(c.body, "contentBytes"));
  if (!content) {
    return simError(c.w, 400, "ErrorInvalidRequest", "contentBytes ist kein gültiges Base64.");
  }
  if (content->size() > kMaxInlineAttachment) {
    return simError(c.w, 413, "ErrorRequestEntityTooLarge",
                    "Anhänge über 3 MB brauchen eine Upload-Sitzung (createUploadSession).");
  }
  Json a = simFileAttachment(c.sim, js(c.body, "name"), *content);
  // Type and content id replace what simFileAttachment set only when the request gives a non-empty
  // value.
  if (const std::string t = js(c.body, "contentType"); !t.empty()) a["contentType"] = t;
  if (const std::string id = js(c.body, "contentId"); !id.empty()) a["contentId"] = id;
  if (const auto in = c.body.find("isInline");
      in != c.body.end() && in->is_boolean() && in->get<bool>()) {
    a["isInline"] = true;
  }
  c.box.att[js(msg, "id")].push_back(a);
  msg["hasAttachments"] = true;
  simJSON(c.w, 201, a);
}

// Turns a stored draft into a sent mail: check, take it out of the drafts, stamp it, file it under
// `sent`, then deliver. Every refusal comes before the first change to the mailbox.
void mailSend(simMailCtx& c, Json& msg) {
  if (!isDraft(msg)) {
    return simError(c.w, 400, "ErrorInvalidRequest", "Nur Entwürfe können gesendet werden.");
  }
  size_t recipients = 0;
  for (const char* k : {"toRecipients", "ccRecipients", "bccRecipients"}) {
    if (const Json* l = listOf(msg, k)) recipients += l->size();
  }
  // The three lists count together, so a draft with only a bcc recipient can be sent.
  if (recipients == 0) {
    return simError(c.w, 400, "ErrorInvalidRecipients",
                    "Mindestens ein Empfänger ist erforderlich.");
  }
  // The check works on a copy, so a refused send leaves the draft exactly as it was.
  Json out = msg;
  if (!senderAllowed(c, out)) return;
  // The id is kept for the sent mail, so attachments filed under it in `box.att` still belong to
  // it.
  const std::string id = js(out, "id");
  c.box.drafts.erase(id);  // `msg` is gone from here on
  out["isDraft"] = false;
  out["sentDateTime"] = simNow(c.sim);
  out["isRead"] = true;
  c.box.sent.push_back(std::move(out));
  // Delivery appends to received lists only, never to `sent`, so the reference holds.
  simDeliver(c.t, c.sim, c.box.sent.back(), c.key);
  c.w.writeHeader(202);
}

void mailSendMail(simMailCtx& c) {
  const auto it = c.body.find("message");
  if (it == c.body.end() || !it->is_object()) {
    return simError(c.w, 400, "ErrorInvalidRequest", "message fehlt.");
  }
  Json msg = *it;
  if (!senderAllowed(c, msg)) return;
  // Drawn only after the sender check, so a refused mail uses up no number. Upload sessions count
  // on the same `seq`.
  const std::string id = simMailId("AAMkSENT", ++c.box.seq);
  msg["id"] = id;
  msg["sentDateTime"] = simNow(c.sim);
  msg["_mailbox"] = c.key;
  // An explicit null is treated like a missing field, here and for the conversation. A mail
  // without a conversation starts its own, named after its new id.
  if (!msg.contains("from") || msg["from"].is_null()) msg["from"] = c.defaultSender();
  if (!msg.contains("conversationId") || msg["conversationId"].is_null()) {
    msg["conversationId"] = "cv-out-" + id;
  }
  c.box.sent.push_back(std::move(msg));
  simDeliver(c.t, c.sim, c.box.sent.back(), c.key);
  simJSON(c.w, 202, Json::object());
}

}  // namespace pelkar
