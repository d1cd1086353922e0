// The outside backup status of each customer: the Hornetsecurity 365 Total Backup status,
// fetched at most every 15 minutes and kept on the organisation (simulated in simulation
// mode), or the backup product recognised from the software on the customer's computers.

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/cancel.h"
#include "base/error.h"
#include "base/http_exchange.h"
#include "base/text.h"
#include "m365/client/transport.h"
#include "m365/sync/readers.h"
#include "m365/views/support.h"
#include "m365/views/views.h"
#include "m365sim/core/demo_world.h"
#include "model/history.h"
#include "model/sanitize.h"
#include "server/app.h"
#include "server/json_io.h"
#include "store/store.h"

namespace pelkar {

// Must be lower case, because detectBackup searches a lowered text. The blank at the end of "afi "
// keeps longer words that start with these letters from matching.
const std::array<std::string_view, 16> backupKeywords = {
    "veeam",    "acronis",   "hornetsecurity", "365 total backup",
    "avepoint", "dropsuite", "keepit",         "afi.ai",
    "afi ",     "datto",     "msp360",         "synology active backup",
    "altaro",   "nakivo",    "cove data",      "backupify"};

namespace {

// The control panel's API host of the backup service.
constexpr std::string_view kHornetHost = "cp.hornetsecurity.com";
// The key of an organisation's secret is this prefix followed by its id.
constexpr std::string_view kKeyPrefix = "hornet:";
// The most one request may take; hornetLive shortens it when the caller has less time left.
constexpr auto kHornetTimeout = std::chrono::seconds(30);
// 4 MiB, that is 4194304 bytes.
constexpr size_t kHornetAnswerCap = size_t(4) << 20;
// A status younger than this is not fetched again unless the caller forces it.
constexpr auto kFresh = std::chrono::minutes(15);
// A last backup older than this makes the status "failed", whatever result was reported.
constexpr auto kStale = std::chrono::hours(48);

// One per App, created by attachBackup and used by hornetLive. An empty endpoint means the public
// host.
struct HornetLink {
  std::string endpoint;  // PELKAR_HORNET_ENDPOINT as it stood when the App started
  HttpSession http;
};

// Throws when attachBackup hasn't run for this App. During a refresh that text ends up in the
// organisation's "hornetError".
HornetLink& hornetLink(App& app) {
  HornetLink* l = app.attached().find<HornetLink>();
  if (!l) throw Error("Backup-Anbindung nicht eingerichtet");
  return *l;
}

// The API key of the organisation, or "" when none is stored; the callers take "" as "not
// connected".
std::string secretOf(const Tx& tx, std::string_view orgId) {
  auto it = tx.D().Secrets.find(std::string(kKeyPrefix) + std::string(orgId));
  return it == tx.D().Secrets.end() ? std::string() : it->second;
}

// A member of a stored object printed as Go prints a value, "<nil>" when missing.
std::string printed(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return goPrint(it == obj.end() ? Json() : *it);
}

// The id becomes a path segment of the request; only plain names pass, and names of dots
// alone would be read as a step up the path.
bool customerIdValid(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  if (id.find_first_not_of('.') == std::string_view::npos) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// A missing or null member leaves `out` as it was; any other type throws, which makes the whole
// status unreadable instead of half filled.
void readText(const Json& v, std::string_view key, std::string& out) {
  const Json* m = findKeyFold(v, key);
  if (!m || m->is_null()) return;
  if (!m->is_string()) throw Error(fmt::format("{}: kein Text", key));
  out = m->get<std::string>();
}

// Same rule as readText. A number written with a fraction, such as 3.0, counts as a wrong type
// too.
void readInt(const Json& v, std::string_view key, int64_t& out) {
  const Json* m = findKeyFold(v, key);
  if (!m || m->is_null()) return;
  if (!m->is_number_integer()) throw Error(fmt::format("{}: keine ganze Zahl", key));
  out = m->get<int64_t>();
}

// Members missing within the object leave their counters as they were.
void readWorkload(const Json& v, std::string_view key, hornetWorkload& out) {
  const Json* m = findKeyFold(v, key);
  if (!m || m->is_null()) return;
  if (!m->is_object()) throw Error(fmt::format("{}: kein Objekt", key));
  readInt(*m, "protected", out.Protected);
  readInt(*m, "total", out.Total);
  readInt(*m, "failed", out.Failed);
}

Json workloadJson(const hornetWorkload& w) {
  return Json{{"protected", w.Protected}, {"total", w.Total}, {"failed", w.Failed}};
}

// What the refresh of one organisation needs, copied out of the store, because the request runs
// between the read and the write with no transaction open. The counts and `copy` feed only
// hornetSim.
struct Job {
  std::string id;
  std::string key;
  std::string customerId;
  int64_t mailboxes = 0, sites = 0, users = 0;
  Obj copy;  // carries only "displayName"
};

}  // namespace

// Gives the first entry that contains a keyword, trimmed but in its own spelling: " Veeam Agent"
// gives "Veeam Agent". Since the entry and not the keyword is returned, the order of the keywords
// has no effect.
std::string detectBackup(const Json& software) {
  if (!software.is_array()) return {};
  for (const Json& entry : software) {
    const std::string text = goPrint(entry);
    const std::string lower = toLower(text);
    for (std::string_view k : backupKeywords) {
      if (lower.find(k) != std::string::npos) return std::string(trimSpace(text));
    }
  }
  return {};
}

// The form kept on the organisation and sent to the console. An empty error list becomes null,
// which hornetFromJson reads back as no errors.
Json hornetToJson(const hornetStatus& s) {
  Json errors = s.Errors.empty() ? Json() : Json(s.Errors);
  return Json{{"lastBackup", s.LastBackup},
              {"result", s.Result},
              {"mailboxes", workloadJson(s.Mailboxes)},
              {"onedrive", workloadJson(s.OneDrive)},
              {"sharepoint", workloadJson(s.SharePoint)},
              {"teams", workloadJson(s.Teams)},
              {"errors", std::move(errors)},
              {"fetched", s.Fetched},
              {"source", s.Source}};
}

// Reads the service's answer. Null gives a default status and unknown members are ignored, but one
// member of a wrong type throws, so a caller never gets a partly read status.
hornetStatus hornetFromJson(const Json& v) {
  hornetStatus s;
  if (v.is_null()) return s;
  if (!v.is_object()) throw Error("kein JSON-Objekt");
  readText(v, "lastBackup", s.LastBackup);
  readText(v, "result", s.Result);
  readWorkload(v, "mailboxes", s.Mailboxes);
  readWorkload(v, "onedrive", s.OneDrive);
  readWorkload(v, "sharepoint", s.SharePoint);
  readWorkload(v, "teams", s.Teams);
  if (const Json* e = findKeyFold(v, "errors"); e && !e->is_null()) {
    if (!e->is_array()) throw Error("errors: keine Liste");
    for (const Json& line : *e) {
      if (!line.is_string()) throw Error("errors: kein Text");
      s.Errors.push_back(line.get<std::string>());
    }
  }
  readText(v, "fetched", s.Fetched);
  readText(v, "source", s.Source);
  return s;
}

// Builds the status from the counts and the clock alone, without a request; the licensed users
// stand for the OneDrive accounts.
hornetStatus hornetSim(const Obj& org, int64_t mailboxes, int64_t sites, int64_t users,
                       const Time& now) {
  hornetStatus s;
  s.Result = "success";
  s.Teams = {1, 1, 0};
  s.Source = "Simulator";
  s.Fetched = formatRFC3339(now.utc());
  s.Mailboxes = {mailboxes, mailboxes, 0};
  s.OneDrive = {users, users, 0};
  s.SharePoint = {sites, sites, 0};
  // Go's zero time lies a whole number of days before the Unix epoch, so the 4-hour marks
  // counted from either fall on the same instants.
  constexpr int64_t kMark = 4 * 3600;
  // Rounds down to a 4-hour mark in UTC. Adding kMark before the second remainder keeps the result
  // right for negative seconds. At 10:10 the mark is 08:00 and the last backup 07:30, so a
  // simulated backup is at most four and a half hours old and never reaches kStale.
  int64_t mark = now.sec - ((now.sec % kMark) + kMark) % kMark;
  s.LastBackup = formatRFC3339(Time::fromUnix(mark - 30 * 60));
  // One demo customer, recognised by its display name, gets a warning so that this state can be
  // seen too. Its two error lines go with the two failed mailboxes.
  if (org.S("displayName").find(demo::kLawFirm.family) != std::string::npos) {
    const auto address = [](const demo::Person& who) {
      return fmt::format("{}@{}", who.key, demo::kLawFirm.domain);
    };
    s.Result = "warning";
    s.Mailboxes.Protected = mailboxes - 2;
    s.Mailboxes.Failed = 2;
    s.Errors = {address(demo::kLawFirmPeople[2]) +
                    ": Postfach vorübergehend nicht erreichbar (EWS 503) – erneuter Versuch beim "
                    "nächsten Lauf",
                address(demo::kLawFirmPeople[3]) + ": Element zu groß (152 MB) übersprungen"};
  }
  return s;
}

hornetStatus hornetLive(App& app, const CancelCtx& ctx, const std::string& key,
                        const std::string& customerId, const Time& now) {
  // Checked before the URL is built, since the id is put into the path unescaped.
  if (!customerIdValid(customerId)) throw Error("Hornetsecurity-Kunden-ID ungültig");
  HornetLink& l = hornetLink(app);
  const std::string base = l.endpoint.empty() ? fmt::format("https://{}", kHornetHost) : l.endpoint;
  HttpExchange req;
  req.url = fmt::format("{}/api/v0/365backup/customers/{}/status", base, customerId);
  req.headers.add("Authorization", "Token " + key);
  req.headers.add("Accept", "application/json");
  req.answerCap = kHornetAnswerCap;
  std::chrono::milliseconds limit = kHornetTimeout;
  // The shorter of the two limits holds: with 12 seconds left before the caller's deadline the
  // request gets 12 instead of 30.
  if (const auto& d = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - CancelCtx::Clock::now());
    limit = std::min(limit, left);
  }
  HttpReply reply;
  try {
    ctx.check();
    // Once the deadline has passed, the time left is zero or negative; this ends the call before a
    // request goes out.
    if (limit <= std::chrono::milliseconds(0)) throw Error("Zeitlimit überschritten");
    req.timeout = limit;
    // Captures ctx by reference, which is fine because the exchange ends before this function
    // returns.
    req.cancelled = [&ctx] { return ctx.done(); };
    reply = l.http.exchange(req);
  } catch (const std::exception& e) {
    throw Error(fmt::format("Hornetsecurity nicht erreichbar: {}", e.what()));
  }
  // Only 200 is read as a status. The body is cut because this message is stored on the
  // organisation and shown, and an error page can be long.
  if (reply.status != 200) {
    throw Error(
        fmt::format("Hornetsecurity {}: {}", reply.status, trimSpace(cutUtf8(reply.body, 200))));
  }
  hornetStatus s;
  try {
    s = hornetFromJson(parseJson(reply.body));
  } catch (const std::exception& e) {
    throw Error(fmt::format("Antwort von Hornetsecurity nicht lesbar: {}", e.what()));
  }
  // Overwrites whatever the answer said about itself. The fetch time has to come from the store's
  // clock, as refreshBackup measures the age of the status against that clock.
  s.Source = "Hornetsecurity";
  s.Fetched = formatRFC3339(now.utc());
  return s;
}

// Works in three steps: one read picks the organisations and counts their objects, then each is
// fetched with no transaction open, then each result is saved in a write of its own. Results
// already saved therefore stay when a later organisation fails. Must be called outside a
// transaction.
void refreshBackup(App& app, const CancelCtx& ctx, bool force, const Perm& p) {
  bool simulated = false;
  Time now;
  std::vector<Job> jobs = app.store().Read([&](const Tx& tx) {
    simulated = tx.SettingStr("m365Mode", "off") == "sim";
    now = tx.now();
    std::vector<Job> out;
    for (const Obj* o : tx.Live("Organisation")) {
      // Another customer's key is only used on behalf of someone who sees that customer.
      if (!p.SeesOrg(o->ID)) continue;
      std::string key = secretOf(tx, o->ID);
      if (key.empty()) continue;
      if (!force) {
        // A status fetched 10 minutes ago is skipped, one of exactly 15 minutes is fetched again,
        // and so is one without a readable time. A failed fetch doesn't touch "fetched", so it is
        // tried again at the next call.
        const Json& st = propOrNull(*o, "hornetStatus");
        if (st.is_object()) {
          auto fetched = parseRFC3339(printed(st, "fetched"));
          if (fetched && since(*fetched, now) < kFresh) continue;
        }
      }
      Job j;
      j.id = o->ID;
      j.key = std::move(key);
      j.customerId = o->S("hornetCustomerId");
      j.copy.P["displayName"] = propOrNull(*o, "displayName");
      out.push_back(std::move(j));
    }
    if (out.empty()) return out;
    std::map<std::string, Job*, std::less<>> byId;
    // The pointers hold because `out` doesn't grow from here on.
    for (Job& j : out) byId[j.id] = &j;
    // Goes through each class once for all jobs together; `field` picks the counter to raise.
    // Objects of other organisations and those marked "m365Removed" don't count, and users only
    // with both an "entraId" and licenses.
    auto count = [&](std::string_view cls, int64_t Job::*field, bool users) {
      for (const Obj* x : tx.Live(cls)) {
        auto it = byId.find(x->R1("org"));
        if (it == byId.end() || x->B("m365Removed")) continue;
        if (users && (x->S("entraId").empty() || x->S("licenses").empty())) continue;
        ++(it->second->*field);
      }
    };
    count("Mailbox", &Job::mailboxes, false);
    count("SharePointSite", &Job::sites, false);
    count("User", &Job::users, true);
    return out;
  });

  for (const Job& j : jobs) {
    hornetStatus status;
    std::string error;
    if (simulated) {
      status = hornetSim(j.copy, j.mailboxes, j.sites, j.users, now);
    } else {
      try {
        status = hornetLive(app, ctx, j.key, j.customerId, now);
      } catch (const std::exception& e) {
        // The failure of one organisation is kept as text, so the loop goes on with the next.
        error = e.what();
      }
    }
    app.store().Write([&](Tx& tx) {
      const Obj* o = tx.Get(j.id);
      // The organisation may have been deleted while the request ran; its result is then dropped.
      if (!o || o->Deleted) return;
      Obj* m = tx.Mut(o);
      // An error leaves the last good status in place beside it; a success clears the error.
      if (!error.empty()) {
        m->P["hornetError"] = error;
        return;
      }
      m->P["hornetStatus"] = hornetToJson(status);
      m->P["hornetError"] = "";
    });
  }
}

// Has to run before the first live fetch, as hornetLink finds nothing otherwise. The environment
// is read only here, so a later change of the variable has no effect on this App. An unset
// variable counts as empty.
void attachBackup(App& app) {
  const char* v = std::getenv("PELKAR_HORNET_ENDPOINT");
  std::string endpoint = checkLoopbackEndpoint(v ? v : "", "PELKAR_HORNET_ENDPOINT");
  app.attached().emplace<HornetLink>().endpoint = std::move(endpoint);
}

// Refreshes first, then reads, so the rows show what was just saved. The "org" filter narrows only
// the rows; the refresh covers each customer the user sees. A failed fetch doesn't fail the
// request but appears as "error" in its row.
void hBackupOverview(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const CancelCtx ctx = CancelCtx(q.stopToken()).withTimeout(kBackupLimit);
  refreshBackup(app, ctx, q.query("refresh") == "1", p);
  const std::string filter = q.query("org");
  Json out = app.store().Read([&](const Tx& tx) {
    const Time now = tx.now();
    std::vector<const Obj*> orgs;
    std::map<std::string, std::string, std::less<>> detected;
    for (const Obj* o : tx.Live("Organisation")) {
      if (!p.SeesOrg(o->ID) || (!filter.empty() && o->ID != filter)) continue;
      orgs.push_back(o);
      // Creates an empty entry, so the map also tells which customers are wanted when the
      // computers are gone through.
      detected[o->ID];
    }
    for (const Obj* c : tx.Live("WindowsComputer")) {
      auto it = detected.find(c->R1("org"));
      // The first computer with a match decides for its customer; the software of the others is no
      // longer searched.
      if (it == detected.end() || !it->second.empty()) continue;
      const Json& inv = propOrNull(*c, "inv");
      if (!inv.is_object()) continue;
      auto sw = inv.find("software");
      it->second = detectBackup(sw == inv.end() ? Json() : *sw);
    }
    std::vector<Json> rows;
    for (const Obj* o : orgs) {
      const std::string found = detected[o->ID];
      const bool connected = !secretOf(tx, o->ID).empty();
      std::string provider = "Hornetsecurity 365 Total Backup";
      // Without a connection the provider entered on the organisation goes before the one
      // recognised from the software.
      if (!connected) provider = o->S("backupProvider").empty() ? found : o->S("backupProvider");
      const Json& stored = propOrNull(*o, "hornetStatus");
      std::string status;
      if (connected && stored.is_object()) {
        const std::string result = printed(stored, "result");
        // A result other than these three leaves the status empty.
        if (result == "success") status = "ok";
        if (result == "warning" || result == "failed") status = result;
        auto last = parseRFC3339(printed(stored, "lastBackup"));
        // Comes last so that it overrides the result: "success" with a last backup 50 hours ago
        // becomes "failed". An unreadable time leaves the status as it is.
        if (last && since(*last, now) > kStale) status = "failed";
      } else if (connected) {
        // A key is stored, but no status has been fetched with it yet.
        status = "pending";
      } else {
        // "partial" means that a product is known but its state can't be checked; "none" means
        // that no product is known.
        status = provider.empty() ? "none" : "partial";
      }
      rows.push_back(Json{{"id", o->ID},
                          {"name", o->S("displayName")},
                          {"connected", connected},
                          {"tenant", !o->S("tenantId").empty()},
                          {"provider", provider},
                          {"detected", found},
                          {"status", status},
                          {"hornet", stored.is_object() ? stored : Json()},
                          {"error", o->S("hornetError")},
                          {"customerId", o->S("hornetCustomerId")},
                          {"lastTested", o->S("backupLastTested")}});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
      // get_ref needs "name" to be a string in every row, which the rows built above ensure.
      return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
    });
    Json list = Json::array();
    for (Json& r : rows) list.push_back(std::move(r));
    return list;
  });
  writeJSON(w, Json{{"customers", std::move(out)}});
}

// Connects, changes or disconnects the backup link of one organisation in a single write, then
// fetches the status with the new data.
void hBackupConnect(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  requireProfile(p, {"advop"});
  const Json body = readBodyObject(q);
  std::string apiKey, customerId, lastTested;
  bool disconnect = false;
  if (!readMember(body, "apiKey", apiKey) || !readMember(body, "customerId", customerId) ||
      !readMember(body, "lastTested", lastTested) || !readMember(body, "disconnect", disconnect)) {
    throw ApiError(400, "ungültige Anfrage");
  }
  const std::string id = q.pathValue("id");
  // A key of blanks alone counts as no key, and the stored one then stays.
  const std::string key(trimSpace(apiKey));
  const Actor by{p.UserID, p.Name};
  try {
    app.store().Write([&](Tx& tx) {
      const Obj* org = tx.Get(id);
      // The id comes from the path and may name an object of any class. All these cases get the
      // same answer, so it doesn't reveal whether the object exists.
      if (!org || org->Deleted || org->Class != "Organisation" || !p.SeesOrg(org->ID)) {
        throw ApiError(400, std::string(kObjectNotFound));
      }
      std::optional<Time> tested;
      if (!lastTested.empty()) {
        try {
          tested = parseAnyTime(lastTested);
        } catch (const std::exception&) {
          // An unreadable date leaves the stored one; the console sends only its own form.
        }
      }
      Obj* o = tx.Mut(org);
      const std::string secret = std::string(kKeyPrefix) + id;
      // Disconnecting wins over a key sent in the same request. Both branches drop the stored
      // status, because it belongs to the link as it was; a newly connected customer shows
      // "pending" until a fetch succeeds.
      if (disconnect) {
        tx.Secrets().erase(secret);
        o->P.erase("hornetStatus");
        addHist(tx, *o, by, "Hornetsecurity-Connector getrennt", {});
      } else if (!key.empty()) {
        tx.Secrets()[secret] = key;
        o->P.erase("hornetStatus");
        addHist(tx, *o, by, "Hornetsecurity-Connector eingerichtet", {});
      }
      // Has to follow the change of the secret above, from which it is derived.
      o->P["hornetConnected"] = !secretOf(tx, id).empty();
      // Written on every call, even without a new key; an empty id clears the stored one.
      o->P["hornetCustomerId"] = std::string(trimSpace(customerId));
      if (tested) o->SetT("backupLastTested", *tested);
    });
  } catch (const ApiError&) {
    // Caught ahead of the general case so that an ApiError keeps its own status and text.
    throw;
  } catch (const std::exception& e) {
    throw ApiError(400, e.what());
  }
  // Runs after the write, so it reads the new key and customer id, and is forced, so fresh
  // statuses are fetched again too. It covers all connected customers the user sees. A failed
  // fetch is stored as "hornetError" and the answer is still ok.
  refreshBackup(app, CancelCtx(q.stopToken()).withTimeout(kBackupLimit), true, p);
  writeJSON(w, Json{{"ok", true}});
}

}  // namespace pelkar
