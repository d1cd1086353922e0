// Drafts from MIME mail and the quoted block of replies and forwards. The mail grammar is
// base's; the simulator's own rules live here: the strict outer base64, which leaves become
// attachments, and a single-part quoted-printable body taken as it stands.

#include <re2/re2.h>

#include "base/encoding.h"
#include "base/error.h"
#include "base/html_entities.h"
#include "base/mail/mime.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365sim/mail/mail.h"

namespace pelkar {

namespace {

// Reads a base64 MIME mail into a message object with attachment records, and renders a stored
// message as the quoted block of a reply or forward. simParseMIME decodes the outer base64, splits
// the message and fills subject, addresses and threading headers; Reader::walk then goes down the
// part tree and sorts leaves into the body or the attachment list. Input that does not read comes
// back as text in simMIME::error. simQuote shares no state with this and works on the stored JSON
// alone.
bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// Standard base64 of a part; on a fault, what decoded before it.
std::string lenientBase64(std::string_view text) {
  std::string clean;
  for (const char c : text) {
    // Mail bodies wrap base64 over many lines, so white space is dropped first. The cast keeps
    // bytes above 127 from turning negative.
    if (!isSpaceRune(char32_t(static_cast<unsigned char>(c)))) clean.push_back(c);
  }
  if (auto all = base64Decode(clean)) return std::move(*all);
  std::string out;
  // Decodes in groups of four up to the first bad one: "QUJDR!==" gives "ABC" from "QUJD" and
  // stops at the second group. A last group of fewer than four characters is left out.
  for (size_t i = 0; i + 4 <= clean.size(); i += 4) {
    const auto quad = base64Decode(std::string_view(clean).substr(i, 4));
    if (!quad) break;
    out += *quad;
  }
  return out;
}

// One MIME read: the message object being built and its attachments.
struct Reader {
  const msSim& sim;
  // A reference into the caller's message, which must outlive the Reader. Addresses are read from
  // these top headers, not from those of a nested part.
  const MimeHeaders& top;
  Json msg = Json::object();
  simList atts;
  bool haveBody = false;

  Json addrs(std::string_view name) const {
    Json out = Json::array();
    const std::string h = mimeHeader(top, name);
    if (h.empty()) return out;
    // A header that does not parse gives the same empty array as a missing one, so the draft is
    // still made.
    const auto list = mimeAddressList(h);
    if (!list) return out;
    for (const MimeAddress& a : *list) {
      Json e{{"address", a.address}};
      if (!a.name.empty()) e["name"] = a.name;
      out.push_back(Json{{"emailAddress", std::move(e)}});
    }
    return out;
  }

  // The content type comes apart from `h` because simParseMIME puts in "text/plain" when the top
  // header is missing. A container recurses and returns; a leaf is tried as an attachment first,
  // then as the body.
  void walk(std::string_view contentType, const MimeHeaders& h, std::string_view content) {
    const std::optional<MimeMediaType> mt = mimeMediaType(contentType);
    const std::string type = mt ? mt->type : std::string();
    std::string data(content);
    if (equalFold(mimeHeader(h, "Content-Transfer-Encoding"), "base64")) {
      data = lenientBase64(data);
    }
    if (type.starts_with("multipart/")) {
      const auto b = mt->params.find("boundary");
      const std::string boundary = b == mt->params.end() ? std::string() : b->second;
      for (const MimeEntity& part : mimeMultipartParts(data, boundary)) {
        walk(mimeHeader(part.headers, "Content-Type"), part.headers, part.body);
      }
      return;
    }
    const std::optional<MimeMediaType> disp = mimeMediaType(mimeHeader(h, "Content-Disposition"));
    const std::string disposition = disp ? disp->type : std::string();
    // Stored without the angle brackets, so "<logo1>" becomes "logo1", the form a "cid:logo1" link
    // in the HTML body refers to.
    const std::string cid(trim(mimeHeader(h, "Content-Id"), "<>"));
    // A Content-Id makes an image an attachment even with no disposition, while a text part with a
    // Content-Id and no disposition can still become the body.
    const bool attachment = disposition == "attachment" ||
                            (disposition == "inline" && !cid.empty()) ||
                            (!cid.empty() && !type.starts_with("text/"));
    if (attachment) {
      std::string name = "Anhang";
      if (disp && disp->params.contains("filename")) {
        name = disp->params.at("filename");
      } else if (mt && mt->params.contains("name")) {
        name = mt->params.at("name");
      }
      Json a = simFileAttachment(sim, name, data);
      // The type declared in the mail replaces the one simFileAttachment derived from the file
      // extension.
      a["contentType"] = type;
      if (!cid.empty()) {
        a["contentId"] = cid;
        a["isInline"] = true;
      }
      atts.push_back(std::move(a));
      return;
    }
    // HTML wins in either order: it overwrites an earlier plain text, and a plain text after it is
    // stopped by haveBody. Of several plain parts the first stays.
    if (type == "text/html") {
      msg["body"] = Json{{"contentType", "html"}, {"content", data}};
      haveBody = true;
    } else if (type == "text/plain" && !haveBody) {
      msg["body"] = Json{{"contentType", "text"}, {"content", data}};
      haveBody = true;
    }
  }
};

// Letter case folded for ASCII only, so offsets in the result are offsets in `s`.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

simMIME simParseMIME(const msSim& sim, std::string_view raw) {
  simMIME out;
  std::string text;
  // Line breaks inside the text are skipped, but an inner blank or tab is refused. Length and
  // padding are left to base64Decode below.
  for (const char c : trimSpace(raw)) {
    if (c == '\r' || c == '\n') continue;
    if (!isBase64Char(c)) {
      out.error = "MIME-Inhalt ist kein gültiges Base64";
      return out;
    }
    text.push_back(c);
  }
  const std::optional<std::string> bytes = base64Decode(text);
  if (!bytes) {
    out.error = "MIME-Inhalt ist kein gültiges Base64";
    return out;
  }
  MimeEntity m;
  try {
    m = mimeReadMessage(*bytes);
  } catch (const Error& e) {
    out.error = std::string("MIME-Inhalt ungültig: ") + e.what();
    return out;
  }
  // A draft names at least its subject or recipients; a bare body is no message to file.
  if (m.headers.empty()) {
    out.error = "MIME-Inhalt ungültig: keine Kopfzeilen";
    return out;
  }
  Reader rd{sim, m.headers};
  const std::string subject = mimeHeader(m.headers, "Subject");
  rd.msg["subject"] = mimeDecodeWords(subject).value_or(subject);
  rd.msg["toRecipients"] = rd.addrs("To");
  rd.msg["ccRecipients"] = rd.addrs("Cc");
  rd.msg["bccRecipients"] = rd.addrs("Bcc");
  // Without a readable sender the key stays unset, so that saveDraft fills in the mailbox's own
  // address.
  if (Json from = rd.addrs("From"); !from.empty()) rd.msg["from"] = from[0];
  Json headers = Json::array();
  for (const char* name : {"In-Reply-To", "References"}) {
    if (std::string v = mimeHeader(m.headers, name); !v.empty()) {
      headers.push_back(Json{{"name", name}, {"value", std::move(v)}});
    }
  }
  rd.msg["internetMessageHeaders"] = std::move(headers);
  std::string ct = mimeHeader(m.headers, "Content-Type");
  if (ct.empty()) ct = "text/plain";
  rd.walk(ct, m.headers, m.body);
  if (!rd.haveBody) rd.msg["body"] = Json{{"contentType", "text"}, {"content", ""}};
  out.msg = std::move(rd.msg);
  out.atts = std::move(rd.atts);
  return out;
}

std::string simQuote(const Json& m, std::string_view key, bool html) {
  const auto f = m.find("from");
  const MailAddress from = f == m.end() ? MailAddress{} : mailAddr(*f);
  std::string to;
  if (const auto l = m.find("toRecipients"); l != m.end() && l->is_array()) {
    for (const Json& e : *l) {
      if (!to.empty()) to += "; ";
      to += mailAddr(e).address;
    }
    if (l->empty()) to = key;
  } else {
    to = key;
  }
  const std::string received = js(m, "receivedDateTime");
  const std::string subject = js(m, "subject");
  const auto b = m.find("body");
  const Json* body = b == m.end() ? nullptr : &*b;
  std::string content = js(body, "content");
  const bool isHtml = equalFold(js(body, "contentType"), "html");

  if (html) {
    if (isHtml) {
      // The search runs on a lowered copy and the cut on the original, so `<BODY
      // lang="de">Hi</BODY></html>` leaves "Hi" with its case intact. With no closing tag the rest
      // is kept whole.
      const std::string lower = asciiLower(content);
      if (const size_t open = lower.find("<body"); open != std::string::npos) {
        const size_t gt = lower.find('>', open);
        if (gt != std::string::npos) {
          std::string rest = content.substr(gt + 1);
          const size_t close = asciiLower(rest).rfind("</body>");
          if (close != std::string::npos) rest.resize(close);
          content = std::move(rest);
        }
      }
    } else {
      content = "<div style=\"white-space:pre-wrap\">" + htmlEscape(content) + "</div>";
    }
    return "<hr style=\"display:inline-block;width:98%\" tabindex=\"-1\"><div id=\"divRplyFwdMsg\" "
           "dir=\"ltr\"><font face=\"Calibri, sans-serif\" style=\"font-size:11pt\" "
           "color=\"#000000\"><b>Von:</b> " +
           htmlEscape(from.name) + " &lt;" + htmlEscape(from.address) +
           "&gt;<br><b>Gesendet:</b> " + htmlEscape(received) + "<br><b>An:</b> " + htmlEscape(to) +
           "<br><b>Betreff:</b> " + htmlEscape(subject) + "</font><div>&nbsp;</div></div><div>" +
           content + "</div>";
  }
  if (isHtml) {
    // Tags go before references are decoded; the other way round, a literal "&lt;b&gt;" in the
    // text would turn into a tag and vanish.
    RE2::GlobalReplace(&content, simTagRe(), "");
    content = htmlUnescape(content);
  }
  return "\n\n-----Ursprüngliche Nachricht-----\nVon: " + from.name + " <" + from.address +
         ">\nGesendet: " + received + "\nAn: " + to + "\nBetreff: " + subject + "\n\n" + content;
}

}  // namespace pelkar
