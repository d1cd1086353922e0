#pragma once
// Mail intake: one message of a mailbox, as Graph returns it, filed into the service desk —
// into the work item its ticket number or conversation names, else into a new ticket of the
// sender's customer — with its file attachments and an entry in the item's mail history.
//
// Graph calls run outside the store's lock; the whole filing is one write transaction, so of
// two intakes of the same message the second finds the first one's history entry.

#include <array>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/json.h"
#include "model/actors.h"

namespace re2 {
class RE2;
}

namespace pelkar {

// The ticket classes that follow mail conversations, in the order lookups walk them.
inline constexpr std::array<std::string_view, 4> kTicketClasses = {"Incident", "ServiceRequest",
                                                                   "ChangeRequest", "Problem"};
struct Obj;
// The stored property, null when the object has none.
const Json* mailProp(const Obj& o, std::string_view key);

class App;
class Store;
struct Obj;

// Makes the store keep the indexes the filing looks its work item up in (the mail module's
// attach, outside every transaction); without them ingestMail throws.
void indexMailLookups(Store& store);

// The start-up step of the mail patterns below; a pattern that does not compile stops it.
inline constexpr int kMailPatterns = 20;
void buildMailPatterns();

const re2::RE2& reTicketNo();  // "\[(IR|SR|CR|PR)\s?(\d+)\]"
const re2::RE2& reCasNo();     // "CAS-(\d{5})-[A-Z0-9]{6}"

// The skip reasons of an intake that files nothing.
inline constexpr std::string_view kSkipOwn = "eigene Nachricht";
inline constexpr std::string_view kSkipDuplicate = "bereits zugeordnet";
inline constexpr std::string_view kSkipNoCustomer =
    "Absender keinem Kunden zugeordnet – im Postfach manuell übernehmen";

struct mailIngestResult {
  std::string Ticket;     // id of the work item holding the mail; empty when not filed
  std::string DisplayID;  // its display number
  bool Created = false;
  bool Assigned = false;
  std::string Skipped;  // one of the reasons above, else empty
};

// The ticket number a text names: the first bracketed tag ("[SR 7]" and "[SR7]" give "SR7",
// case-sensitive), else the first case number, else "".
std::string ticketNoFromText(std::string_view text);

// Plain text of an HTML body: style, script and head dropped, line breaks for breaks and
// block ends, tags removed, character references decoded, trailing blanks of every line
// cut, at most one empty line in a row, trimmed.
std::string htmlToText(std::string_view html);

// The plain text of a message's "body": htmlToText for "html" content (any case), else the
// content trimmed.
std::string msgBody(const Json& msg);

// Appends `entry` to the item's "mailThread" (a new list when it is none) and marks the
// object modified now. Inside a write transaction, on an object from Tx::Mut or Tx::Add.
void appendMailThread(Obj& item, Json entry);

// Whether a work item counts as known to the sender `addr` for filing by ticket number: the
// item's "mailFrom", its affected user's address, a live user of its customer, the customer's
// domain, or an address of its mail history.
class Tx;
bool senderKnownFor(const Tx& tx, const Obj& item, std::string_view addr);

// Files one Graph message record of `mailbox` (in `tenant`). `force` files a mail whose sender
// matches no customer and lets a ticket number count whoever sent it; an empty `cls` means
// "Incident". Throws Error when nothing could be filed; a skip is a result.
mailIngestResult ingestMail(App& app, const CancelCtx& ctx, const std::string& tenant,
                            const std::string& mailbox, const Json& msg, const Actor& actor,
                            bool force, const std::string& cls);

// "https://graph.microsoft.com/v1.0/users/" + the mailbox escaped as a path segment.
std::string graphUserBase(std::string_view mailbox);

}  // namespace pelkar
