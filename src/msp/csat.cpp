/*
 * Asks a customer for a rating once a ticket is finished and reports on the answers. csatOnStatus
 * marks the work item with csatSent and queues a mail whose five links differ only in their
 * rating. Opening a link reaches hCsatVote, which stores the score, and the form on its page posts
 * to hCsatComment; both admit the request through csatCheck, which recomputes the token that
 * csatToken put into the mail. The console reads the sums through csatStats and settles a low
 * rating through hCsatDone. The steps share their state as "csat" properties on the work item.
 */
#include "msp/csat.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/local_time.h"
#include "base/text.h"
#include "model/actors.h"
#include "model/history.h"
#include "msp/customer_mail.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/perm.h"
#include "server/routes.h"
#include "store/ids.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr std::string_view kCsatKey = "csat:key";
constexpr size_t kCsatTokenLen = 24;
constexpr size_t kCsatCommentBody = 16384;
constexpr size_t kCsatCommentChars = 2000;
// A longer period reaches back before any data this program can hold, and a bound keeps the
// date arithmetic far from overflow.
constexpr int64_t kCsatMaxDays = 36500;
// What the outbox shows in place of a token, so no administrator can vote for a customer.
constexpr std::string_view kCsatMasked = "••••••";

// Used both for writing a link and for checking one, so the two sides cannot drift apart. Changing
// the length or the key makes the links already mailed invalid.
std::string csatTokenWith(std::string_view key, std::string_view id) {
  return hexEncode(hmacSha256(key, id)).substr(0, kCsatTokenLen);
}

bool csatClass(std::string_view cls) {
  return cls == "Incident" || cls == "ServiceRequest";
}

std::string csatCompany(const Tx& tx) {
  return tx.SettingStr("companyName", "Pelkar");
}

// The recipient of the survey: "email", else "upn"; empty unless it looks like an address.
std::string csatRecipient(const Obj& user) {
  std::string to(trimSpace(user.S("email")));
  if (to.empty()) to = std::string(trimSpace(user.S("upn")));
  return to.find('@') == std::string::npos ? std::string() : to;
}

// Indexed by the rating itself, so entry 0 is empty and entries 1 to 5 are the texts beside the
// links.
const char* const kCsatLabels[] = {"",          "sehr unzufrieden", "unzufrieden", "teils, teils",
                                   "zufrieden", "sehr zufrieden"};

std::string csatStars(int64_t n) {
  std::string s;
  for (int64_t i = 0; i < 5; ++i) s += i < n ? "★" : "☆";
  return s;
}

// A decimal integer as a query carries it ("+4" and "04" included); 0 when it is none, or
// out of range.
int64_t csatInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  // The number must use up the whole text: "4x" stops early and gives 0, as do an empty text and a
  // number beyond 64 bits.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc{} && end == s.data() + s.size() ? v : 0;
}

// The line holds the ticket's title and is escaped here, because csatPage inserts the body as it
// is. The form posts to the path the vote came from, so the comment is checked against the same id
// and token.
std::string csatVoteBody(const std::string& id, const std::string& tok, int64_t rating,
                         const std::string& line) {
  return fmt::format(
      "<h1>Vielen Dank für Ihre Bewertung!</h1><div class=\"st\">{}</div><p>{}</p>"
      "<form method=\"post\" action=\"/csat/{}/{}\"><p>Möchten Sie uns noch etwas mitteilen? "
      "(freiwillig)</p><textarea name=\"comment\" maxlength=\"2000\" placeholder=\"{}\">"
      "</textarea><button type=\"submit\">Absenden</button></form>",
      csatStars(rating), htmlEscape(line), pathEscape(id), pathEscape(tok),
      rating <= 3 ? "Was können wir besser machen?" : "Was hat Ihnen gefallen?");
}

void hCsatVote(App& app, ResponseWriter& w, Request& q) {
  const auto [id, ok] = csatCheck(app, q);
  if (!ok) return httpError(w, "Link ungültig", 404);
  const int64_t rating = csatInt(q.query("s"));
  if (rating < 1 || rating > 5) return httpError(w, "Bewertung ungültig", 400);
  std::string comp, line;
  // A link checker's HEAD must not cast a vote: it sees the page and changes nothing.
  if (q.method() == "HEAD") {
    app.store().Read([&](const Tx& tx) {
      comp = csatCompany(tx);
      if (const Obj* o = tx.Get(id)) line = displayID(*o) + " " + o->S("title");
    });
  } else {
    app.store().Write([&](Tx& tx) {
      comp = csatCompany(tx);
      const Obj* found = tx.Get(id);
      if (!found) return;
      line = displayID(*found) + " " + found->S("title");
      const int64_t old = found->I("csatScore");
      Obj* o = tx.Mut(found);
      o->P["csatScore"] = rating;
      // Opening the same link again stores the same score without a second history entry; a
      // different link replaces the score and adds one.
      if (rating != old) {
        addHist(tx, *o, csatActor, fmt::format("Kundenzufriedenheit: {} von 5", rating), {});
      }
      // Ratings 1 and 2 ask for a follow-up, the same ones csatCount takes as unsatisfied. The
      // flag is set at each vote, so it goes away again when a customer raises a 2 to a 4.
      o->P["csatFollowUp"] = rating < 3;
    });
  }
  csatPage(w, comp, csatVoteBody(id, q.pathValue("tok"), rating, line));
}

void hCsatComment(App& app, ResponseWriter& w, Request& q) {
  const auto [id, ok] = csatCheck(app, q);
  if (!ok) return httpError(w, "Link ungültig", 404);
  q.setBodyLimit(kCsatCommentBody);
  std::string comment;
  if (!q.bodyTruncated()) {
    const Values form = parseQuery(q.body());
    if (auto it = form.find("comment"); it != form.end() && !it->second.empty()) {
      const std::string valid = toValidUtf8(trimSpace(it->second.front()));
      comment = std::string(cutRunes(valid, kCsatCommentChars));
    }
  }
  std::string comp;
  app.store().Write([&](Tx& tx) {
    comp = csatCompany(tx);
    const Obj* found = tx.Get(id);
    // An empty comment changes nothing on the work item, so a blank submit cannot wipe an earlier
    // comment. A new text replaces the stored one, while the history keeps both.
    if (!found || comment.empty()) return;
    Obj* o = tx.Mut(found);
    o->P["csatComment"] = comment;
    addHist(tx, *o, csatActor, "Rückmeldung des Kunden: " + comment, {});
  });
  csatPage(w, comp, "<h1>Danke!</h1><p>Ihre Rückmeldung ist bei uns angekommen.</p>");
}

// The totals of one customer or technician. SentCount counts each survey, Count and Sum only the
// rated ones, so Unsatisfied <= Count <= SentCount holds and Sum / Count is the average.
struct csatAgg {
  std::string Name;
  int64_t Sum = 0;
  int64_t Count = 0;
  int64_t SentCount = 0;
  int64_t Unsatisfied = 0;
};

// Truncated to one decimal, as the console shows it: 14 points from 3 ratings are 4.6.
double csatAvg(int64_t sum, int64_t n) {
  return n > 0 ? static_cast<double>(sum * 10 / n) / 10 : 0.0;
}

// A score of 0 means no rating yet and raises SentCount only. Scores of 2, 5 and 0 give SentCount
// 3, Count 2, Sum 7 and Unsatisfied 1, hence an average of 3.5.
void csatCount(std::map<std::string, csatAgg>& groups, const std::string& key, int64_t score) {
  csatAgg& g = groups[key];
  g.Name = key;
  ++g.SentCount;
  if (score > 0) {
    ++g.Count;
    g.Sum += score;
    if (score <= 2) ++g.Unsatisfied;
  }
}

void csatGroups(JsonWriter& j, const std::map<std::string, csatAgg>& groups) {
  // std::map keeps its keys in byte order already.
  j.beginArray();
  for (const auto& [_, g] : groups) {
    j.beginObject();
    j.key("name"), j.string(g.Name);
    j.key("avg"), j.number(csatAvg(g.Sum, g.Count));
    j.key("count"), j.integer(g.Count);
    j.key("sent"), j.integer(g.SentCount);
    j.key("unsatisfied"), j.integer(g.Unsatisfied);
    j.endObject();
  }
  j.endArray();
}

// "+30" reads as 30; an empty text, "-5", "7d" and "0" give the default of 90, and "99999" is
// brought down to 36500.
int64_t csatDays(std::string_view text) {
  std::string_view t = text;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 90;
  }
  // Any run of digits past the bound reads as the bound, however long.
  if (t.size() > 6) return kCsatMaxDays;
  const int64_t v = csatInt(t);
  return v <= 0 ? 90 : std::min(v, kCsatMaxDays);
}

void hCsat(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  // The text is finished inside the read, because the rows behind it point at objects of that
  // transaction; only the sending happens afterwards.
  std::string out =
      app.store().Read([&](const Tx& tx) { return csatStats(tx, p, q.query("days")); });
  writeJSONText(w, std::move(out));
}

void hCsatDone(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  std::string note;
  try {
    const Json body = readJSON(q);
    if (const Json* n = body.is_object() ? findKeyFold(body, "note") : nullptr;
        n && n->is_string()) {
      note = std::string(trimSpace(n->get_ref<const std::string&>()));
    }
  } catch (const Error&) {
    // A body that does not decode leaves the note empty.
  }
  const std::string id = q.pathValue("id");
  app.store().Write([&](Tx& tx) {
    const Obj* found = tx.Get(id);
    // A missing work item and one of a customer the caller may not see give the same 404, so the
    // answer does not tell them apart.
    if (!found || !p.SeesOrg(found->R1("org"))) throw ApiError(404, "nicht gefunden");
    Obj* o = tx.Mut(found);
    o->P["csatFollowUp"] = false;
    addHist(tx, *o, Actor{p.UserID, p.Name},
            note.empty() ? std::string("Kundenzufriedenheit nachgefasst")
                         : "Kundenzufriedenheit nachgefasst: " + note,
            {});
  });
  writeJSON(w, Json{{"ok", true}});
}

}  // namespace

// The first survey creates the key and later ones reuse it. After the insert the key is looked up
// again, because the first lookup may have returned null.
std::string csatToken(Tx& tx, std::string_view id) {
  auto secrets = tx.Secrets();
  std::string* key = secrets.find(kCsatKey);
  if (!key || key->empty()) {
    secrets[kCsatKey] = randToken(32);
    key = secrets.find(kCsatKey);
  }
  return csatTokenWith(*key, id);
}

std::string csatBase(const Tx& tx) {
  const std::string url = tx.SettingStr("portalUrl", "");
  std::string base(trimRight(url, "/"));
  if (const size_t at = base.find("/portal"); at != std::string::npos && at != 0) {
    base.resize(at);
  }
  return base.empty() ? "http://127.0.0.1:8080" : base;
}

// The tests return before anything is changed, so a ticket that is not surveyed stays untouched.
// The recipient in particular is settled before csatSent is set; otherwise a ticket whose user has
// no usable address would count as surveyed.
void csatOnStatus(App& app, Tx& tx, const Obj& wi, std::string_view status) {
  if (!csatClass(wi.Class)) return;
  if (status != "Closed" && status != "Completed") return;
  if (tx.SettingStr("csatMode", "") == "off") return;
  // A ticket that is reopened and closed again still carries csatSent and is not surveyed a second
  // time.
  if (!wi.S("csatSent").empty() || !wi.S("imported").empty()) return;
  if (!wi.R1("maintenancePlan").empty()) return;
  const std::string source = wi.S("source");
  if (source == "src.om" || source == "src.security") return;
  // A request the user withdrew is not "erledigt", and asking how it went would read as mockery.
  if (wi.S("resolutionCategory") == "res.cancel") return;
  const Obj* user = tx.Get(wi.R1("affectedUser"));
  if (!user) return;
  const std::string to = csatRecipient(*user);
  if (to.empty()) return;

  Obj* o = tx.Mut(&wi);
  // Set in the transaction of the status change, so both are undone together. mail.markProp names
  // this property, so that it is removed when the mail stays back and a later close can send the
  // survey after all.
  o->SetT("csatSent", tx.now());
  const std::string token = csatToken(tx, o->ID);
  const std::string link = fmt::format("{}/csat/{}/{}?s=", csatBase(tx), o->ID, token);
  std::string name = user->S("firstName");
  if (name.empty()) name = user->S("displayName");
  const std::string number = displayID(*o);
  std::string body = fmt::format(
      "Guten Tag {},\n\nIhr Anliegen [{}] „{}“ ist erledigt.\n\nWie zufrieden sind Sie mit "
      "unserer Unterstützung? Ein Klick genügt:\n\n",
      name, number, o->S("title"));
  for (int r = 5; r >= 1; --r)
    body += fmt::format("  {} – {}:  {}{}\n", r, kCsatLabels[r], link, r);
  body += "\nVielen Dank!\n" + csatCompany(tx);
  // Made before body is moved into the mail. The five links carry the same token, so one
  // replacement masks them all.
  std::string logBody = replaceAll(body, token, kCsatMasked);
  // The survey asks about the outcome the solved mail announces, so it follows that mail and
  // stays back when it did not reach the customer.
  CustomerMail mail{to, fmt::format("[{}] Wie zufrieden waren Sie?", number), std::move(body),
                    std::move(logBody), "csat"};
  mail.ticketId = o->ID;
  mail.ticketTag = "[" + number + "]";
  // Mails recorded before this moment do not hold the survey back, so a failure from an earlier
  // stage of the ticket has no effect on it.
  mail.since = tx.now();
  mail.markProp = "csatSent";
  mail.what = "Zufriedenheitsumfrage";
  mailAfterCommit(app, tx, std::move(mail));
}

std::pair<std::string, bool> csatCheck(App& app, const Request& r) {
  std::string id = r.pathValue("id");
  const std::string tok = r.pathValue("tok");
  const bool ok = app.store().Read([&](const Tx& tx) {
    if (!tx.Get(id)) return false;
    // Only looks the key up and never makes one: without a key no link has gone out, so no token
    // can match.
    auto it = tx.D().Secrets.find(kCsatKey);
    if (it == tx.D().Secrets.end() || it->second.empty()) return false;
    const std::string want = csatTokenWith(it->second, id);
    return tok.size() == want.size() && constantTimeEqual(tok, want);
  });
  return {std::move(id), ok};
}

// The page is a fmt format string, so each brace of the style sheet is doubled. {0} is the escaped
// company name, used in the title and at the foot, and {1} is bodyHTML, inserted without escaping.
void csatPage(ResponseWriter& w, std::string_view comp, std::string_view bodyHTML) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("X-Frame-Options", "DENY");
  const std::string c = htmlEscape(comp);
  w.write(fmt::format(
      "<!DOCTYPE html>\n<html lang=\"de\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Rückmeldung – {0}</title><style>"
      "body{{font:16px/1.5 \"Segoe UI\",system-ui,sans-serif;background:#f3f5f8;color:#222;"
      "margin:0}}"
      ".card{{max-width:520px;margin:40px auto;background:#fff;border-radius:10px;"
      "padding:28px 26px;box-shadow:0 2px 12px rgba(0,0,0,.08)}}"
      "h1{{font-size:22px;color:#2e6db5;margin:0 0 10px}}"
      ".st{{font-size:34px;color:#f2b01e;letter-spacing:4px}}"
      "textarea{{width:100%;min-height:110px;font:inherit;padding:8px;border:1px solid #c7cfda;"
      "border-radius:6px;box-sizing:border-box}}"
      "button{{margin-top:10px;background:#2e6db5;color:#fff;border:0;border-radius:6px;"
      "padding:9px 18px;cursor:pointer}}"
      ".n{{color:#666;font-size:14px}}"
      "</style></head><body><div class=\"card\">{1}<p class=\"n\">{0}</p></div></body></html>\n",
      c, bodyHTML));
}

std::string csatStats(const Tx& tx, const Perm& p, std::string_view daysText) {
  const int64_t days = csatDays(daysText);
  // The days are subtracted in local time, so the period starts at the same clock time even across
  // a change to or from summer time.
  const Time since = fromLocal(toLocal(tx.now()) - date::days(days));
  struct CsatRow {
    const Obj* o;
    std::string org, tech;
    int64_t score;
    Time date;
  };
  std::map<std::string, csatAgg> orgs, techs;
  std::vector<CsatRow> recent;
  int64_t sent = 0, rated = 0, sum = 0;
  for (std::string_view cls : {"Incident", "ServiceRequest"}) {
    tx.EachLive(cls, [&](const Obj& o) {
      const Time at = o.T("csatSent");
      if (at < since) return;
      const std::string orgID = o.R1("org");
      if (!p.SeesOrg(orgID)) return;
      const std::string org = nameOf(tx, orgID);
      // The rating counts for the one who resolved the ticket; the assignee stands in only when no
      // resolver is recorded.
      std::string techID = o.R1("resolvedBy");
      if (techID.empty()) techID = o.R1("assignedTo");
      const std::string tech = nameOf(tx, techID);
      const int64_t score = o.I("csatScore");
      csatCount(orgs, org, score);
      csatCount(techs, tech.empty() ? "(niemand)" : tech, score);
      ++sent;
      if (score > 0) {
        ++rated;
        sum += score;
        // Only rated surveys become rows. Their date is when the survey went out, not when the
        // customer voted.
        recent.push_back({&o, org, tech, score, at});
      }
    });
  }
  std::sort(recent.begin(), recent.end(),
            [](const CsatRow& a, const CsatRow& b) { return a.date > b.date; });

  std::string out;
  JsonWriter j(out);
  j.beginObject();
  j.key("days"), j.integer(days);
  j.key("sent"), j.integer(sent);
  j.key("rated"), j.integer(rated);
  j.key("avg"), j.number(csatAvg(sum, rated));
  j.key("orgs"), csatGroups(j, orgs);
  j.key("techs"), csatGroups(j, techs);
  j.key("recent");
  j.beginArray();
  for (const CsatRow& r : recent) {
    j.beginObject();
    j.key("id"), j.string(r.o->ID);
    j.key("ticket"), j.string(displayID(*r.o));
    j.key("title"), j.string(r.o->S("title"));
    j.key("org"), j.string(r.org);
    j.key("tech"), j.string(r.tech);
    j.key("score"), j.integer(r.score);
    j.key("comment"), j.string(r.o->S("csatComment"));
    j.key("date"), j.time(r.date);
    j.key("followUp"), j.boolean(r.o->B("csatFollowUp"));
    j.endObject();
  }
  j.endArray();
  j.endObject();
  return out;
}

// The two public routes share one path: GET votes and POST comments. The handlers keep a reference
// to the App, which must outlive the routes.
void csatRoutes(Routes& r) {
  App& app = r.app();
  r.open("GET /csat/{id}/{tok}", [&app](ResponseWriter& w, Request& q) { hCsatVote(app, w, q); });
  r.open("POST /csat/{id}/{tok}",
         [&app](ResponseWriter& w, Request& q) { hCsatComment(app, w, q); });
  r.console("GET /api/csat",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hCsat(app, w, q, p); });
  r.console("POST /api/csat/{id}/done",
            [&app](ResponseWriter& w, Request& q, const Perm& p) { hCsatDone(app, w, q, p); });
}

}  // namespace pelkar
