#pragma once
// The simulated mailboxes of a tenant: drafts, sent items, attachments and upload sessions,
// the Graph mail routes over them, sending with its sender check and internal delivery, the
// MIME reader for drafts, reply quoting, the chunked attachment upload and the inbound mail
// injection of the server process.
//
// Threads: everything here runs with the simulator's mutex held (inside a request, or while
// seeding before the simulator is handed out), except `inbound`, which takes the mutex itself
// and must never be called while it is held.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "m365sim/core/routing.h"
#include "m365sim/core/sim.h"

namespace re2 {
class RE2;
}

namespace pelkar {

// One open attachment upload session. The URL handed out carries `token`; a chunk is taken
// only with that token and before `expires`.
struct simUpload {
  std::string draft;  // the draft that receives the attachment
  std::string name;
  std::string contentID;  // may be empty
  bool isInline = false;
  int64_t size = 0;  // announced size in bytes
  std::string data;  // bytes received so far
  std::string token;
  Time expires;
};

// The mail state of one tenant, made on first use with empty tables and the counter at 0.
struct simMailbox {
  std::map<std::string, Json, std::less<>> drafts;  // by id; each names its "_mailbox"
  simList sent;                                     // in send order
  simLists att;                                     // attachments by message id
  std::map<std::string, simUpload, std::less<>> uploads;
  // One counter for every draft, sent, delivered, injected and upload-session id; it moves
  // only for ids that are handed out.
  int64_t seq = 0;
};

// The tenant's mail state, created when missing.
simMailbox& simMailboxOf(simTenant& t);

// `prefix` followed by `n` in decimal with at least `width` digits ("AAMkDRAFT0007").
std::string simMailId(std::string_view prefix, int64_t n, int width = 4);

// The message `id` of mailbox `key`: its received list first, then a draft, then a sent
// message (the last two only when they belong to `key`, ignoring case). The stored object.
Json* findMsg(simTenant& t, std::string_view key, std::string_view id);

// Whether `addr` is one of the user's "smtp:" aliases (the "SMTP:" primary is none).
bool simIsAlias(const Json& user, std::string_view addr);
// Whether a recipient permission lets `trustee` send as `identity` (both ignoring case).
bool hasSendAs(const simTenant& t, std::string_view identity, std::string_view trustee);

// The sender check of a send: status 0 when mailbox `key` may send `msg` (an alias sender
// may have been set back to the primary address), else the error to answer.
struct simFromCheck {
  int status = 0;
  std::string code;
  std::string message;
};
simFromCheck simCheckFrom(simTenant& t, Json& msg, std::string_view key);

// Delivers copies of a sent message to every recipient with a received list of the tenant,
// except the sending mailbox `sender`; the junk decision picks inbox or junk folder.
void simDeliver(simTenant& t, const msSim& sim, const Json& msg, std::string_view sender);

// The preview of a delivered copy: tags and character references of an HTML body removed,
// white space runs as one blank, at most 120 bytes cut on a character boundary.
std::string simPreview(const Json& body);

// A Graph file-attachment record; the id is "att-" and the time in nanoseconds, made
// distinct from every id given before in this process.
Json simFileAttachment(const msSim& sim, std::string_view name, std::string_view content);
// A fresh attachment id of that form.
std::string simAttachmentId(const msSim& sim);

// A draft read from a MIME mail in base64 (the body of a new draft sent as "text/plain"):
// the message object and its attachments, or the error text when it does not read.
struct simMIME {
  Json msg;
  simList atts;
  std::string error;
};
simMIME simParseMIME(const msSim& sim, std::string_view raw);

// The quoted header block and text of `m` below a reply or forward, for mailbox `key`.
std::string simQuote(const Json& m, std::string_view key, bool html);

// The start-up step that builds simTagRe, after the core's tables.
inline constexpr int kSimMail = 16;
void buildSimMailTables();
// One HTML tag: "(?s)<[^>]*>".
const re2::RE2& simTagRe();

// The user mailbox paths (users/{x}/messages, mailFolders, sendMail), which the directory's
// user family hands over before any user lookup.
void mailRoute(msSim&, ResponseWriter&, Request&, simTenant&, const std::string& path,
               const simSegments&, const Json& body);

// Puts one inbound mail into the mailbox stored under `mailbox` (exactly) in any tenant;
// returns its id, or "" when no tenant has that mailbox. Takes the simulator's mutex.
std::string inbound(msSim& sim, std::string_view mailbox, std::string_view from,
                    std::string_view fromName, std::string_view subject, std::string_view body,
                    std::string_view conv, std::string_view attachment);

}  // namespace pelkar
