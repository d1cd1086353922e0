// Activate-all: the two groups the baseline needs, the emergency accounts when asked for, every
// automatic variant that is still open in a fixed order, the program's conditional-access
// policies switched to the chosen state, and a sync request to the devices that lag behind.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/error.h"
#include "base/http/url.h"
#include "base/msgraph.h"
#include "m365/activate/activate.h"
#include "m365/baseline/baseline.h"
#include "m365/baseline/readiness.h"
#include "m365/baseline/state.h"
#include "m365/client/client.h"
#include "m365/client/ms.h"
#include "m365/sync/sync.h"
#include "model/actors.h"
#include "model/history.h"
#include "server/app.h"
#include "server/long_requests.h"
#include "server/perm.h"
#include "store/store.h"

namespace pelkar {

namespace {

// One deadline of 15 minutes for the whole job: the tenant calls below share the context made from
// it, so a slow early step leaves less time for the later ones.
constexpr auto kAllLimit = std::chrono::seconds(900);
// ensureGroup looks for exactly this display name. After a change of the text the next run would
// create a second group instead of finding the first.
constexpr std::string_view kAppGroupName = "Pelkar – Alle Mitarbeitenden (App-Schutz)";
constexpr std::string_view kAppGroupDesc =
    "Alle aktiven Mitarbeitenden – Zielgruppe der App-Schutzrichtlinien (Pelkar)";
// Membership needs both conditions, so guests and disabled accounts stay out of the group without
// anyone maintaining it.
constexpr std::string_view kAppGroupRule =
    R"((user.accountEnabled -eq true) and (user.userType -eq "Member"))";

// req and v point into the baseline catalog and are used in the job long after the request's read,
// so the catalog must stay in place and unchanged. state is a reading from before the job and is
// not refreshed while variants are switched on.
struct WorkEntry {
  const BaselineReq* req;
  const BaselineVariant* v;
  blState state;
};

// The order of the tests decides: a conditional-access variant of platform "Entra ID" gets 5, not
// 1. Entra settings therefore come first, then the remaining platforms, group-targeted variants,
// Exchange and SharePoint, and conditional access last.
int activationRank(const BaselineVariant& v) {
  if (v.CA) return 5;
  if (v.Group) return 3;
  if (v.Platform == "Entra ID") return 1;
  if (v.Platform == "Exchange Online" || v.Platform == "SharePoint/OneDrive") return 4;
  return 2;
}

bool devicePlatform(std::string_view p) {
  return p == "Windows" || p == "macOS" || p == "iOS/iPadOS" || p == "Android";
}

Json okRow(std::string_view variant, std::string_view platform, std::string_view title,
           std::string info) {
  return Json{{"variant", variant},
              {"platform", platform},
              {"title", title},
              {"ok", true},
              {"info", std::move(info)}};
}

Json errRow(std::string_view variant, std::string_view platform, std::string_view title,
            std::string error) {
  return Json{{"variant", variant},
              {"platform", platform},
              {"title", title},
              {"ok", false},
              {"error", std::move(error)}};
}

// Everything the job needs from the store, collected in one read so that no tenant call runs
// inside a transaction.
struct AllInput {
  ActTarget t;
  std::vector<WorkEntry> work;
};

}  // namespace

// Right, body and customer are checked before the job starts, so a bad request fails at once with
// an ApiError. Inside the job a failed step mostly becomes a row with ok = false and the next step
// still runs.
void hPoliciesActivateAll(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  requireActivator(p);
  const Json body = activationBody(q);
  const std::string orgID = bodyString(body, "org");
  std::string mode = activationMode(body);
  bool breakglass = false;
  // Absent or null means no emergency accounts; anything but a real boolean, such as the text
  // "true", is refused rather than interpreted.
  if (const Json* b = findKeyFold(body, "breakglass"); b && !b->is_null()) {
    if (!b->is_boolean()) throw ApiError(400, "ungültige Anfrage");
    breakglass = b->get<bool>();
  }
  // Without a mode, conditional access is only reported on; enforcing it takes an explicit "on".
  if (mode.empty()) mode = "report";

  AllInput in = app.store().Read([&](const Tx& tx) {
    AllInput r{readActTarget(tx, orgID, p), {}};
    // readActTarget has already thrown for an unknown customer, so org is dereferenced below
    // without a test.
    const Obj* org = tx.Get(r.t.orgID);
    for (const BaselineReq& req : baselineCatalog()) {
      for (const BaselineVariant& v : req.Variants) {
        if (v.Auto) r.work.push_back(WorkEntry{&req, &v, blGet(tx, *org, v.ID)});
      }
    }
    return r;
  });
  // Stable, so variants of equal rank keep the catalog's order and the rows come out in the same
  // order on each run.
  std::stable_sort(in.work.begin(), in.work.end(), [](const WorkEntry& a, const WorkEntry& b) {
    return activationRank(*a.v) < activationRank(*b.v);
  });

  const Actor actor{p.UserID, p.Name};
  answerAsJob(
      app, w, p, "policy-activation-all",
      [&app, in = std::move(in), mode, breakglass, actor](WorkContext& c) {
        const ActTarget& t = in.t;
        // The limit counts from the job's start and covers the closing sync too.
        const CancelCtx ctx = CancelCtx(c.stopToken()).withTimeout(kAllLimit);
        MSClient& client = ms(app);
        const bool on = mode == "on";
        const std::string state(on ? kCAOn : kCAReport);
        const std::string stateLabel = on ? "aktiv geschaltet" : "Nur Bericht";
        Json rows = Json::array();
        std::vector<std::string> done;
        int64_t skipped = 0;

        // Stays empty when the group fails. The step comes before the accounts and the policies
        // because both are given this id.
        std::string bgGroup;
        try {
          const GroupRef g = ensureGroup(ctx, client, t.tenant, std::string(kBgGroupName),
                                         std::string(kBgGroupDesc), {});
          bgGroup = g.id;
          rows.push_back(okRow("group-bg", "Entra ID", kBgGroupName,
                               g.created ? "Gruppe angelegt" : "Gruppe vorhanden"));
        } catch (const std::exception& e) {
          rows.push_back(errRow("group-bg", "Entra ID", kBgGroupName, e.what()));
        }
        // Stays empty when the dynamic group cannot be made; each open group-targeted variant then
        // gets its own error row in the loop.
        std::string appGroup;
        try {
          const GroupRef g = ensureGroup(ctx, client, t.tenant, std::string(kAppGroupName),
                                         std::string(kAppGroupDesc), std::string(kAppGroupRule));
          appGroup = g.id;
          rows.push_back(okRow("group-app", "Entra ID", kAppGroupName,
                               g.created ? "Dynamische Gruppe angelegt" : "Gruppe vorhanden"));
        } catch (const std::exception& e) {
          rows.push_back(errRow(
              "group-app", "Entra ID", kAppGroupName,
              std::string("Dynamische Gruppe nicht angelegt (Entra ID P1 nötig): ") + e.what()));
        }
        // Done ahead of the loop, so the emergency accounts are dealt with before any
        // conditional-access policy is switched.
        if (breakglass) {
          constexpr std::string_view kTitle = "Zwei Notfallkonten (Break-Glass)";
          try {
            rows.push_back(
                okRow("breakglass", "Entra ID", kTitle,
                      ensureBreakglass(app, ctx, client, t.tenant, t.orgID, bgGroup, actor)));
            done.push_back("Notfallkonten");
          } catch (const std::exception& e) {
            rows.push_back(errRow("breakglass", "Entra ID", kTitle, e.what()));
          }
        }

        // The policies are read once, at the first open conditional-access variant, and not at all
        // when there is none. The flag records the attempt, so an empty list is not fetched again.
        bool caRead = false;
        Json caList;
        size_t n = 0;
        for (const WorkEntry& e : in.work) {
          // Counts before any skipping, so the display reaches the full number even when most
          // variants are already done.
          c.progress(fmt::format("Einstellung {} von {}", ++n, in.work.size()));
          const BaselineVariant& v = *e.v;
          // Handled above and only on request; activateVariant must not be given this id. It does
          // not count as skipped either.
          if (v.ID == "breakglass") continue;
          // A partly met device variant is not activated again; the sync request further down is
          // what reaches its devices. Partly met variants of other platforms go on, so a
          // conditional-access policy can still be switched to the chosen state.
          if (blDone(e.state) || (e.state.Partial && devicePlatform(v.Platform))) {
            ++skipped;
            continue;
          }
          std::string group;
          if (v.CA) {
            if (!caRead) {
              caRead = true;
              // What was read before a failing page serves; at worst a policy is created again.
              caList = client
                           .List(ctx, t.tenant,
                                 fmt::format("https://{}/v1.0/identity/conditionalAccess/policies",
                                             kGraphHost))
                           .items;
            }
            try {
              // Three outcomes: true means a policy of this name now has the state and nothing is
              // created; false falls through to creation; an exception becomes an error row, also
              // without creating anything.
              if (upsertCA(ctx, client, t.tenant, blPolicyName(*e.req, v), state, caList)) {
                rows.push_back(
                    okRow(v.ID, v.Platform, v.Title, "Vorhandene Richtlinie: " + stateLabel));
                done.push_back(actListEntry(*e.req, v));
                continue;
              }
            } catch (const std::exception& ex) {
              rows.push_back(errRow(v.ID, v.Platform, v.Title, ex.what()));
              continue;
            }
            // Reached when no policy has the expected name. A partly met variant is then skipped
            // in report mode, while "on" goes ahead and creates the policy.
            if (e.state.Partial && !on) {
              ++skipped;
              continue;
            }
            group = bgGroup;
          } else if (v.Group) {
            if (appGroup.empty()) {
              rows.push_back(
                  errRow(v.ID, v.Platform, v.Title, "Keine Zielgruppe für den App-Schutz"));
              continue;
            }
            group = appGroup;
          }
          // Failures of the tenant come back in r.error instead of as exceptions, so one failed
          // variant does not end the loop.
          const ActResult r =
              activateVariant(ctx, client, t.tenant, *e.req, v, mode, group, t.mailboxes, t.facts);
          if (r.error) {
            rows.push_back(errRow(v.ID, v.Platform, v.Title, *r.error));
          } else {
            rows.push_back(okRow(v.ID, v.Platform, v.Title, r.text));
            // histNote goes into the history entry only; the row shows r.text.
            done.push_back(actListEntry(*e.req, v) + r.histNote);
          }
        }

        // A fresh read after the activations. Only the ids are copied out, so the requests to the
        // devices run after the transaction has ended.
        const std::vector<std::string> devices = app.store().Read([&](const Tx& tx) {
          std::vector<std::string> out;
          for (const Obj* d : tx.Live("WindowsComputer")) {
            if (d->R1("org") != t.orgID || d->B("m365Removed")) continue;
            const std::string id = d->S("intuneId");
            if (id.empty()) continue;
            // Left out only when both conditions hold: an encrypted device whose compliance is
            // anything but "compliant" is still asked to sync.
            if (d->B("encrypted") && d->S("compliance") == "compliant") continue;
            out.push_back(id);
          }
          return out;
        });
        // Without lagging devices there is no row at all. With three devices and one failure the
        // row is ok and says "2 von 3"; only when all fail does the same text become an error row.
        if (!devices.empty()) {
          size_t ok = 0;
          for (const std::string& id : devices) {
            try {
              client.Do(ctx, t.tenant, "POST",
                        fmt::format("https://{}/v1.0/deviceManagement/managedDevices/{}/syncDevice",
                                    kGraphHost, pathEscape(id)));
              ++ok;
            } catch (const std::exception&) {
              // Counted below; a device that misses the request takes the policies on its own.
            }
          }
          std::string text = fmt::format(
              "{} von {} Geräten zum Abgleich aufgefordert – sie übernehmen die Richtlinien beim "
              "nächsten Start bzw. innerhalb von 8 Stunden",
              ok, devices.size());
          rows.push_back(ok > 0
                             ? okRow("device-sync", "Intune", "Geräte-Abgleich", std::move(text))
                             : errRow("device-sync", "Intune", "Geräte-Abgleich", std::move(text)));
        }

        // One history entry for the whole run, written only if something succeeded. Entries are
        // joined with "; ", and failed or skipped variants do not appear.
        if (!done.empty()) {
          std::string list;
          for (const std::string& d : done) list += (list.empty() ? "" : "; ") + d;
          const std::string text = fmt::format(
              "Sicherheits-Baseline vollständig aktiviert (bedingter Zugriff: {}) – {} "
              "Einstellungen: {}",
              on ? "aktiv" : "Nur Bericht", done.size(), list);
          app.store().Write([&](Tx& tx) {
            Obj* o = tx.Mut(t.orgID);
            // The customer may have been deleted while the job ran, so the record is looked up and
            // tested again.
            if (o && !o->Deleted) addHist(tx, *o, actor, text, {});
          });
        }
        try {
          SyncOrg(app, ctx, t.orgID);
        } catch (const std::exception&) {
          // A sync that fails or runs already changes nothing of what was activated.
        }
        // The report after the closing sync, so it already judges what was just switched on.
        Json report = nullptr;
        app.store().Read([&](const Tx& tx) {
          const Obj* o = tx.Get(t.orgID);
          // The report then stays null, and the answer still carries the rows.
          if (!o || o->Deleted) return;
          try {
            report = readiness(app, tx, *o);
          } catch (const std::exception&) {
            // What was switched on stays reported; the report is only missing.
          }
        });
        // The status is 200 even when rows failed; success has to be read from each row's ok.
        return JobAnswer{200, Json{{"org", t.name},
                                   {"results", std::move(rows)},
                                   {"skipped", skipped},
                                   {"mode", mode},
                                   {"readiness", std::move(report)}}};
      });
}

}  // namespace pelkar
