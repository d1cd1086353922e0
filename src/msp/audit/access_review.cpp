/*
 * Lists a customer's accounts for review and stores the decisions made about them. The read
 * handler returns the current accounts together with summaries of earlier records. The save
 * handler rebuilds the rows from the store, takes only the decision and remark from the request,
 * and in one write transaction creates the service request, appends the record and writes the
 * history entry. reviewFile and reviewCSV later turn such a stored record into a file name and a
 * table, so they depend on the keys the save handler writes.
 */
#include "msp/audit/access_review.h"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "base/csv.h"
#include "base/error.h"
#include "base/json.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "model/create.h"
#include "model/history.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/perm.h"
#include "server/routes.h"
#include "store/store.h"

namespace pelkar {
namespace {

// An account that has not signed in for longer than this counts as stale.
constexpr std::chrono::seconds kStaleAfter{7776000};

// Answers both a customer object that does not exist and a request in which no row matches an
// account.
constexpr std::string_view kNoUsers = "keine Benutzer";
constexpr std::string_view kTicketWarning =
    "Die Prüfung ist gespeichert, die Anfrage zur Umsetzung konnte aber nicht angelegt werden – "
    "bitte informieren Sie Ihren IT-Dienstleister.";

// A missing key or a value that is not text reads as empty, so an incomplete record still yields a
// file.
std::string recText(const Json& m, std::string_view key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Trimmed of Unicode white space, then cut to its first kMaxReviewNote code points.
std::string cutNote(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = decodeRune(s);
    if (!isSpaceRune(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the last code point. For
    // "ä", bytes C3 A4, it moves from A4 to C3 and decodes both.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [r, n] = decodeRune(s.substr(start));
    // A decoded length that does not reach the end means a malformed tail; trimming stops there
    // and leaves those bytes in place.
    if (n != s.size() - start || !isSpaceRune(r)) break;
    s.remove_suffix(n);
  }
  // Cut after trimming, so surrounding white space does not use up the allowed length.
  return std::string(cutRunes(s, kMaxReviewNote));
}

Json userRow(const Tx& tx, const Obj& u, const Time& now) {
  const bool enabled = u.B("accountEnabled");
  // A sign-in here (console or portal) is a sign-in too: the contact person reviewing the
  // accounts must not read "nie" beside their own name.
  const Time last = std::max(u.T("lastSignIn"), u.T("lastLogin"));
  // 7776000 seconds are 90 days. A disabled account is not marked, nor is one without any known
  // sign-in: that one shows an empty date instead.
  const bool stale =
      enabled && !last.isZero() && since(last, now) > std::chrono::nanoseconds(kStaleAfter);
  std::vector<std::string> groups;
  if (auto it = u.Rel.find("memberOf"); it != u.Rel.end()) {
    for (const std::string& id : it->second) groups.push_back(nameOf(tx, id));
  }
  // Sorted so that the text of the groups does not depend on the order in which the relation
  // stores them.
  std::sort(groups.begin(), groups.end());
  // "enabled" is text, not a boolean, because the value is copied into the record and reviewCSV
  // prints text only; a boolean would come out as an empty cell.
  return Json{{"id", u.ID},
              {"name", u.S("displayName")},
              {"upn", u.S("upn")},
              {"enabled", enabled ? "Ja" : "Nein"},
              {"licenses", u.S("licenses")},
              {"lastSignIn", last.isZero() ? std::string() : localDateDE(last)},
              {"stale", stale},
              {"groups", join(groups, ", ")},
              {"department", u.S("department")}};
}

// The summary of one record for the listing: the five keys, null where the record lacks one.
Json summary(const Json& rec) {
  Json out = Json::object();
  for (const char* k : {"at", "by", "total", "remove", "ticket"}) {
    auto it = rec.find(k);
    out[k] = it == rec.end() ? Json() : *it;
  }
  return out;
}

// Carries the outcome out of the write transaction, so that the response is written only after the
// transaction has ended.
struct SaveResult {
  std::string error;
  std::string ticket;
  int64_t remove = 0;
  bool ticketFailed = false;
};

}  // namespace

Json reviewUsers(const Tx& tx, std::string_view orgID) {
  if (orgID.empty()) return Json::array();  // no customer: not the accounts without one
  const Time now = tx.now();
  std::vector<Json> rows;
  for (const Obj* u : tx.Referrers("User", "org", orgID)) {
    // The object must name this customer first in "org"; a reference further back in the relation
    // does not count.
    if (u->R1("org") != orgID || u->S("entraId").empty() || u->B("m365Removed")) continue;
    rows.push_back(userRow(tx, *u, now));
  }
  // Compares bytes, so "Ärzte" comes after "Zentrale". Equal names keep the order in which the
  // store returned them. get_ref needs a string here, which userRow guarantees.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  // Starts as an array so that a customer without accounts gets [] and not null.
  Json out = Json::array();
  for (Json& r : rows) out.push_back(std::move(r));
  return out;
}

std::string reviewFile(const Json& record) {
  const auto at = parseRFC3339(recText(record, "at"));
  // The record holds UTC, the name the local day; near midnight the two can differ. An unreadable
  // "at" leaves the day empty, and the name ends in "Pruefung-.csv".
  const std::string day = at ? date::format("%Y-%m-%d", toLocal(*at)) : std::string();
  return "ISO27001/A.5.18-Zugriffsrechte-Pruefung-" + day + ".csv";
}

std::string reviewCSV(const Json& record) {
  const auto at = parseRFC3339(recText(record, "at"));
  const std::string title = "Zugriffsrechte-Prüfung vom " +
                            (at ? localMinuteDE(*at) : std::string()) + " durch " +
                            recText(record, "by");
  CsvWriter csv({{"Benutzer"},
                 {"Anmeldename"},
                 {"Aktiv"},
                 {"Lizenzen"},
                 {"Letzte Anmeldung"},
                 {"Gruppen"},
                 {"Entscheidung"},
                 {"Bemerkung"}},
                CsvFormat{CsvLineEnd::LF, CsvQuoting::Go, title});
  if (auto rows = record.find("rows"); rows != record.end() && rows->is_array()) {
    for (const Json& row : *rows) {
      if (!row.is_object()) continue;
      // These keys must stay in the order of the first six column headings; the decision and the
      // remark follow as the seventh and eighth cells.
      for (const char* k : {"name", "upn", "enabled", "licenses", "lastSignIn", "groups"}) {
        csv.text(recText(row, k));
      }
      auto keep = row.find("keep");
      // Only a stored true counts as keeping access. A missing or non-boolean value is printed as
      // a removal, the same reading the save handler applies to requests.
      const bool kept = keep != row.end() && keep->is_boolean() && keep->get<bool>();
      csv.text(kept ? "Zugriff bleibt" : "ENTFERNEN / ÄNDERN");
      csv.text(recText(row, "note"));
      csv.endRow();
    }
  }
  return csv.take();
}

void hOrgAccessReview(App& app, ResponseWriter& w, Request&, const Perm& p) {
  Json ans = app.store().Read([&](const Tx& tx) {
    Json history;  // null without records
    if (const Obj* org = tx.Get(p.OwnOrg)) {
      auto list = org->P.find("accessReviews");
      if (list != org->P.end() && list->second.is_array() && !list->second.empty()) {
        history = Json::array();
        // Records are stored newest last; walking backwards puts the latest review first in the
        // answer.
        for (auto it = list->second.rbegin(); it != list->second.rend(); ++it) {
          if (it->is_object()) history.push_back(summary(*it));
        }
      }
    }
    return Json{{"users", reviewUsers(tx, p.OwnOrg)}, {"history", std::move(history)}};
  });
  writeJSON(w, ans);
}

void hOrgAccessReviewSave(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  Json body;
  try {
    body = readJSON(r);
  } catch (const Error&) {
    jsonErr(w, 400, kBadRequest);
    return;
  }
  const Json* rows = body.is_object() ? findKeyFold(body, "rows") : nullptr;
  // Refused before the transaction opens: a missing or empty list, or more rows than one
  // confirmation may carry.
  if (!rows || !rows->is_array() || rows->empty() || rows->size() > kMaxReviewRows) {
    jsonErr(w, 400, kBadRequest);
    return;
  }
  SaveResult res;
  app.store().Write([&](Tx& tx) {
    const Obj* org = tx.Get(p.OwnOrg);
    if (!org) {
      res.error = kNoUsers;
      return;
    }
    // Read again inside the write transaction, so the record shows the accounts as they are at
    // saving, not as the browser last saw them. The map also limits the request to this customer's
    // accounts.
    std::map<std::string, Json, std::less<>> accounts;
    for (Json& u : reviewUsers(tx, p.OwnOrg)) {
      std::string id = u["id"].get<std::string>();
      accounts.emplace(std::move(id), std::move(u));
    }
    Json built = Json::array();
    std::vector<std::string> removals;
    for (const Json& row : *rows) {
      if (!row.is_object()) continue;
      const Json* id = findKeyFold(row, "id");
      if (!id || !id->is_string()) continue;
      auto acc = accounts.find(id->get_ref<const std::string&>());
      // An unknown id, such as an account removed since the page was loaded, is dropped without an
      // error; the remaining rows still count.
      if (acc == accounts.end()) continue;
      const Json* keepV = findKeyFold(row, "keep");
      // Access is kept only on an explicit true, so a row without a decision becomes a removal.
      const bool keep = keepV && keepV->is_boolean() && keepV->get<bool>();
      const Json* noteV = findKeyFold(row, "note");
      const std::string note =
          noteV && noteV->is_string() ? cutNote(noteV->get_ref<const std::string&>()) : "";
      const Json& a = acc->second;
      built.push_back(Json{{"name", a["name"]},
                           {"upn", a["upn"]},
                           {"enabled", a["enabled"]},
                           {"licenses", a["licenses"]},
                           {"lastSignIn", a["lastSignIn"]},
                           {"groups", a["groups"]},
                           {"keep", keep},
                           {"note", note}});
      if (!keep) {
        removals.push_back(fmt::format("☐ {} ({}){}", a["name"].get<std::string>(),
                                       a["upn"].get<std::string>(),
                                       note.empty() ? std::string() : " – " + note));
      }
    }
    if (built.empty()) {
      res.error = kNoUsers;  // nothing changed so far
      return;
    }
    res.remove = int64_t(removals.size());
    // Counted here because `built` is moved into the record below and must not be read after that.
    const int64_t total = int64_t(built.size());

    Json rec = Json::object();
    // Written as RFC 3339 in UTC, the form reviewFile and reviewCSV parse back.
    rec["at"] = formatRFC3339(tx.now().utc());
    rec["by"] = p.Name;
    rec["total"] = total;
    rec["remove"] = res.remove;
    rec["rows"] = std::move(built);

    // The request is created before the record is stored, because its number goes into the record.
    // If every account is kept, there is no request and "ticket" is absent, which the listing
    // shows as null.
    if (!removals.empty()) {
      const Actor actor{p.UserID, p.Name};
      Props props;
      props["title"] = fmt::format("Zugriffsrechte-Prüfung: {} {} entfernen oder ändern",
                                   removals.size(), removals.size() == 1 ? "Konto" : "Konten");
      props["description"] = "Ergebnis der Zugriffsrechte-Prüfung (ISO 27001 A.5.18) durch " +
                             p.Name + " im Kundenportal.\n\nBitte umsetzen:\n" +
                             join(removals, "\n");
      props["source"] = "src.portal";
      Rels rels;
      rels["affectedUser"] = {p.UserID};
      rels["org"] = {p.OwnOrg};
      // A failed creation takes its partial work item with it, the review stays.
      try {
        tx.Savepoint([&] {
          const Obj* sr = createObject(tx, "ServiceRequest", props, rels, actor);
          res.ticket = displayID(*sr);
        });
      } catch (const std::exception& e) {
        // From here on an empty ticket means that no request exists: the record, the history text
        // and the answer all test or pass on this value.
        res.ticket.clear();
        res.ticketFailed = true;
        logf("Zugriffsrechte-Prüfung ({}): Serviceanfrage nicht angelegt: {}", p.OwnOrg, e.what());
      }
      if (!res.ticket.empty()) rec["ticket"] = res.ticket;
    }

    Obj* o = tx.Mut(p.OwnOrg);
    Json list = Json::array();
    // Anything other than an array is replaced by a new list instead of being appended to.
    if (auto it = o->P.find("accessReviews"); it != o->P.end() && it->second.is_array()) {
      list = it->second;
    }
    list.push_back(std::move(rec));
    // Drops the oldest from the front: with 20 records stored, the new one makes 21 and the first
    // is erased.
    if (list.size() > kMaxAccessReviews) {
      list.erase(list.begin(), list.begin() + ptrdiff_t(list.size() - kMaxAccessReviews));
    }
    o->P["accessReviews"] = std::move(list);
    std::string what = fmt::format(
        "Zugriffsrechte-Prüfung im Kundenportal: {} Konten geprüft, {} zu entfernen/ändern{}",
        total, res.remove, res.ticket.empty() ? std::string() : " (" + res.ticket + ")");
    if (res.ticketFailed) what += " – Serviceanfrage konnte nicht angelegt werden";
    addHist(tx, *o, Actor{p.UserID, p.Name}, what, {});
  });
  if (!res.error.empty()) {
    jsonErr(w, 400, res.error);
    return;
  }
  Json ans{{"ok", true}, {"ticket", res.ticket}, {"remove", res.remove}};
  // The answer is still a success, since the review itself was stored; the warning tells the
  // contact that the request is missing.
  if (res.ticketFailed) ans["warning"] = kTicketWarning;
  writeJSON(w, ans);
}

void accessReviewRoutes(Routes& r) {
  // The handlers keep this reference, so the App must outlive the routes.
  App& app = r.app();
  r.orgPortal(
      "GET /api/portal/org/accessreview",
      [&app](ResponseWriter& w, Request& q, const Perm& p) { hOrgAccessReview(app, w, q, p); });
  r.orgPortal(
      "POST /api/portal/org/accessreview",
      [&app](ResponseWriter& w, Request& q, const Perm& p) { hOrgAccessReviewSave(app, w, q, p); });
}

}  // namespace pelkar
