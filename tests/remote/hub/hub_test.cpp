// The hub and its helper protocol, the console's routes over it, and the limits of seconds
// and minutes with the hub's clock moved.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "hub_fixture.h"
#include "support/scoped_tz.h"

namespace pelkar::testing {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Opens sessions from one address with the clock standing still, so that the hello calls fall into
// one rate window. The long name has 70 characters but 73 bytes, because ü, Ä and Ü take two bytes
// each; a cut at 64 bytes would give a shorter name than the cut at 64 characters, which keeps 67
// bytes.
TEST_F(RcTest, HelloOpensWaitingSessionsWithinItsRateAndCutsByCharacters) {
  const std::string longName = "Büro-Ärztehaus-Übersee-" + std::string(47, 'x');  // 70 chars
  // The blanks around the name have to go before the cut: if the leading one still counted, the
  // result would hold 63 characters of the name instead of 64.
  const Reply first = hello(
      Json{{"computer", " " + longName + " "}, {"USER", "anna"}, {"os", "Windows 11"}}.dump());
  ASSERT_EQ(first.code, 200) << first.raw;
  const std::string sid = first.body["sid"], token = first.body["token"], code = first.body["code"];
  EXPECT_EQ(sid.size(), 12u);
  EXPECT_EQ(token.size(), 32u);
  ASSERT_EQ(code.size(), 6u);
  EXPECT_GE(std::stoi(code), 100000);
  {
    std::lock_guard lock(hub().mu);
    const rcSession& s = *hub().sessions.at(sid);
    EXPECT_EQ(s.Computer, std::string(cutRunes(longName, 64)));
    EXPECT_EQ(runeCount(s.Computer), 64u);
    EXPECT_EQ(s.User, "anna");  // keys without regard to case
    EXPECT_EQ(s.State, "waiting");
  }
  EXPECT_EQ(hello("kein JSON").code, 200);  // a session with empty names
  // These 28 calls, the first hello and the one with a broken body make 30 accepted sessions; the
  // next call is the 31st and gets 429.
  for (int i = 2; i < 30; ++i) ASSERT_EQ(hello("{}").code, 200) << i;
  const Reply refused = hello("{}");
  EXPECT_EQ(refused.code, 429);
  EXPECT_EQ(refused.error(), "Zu viele Sitzungen – bitte später erneut versuchen");
  EXPECT_EQ(hello("{}", "10.0.0.8:4000").code, 200);  // counted per address

  // Codes of sessions that have not ended never repeat.
  std::set<std::string> codes;
  std::lock_guard lock(hub().mu);
  for (const auto& [id, s] : hub().sessions) EXPECT_TRUE(codes.insert(s->Code).second);
}

TEST_F(RcTest, HelperRoutesNeedTheSessionsToken) {
  const Reply h = hello("{}");
  const std::string sid = h.body["sid"], token = h.body["token"];
  // Wrong token, no token header at all, unknown session with a real token, token short of its
  // first character, and a real token at another id: the answers are identical, so a caller can't
  // learn from them whether a session id exists.
  for (const Reply& r :
       {poll(sid, "falsch"), poll(sid, ""), poll("unbekannt", token),
        helper(hRcConsent, sid, token.substr(1)), helper(hRcHelperEnd, "x", token)}) {
    EXPECT_EQ(r.code, 404);
    EXPECT_EQ(r.error(), "Sitzung unbekannt");
  }
  const Reply ok = poll(sid, token, "?wait=1");  // waiting: answers at once
  ASSERT_EQ(ok.code, 200);
  EXPECT_EQ(ok.body["state"], "waiting");
  EXPECT_TRUE(ok.body["events"].is_null());
  // Pins the number of fields in the poll answer. A field added to or dropped from the helper
  // protocol fails here and needs this number changed on purpose.
  EXPECT_EQ(ok.body.size(), 11u);
  // Consent needs a technician who asked for it. In "waiting" nobody has joined yet, so even a
  // valid token with a clear yes is turned down.
  EXPECT_EQ(helper(hRcConsent, sid, token, R"({"allow":true})").error(), "Keine Anfrage offen");
  EXPECT_EQ(helper(hRcHelperEnd, sid, token, "{}").code, 200);
  EXPECT_EQ(helper(hRcHelperEnd, sid, token, "{}").code, 200);  // again: nothing changes
  EXPECT_EQ(poll(sid, token).body["reason"], "Vom Benutzer beendet");
  // Two calls ended the session but just one audit came, and it came although no technician ever
  // joined. The count is looked at first because operator[] would add a zero entry for a missing
  // id.
  EXPECT_TRUE(trail->audits.count(sid) == 1 && trail->audits[sid] == 1);
}

// Follows one session from the join to its end: consent, pictures up to the technician, input down
// to the helper. The clock doesn't move, so no time limit interferes.
TEST_F(RcTest, JoinConsentPicturesAndInput) {
  const Joined j = helloAndJoin(tech);
  Reply p = poll(j.sid, j.token);
  EXPECT_EQ(p.body["state"], "consent");
  EXPECT_EQ(p.body["tech"], "Tina Technik");
  EXPECT_EQ(p.body["techOrg"], "Pelkar");  // the technician has no organisation of their own
  EXPECT_EQ(p.body["purpose"], "Drucker prüfen");
  EXPECT_EQ(p.body["maxMin"], 120);
  EXPECT_EQ(trail->starts, 1);
  EXPECT_EQ(logged("rc.start").size(), 1u);

  // The session is still in "consent" here. That this picture was not kept shows further down,
  // where the status counts 0 frames and the frame route answers 204 even after the user has
  // agreed.
  picture(j.sid, j.token, "vorher");  // before consent: dropped
  EXPECT_EQ(helper(hRcConsent, j.sid, j.token, R"({"allow":true})").code, 200);
  const std::vector<SecEvent> consent = logged("rc.consent");
  ASSERT_EQ(consent.size(), 1u);
  EXPECT_TRUE(consent[0].OK);
  // The user answers through the helper, but the event is logged under the technician's id, so the
  // log tells to whom the consent was given.
  EXPECT_EQ(consent[0].UserID, "tech1");
  EXPECT_EQ(consent[0].Detail, "anna (PC-01) hat zugestimmt – ansehen und steuern");
  EXPECT_EQ(console(hRcStatus, tech, "GET", j.sid).body["frames"], 0);
  EXPECT_EQ(console(hRcFrame, tech, "GET", j.sid).code, 204);

  const std::string jpeg("\xff\xd8\xff\xe0\0binär\xff\xd9", 12);
  picture(j.sid, j.token, jpeg, {{"X-Screen-W", "1920"}, {"X-Screen-H", "1080"}});
  // An unreadable width and a missing height both leave the last good values, 1920 and 1080, in
  // place. The picture itself still counts, so frames goes to 2 and the frame route returns this
  // newer one.
  picture(j.sid, j.token, jpeg + "2", {{"X-Screen-W", "breit"}});  // keeps the old width
  Reply st = console(hRcStatus, tech, "GET", j.sid);
  EXPECT_EQ(st.body["frames"], 2);
  EXPECT_EQ(st.body["w"], 1920);
  EXPECT_EQ(st.body["h"], 1080);
  EXPECT_EQ(st.body["state"], "active");
  EXPECT_EQ(st.body.size(), 13u);
  EXPECT_EQ(console(hRcFrame, tech, "GET", j.sid).raw, jpeg + "2");
  EXPECT_TRUE(poll(j.sid, j.token).body["viewing"]);

  // Input arrives in order at the next long poll, once.
  Json batch = Json::array();
  for (const char* k : {"a", "b", "c"}) batch.push_back({{"t", "key"}, {"key", k}, {"down", true}});
  EXPECT_EQ(console(hRcInput, tech, "POST", j.sid, Json{{"events", batch}}).code, 200);
  p = poll(j.sid, j.token, "?wait=1");
  ASSERT_EQ(p.body["events"].size(), 3u);
  EXPECT_EQ(p.body["events"][2], (Json{{"t", "key"}, {"key", "c"}, {"down", true}}));
  EXPECT_TRUE(poll(j.sid, j.token, "?wait=1").body["events"].is_null());  // waits, then null

  // 499 queued plus 10 gives 509; once 500 wait, or for a batch above 500, nothing is added.
  auto events = [](size_t n) {
    Json a = Json::array();
    for (size_t i = 0; i < n; ++i) a.push_back({{"t", "move"}, {"x", 0.5}});
    return Json{{"events", a}};
  };
  console(hRcInput, tech, "POST", j.sid, events(499));
  console(hRcInput, tech, "POST", j.sid, events(10));
  console(hRcInput, tech, "POST", j.sid, events(1));
  EXPECT_EQ(poll(j.sid, j.token).body["events"].size(), 509u);
  // A dropped batch is answered with 200 like an accepted one. The status code says nothing about
  // the queue, which is why the poll after it has to show that no event arrived.
  EXPECT_EQ(console(hRcInput, tech, "POST", j.sid, events(501)).code, 200);
  EXPECT_TRUE(poll(j.sid, j.token).body["events"].is_null());
  // Too many events are dropped quietly, but a body whose "events" is not an array is an error of
  // the request.
  EXPECT_EQ(console(hRcInput, tech, "POST", j.sid, Json{{"events", "x"}}).code, 400);

  // Another technician sees nothing of the session.
  Perm other = tech;
  // The copy keeps the profile, customer and confirmation and differs in the user id alone, so the
  // 404s below come from the session belonging to one technician and not from missing rights.
  other.UserID = "tech2";
  // The handlers are called without the route table, so one method and one body serve all four;
  // the empty event list is there for the input route.
  for (auto h : {hRcStatus, hRcFrame, hRcInput, hRcEnd}) {
    EXPECT_EQ(console(h, other, "POST", j.sid, Json{{"events", Json::array()}}).code, 404);
  }
  EXPECT_EQ(console(hRcEnd, tech, "POST", j.sid).code, 200);
  // Ending is repeatable: the second call also answers 200, but it adds no second audit.
  EXPECT_EQ(console(hRcEnd, tech, "POST", j.sid).code, 200);
  EXPECT_EQ(trail->audits[j.sid], 1);
  // The trail tries the hub's lock from another thread during each audit. Zero means that the lock
  // was held each time, so the audited session could not change under it.
  EXPECT_EQ(trail->auditsWithoutLock, 0);
  EXPECT_EQ(poll(j.sid, j.token).body["reason"], "Vom Techniker beendet");
}

// A stream's writer: each flush hands the part written to the test, which waits for parts.
class PartsWriter : public ResponseWriter {
 public:
  // The parts so far once one of them holds `text`, or once the stream ended.
  std::vector<std::string> until(std::string_view text) {
    // Looks at the newest part alone, so wait for a picture after which no other is posted. If a
    // newer part came before this thread woke, an older text would no longer be found and the wait
    // would go on until the stream ends.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return ended_ || (!parts_.empty() && parts_.back().find(text) != std::string::npos);
    });
    return parts_;
  }
  // The stream's thread calls this after the handler has returned. It also frees a waiter whose
  // text will not come, which the last check of the stream test relies on.
  void ended() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

 protected:
  // The exchange empties the buffer, so each entry in parts_ holds what was written since the
  // flush before and not the whole stream so far.
  bool sendBuffered() override {
    std::lock_guard lock(mu_);
    parts_.push_back(std::exchange(body_, {}));
    cv_.notify_all();
    return true;
  }
  // The streaming handler has to get by with flushes here; if it tried to take over the
  // connection, the throw would break the test.
  std::unique_ptr<Conn> takeConnection() override { throw Error("kein Übernehmen"); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> parts_;
  bool ended_ = false;
};

// The viewer's picture stream: the picture of the moment first, then newer ones in the order
// they came, none twice (one posted while the stream was busy may be passed over for the
// next), each in a part of its own; the helper hears that someone watches. The session's end
// and the end of the request each end the stream.
TEST_F(RcTest, StreamSendsNewerPicturesInOrderUntilTheEndOfSessionOrRequest) {
  // An unknown session is refused before any streaming starts, so this call returns although no
  // thread is set aside for it.
  EXPECT_EQ(console(hRcStream, tech, "GET", "unbekannt").code, 404);
  // Each way of ending gets a session, writer and stop source of its own, since the first round
  // leaves its session ended.
  for (const bool bySessionEnd : {true, false}) {
    const Joined j = activeSession(tech);
    // Posted before the stream opens, so the first part shows that a viewer gets the current
    // picture at once and doesn't wait for the next one.
    picture(j.sid, j.token, "bild-0");
    PartsWriter w;
    std::stop_source stop;
    Request q = makeRequest("GET", "/api/rc/x/stream", {}, "");
    q.setPathValue("sid", j.sid);
    q.setStopToken(stop.get_token());
    // With this writer the handler stays in its loop until the stream is over, so it needs a
    // thread of its own. It uses w and q by reference; the join below comes before they go out of
    // scope.
    std::thread stream([&] {
      hRcStream(*app_, w, q, tech);
      w.ended();
    });
    ASSERT_EQ(w.until("bild-0").size(), 1u);
    EXPECT_TRUE(poll(j.sid, j.token).body["viewing"]);
    // Posted in a burst without waiting for the viewer, so the stream may skip some of them. Only
    // the last is certain to arrive, and the test waits for that one.
    for (int i = 1; i <= 20; ++i) picture(j.sid, j.token, "bild-" + std::to_string(i));
    const std::vector<std::string> parts = w.until("bild-20");
    int previous = -1;
    for (const std::string& part : parts) {
      const size_t at = part.find("\r\n\r\nbild-");
      ASSERT_TRUE(part.starts_with("--pelkarframe\r\nContent-Type: image/jpeg\r\n")) << part;
      ASSERT_NE(at, std::string::npos) << part;
      // The text found is 9 characters long, four for the blank line and five for "bild-", so the
      // number starts at 9 past it. stoi stops at the line end: "bild-12\r\n" gives 12.
      const int n = std::stoi(part.substr(at + 9));
      // Greater, not one greater: gaps are allowed, repeats and steps back are not. The start
      // value of -1 lets "bild-0" pass as the first.
      EXPECT_GT(n, previous) << part;
      EXPECT_TRUE(part.ends_with("bild-" + std::to_string(n) + "\r\n")) << part;
      previous = n;
    }
    EXPECT_EQ(previous, 20);
    if (bySessionEnd) {
      EXPECT_EQ(console(hRcEnd, tech, "POST", j.sid).code, 200);
    } else {
      // The session stays active in this round, so the request's stop token alone has to bring the
      // handler back; otherwise the join below would hang.
      stop.request_stop();
    }
    stream.join();
    // No part holds this text, but ended() has been called, so the wait returns at once. An equal
    // count shows that the stream closes without a final part.
    EXPECT_EQ(w.until("nie").size(), parts.size());  // nothing after the end
  }
}

// A writer that hands out a pushed stream, as the server does on a plain connection; the
// stream records what is pushed and can be closed as a viewer's hang-up closes it.
class PushWriter : public ResponseWriter {
 public:
  // Stands in for a viewer's connection. Clearing isOpen alone plays a hang-up, while end() also
  // sets ended, so the test can tell a viewer who left from a stream that was closed for them.
  struct Stream : PushedStream {
    std::mutex mu;
    std::vector<std::string> parts;
    bool isOpen = true, ended = false;
    // A closed stream takes nothing and returns false. Head, body and tail are joined into one
    // string so that a part can be compared whole; a null body counts as empty.
    bool push(std::string head, std::shared_ptr<const std::string> body,
              std::string_view tail) override {
      std::lock_guard lock(mu);
      if (!isOpen) return false;
      parts.push_back(head + (body ? *body : "") + std::string(tail));
      return true;
    }
    void end() override {
      std::lock_guard lock(mu);
      ended = true;
      isOpen = false;
    }
    bool open() const override { return isOpen; }
  };
  // Shared, because pushes go on after the handler has returned, while the test reads the parts
  // through this same object.
  std::shared_ptr<Stream> stream = std::make_shared<Stream>();
  std::shared_ptr<PushedStream> pushStream(std::chrono::milliseconds) override { return stream; }

 protected:
  bool sendBuffered() override { return true; }
  std::unique_ptr<Conn> takeConnection() override { throw Error("kein Übernehmen"); }
};

// Builds the exact bytes expected for one picture. For "bild-0" the length line says 6: it counts
// the picture alone, without the line end that closes the part.
std::string part(const std::string& picture) {
  return "--pelkarframe\r\nContent-Type: image/jpeg\r\nContent-Length: " +
         std::to_string(picture.size()) + "\r\n\r\n" + picture + "\r\n";
}

// On a plain connection the stream's handler returns at once and each poll's picture is
// pushed to the viewer: the picture of the moment first, each newer one once, none for a poll
// without one; a viewer that went away is dropped, and the session's end ends the others.
TEST_F(RcTest, PushedStreamGetsEachNewPictureOnceUntilTheSessionEnds) {
  const Joined j = activeSession(tech);
  picture(j.sid, j.token, "bild-0");
  // Runs on the test's own thread, unlike the flushed stream above. The request is gone when this
  // returns, so later pushes can't depend on it.
  auto open = [&](PushWriter& w) {
    Request q = makeRequest("GET", "/api/rc/x/stream", {}, "");
    q.setPathValue("sid", j.sid);
    hRcStream(*app_, w, q, tech);
  };
  PushWriter gone, stays;
  open(gone);
  // Checked without waiting: the current picture has been pushed by the time the handler returns.
  EXPECT_EQ(gone.stream->parts, std::vector<std::string>{part("bild-0")});
  EXPECT_TRUE(poll(j.sid, j.token).body["viewing"]);
  picture(j.sid, j.token, "bild-1");
  // Opened after "bild-1", so this viewer begins with that picture and doesn't get "bild-0",
  // although the other viewer did.
  open(stays);
  picture(j.sid, j.token, "bild-2");
  // A poll that carries no picture must not push the last one again; the list below would then end
  // with "bild-2" twice.
  poll(j.sid, j.token);
  EXPECT_EQ(gone.stream->parts,
            (std::vector<std::string>{part("bild-0"), part("bild-1"), part("bild-2")}));
  // The hang-up shows at the next picture: it reaches the other viewer alone, and this one keeps
  // its three parts.
  gone.stream->isOpen = false;
  picture(j.sid, j.token, "bild-3");
  EXPECT_EQ(gone.stream->parts.size(), 3u);
  EXPECT_EQ(stays.stream->parts,
            (std::vector<std::string>{part("bild-1"), part("bild-2"), part("bild-3")}));
  EXPECT_FALSE(stays.stream->ended);
  EXPECT_EQ(console(hRcEnd, tech, "POST", j.sid).code, 200);
  EXPECT_TRUE(stays.stream->ended);
  EXPECT_FALSE(gone.stream->ended);  // dropped before
  // A stream of a session that ended ends at once.
  PushWriter late;
  // The session had pictures, yet a viewer who comes after its end gets none of them, just the end
  // of the stream.
  open(late);
  EXPECT_TRUE(late.stream->ended);
  EXPECT_TRUE(late.stream->parts.empty());
}

TEST_F(RcTest, ViewOnlyAndRefusedConsent) {
  // Written straight to the store, since the policy route refuses a policy with missing keys. A
  // stored policy may be partial: here it sets three values and leaves the rest to the defaults.
  setPolicy(orgA, Json{{"allowControl", false}, {"record", true}, {"retentionDays", 30}});
  const Joined j = activeSession(tech);
  const Reply p = poll(j.sid, j.token);
  EXPECT_TRUE(p.body["viewOnly"]);
  EXPECT_TRUE(p.body["record"]);
  EXPECT_EQ(p.body["retention"], 30);
  // Even an empty list of events is refused, so the answer depends on the session being view-only
  // and not on what is sent.
  const Reply in = console(hRcInput, tech, "POST", j.sid, Json{{"events", Json::array()}});
  EXPECT_EQ(in.code, 403);
  EXPECT_EQ(in.error(), "Diese Sitzung ist auf „nur ansehen“ beschränkt");
  EXPECT_EQ(logged("rc.consent")[0].Detail, "anna (PC-01) hat zugestimmt – nur ansehen");

  // A recording session hands its picture to the recorder, off the request's thread.
  {
    std::lock_guard lock(hub().mu);
    // The counting trail sets no audit id when a session starts, so the test gives it one to find
    // the recorded picture by.
    hub().sessions.at(j.sid)->auditID = "audit-1";
  }
  picture(j.sid, j.token, "bild");
  // The recorder runs on another thread and may not be done when the post returns. The loop looks
  // every 10 ms for up to 60 s and gives up the trail's lock before sleeping, as rcRecord needs
  // it; after a timeout the size check below fails.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < end;) {
    {
      std::lock_guard lock(trail->mu);
      if (!trail->recorded.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(trail->mu);
    ASSERT_EQ(trail->recorded.size(), 1u);
    EXPECT_EQ(trail->recorded[0], (std::pair<std::string, std::string>{"audit-1", "bild"}));
    EXPECT_NE(trail->recordThreads[0], std::this_thread::get_id());
  }

  const Joined k = helloAndJoin(tech);
  // A body that can't be read must not pass for a yes. It is taken as a refusal, which ends the
  // session and is audited once, and the request still gets 200.
  EXPECT_EQ(helper(hRcConsent, k.sid, k.token, "kein JSON").code, 200);  // a refusal
  EXPECT_EQ(poll(k.sid, k.token).body["reason"], "Der Benutzer hat die Fernwartung abgelehnt");
  EXPECT_EQ(trail->audits[k.sid], 1);
  EXPECT_FALSE(logged("rc.consent").back().OK);
}

// Runs starts with a code against one customer's policy, one row for each rule. A refusal must
// name its flag, write one rc.denied event and leave the session waiting; a start that passes
// moves it to "consent".
TEST_F(RcTest, PolicyRefusalsOfACodeStart) {
  // Service hours are read in local time, so the zone has to be fixed: 18:00 UTC on 18 December is
  // 19:00 in Berlin, the first minute outside, and 17:59 UTC is the last one inside.
  ScopedTZ tz("Europe/Berlin");
  struct Case {
    const char* what;
    Json policy;
    const char* now;  // UTC; Berlin is one hour ahead in winter
    int confirmedMinutesAgo;
    bool secondFactor;
    Json start;
    int status;
    const char* flag;  // nullptr: the start passes
  };
  const Json hours{{"hours", "Mo-Fr 07:00-19:00"}};
  const Json reason{{"reason", "Drucker prüfen"}};
  // The limits are tested on both sides. A confirmation 10 minutes old passes and one of 11
  // doesn't; "  abcd  " is 8 characters long but 4 without its blanks, too few for a reason. Where
  // no second factor is needed, a confirmation from 60 minutes ago does no harm either.
  const Case cases[] = {
      {"Friday 19:00", hours, "2026-12-18T18:00:00Z", 0, true, reason, 409, "outsideHours"},
      {"Friday 19:00, emergency", hours, "2026-12-18T18:00:00Z", 0, true,
       Json{{"reason", "NOTFALL: Server steht"}, {"emergency", true}}, 200, nullptr},
      {"Friday 18:59", hours, "2026-12-18T17:59:00Z", 0, true, reason, 200, nullptr},
      {"no second factor", Json::object(), "2026-12-16T10:00:00Z", 0, false, reason, 403,
       "needMFA"},
      {"old confirmation", Json::object(), "2026-12-16T10:00:00Z", 11, true, reason, 401, "reauth"},
      {"confirmation of 10 minutes", Json::object(), "2026-12-16T10:00:00Z", 10, true, reason, 200,
       nullptr},
      {"four characters", Json::object(), "2026-12-16T10:00:00Z", 0, true,
       Json{{"reason", "  abcd  "}}, 400, "needReason"},
      {"no second factor needed", Json{{"requireMFA", false}}, "2026-12-16T10:00:00Z", 60, false,
       reason, 200, nullptr},
      {"ticket needed", Json{{"requireTicket", true}}, "2026-12-16T10:00:00Z", 0, true, reason, 400,
       "needTicket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the customer's whole policy, so no row inherits a setting from the row before.
    setPolicy(orgA, c.policy);
    app_->store().Write([&](Tx& tx) {
      if (c.secondFactor) {
        tx.Secrets()["totp:tech1"] = "JBFHX9CSUMMI2IFV";
      } else {
        tx.Secrets()["totp:tech1"] = "";
      }
    });
    // The clock is set before the hello, so the session's age starts within its row. The rows go
    // back from the 18th to the 16th, which a session kept from an earlier row would not survive
    // sensibly.
    now = at(c.now);
    tech.Confirmed = now.add(-minutes(c.confirmedMinutesAgo));
    // Lower case and a trailing blank still find PC-01; the customer id checked at the end of a
    // passing row proves the match.
    const Reply h = hello(Json{{"computer", "pc-01 "}}.dump());
    // The log grows from row to row, so the test compares with the count before the start and not
    // with a fixed number.
    const size_t deniedBefore = logged("rc.denied").size();
    Json body = c.start;
    body["code"] = h.body["code"];
    const Reply r = console(hRcConnect, tech, "POST", "", body);
    EXPECT_EQ(r.code, c.status) << r.raw;
    std::lock_guard lock(hub().mu);
    const rcSession& s = *hub().sessions.at(h.body["sid"]);
    if (c.flag) {
      EXPECT_EQ(r.body[c.flag], true) << r.raw;
      EXPECT_EQ(s.State, "waiting");
      EXPECT_EQ(logged("rc.denied").size(), deniedBefore + 1);
      if (c.status == 409) {
        EXPECT_EQ(r.body["hours"], "Mo-Fr 07:00-19:00");
      }
    } else {
      EXPECT_EQ(s.State, "consent");
      EXPECT_EQ(s.OrgID, orgA);
    }
  }
  // Puts the clock and the confirmation back to values that pass, so the switched-off policy is
  // the one reason left for the refusal.
  now = at("2026-12-16T10:00:00Z");
  setPolicy(orgA, Json{{"enabled", false}});
  tech.Confirmed = now;
  const Reply h = hello("{\"computer\":\"PC-01\"}", "10.2.0.1:1");
  const Reply off = console(hRcConnect, tech, "POST", "",
                            Json{{"code", h.body["code"]}, {"reason", "Drucker prüfen"}});
  EXPECT_EQ(off.code, 403);
  EXPECT_EQ(off.error(), "Fernwartung ist für Bäckerei Korn laut Richtlinie nicht freigegeben");
  // PC-B belongs to the second customer, and the technician's account lists only the first. The
  // customer comes from the computer name in the hello, so a correct code doesn't help.
  const Reply hb = hello("{\"computer\":\"PC-B\"}", "10.2.0.2:1");
  const Reply foreign = console(hRcConnect, tech, "POST", "",
                                Json{{"code", hb.body["code"]}, {"reason", "Drucker prüfen"}});
  EXPECT_EQ(foreign.code, 403);
  EXPECT_EQ(foreign.error(), "Dieser Kunde ist Ihrem Konto nicht zugeordnet");
}

TEST_F(RcTest, CodesBlankedOldAndWrongCodesAndTheProfile) {
  const Reply h = hello("{}");
  const std::string code = h.body["code"];
  const std::string spaced = code.substr(0, 3) + " " + code.substr(3);
  Perm enduser = tech;
  enduser.Profiles = {"analyst"};
  // The code is right, but the profile isn't allowed to connect. This try does not count as a
  // wrong code, as the tally further down shows.
  EXPECT_EQ(console(hRcConnect, enduser, "POST", "", Json{{"code", spaced}}).code, 403);

  // Half an hour old: no longer joinable, and a wrong code of its own.
  now = now.add(minutes(30));
  tech.Confirmed = now;
  // Thirty minutes of silence are past the 45 s a helper may stay quiet, so this poll leaves the
  // age of the code as the one reason for the refusal.
  poll(h.body["sid"], h.body["token"]);  // the helper still polls
  Json body{{"code", spaced}, {"reason", "Drucker prüfen"}};
  const Reply old = console(hRcConnect, tech, "POST", "", body);
  EXPECT_EQ(old.code, 404);
  EXPECT_EQ(old.error(),
            "Kein wartendes Hilfe-Programm mit diesem Code. Code prüfen – er gilt 30 Minuten.");
  const Reply fresh = hello("{}");
  body["code"] = fresh.body["code"].get<std::string>().substr(0, 3) + " " +
                 fresh.body["code"].get<std::string>().substr(3);
  // The expired code counted as the first wrong try and these seven make eight, each still
  // answered with 404. The ninth try is blocked although its code is right, so the block is
  // checked before the code.
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(console(hRcConnect, tech, "POST", "", Json{{"code", "000000"}}).code, 404);
  }
  const Reply blocked = console(hRcConnect, tech, "POST", "", body);
  EXPECT_EQ(blocked.code, 429);
  EXPECT_EQ(blocked.error(), "Zu viele falsche Codes – bitte 10 Minuten warten");
  // The block belongs to the user id, not to the code or the hub. A second technician joins with
  // the same code, but needs a second factor stored under their own id, as the default policy asks
  // for one.
  Perm second = tech;
  second.UserID = "tech2";
  second.Confirmed = now;
  app_->store().Write([&](Tx& tx) { tx.Secrets()["totp:tech2"] = "X"; });
  EXPECT_EQ(console(hRcConnect, second, "POST", "", body).code, 200);  // "123 456" joins
}

// Covers sessions that start from the console instead of from a code, and the cleanup of helpers
// that have gone quiet. Each step sets the clock and then lets a hello apply the limits.
TEST_F(RcTest, AgentRequestWaitsForItsHelperAndSilentHelpersEnd) {
  const Reply r =
      console(hRcRequest, tech, "POST", "", Json{{"device", pcA}, {"reason", "Drucker prüfen"}});
  ASSERT_EQ(r.code, 200) << r.raw;
  // The token goes to the computer's agent through the stored rcRequest, and the technician's
  // answer must not carry it: whoever holds it can speak as the helper, consent included.
  EXPECT_FALSE(r.body.contains("token"));
  EXPECT_EQ(r.body["computer"], "PC-01");
  EXPECT_EQ(r.body["user"], "anna");
  const std::string sid = r.body["sid"];
  const Json pending =
      app_->store().Read([&](const Tx& tx) { return tx.Get(pcA)->P.at("rcRequest"); });
  EXPECT_EQ(pending["sid"], sid);
  EXPECT_EQ(pending["token"].get<std::string>().size(), 32u);
  EXPECT_EQ(pending["tech"], "Tina Technik");
  EXPECT_EQ(pending["at"], "2026-12-16T10:00:00Z");
  EXPECT_EQ(console(hRcRequest, tech, "POST", "", Json{{"device", pcB}}).code, 400);

  // Moving the clock changes no session by itself, so the hello has to come before the lookup. The
  // result is "weg" once the session has left the map.
  auto state = [&](const std::string& id) {
    hello("{}", "10.9.9.9:1");  // any hello runs the cleanup
    std::lock_guard lock(hub().mu);
    auto it = hub().sessions.find(id);
    return it == hub().sessions.end() ? std::string("weg") : it->second->State;
  };
  const Time start = now;
  now = start.add(seconds(60));
  // 60 s would be too long for a helper that has polled before, which may be silent for 45 s. A
  // request still waiting for its first contact gets longer and is ended by 91 s.
  EXPECT_EQ(state(sid), "consent");  // the agent has not reported yet
  now = start.add(seconds(91));
  EXPECT_EQ(state(sid), "ended");
  EXPECT_EQ(trail->audits[sid], 1);

  // A helper that stops polling: ended after more than 45 s, gone after more than 10 minutes.
  const Reply h = hello("{}");
  const std::string hs = h.body["sid"], ht = h.body["token"];
  poll(hs, ht);
  const Time last = now;
  now = last.add(seconds(45));
  EXPECT_EQ(state(hs), "waiting");
  now = last.add(seconds(46));
  EXPECT_EQ(state(hs), "ended");
  {
    std::lock_guard lock(hub().mu);
    // An ended session stays in the map for a while with its reason, so that it can still be
    // looked up.
    EXPECT_EQ(hub().sessions.at(hs)->EndReason, "Verbindung zum Hilfe-Programm verloren");
  }
  // The 10 minutes run from the last poll, not from the end of the session: it ended by 46 s after
  // that poll, yet it is gone at 10 minutes and 1 second, when a count from its end would still
  // keep it.
  now = last.add(minutes(10));
  EXPECT_EQ(state(hs), "ended");
  now = last.add(minutes(10) + seconds(1));
  EXPECT_EQ(state(hs), "weg");
  EXPECT_EQ(poll(hs, ht).code, 404);
  // The cleanup met this session again after ending it, and later removed it, without a second
  // audit.
  EXPECT_EQ(trail->audits[hs], 1);
  EXPECT_EQ(trail->auditsWithoutLock, 0);
}

// Visibility follows the customer that the computer name leads to. A name that matches no computer
// has no customer to protect, so the technician sees that helper too and can pick it up.
TEST_F(RcTest, TheListShowsWaitingHelpersOnlyToThoseWhoSeeTheirCustomer) {
  const Reply a = hello(R"({"computer":"PC-01"})");
  const Reply b = hello(R"({"computer":"pc-b"})");
  const Reply none = hello(R"({"computer":"Unbekannt"})");
  auto sids = [&](const Perm& p) {
    std::set<std::string> out;
    const Reply r = console(hRcSessions, p, "GET");
    for (const Json& row : r.body) out.insert(row["sid"].get<std::string>());
    return out;
  };
  EXPECT_EQ(sids(tech), (std::set<std::string>{a.body["sid"], none.body["sid"]}));
  Perm admin = tech;
  admin.UserID = "admin1";
  // The copy still lists just the first customer; it is the admin profile that brings the second
  // customer's helper into view.
  admin.Profiles = {"admin"};
  EXPECT_EQ(sids(admin), (std::set<std::string>{a.body["sid"], b.body["sid"], none.body["sid"]}));

  // A joined session is listed to its technician alone, marked as theirs.
  const Reply c = console(hRcConnect, tech, "POST", "",
                          Json{{"code", a.body["code"]}, {"reason", "Drucker prüfen"}});
  ASSERT_EQ(c.code, 200) << c.raw;
  // Joining takes the session off even the admin's list, so the admin profile widens the view of
  // waiting helpers but not of other people's sessions.
  EXPECT_EQ(sids(admin), (std::set<std::string>{b.body["sid"], none.body["sid"]}));
  for (const Json& row : console(hRcSessions, tech, "GET").body) {
    // The key is absent from foreign rows, not false, so a reader has to test whether it is there.
    EXPECT_EQ(row.contains("mine"), row["sid"] == a.body["sid"]);
  }
}

TEST_F(RcTest, PolicyRoutesTakeOnlyWholePolicies) {
  Perm admin = tech;
  admin.Profiles = {"admin"};
  // Nothing is stored for this customer yet, so the answer holds the defaults and an empty
  // changedBy.
  const Reply def = console(hRCPolicy, admin, "GET", "", nullptr, "/api/rc/policy?org=" + orgA);
  ASSERT_EQ(def.code, 200) << def.raw;
  EXPECT_EQ(def.body["changedBy"], "");
  EXPECT_EQ(def.body["policy"].size(), 14u);
  EXPECT_TRUE(def.body["canEdit"]);
  // A customer outside the technician's account gets a request to choose one, not a message that
  // this customer exists but is closed to them.
  EXPECT_EQ(console(hRCPolicy, tech, "GET", "", nullptr, "/api/rc/policy?org=" + orgB).error(),
            "Kunde wählen");

  // The route takes complete policies, so the test starts from the full defaults and changes two
  // values.
  Json full = def.body["policy"];
  full["requireMFA"] = false;
  full["hours"] = "Mo-Fr 08:00-16:00";
  auto put = [&](const Perm& p, const Json& policy) {
    return console(hRCPolicy, p, "PUT", "", Json{{"org", orgA}, {"policy", policy}},
                   "/api/rc/policy");
  };
  EXPECT_EQ(put(tech, full).code, 403);  // "incident" may not edit
  const Reply saved = put(admin, full);
  ASSERT_EQ(saved.code, 200) << saved.raw;
  EXPECT_FALSE(saved.body["policy"]["requireMFA"]);
  EXPECT_EQ(saved.body["changedBy"], "Tina Technik");
  // One event for two calls: the refused change of the technician left no rc.policy entry, the
  // admin's saved one did.
  EXPECT_EQ(logged("rc.policy").size(), 1u);

  Json missing = full;
  // A missing key must be an error. If it fell back to a default, a client that doesn't know a
  // setting could reset it unnoticed.
  missing.erase("requireMFA");
  Json wrongType = full;
  wrongType["maxMinutes"] = "60";
  Json tooLong = full;
  tooLong["unattended"] = true;
  tooLong["unattendedBy"] = "Frau Korn";
  // Two years after the test's clock, where one year is the most allowed.
  tooLong["unattendedUntil"] = "2028-12-16";
  // Copied from the policy above to keep unattended access switched on. The date is moved to
  // within the year, so the blank name is the one thing left to refuse.
  Json noBy = tooLong;
  noBy["unattendedBy"] = " ";
  noBy["unattendedUntil"] = "2027-01-01";
  Json range = full;
  range["idleMinutes"] = 241;
  Json hours = full;
  hours["hours"] = "Sa-So 08:00-12:00";
  const struct {
    Json policy;
    int status;
    const char* error;
  } bad[] = {
      {missing, 400, "ungültige Anfrage"},
      {wrongType, 400, "ungültige Anfrage"},
      {tooLong, 400, "Unbeaufsichtigter Zugriff: „gültig bis“ angeben (höchstens ein Jahr)"},
      {noBy, 400, "Unbeaufsichtigter Zugriff: Name der freigebenden Person beim Kunden angeben"},
      {range, 400,
       "Werte außerhalb des zulässigen Bereichs (Dauer 5–720 Min., Inaktivität 0–240 Min., "
       "Aufbewahrung 1–365 Tage)"},
      {hours, 400, "Servicezeiten: Format „Mo-Fr 07:00-19:00“"},
  };
  for (const auto& c : bad) {
    const Reply r = put(admin, c.policy);
    EXPECT_EQ(r.code, c.status);
    EXPECT_EQ(r.error(), c.error);
  }
  // Read from the store after the refusals: a write by the row without requireMFA or by the one
  // with weekend hours would show in these two values.
  const Json stored =
      app_->store().Read([&](const Tx& tx) { return tx.Get(orgA)->P.at("rcPolicy"); });
  EXPECT_EQ(stored["requireMFA"], false);
  EXPECT_EQ(stored["hours"], "Mo-Fr 08:00-16:00");
  // The id exists but is a computer's, so the route has to check the class of the object and not
  // just that there is one.
  const Reply notOrg =
      console(hRCPolicy, admin, "PUT", "", Json{{"org", pcA}, {"policy", full}}, "/api/rc/policy");
  EXPECT_EQ(notOrg.code, 404);
}

// Tests the two halves of the service hours apart, as inHours also has to cope with stored texts
// that validHours refuses. The start counts as inside and the end doesn't; a blank text means no
// limit, so Saturday at three in the morning passes.
TEST(RcHours, InsideAndValidAsTables) {
  ScopedTZ tz("Europe/Berlin");
  const struct {
    const char* hours;
    const char* local;  // Berlin wall clock in winter (+01:00)
    bool inside;
  } inside[] = {
      {"Mo-Fr 07:00-19:00", "2026-12-18T18:59:00+01:00", true},  // Friday
      {"Mo-Fr 07:00-19:00", "2026-12-18T19:00:00+01:00", false},
      {"Mo-Fr 07:00-19:00", "2026-12-19T10:00:00+01:00", false},  // Saturday
      {"Mo-Fr 07:00-19:00", "2026-12-14T07:00:00+01:00", true},   // Monday
      {"Sa-So 08:00-12:00", "2026-12-19T10:00:00+01:00", false},  // stored: never matches
      {"So 08:00-12:00, Sa 08:00-12:00", "2026-12-20T10:00:00+01:00", true},
      {"mo-di-mi 08:00-12:00", "2026-12-15T10:00:00+01:00", false},  // Mondays only
      {"mo-di-mi 08:00-12:00", "2026-12-14T10:00:00+01:00", true},
      {"Montag-Freitag 08:00-16:00", "2026-12-16T15:59:00+01:00", true},
      {"Mo 00:00-24:00", "2026-12-14T23:59:00+01:00", true},
      {"  ", "2026-12-19T03:00:00+01:00", true},
  };
  for (const auto& c : inside) {
    EXPECT_EQ(inHours(c.hours, at(c.local)), c.inside) << c.hours << " " << c.local;
  }
  const std::string format = "Servicezeiten: Format „Mo-Fr 07:00-19:00“";
  // An empty error means that the text is accepted. 24:00 is allowed as an end but 24:30 isn't,
  // and a span over midnight is refused. "Mo - Fr" fails because its blanks split the days into
  // separate fields, and the unknown day appears in lower case in the message.
  const struct {
    const char* hours;
    std::optional<std::string> error;
  } valid[] = {
      {"", std::nullopt},
      {"Montag-Freitag 08:00-16:00", std::nullopt},
      {"Mo-Fr 07:00-19:00, Sa 08:00-12:00", std::nullopt},
      {"Mo 00:00-24:00", std::nullopt},
      {"22:00-06:00", format},  // one field only
      {"Mo 22:00-06:00", "Servicezeiten: Uhrzeit „22:00-06:00“ ungültig"},
      {"Mo 7-19", "Servicezeiten: Uhrzeit „7-19“ ungültig"},
      {"Mo 07:00-19:60", "Servicezeiten: Uhrzeit „07:00-19:60“ ungültig"},
      {"Mo 07:00-24:30", "Servicezeiten: Uhrzeit „07:00-24:30“ ungültig"},
      {"Mo - Fr 07:00-19:00", format},
      {"Sa-So 08:00-12:00", format},
      {"mo-di-mi 08:00-12:00", format},
      {"Mo-Xy 08:00-12:00", "Servicezeiten: unbekannter Tag „xy“"},
  };
  for (const auto& c : valid) EXPECT_EQ(validHours(c.hours), c.error) << c.hours;
}

TEST(RcEvent, JsonLeavesOutEmptyKeysAndReadsWithoutCase) {
  rcEvent e;
  // With just the type set, zero numbers, empty texts and false flags are left out, so a reader
  // has to take a missing key as that value.
  e.T = "down";
  EXPECT_EQ(rcEventJson(e).dump(), R"({"t":"down"})");
  // Mixed-case keys are matched, and "map" with a text instead of a flag leaves the field false
  // rather than failing the whole event.
  const rcEvent r = rcEventFrom(
      Json{{"T", "key"}, {"X", 0.25}, {"b", 2}, {"Key", "Enter"}, {"DOWN", true}, {"map", "ja"}});
  EXPECT_EQ(r.T, "key");
  EXPECT_EQ(r.X, 0.25);
  EXPECT_EQ(r.B, 2);
  EXPECT_EQ(r.Key, "Enter");
  EXPECT_TRUE(r.Down);
  EXPECT_FALSE(r.Map);
  // Writing the event back gives lower-case keys, whatever their case was on reading, and drops
  // the map flag because it stayed false.
  EXPECT_EQ(rcEventJson(r),
            (Json{{"t", "key"}, {"x", 0.25}, {"b", 2}, {"key", "Enter"}, {"down", true}}));
}

}  // namespace
}  // namespace pelkar::testing
