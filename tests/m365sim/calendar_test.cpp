// Calendars through the front door on a test clock: the seeded working days, creating and
// changing events with their versions, the window of a view, the date-time reader and the
// delta form with its tokens.

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/msgraph.h"
#include "m365sim/graph/calendar.h"
#include "m365sim/sim_support.h"

namespace pelkar {
namespace {

using testing::kProviderId;
using testing::SimAnswer;

// Both addresses belong to users whose calendars are seeded with three events each, so their order
// and times can be checked exactly.
constexpr char kBoss[] = "alex@tolvi.example";
constexpr char kTech[] = "daniel@tolvi.example";
constexpr char kUnseeded[] = "sarah@tolvi.example";  // a calendar that starts empty

// One parsed answer. The body stays null when the answer had no bytes, as after a DELETE with 204.
// Call message() on error answers only: it reads the "error" key through a const body, which
// cannot add a missing key.
struct CalReply {
  int code = 0;
  Json body;
  std::string message() const { return body["error"].value("message", ""); }
};

// Each test gets its own simulator and clock, so events and version counts from one test never
// reach another.
class Calendar : public ::testing::Test {
 protected:
  // Declared before sim because members are initialised in this order and the simulator's time
  // function reads it. A test moves time by assigning a new value here.
  Time clock = *parseRFC3339("2026-03-13T10:00:00Z");  // a Friday
  // The function captures this and reads clock on every call, so a later assignment is seen at
  // once, without a new simulator.
  std::unique_ptr<msSim> sim = testing::quickSim([this] { return clock; });

  // Puts the simulator's prefix for Microsoft Graph before the path and signs in for the provider
  // tenant. A null body is sent as an empty string, not as the text "null". An empty answer is not
  // parsed, because Json::parse throws on empty input.
  CalReply graph(const std::string& method, const std::string& path, const Json& body = nullptr) {
    const SimAnswer a = testing::simCall(*sim, method, "/sim/graph.microsoft.com/v1.0" + path,
                                         std::string("Bearer sim.") + kProviderId + ".x",
                                         body.is_null() ? "" : body.dump());
    return CalReply{a.code, a.body.empty() ? Json() : Json::parse(a.body)};
  }
  // Keeps the order of the answer, so tests can compare order as well as content. An entry without
  // a subject, such as a removal in a delta answer, shows up under its id instead.
  static std::vector<std::string> subjects(const Json& list) {
    std::vector<std::string> out;
    for (const Json& e : list["value"]) out.push_back(e.value("subject", e.value("id", "")));
    return out;
  }
  // Tests also use this as the expected value, so a comparison covers the text of the time and its
  // zone together: "13:00:00" and "13:00:00.0000000" would differ.
  static Json dt(const std::string& at, const std::string& zone = "UTC") {
    return Json{{"dateTime", at}, {"timeZone", zone}};
  }
  // The values go into the query as they are, without escaping, so pass times with "Z" or with no
  // suffix. A "+" in an offset would need escaping first.
  static std::string view(const std::string& user, const std::string& from, const std::string& to) {
    return "/users/" + user + "/calendarView?startDateTime=" + from + "&endDateTime=" + to;
  }
};

TEST_F(Calendar, SeededOnWorkingDaysFromTheClock) {
  // The path has a capital A and an escaped "@". The user is found all the same, and the calendar
  // id repeats the spelling of the path after decoding, not the stored one.
  const CalReply cal = graph("GET", "/users/Alex%40tolvi.example/calendar");
  EXPECT_EQ(cal.body["id"], "cal-Alex@tolvi.example");
  const Json events = graph("GET", "/users/" + std::string(kBoss) + "/events").body;
  ASSERT_EQ(subjects(events), (std::vector<std::string>{"Arzttermin", "Teamsitzung Technik",
                                                        "Angebot Neukunde besprechen"}));
  // The clock stands on Friday 13 March, so the first event falls on Monday the 16th, past the
  // weekend, and the third on Wednesday the 18th. Seeded times carry seven fraction digits.
  EXPECT_EQ(events["value"][0]["start"], dt("2026-03-16T13:00:00.0000000"));
  EXPECT_EQ(events["value"][0]["end"], dt("2026-03-16T14:00:00.0000000"));
  EXPECT_EQ(events["value"][0]["sensitivity"], "private");
  EXPECT_EQ(events["value"][2]["start"], dt("2026-03-18T14:00:00.0000000"));
  // The sequence key is kept for the simulator's own use and must not reach a client.
  for (const Json& e : events["value"]) EXPECT_FALSE(e.contains("_seq"));

  const Json tech = graph("GET", "/users/" + std::string(kTech) + "/calendar/events").body;
  ASSERT_EQ(tech["value"].size(), 3u);
  // A whole day is written from midnight to the next midnight, so the end on the 21st is not part
  // of the event.
  EXPECT_EQ(tech["value"][2]["start"], dt("2026-03-20T00:00:00.0000000"));
  EXPECT_EQ(tech["value"][2]["end"], dt("2026-03-21T00:00:00.0000000"));

  // By object id the user has the same calendar, and an event made under the sign-in name is
  // found there.
  const std::string oid = sim->tenants.at(kProviderId).userByAddr(kBoss)->value("id", "");
  // This event starts on the 17th, before the third seeded one on the 18th, and is still expected
  // last below: the list keeps the order of creation and is not sorted by start.
  const CalReply made = graph("POST", "/users/" + std::string(kBoss) + "/events",
                              Json{{"subject", "Rückruf"},
                                   {"start", dt("2026-03-17T08:00:00")},
                                   {"end", dt("2026-03-17T08:15:00")}});
  ASSERT_EQ(made.code, 201);
  const Json byId = graph("GET", "/users/" + oid + "/events").body;
  EXPECT_EQ(subjects(byId), (std::vector<std::string>{"Arzttermin", "Teamsitzung Technik",
                                                      "Angebot Neukunde besprechen", "Rückruf"}));
  EXPECT_EQ(graph("GET", "/users/" + oid + "/events/" + made.body["id"].get<std::string>()).code,
            200);

  // From here the next working day lies in another month, so adding a day must carry over: Tuesday
  // 31 March gives Wednesday 1 April.
  clock = *parseRFC3339("2026-03-31T23:00:00Z");  // a Tuesday at a month's end
  const std::string fresh = "/users/" + std::string(kUnseeded) + "/events";
  EXPECT_EQ(graph("GET", fresh).body["value"].size(), 0u) << "only two users are seeded";
  // A new simulator is needed because the old one seeded the boss's calendar above, from the
  // earlier clock. The new one reads the moved clock and starts again.
  sim = testing::quickSim([this] { return clock; });
  EXPECT_EQ(graph("GET", "/users/" + std::string(kBoss) + "/events").body["value"][0]["start"],
            dt("2026-04-01T13:00:00.0000000"));

  // The path is decoded before the user is looked up, so the message shows "@" and not "%40".
  const CalReply nobody = graph("GET", "/users/wer%40nirgends.example/events");
  EXPECT_EQ(nobody.code, 404);
  EXPECT_EQ(nobody.message(), "The requested user 'wer@nirgends.example' is invalid.");
}

TEST_F(Calendar, EventLifecycle) {
  const std::string oid = sim->tenants.at(kProviderId).userByAddr(kUnseeded)->value("id", "");
  const std::string events = "/users/" + oid + "/events";
  // A start alone is not enough. The refusal names the field that could not be read, and it must
  // leave the version count untouched, which the change key below shows.
  const CalReply noEnd = graph("POST", events, Json{{"start", dt("2026-03-16T08:00:00")}});
  EXPECT_EQ(noEnd.code, 400);
  EXPECT_EQ(noEnd.body["error"]["code"], "ErrorInvalidRequest");
  EXPECT_EQ(noEnd.message(), "end fehlt oder ungültig");

  // The etag, id and organizer sent here belong to the server. The checks below prove that each of
  // them is replaced and not taken over.
  const CalReply made = graph("POST", events,
                              Json{{"subject", "Test"},
                                   {"start", dt("2026-03-16T08:00:00")},
                                   {"end", dt("2026-03-16T09:00:00")},
                                   {"@odata.etag", "x"},
                                   {"id", "mine"},
                                   {"organizer", "jemand"}});
  ASSERT_EQ(made.code, 201) << made.body;
  const std::string id = made.body["id"];
  // Creating an event uses two counts: the id below ends in 1 and the change key is ck2. A change
  // uses one, so the first PATCH gives ck3.
  EXPECT_EQ(made.body["changeKey"], "ck2") << "nothing was counted for the refused POST";
  EXPECT_EQ(made.body["@odata.etag"], "W/\"ck2\"");
  EXPECT_EQ(id.substr(0, 6), "AAMkAD");
  // After the fixed six characters the id is base64url of the creation time in nanoseconds and a
  // count. The test can name the exact text only because the clock stands still.
  EXPECT_EQ(*base64RawUrlDecode(id.substr(6)), "evt-" + std::to_string(clock.unixNanos()) + "-1");
  // The address is the user as written in the path, here the object id, not the string that was
  // sent.
  EXPECT_EQ(made.body["organizer"]["emailAddress"]["address"], oid);
  EXPECT_EQ(made.body["onlineMeetingProvider"], "unknown");
  EXPECT_EQ(made.body["location"], Json({{"displayName", ""}}));

  // One PATCH covers three rules: the meeting flag creates a join link and sets the provider, the
  // id sent is ignored, and a null is stored as a value instead of being skipped.
  const CalReply online =
      graph("PATCH", events + "/" + id,
            Json{{"isOnlineMeeting", true}, {"id", "neu"}, {"showAs", nullptr}});
  EXPECT_EQ(online.body["changeKey"], "ck3");
  EXPECT_EQ(online.body["id"], id);
  EXPECT_TRUE(online.body["showAs"].is_null()) << "an explicit null stays";
  const std::string join = online.body["onlineMeeting"]["joinUrl"];
  EXPECT_TRUE(join.starts_with("https://teams.microsoft.com/l/meetup-join/19%3ameeting_")) << join;
  EXPECT_TRUE(join.ends_with("%40thread.v2/0")) << join;
  EXPECT_EQ(online.body["onlineMeetingProvider"], "teamsForBusiness");
  // Switching the flag off has to clear the meeting and put the provider back to its starting
  // value. Otherwise a client would still see a link to a meeting that is gone.
  const CalReply offline = graph("PATCH", events + "/" + id, Json{{"isOnlineMeeting", false}});
  EXPECT_TRUE(offline.body["onlineMeeting"].is_null());
  EXPECT_EQ(offline.body["onlineMeetingProvider"], "unknown");

  // The event is looked up before the method is judged: PUT on an existing event gives 405, on an
  // unknown one 404.
  EXPECT_EQ(graph("PUT", events + "/" + id, Json::object()).code, 405);
  EXPECT_EQ(graph("PUT", events + "/nope", Json::object()).code, 404);
  EXPECT_EQ(graph("GET", events + "/" + id + "/attachments").code, 404);
  EXPECT_EQ(graph("GET", "/users/" + oid + "/calendar/calendars").message(),
            "Kalender-Unterpfad nicht simuliert");
  EXPECT_EQ(graph("DELETE", events + "/" + id).code, 204);
  // The first DELETE really removed the event, so the second no longer finds it.
  EXPECT_EQ(graph("DELETE", events + "/" + id).code, 404);
}

TEST_F(Calendar, WindowsAndZones) {
  const std::string events = "/users/" + std::string(kTech) + "/events";
  // Berlin is one hour ahead of UTC on 17 March, so this event runs from 12:00 to 12:30 UTC.
  graph("POST", events,
        Json{{"subject", "Berlin"},
             {"start", dt("2026-03-17T13:00:00", "Europe/Berlin")},
             {"end", dt("2026-03-17T13:30:00", "Europe/Berlin")}});
  // The same wall time under a Windows zone name is read as UTC, so this one runs from 13:00 to
  // 13:30 UTC. The two events do not overlap, and each view below can catch just one of them.
  graph("POST", events,
        Json{{"subject", "Windows"},
             {"start", dt("2026-03-17T13:00:00", "W. Europe Standard Time")},
             {"end", dt("2026-03-17T13:30:00", "W. Europe Standard Time")}});
  EXPECT_EQ(
      subjects(graph("GET", view(kTech, "2026-03-17T12:00:00Z", "2026-03-17T12:30:00Z")).body),
      std::vector<std::string>{"Berlin"});
  // The bounds have no zone suffix here and are read as UTC.
  EXPECT_EQ(subjects(graph("GET", view(kTech, "2026-03-17T13:00:00", "2026-03-17T13:10:00")).body),
            std::vector<std::string>{"Windows"});
  // A view touching an event only at its edge does not list it.
  EXPECT_EQ(graph("GET", view(kBoss, "2026-03-16T14:00:00Z", "2026-03-16T15:00:00Z"))
                .body["value"]
                .size(),
            0u);
  // The appointment runs from 13:00 to 14:00. One shared minute is enough to list it, and the view
  // need not contain the whole event.
  EXPECT_EQ(
      subjects(graph("GET", view(kBoss, "2026-03-16T13:59:00Z", "2026-03-16T14:01:00Z")).body),
      std::vector<std::string>{"Arzttermin"});
  const CalReply half = graph(
      "GET", "/users/" + std::string(kBoss) + "/calendarView?startDateTime=2026-03-16T00:00:00Z");
  EXPECT_EQ(half.code, 400);
  EXPECT_EQ(half.message(),
            "The request must include the startDateTime and endDateTime query parameters.");
}

// Runs the reader on a table, without a simulator. A readable text must come back as the right UTC
// moment, an unreadable one as no value.
TEST(SimDateTime, Layouts) {
  struct Case {
    std::string text;
    std::string zone;
    std::string want;  // RFC 3339 with fraction, "" for not readable
  };
  // A zone applies only if the text has no offset: 13:00 in Berlin is 11:00Z in July and 12:00Z in
  // January, but "13:00:00+02:00" is 11:00Z and a "Z" beats Asia/Tokyo. An empty zone counts as
  // UTC. A fraction with a foreign character is dropped whole, so ".12x" leaves 13:00:00.
  // Impossible dates, hour 24 and a bare date are refused.
  const Case cases[] = {
      {"2026-03-16T13:00:00.0000000", "UTC", "2026-03-16T13:00:00Z"},
      {"2026-03-16T13:00:00.1234567", "", "2026-03-16T13:00:00.1234567Z"},
      {"2026-03-16T13:00:00.5", "UTC", "2026-03-16T13:00:00.5Z"},
      {"2026-03-16T13:00", "UTC", "2026-03-16T13:00:00Z"},
      {"2026-07-16T13:00:00", "Europe/Berlin", "2026-07-16T11:00:00Z"},
      {"2026-01-16T13:00", "Europe/Berlin", "2026-01-16T12:00:00Z"},
      {"2026-03-16T13:00:00", "W. Europe Standard Time", "2026-03-16T13:00:00Z"},
      {"2026-03-16T13:00:00+02:00", "Europe/Berlin", "2026-03-16T11:00:00Z"},
      {"2026-03-16T13:00:00Z", "Asia/Tokyo", "2026-03-16T13:00:00Z"},
      {"2026-03-16T13:00:00.12x", "UTC", "2026-03-16T13:00:00Z"},
      {"2026-02-30T13:00:00", "UTC", ""},
      {"2026-03-16T24:00:00", "UTC", ""},
      {"2026-03-16", "UTC", ""},
      {"", "UTC", ""},
      {".2026-03-16T13:00:00", "UTC", ""},
  };
  for (const Case& c : cases) {
    const Json in{{"dateTime", c.text}, {"timeZone", c.zone}};
    const auto got = parseSimDT(&in);
    EXPECT_EQ(got ? formatRFC3339Nano(*got) : "", c.want) << c.text << " " << c.zone;
  }
  // An event without the field passes a null pointer, which must give no value and not crash.
  EXPECT_FALSE(parseSimDT(nullptr));
}

TEST_F(Calendar, DeltaFollowsChangesAndRemovals) {
  const std::string base = "/users/" + std::string(kBoss) + "/calendarView/delta";
  // The window from 13 to 27 March covers the three seeded events, so the first answer lists them
  // in full.
  const CalReply first =
      graph("GET", base + "?startDateTime=2026-03-13T00:00:00Z&endDateTime=2026-03-27T00:00:00Z");
  ASSERT_EQ(first.code, 200) << first.body;
  EXPECT_EQ(first.body["value"].size(), 3u);
  const std::string link = first.body["@odata.deltaLink"];
  const std::string prefix = "https://graph.microsoft.com/v1.0/users/" + std::string(kBoss) +
                             "/calendarView/delta?$deltatoken=";
  ASSERT_TRUE(link.starts_with(prefix)) << link;
  // The token itself carries the window and the version count reached, so later calls need no
  // dates. Three seeded events at two counts each give 6.
  EXPECT_EQ(*base64RawUrlDecode(link.substr(prefix.size())),
            "2026-03-13T00:00:00Z|2026-03-27T00:00:00Z|6");
  // Cuts off the public host, since graph() adds the simulator's own prefix, and checks that each
  // answer brings a new link of the same form. Go on with the newest link: an older one would
  // report old changes again.
  auto follow = [this, &prefix](const std::string& l) {
    const std::string path = l.substr(std::string_view("https://graph.microsoft.com/v1.0").size());
    const CalReply r = graph("GET", path);
    EXPECT_EQ(r.code, 200) << r.body;
    EXPECT_TRUE(r.body.value("@odata.deltaLink", "").starts_with(prefix));
    return r.body;
  };

  Json next = follow(link);
  EXPECT_EQ(next["value"].size(), 0u);
  // The ids are taken now, because the deleted event can no longer be read from the list later.
  const Json events = graph("GET", "/users/" + std::string(kBoss) + "/events").body["value"];
  const std::string a = events[0]["id"], b = events[1]["id"], c = events[2]["id"];

  graph("PATCH", "/users/" + std::string(kBoss) + "/events/" + b, Json{{"subject", "Neu"}});
  // A changed event that is still in the window comes back as an entry with its new subject. The
  // unchanged two are left out.
  next = follow(next["@odata.deltaLink"]);
  EXPECT_EQ(subjects(next), std::vector<std::string>{"Neu"});

  graph("DELETE", "/users/" + std::string(kBoss) + "/events/" + a);
  next = follow(next["@odata.deltaLink"]);
  ASSERT_EQ(next["value"].size(), 1u);
  // The whole object is compared: a removal carries the id and the reason and nothing else of the
  // event.
  EXPECT_EQ(next["value"][0], Json({{"id", a}, {"@removed", {{"reason", "deleted"}}}}));

  // Moved out of the window: the client is told to drop it.
  graph("PATCH", "/users/" + std::string(kBoss) + "/events/" + c,
        Json{{"start", dt("2026-05-01T10:00:00")}, {"end", dt("2026-05-01T11:00:00")}});
  next = follow(next["@odata.deltaLink"]);
  ASSERT_EQ(next["value"].size(), 1u);
  EXPECT_EQ(next["value"][0], Json({{"id", c}, {"@removed", {{"reason", "deleted"}}}}));

  // Made and deleted between two calls: only the removal.
  const CalReply tmp =
      graph("POST", "/users/" + std::string(kBoss) + "/events",
            Json{{"start", dt("2026-03-20T10:00:00")}, {"end", dt("2026-03-20T11:00:00")}});
  graph("DELETE", "/users/" + std::string(kBoss) + "/events/" + tmp.body["id"].get<std::string>());
  // The client never saw this event, yet its removal is reported, so a client has to accept
  // removals of ids it does not know.
  next = follow(next["@odata.deltaLink"]);
  ASSERT_EQ(next["value"].size(), 1u);
  EXPECT_EQ(next["value"][0]["id"], tmp.body["id"]);
  EXPECT_TRUE(next["value"][0].contains("@removed"));

  // Three ways for a token to be unusable: it is not base64url, it has two parts instead of three,
  // or its count of 99 lies beyond what this calendar has reached.
  const std::string garbage[] = {
      "!!!", base64RawUrlEncode("a|b"),
      base64RawUrlEncode("2026-03-13T00:00:00Z|2026-03-27T00:00:00Z|99")};
  for (const std::string& token : garbage) {
    const CalReply r = graph("GET", base + "?$deltatoken=" + token);
    // 410 tells the client to drop its state and start again with a full window, which a plain 400
    // would not say.
    EXPECT_EQ(r.code, 410) << token;
    EXPECT_EQ(r.body["error"]["code"], "SyncStateNotFound");
  }
  // With neither a token nor a full window there is nothing to resume, so this is an ordinary bad
  // request and not a lost state.
  EXPECT_EQ(graph("GET", base + "?startDateTime=2026-03-13T00:00:00Z").code, 400);
}

// The counterpart to the end of the test above: here the link dates from before the calendar's
// first event, and an event made and deleted since then is not reported at all.
TEST_F(Calendar, DeltaFromAnEmptyCalendarReportsNoRemovals) {
  const std::string oid = sim->tenants.at(kProviderId).userByAddr(kUnseeded)->value("id", "");
  const CalReply first =
      graph("GET", "/users/" + oid +
                       "/calendar/calendarView/delta?startDateTime=2026-03-01T00:00:00Z"
                       "&endDateTime=2026-04-01T00:00:00Z");
  const std::string link = first.body["@odata.deltaLink"];
  // The link repeats the path as the client asked it, with the object id and the "/calendar" part,
  // so following it stays on the same form.
  EXPECT_NE(link.find("/v1.0/users/" + oid + "/calendar/calendarView/delta?$deltatoken="),
            std::string::npos);
  const CalReply made =
      graph("POST", "/users/" + oid + "/events",
            Json{{"start", dt("2026-03-20T10:00:00")}, {"end", dt("2026-03-20T11:00:00")}});
  graph("DELETE", "/users/" + oid + "/events/" + made.body["id"].get<std::string>());
  const CalReply next =
      graph("GET", link.substr(std::string_view("https://graph.microsoft.com/v1.0").size()));
  EXPECT_EQ(next.body["value"].size(), 0u);
}

}  // namespace
}  // namespace pelkar
