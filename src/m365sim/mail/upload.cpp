// The chunks of attachment upload sessions, taken on the Outlook web host, and the inbound
// mail injection of the server process.

#include <charconv>

#include "base/crypto.h"
#include "base/text.h"
#include "m365sim/mail/mail.h"

namespace pelkar {

namespace {

// The life slides: each accepted chunk that leaves the upload unfinished sets the expiry anew,
// counted from that chunk.
constexpr auto kUploadLife = std::chrono::minutes(15);

// Takes a non-negative decimal number off the front of s. from_chars accepts a minus sign, hence
// the check for out < 0; a number too large for int64_t fails through r.ec. On failure s keeps its
// text, but out may already have been written.
bool readNumber(std::string_view& s, int64_t& out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (r.ec != std::errc() || r.ptr == s.data() || out < 0) return false;
  s.remove_prefix(size_t(r.ptr - s.data()));
  return true;
}

// "bytes first-last/total".
bool readRange(std::string_view s, int64_t& first, int64_t& last, int64_t& total) {
  if (!s.starts_with("bytes ")) return false;
  s.remove_prefix(6);
  if (!readNumber(s, first) || !s.starts_with('-')) return false;
  s.remove_prefix(1);
  if (!readNumber(s, last) || !s.starts_with('/')) return false;
  s.remove_prefix(1);
  // Requiring an empty rest refuses trailing text, and a total given as "*" fails because it has
  // no digits. "bytes 0-99/100" yields 0, 99 and 100.
  return readNumber(s, total) && s.empty();
}

}  // namespace

void msSim::simUploadPut(ResponseWriter& w, Request& r, std::string_view path,
                         const std::string& raw) {
  std::string_view p = path;
  while (p.starts_with('/')) p.remove_prefix(1);
  while (p.ends_with('/')) p.remove_suffix(1);
  const std::vector<std::string> parts = split(p, "/");
  // The size is tested first because parts 2, 3 and 5 are read by index: the marker, the tenant
  // and the session. The slashes were trimmed so that these positions don't shift.
  if (parts.size() < 6 || parts[2] != "sim-upload" || r.method() != "PUT") {
    return simError(w, 404, "NotFound", "Upload-Sitzung unbekannt");
  }
  const auto ti = tenants.find(parts[3]);
  if (ti == tenants.end()) return simError(w, 404, "NotFound", "Mandant unbekannt");
  simMailbox& box = simMailboxOf(ti->second);
  const Time at = now().utc();
  // Sessions past their expiry are dropped with their bytes, whoever asks.
  std::erase_if(box.uploads, [&at](const auto& e) { return e.second.expires < at; });
  const auto si = box.uploads.find(parts[5]);
  // An unknown session and a wrong token get the same answer, so the reply doesn't tell which of
  // them it was.
  if (si == box.uploads.end() || !constantTimeEqual(r.query("authtoken"), si->second.token)) {
    return simError(w, 404, "ErrorItemNotFound", "Upload-Sitzung abgelaufen oder unbekannt");
  }
  simUpload& up = si->second;
  int64_t first = 0, last = 0, total = 0;
  // The bytes held so far are also the offset at which the next chunk must start. With 40 of 100
  // bytes held, "bytes 40-99/100" needs a body of exactly 99 - 40 + 1 = 60 bytes.
  const int64_t held = int64_t(up.data.size());
  // A chunk is taken only where it continues the data and stays inside the announced size,
  // so an attachment never holds more than was announced.
  if (!readRange(r.header("Content-Range"), first, last, total) || total != up.size ||
      first != held || last < first || last >= total || int64_t(raw.size()) != last - first + 1) {
    return simError(
        w, 416, "InvalidRange",
        "Content-Range passt nicht zur Sitzung (erwartet ab " + std::to_string(held) + ")");
  }
  // Appending only after the whole check means a refused chunk changes neither the data nor the
  // expiry.
  up.data += raw;
  if (int64_t(up.data.size()) < up.size) {
    up.expires = at.truncateToSeconds().add(kUploadLife);
    return simJSON(
        w, 200,
        Json{{"expirationDateTime", formatRFC3339(up.expires)},
             {"nextExpectedRanges", Json::array({std::to_string(up.data.size()) + "-"})}});
  }
  Json a = simFileAttachment(*this, up.name, up.data);
  if (!up.contentID.empty()) {
    a["contentId"] = up.contentID;
    a["isInline"] = up.isInline;
  }
  box.att[up.draft].push_back(std::move(a));
  if (const auto d = box.drafts.find(up.draft); d != box.drafts.end()) {
    d->second["hasAttachments"] = true;
  }
  // The session goes last, since up refers into it and is invalid afterwards. Sending the final
  // chunk again therefore gets the 404 for an unknown session.
  box.uploads.erase(si);
  w.writeHeader(201);
}

// Puts one mail into the first tenant that lists the mailbox and returns its id, or an empty
// string when no tenant does. The lock is held for the whole search and change.
std::string inbound(msSim& sim, std::string_view mailbox, std::string_view from,
                    std::string_view fromName, std::string_view subject, std::string_view body,
                    std::string_view conv, std::string_view attachment) {
  std::lock_guard lock(sim.mu);
  for (auto& [tid, t] : sim.tenants) {
    const auto list = t.Messages.find(mailbox);
    if (list == t.Messages.end()) continue;
    simMailbox& box = simMailboxOf(t);
    const std::string id = simMailId("AAMkIN", ++box.seq);
    // Without a given conversation the mail starts its own, named after its new id.
    const std::string cv = conv.empty() ? "cv-in-" + id : std::string(conv);
    Json m = simMail(id, cv, fromName.empty() ? from : fromName, from, mailbox, subject, body,
                     simNow(sim), false);
    if (!attachment.empty()) {
      m["hasAttachments"] = true;
      const std::string content = "%PDF-1.4\n% Beispielanhang " + std::string(attachment) + "\n";
      box.att[id] = simList{simFileAttachment(sim, attachment, content)};
    }
    list->second.push_back(std::move(m));
    return id;
  }
  return {};
}

}  // namespace pelkar
