#pragma once
// The customer satisfaction survey: when an incident or a service request is closed, its
// affected user gets one mail with five rating links; the public pages behind those links
// store the rating and an optional comment on the work item, and the console reads averages,
// response rates and the low ratings still to follow up.
//
// The links carry a token only the server can compute: the first 24 hex characters of an
// HMAC-SHA256 of the work item's id under the secret "csat:key", which exists only once a
// survey went out (it is made inside the write transaction of the status change).

#include <string>
#include <string_view>
#include <utility>

#include "base/http/http.h"

namespace pelkar {

class App;
class Routes;
class Tx;
struct Obj;
struct Perm;

// The survey token of a work item; creates "csat:key" when it is missing, so it needs a
// write transaction.
std::string csatToken(Tx& tx, std::string_view id);

// The scheme, host and port that survey links start with: "portalUrl" without trailing "/"
// and without a "/portal…" part after its start; "http://127.0.0.1:8080" when that is empty.
std::string csatBase(const Tx& tx);

// The listener of every accepted status change (ModelEvents::statusChanged), inside its write
// transaction: decides whether `o` is surveyed now, sets "csatSent" and queues the mail for
// after the commit (msp/customer_mail.h). Never throws for a missing address or the like.
void csatOnStatus(App& app, Tx& tx, const Obj& o, std::string_view status);

// The path values "id" and "tok" of a public survey request: (id, true) when the object
// exists (deleted ones too), the key exists and the token is the id's, compared in constant
// time. Opens one read transaction.
std::pair<std::string, bool> csatCheck(App& app, const Request& r);

// Writes the stand-alone survey page: one HTML5 document with its inline style sheet,
// `bodyHTML` (already escaped) in a centred card and the company's name below it.
void csatPage(ResponseWriter& w, std::string_view company, std::string_view bodyHTML);

// GET and POST /csat/{id}/{tok} without a session; GET /api/csat and
// POST /api/csat/{id}/done behind `console`.
void csatRoutes(Routes& r);

// The answer of GET /api/csat as JSON text: the statistics of the surveys sent in the last
// `days` days (the query value as given) over the work items whose customer `p` sees. Only
// reads; for one read transaction.
std::string csatStats(const Tx& tx, const Perm& p, std::string_view days);

}  // namespace pelkar
