/*
 * Answers the console's question whether customer mails leave and which mails belong to a ticket.
 * One read transaction covers the mail ways, the ticket and the outbox, so all figures come from
 * the same state. The response is written after that transaction ends.
 */
#include "mail/mail_status.h"

#include <algorithm>
#include <chrono>

#include "base/error.h"
#include "mail/notifier.h"
#include "mail/system_mail.h"
#include "model/classes.h"
#include "model/history.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/perm.h"
#include "server/routes.h"
#include "store/store.h"

namespace pelkar {
namespace {

// Handed-over and waiting mails count as gone too; "sent" is the status hMailSend records itself.
bool left(std::string_view status) {
  return status == kSent || status == "sent" || status == kWaiting;
}

void hMailStatus(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const std::string wid = q.query("workItem");
  Json out;
  app.store().Read([&](const Tx& tx) {
    const MailWays ways = mailWays(app, tx);
    const Time week = tx.now().add(-std::chrono::hours(24 * 7));
    std::string tag;
    if (!wid.empty()) {
      const Obj* o = tx.Get(wid);
      // A missing, deleted, foreign-class or unreadable item gives the same 404, so the answer
      // does not tell them apart.
      if (!o || o->Deleted || !isWorkItem(o->Class) || !p.CanRead(*o)) {
        throw ApiError(404, "Ticket nicht gefunden");
      }
      if (const std::string n = displayID(*o); !n.empty()) tag = "[" + n + "]";
    }
    int64_t unsent = 0;
    Json mails = Json::array();
    for (const OutboxRecord& r : tx.D().Outbox) {
      // The brackets keep numbers apart: "[SR7]" is not found in a subject with "[SR70]".
      const bool ours = !tag.empty() && r.subject().find(tag) != std::string_view::npos;
      if (!ours && left(r.status())) continue;
      const MailRec rec = MailRec::fromRecord(r);
      // Counted before the ticket filter, so "unsent" covers the whole outbox even when a ticket
      // is asked for.
      if (!left(rec.Status) && rec.At >= week) ++unsent;
      if (!ours) continue;
      mails.push_back(Json{{"at", formatRFC3339Nano(rec.At.utc())},
                           {"to", rec.To},
                           {"subject", rec.Subject},
                           {"status", rec.Status},
                           {"via", rec.Via},
                           {"sent", rec.Status == kSent || rec.Status == "sent"}});
    }
    std::reverse(mails.begin(), mails.end());
    out = Json{{"problem", mailWaysProblem(ways)},
               {"smtp", ways.smtp},
               {"mailbox", ways.mailbox},
               {"unsent", unsent},
               {"mails", std::move(mails)}};
  });
  writeJSON(w, out);
}

}  // namespace

void mailStatusRoutes(Routes& r) {
  App& app = r.app();
  r.console("GET /api/mail/status",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hMailStatus(app, w, q, p); });
}

}  // namespace pelkar
