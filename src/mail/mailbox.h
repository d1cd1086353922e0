#pragma once
// The support mailbox: which tenant and mailbox a mail operation works on, the poll that
// files new inbox messages, its background loop, the console's mailbox routes and sending
// from the console.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/json.h"

namespace pelkar {

class App;
class Routes;
class Tx;
struct Perm;

inline constexpr std::string_view kNoHomeTenant =
    "Kein Heimatmandant für das Postfach hinterlegt (Verwaltung › Microsoft 365)";
inline constexpr std::string_view kNoMailbox =
    "Keine Postfachadresse hinterlegt (Verwaltung › Microsoft 365 › Support-Postfach)";

struct MailCtx {
  std::string tenant;
  std::string mailbox;
};
// The home tenant and the mailbox: the caller's own ("upn", else "email") for the choice "me"
// with a caller whose user exists, else "supportMailbox". Throws Error with the German text
// when either is missing. Opens its own read transaction.
MailCtx mailCtx(App& app, const Perm* caller, std::string_view choice);

struct PollCounts {
  int read = 0;
  int created = 0;
  int assigned = 0;
  int skipped = 0;
  Json toJson() const;
};
// One poll of the support mailbox; throws Error when the inbox cannot be read.
PollCounts pollMailbox(App& app, const CancelCtx& ctx);

// What the loop does at one pass: poll or not, and how long it waits afterwards.
struct PollPlan {
  bool on = false;
  std::chrono::minutes wait{2};
};
PollPlan pollPlan(const Tx& tx);

// The background loop: first pass after `first`, then as pollPlan says; returns on stop.
void mailLoop(App& app, std::stop_token stop,
              std::chrono::milliseconds first = std::chrono::seconds(20));

// Splits recipients at commas, semicolons and blanks into Graph recipients; parts without
// "@" are dropped, every kept part must be one addr-spec (else Error "Ungültige
// E-Mail-Adresse: %s").
Json recipients(std::string_view text);
// "\n\n--\n" + the user's signature or name, then the customer's signature and service
// number; "" without either. Inside a read transaction.
std::string buildSignature(const Tx& tx, std::string_view userID, std::string_view orgID);
// The subject with " [number]" appended unless it already holds it.
std::string withTicketNo(std::string_view subject, std::string_view number);

// The routes under "/api/mail/".
void mailRoutes(Routes& r);
// Fills the system mails' Graph seam with the home tenant's "sendMail".
void attachGraphSender(App& app);

}  // namespace pelkar
