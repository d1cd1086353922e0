/*
 * Fetches recent mail from the support mailbox in a loop and turns it into tickets or additions to
 * tickets. mailLoop reads the plan anew each round and calls pollMailbox, which lists the inbox,
 * skips ids stored in "mailSeen", passes the rest to ingestMail and then records the handled ones.
 * The listing window and the lifetime of the stored ids depend on each other.
 */
#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "base/error.h"
#include "base/http/url.h"
#include "base/log.h"
#include "base/msgraph.h"
#include "m365/client/ms.h"
#include "mail/ingest.h"
#include "mail/mailbox.h"
#include "server/app.h"
#include "server/perm.h"
#include "store/store.h"

namespace pelkar {

namespace {

std::string settingText(const Tx& tx, std::string_view key) {
  const auto it = tx.D().Settings.find(key);
  if (it == tx.D().Settings.end() || !it->second.is_string()) return {};
  return it->second.get<std::string>();
}

// A missing, empty or non-text setting counts as "off".
std::string mode(const Tx& tx) {
  const std::string m = settingText(tx, "m365Mode");
  return m.empty() ? "off" : m;
}

// Whole seconds in UTC give every stamp the same shape, so comparing them as text orders them by
// time.
std::string stamp(const Time& t) {
  return formatRFC3339(t.utc().truncateToSeconds());
}

}  // namespace

Json PollCounts::toJson() const {
  return Json{{"read", read}, {"created", created}, {"assigned", assigned}, {"skipped", skipped}};
}

MailCtx mailCtx(App& app, const Perm* caller, std::string_view choice) {
  MailCtx c;
  app.store().Read([&](const Tx& tx) {
    c.tenant = settingText(tx, "mailHomeTenant");
    c.mailbox = settingText(tx, "supportMailbox");
    if (caller && choice == "me") {
      if (const Obj* u = tx.Get(caller->UserID)) {
        // The "upn" goes before the "email"; a user with neither leaves the mailbox empty, which
        // throws below.
        c.mailbox = u->S("upn").empty() ? u->S("email") : u->S("upn");
      }
    }
  });
  if (c.tenant.empty()) throw Error(std::string(kNoHomeTenant));
  if (c.mailbox.empty()) throw Error(std::string(kNoMailbox));
  return c;
}

PollCounts pollMailbox(App& app, const CancelCtx& ctx) {
  const MailCtx mc = mailCtx(app, nullptr, "support");
  PollCounts n;
  const Time since = Time::now().add(-std::chrono::hours(24 * 14));
  const std::string url =
      graphUserBase(mc.mailbox) + "/mailFolders/inbox/messages?$top=50&$filter=" +
      queryEscape("receivedDateTime ge " + stamp(since)) +
      "&$select=id,subject,from,toRecipients,ccRecipients,receivedDateTime,body,conversationId,"
      "internetMessageId,hasAttachments,isRead";
  MsList list = ms(app).List(ctx, mc.tenant, url);
  list.rethrow();
  std::set<std::string, std::less<>> seen;
  app.store().Read([&](const Tx& tx) {
    const auto it = tx.D().Settings.find("mailSeen");
    if (it == tx.D().Settings.end() || !it->second.is_object()) return;
    for (const auto& [id, _] : it->second.items()) seen.insert(id);
  });
  std::vector<const Json*> msgs;
  if (list.items.is_array()) {
    for (const Json& m : list.items) {
      if (m.is_object()) msgs.push_back(&m);
    }
  }
  // Oldest first, so that within a batch a conversation's earlier mail is ingested before the
  // replies to it.
  std::stable_sort(msgs.begin(), msgs.end(), [](const Json* a, const Json* b) {
    return js(a, "receivedDateTime") < js(b, "receivedDateTime");
  });
  std::vector<std::string> taken;
  for (const Json* m : msgs) {
    const std::string id = js(m, "id");
    if (seen.contains(id)) continue;
    mailIngestResult r;
    try {
      r = ingestMail(app, ctx, mc.tenant, mc.mailbox, *m, mailActor, false, "");
    } catch (const Error& e) {
      // The id is not recorded, so the mail is tried again at the next poll while it is within the
      // 14 days.
      logf("Support-Postfach: {}", e.what());
      continue;
    }
    if (r.Created) {
      ++n.created;
    } else if (r.Assigned) {
      ++n.assigned;
    } else {
      ++n.skipped;
    }
    // Only mails tied to a ticket and the system's own are remembered. Others skipped here come up
    // again at the next poll.
    if (!r.Ticket.empty() || r.Skipped == kSkipOwn) {
      ++n.read;
      taken.push_back(id);
    }
  }
  if (!taken.empty()) {
    app.store().Write([&](Tx& tx) {
      auto settings = tx.Settings();
      Json seenMap = settings["mailSeen"];
      if (!seenMap.is_object()) seenMap = Json::object();
      const std::string now = stamp(tx.now());
      for (const std::string& id : taken) seenMap[id] = now;
      // Ids are kept for 30 days while the listing reaches back 14, so an id goes only after its
      // mail has left the window. With a shorter span here, old mails would be ingested twice.
      // Entries that are not text compare as empty and are removed.
      const std::string cut = stamp(tx.now().add(-std::chrono::hours(24 * 30)));
      for (auto it = seenMap.begin(); it != seenMap.end();) {
        const std::string at = it->is_string() ? it->get<std::string>() : std::string();
        if (at < cut) {
          it = seenMap.erase(it);
        } else {
          ++it;
        }
      }
      settings["mailSeen"] = std::move(seenMap);
      settings["mailLastPoll"] = now;
    });
  }
  return n;
}

PollPlan pollPlan(const Tx& tx) {
  PollPlan p;
  int64_t minutes = 2;
  const auto it = tx.D().Settings.find("mailPollMinutes");
  if (it != tx.D().Settings.end() && it->second.is_number()) {
    const double v = it->second.get<double>();
    // Clamping keeps the conversion to an integer defined for huge values. Fractions are cut, so
    // 0.5 becomes 0 and turns polling off, as does a value that is not finite.
    minutes = std::isfinite(v) ? int64_t(std::clamp(v, -1e9, 1e9)) : 0;
  }
  p.on = mode(tx) != "off" && !settingText(tx, "mailHomeTenant").empty() && minutes > 0;
  // A disabled poll still waits two minutes per round, so the loop notices when it is switched on.
  p.wait = std::chrono::minutes(minutes > 0 ? minutes : 2);
  return p;
}

void mailLoop(App& app, std::stop_token stop, std::chrono::milliseconds first) {
  const CancelCtx loop(stop);
  if (!loop.sleepFor(first)) return;
  while (true) {
    const PollPlan plan = app.store().Read([](const Tx& tx) { return pollPlan(tx); });
    if (plan.on) {
      try {
        // The limit of 90 seconds keeps a hanging request from blocking the loop; a stop request
        // ends it too.
        const PollCounts n = pollMailbox(app, loop.withTimeout(std::chrono::seconds(90)));
        if (n.read > 0) {
          logf("Support-Postfach: {} neu, {} Tickets angelegt, {} zugeordnet", n.read, n.created,
               n.assigned);
        }
      } catch (const Error& e) {
        logf("Support-Postfach: Abruf fehlgeschlagen: {}", e.what());
      }
    }
    if (!loop.sleepFor(plan.wait)) return;
  }
}

}  // namespace pelkar
