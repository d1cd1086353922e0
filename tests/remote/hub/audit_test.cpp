// The trail of remote-support sessions (the RemoteSession object, ticket log, security
// events), the recordings with their routes and purge, the watchdog, and the monthly report
// and portal list, over the real auditor with the hub's clock moved.
#include <date/date.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "base/fs.h"
#include "base/jpeg.h"
#include "base/local_time.h"
#include "hub_fixture.h"
#include "model/events.h"
#include "remote/hub/audit.h"
#include "remote/hub/recording.h"
#include "remote/hub/report.h"
#include "store/crypt.h"
#include "support/scoped_tz.h"

namespace pelkar::testing {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Builds a picture of one even shade by setting all four bytes of each pixel to it. The tests rely
// on equal arguments giving equal bytes: a recorded frame is compared with a second call of
// jpegOf(0), and a repeated picture has to count as unchanged.
std::string jpegOf(uint8_t shade, int w = 16, int h = 16) {
  std::vector<uint8_t> pix(size_t(w) * h * 4, shade);
  std::string out;
  jpegEncoder().appendRGBA(out, pix.data(), w, h, size_t(w) * 4, 80);
  return out;
}

// Runs a shell command and returns what it wrote to stdout. The exit status is dropped, so callers
// judge the text alone and append 2>&1 where an error message should spoil the comparison. If the
// shell cannot be started the result is empty.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  pclose(f);
  return out;
}

// Fixture that puts the app's real auditor behind the hub and adds one ticket of orgA. The auditor
// writes on its own thread, so the helpers that look at session objects drain it first.
class AuditTest : public RcTest {
 protected:
  void SetUp() override {
    RcTest::SetUp();
    auditor = app_->attached().find<rcAuditHolder>()->auditor;
    // From here on the hub reports its sessions to the same auditor that the tests drain. This has
    // to be set before a test opens a session.
    hub().trail = auditor;
    app_->store().Write([&](Tx& tx) {
      Obj t;
      t.Class = "Incident";
      t.P["title"] = "Drucker defekt";
      t.Rel["org"] = {orgA};
      // The monthly report shows this number as "Ticket IR7".
      t.Num = 7;
      ticket = tx.Add(std::move(t))->ID;
    });
  }

  // Returns the session object with the latest start, or null when there is none. Without the
  // drain, the record of a session just started or ended could still be waiting on the auditor's
  // thread.
  const Obj* sessionObj() {
    auditor->drain();
    const Obj* found = nullptr;
    app_->store().Read([&](const Tx& tx) {
      // The newest by its start: objects made within one second share their creation time.
      for (const Obj* o : tx.Live("RemoteSession")) {
        // Written as "not earlier" so that a tie goes to the object visited later; a plain "later
        // than" would keep the first of two sessions with the same start.
        if (!found || !(o->T("start") < found->T("start"))) found = o;
      }
    });
    return found;
  }
  size_t sessionCount() {
    auditor->drain();
    return app_->store().Read([](const Tx& tx) { return tx.Live("RemoteSession").size(); });
  }
  // Opens a session as the helper and joins it by its code, naming the fixture's ticket. The
  // computer name is sent in lower case with a trailing blank on purpose, so that matching it to
  // pcA is tested along the way.
  Joined joinWithTicket(const Perm& p) {
    const Reply h =
        hello(Json{{"computer", "pc-01 "}, {"user", "anna"}, {"os", "Windows 11"}}.dump());
    Joined j{h.body["sid"], h.body["token"], h.body["code"]};
    const Reply c =
        console(hRcConnect, p, "POST", "",
                Json{{"code", j.code}, {"reason", "Drucker prüfen"}, {"workItem", ticket}});
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so do not
    // compile in a function that returns one.
    EXPECT_EQ(c.code, 200) << c.raw;
    return j;
  }
  std::string recFile(const std::string& auditID) { return rcRecordingsOf(*app_).path(auditID); }

  std::shared_ptr<rcAuditor> auditor;
  std::string ticket;
};

// Follows one session from the join to the end and checks each trace it leaves: the session
// object, two entries in the ticket's log, and one security event each for start, consent and end.
TEST_F(AuditTest, ACodeSessionLeavesItsObjectLogEntriesAndEvents) {
  // The consent text shows wall-clock time while the object's start stays in UTC. With Berlin one
  // hour ahead in December, the same moment must read 14:03:07 in one and 13:03:07Z in the other.
  ScopedTZ tz("Europe/Berlin");
  now = at("2026-12-16T13:03:07Z");  // 14:03:07 in Berlin
  tech.Confirmed = now;
  Joined j = joinWithTicket(tech);
  ASSERT_EQ(helper(hRcConsent, j.sid, j.token, R"({"allow":true})").code, 200);
  // 149 seconds are rounded down to 2 minutes, and the object, the ticket log and the event must
  // all show that same figure. The second session below lasts 150 seconds and gives 3.
  now = now.add(minutes(2) + seconds(29));
  ASSERT_EQ(console(hRcEnd, tech, "POST", j.sid).code, 200);
  const Obj* o = sessionObj();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->S("result"), "Durchgeführt – Vom Techniker beendet");
  EXPECT_EQ(o->S("consent"), "zugestimmt 14:03:07 durch anna");
  EXPECT_EQ(o->I("durationMin"), 2);
  EXPECT_EQ(o->S("displayName"), "Fernwartung pc-01 (anna)");
  EXPECT_EQ(o->S("mode"), "ansehen und steuern");
  EXPECT_FALSE(o->B("recording"));
  EXPECT_EQ(o->R1("computer"), pcA);  // found without regard to case and blanks
  EXPECT_EQ(o->R1("org"), orgA);
  EXPECT_EQ(o->R1("workItem"), ticket);
  EXPECT_EQ(o->S("start"), "2026-12-16T13:03:07Z");
  app_->store().Read([&](const Tx& tx) {
    const Obj* t = tx.Get(ticket);
    ASSERT_EQ(t->Log.size(), 2u);
    EXPECT_EQ(t->Log[0].Text, "Fernwartung zu pc-01 (anna) angefragt");
    EXPECT_EQ(t->Log[1].Text, "Fernwartung beendet (2 Min.): Vom Techniker beendet");
    EXPECT_TRUE(t->Log[1].Private);
    EXPECT_EQ(std::string(t->Log[1].By), "Tina Technik");
  });
  EXPECT_EQ(logged("rc.start").size(), 1u);
  EXPECT_EQ(logged("rc.consent").size(), 1u);
  const auto ends = logged("rc.end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0].OK);
  EXPECT_EQ(ends[0].Detail, "pc-01 (anna): Vom Techniker beendet – 2 Min., 0 Eingaben");

  // Half a minute rounds up.
  j = joinWithTicket(tech);
  ASSERT_EQ(helper(hRcConsent, j.sid, j.token, R"({"allow":true})").code, 200);
  now = now.add(minutes(2) + seconds(30));
  ASSERT_EQ(console(hRcEnd, tech, "POST", j.sid).code, 200);
  EXPECT_EQ(sessionObj()->I("durationMin"), 3);
}

// A session is only audited once a technician has joined. The first one here ends with the helper
// alone and leaves neither object nor event; the second is joined and then refused, which leaves
// both.
TEST_F(AuditTest, UnjoinedAndRefusedSessions) {
  const Reply h = hello(Json{{"computer", "PC-01"}, {"user", "anna"}}.dump());
  ASSERT_EQ(helper(hRcHelperEnd, h.body["sid"], h.body["token"], "{}").code, 200);
  EXPECT_EQ(sessionCount(), 0u);
  EXPECT_TRUE(logged("rc.end").empty());

  const Joined j = helloAndJoin(tech);
  ASSERT_EQ(helper(hRcConsent, j.sid, j.token, R"({"allow":false})").code, 200);
  const Obj* o = sessionObj();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->S("result"), "Der Benutzer hat die Fernwartung abgelehnt");
  EXPECT_EQ(o->S("consent"), "keine Zustimmung");
  EXPECT_FALSE(o->B("recording"));
  // The property is missing altogether, not stored as 0, since a refused session never ran.
  EXPECT_FALSE(o->P.count("durationMin"));
  const auto ends = logged("rc.end");
  ASSERT_EQ(ends.size(), 1u);
  // A refusal is still logged as an end, but marked as not successful.
  EXPECT_FALSE(ends[0].OK);
}

TEST_F(AuditTest, ATicketWithoutCustomerGivesNoOrgWhenNothingElseHasOne) {
  std::string bare;
  app_->store().Write([&](Tx& tx) { bare = add(tx, "Incident", {{"title", "ohne Kunde"}})->ID; });
  // tech sees only orgA, and this ticket belongs to no customer, so the technician is given all of
  // them here.
  Perm all = tech;
  all.AllOrgs = true;
  const Reply h = hello(Json{{"computer", "Unbekannt-9"}, {"user", "bob"}}.dump());
  const Reply c =
      console(hRcConnect, all, "POST", "",
              Json{{"code", h.body["code"]}, {"reason", "Prüfung"}, {"workItem", bare}});
  ASSERT_EQ(c.code, 200) << c.raw;
  const Obj* o = sessionObj();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->R1("workItem"), bare);
  // The customer could come from the computer or from the ticket. The computer is unknown and the
  // ticket has none, so the relation stays empty and the session is recorded all the same.
  EXPECT_TRUE(o->R1("org").empty());
  EXPECT_TRUE(o->R1("computer").empty());
}

// Takes a recording through its whole life: which pictures are kept, what the end record says
// about them, how the file looks on disk, and who may read it back through the routes.
TEST_F(AuditTest, RecordingsAreSealedThinnedAndReplayedBehindAFreshConfirmation) {
  setPolicy(orgA, Json{{"record", true}, {"retentionDays", 30}});
  const Joined j = activeSession(tech);
  // Pictures are recorded under the session's audit object, which the auditor's thread makes.
  auditor->drain();
  // A picture every second, changing each time: one in two is kept.
  for (int i = 0; i < 10; ++i) {
    // Pictures arrive at seconds 0 to 9, each of a different shade. Those at 0, 2, 4, 6 and 8 are
    // kept; the others come only one second after a kept one.
    ASSERT_EQ(picture(j.sid, j.token, jpegOf(uint8_t(20 * i))).code, 200);
    // The hub hands pictures to its task thread, which reads the clock when it records: let
    // each arrive before the clock moves.
    drainHub();
    now = now.add(seconds(1));
  }
  // An unchanged picture waits for 30 seconds.
  const std::string same = jpegOf(7);
  for (int i = 0; i < 8; ++i) {
    // The same picture arrives at seconds 10, 15 and so on up to 45. The one at 10 differs from
    // the last kept picture and is recorded; the next is the one at 40, 30 seconds later. Together
    // with the five before, that makes 7.
    picture(j.sid, j.token, same);
    drainHub();
    now = now.add(seconds(5));
  }
  ASSERT_EQ(console(hRcEnd, tech, "POST", j.sid).code, 200);
  const Obj* o = sessionObj();
  ASSERT_NE(o, nullptr);
  const std::string id = o->ID;
  EXPECT_TRUE(o->B("recording"));
  EXPECT_EQ(o->I("recordingFrames"), 7);  // 5 of the changing ones, the same one twice
  // The size is given in whole megabytes, so seven tiny pictures come out as 0.
  EXPECT_EQ(o->I("recordingMB"), 0);
  // The retention period counts from the end of the session. The clock has not moved since then,
  // so now is still that moment.
  EXPECT_EQ(o->T("recordingUntil"), now.add(std::chrono::hours(24 * 30)).truncateToSeconds());
  EXPECT_NE(logged("rc.end").back().Detail.find(", Aufzeichnung 7 Bilder"), std::string::npos);

  const std::string file = recFile(id);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dirName(file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(readFile(file).substr(0, 8), "PLKREC1\n");

  // An outside reader with the documented key derivation opens every frame to a JPEG.
  const std::string keyFile = dir_.dataDir() + "/datakey.bin";
  // The script gets the store's raw data key and derives the recording key itself, so the check
  // does not lean on the code that wrote the file.
  writeFileAtomic(keyFile, app_->store().key());
  const std::string script = dir_.dataDir() + "/open.py";
  // The script fixes the file layout: eight bytes of magic, then records made of a 12-byte
  // big-endian header (a 64-bit number and a 32-bit length) and the sealed picture. The seal
  // starts with its 12-byte nonce and is bound to the audit id as associated data. Changing any of
  // these makes existing recordings unreadable for such a reader.
  writeFileAtomic(script, R"(import sys, struct, subprocess
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = HKDF(hashes.SHA256(), 32, None, b"Pelkar/aufzeichnung").derive(open(sys.argv[1], "rb").read())
data = open(sys.argv[2], "rb").read()
assert data[:8] == b"PLKREC1\n"
off, n = 8, 0
while off < len(data):
    at, ln = struct.unpack(">QI", data[off:off + 12])
    sealed = data[off + 12:off + 12 + ln]
    jpeg = AESGCM(key).decrypt(sealed[:12], sealed[12:], sys.argv[3].encode())
    subprocess.run(["djpeg", "-outfile", "/dev/null"], input=jpeg, check=True)
    off += 12 + ln
    n += 1
print(n)
)");
  // A frame that does not decrypt or decode raises an exception in the script. Its traceback lands
  // in the output through 2>&1, so the comparison fails and shows the cause.
  EXPECT_EQ(run("python3 " + script + " " + keyFile + " " + file + " " + id + " 2>&1"), "7\n");

  // The routes: advop with a fresh confirmation.
  Perm op = tech;
  op.Profiles = {"advop"};
  // The confirmation is stamped with the real time, not with the fixture's moved clock, and the
  // stale one further down is measured back from the real time as well.
  op.Confirmed = Time::now();
  Request q = makeRequest("GET", "/api/rc-recordings/" + id);
  // The handlers are called directly, without a router to fill in the path values, so the test
  // sets them by hand.
  q.setPathValue("id", id);
  Reply r = guarded([&](ResponseRecorder& w) { hRecIndex(*app_, w, q, op); });
  ASSERT_EQ(r.code, 200) << r.raw;
  ASSERT_EQ(r.body["frames"].size(), 7u);
  ASSERT_EQ(logged("rc.recording").size(), 1u);
  EXPECT_EQ(logged("rc.recording")[0].Detail, "angesehen: Fernwartung PC-01 (anna)");
  // Fetches one frame and returns status and raw body. The body is a JPEG or plain text, so it is
  // taken from the recorder as it is and not read as JSON.
  auto frame = [&](const Perm& p, const std::string& n) {
    Request fq = makeRequest("GET", "/api/rc-recordings/" + id + "/" + n);
    fq.setPathValue("id", id);
    fq.setPathValue("n", n);
    ResponseRecorder w;
    hRecFrame(*app_, w, fq, p);
    return std::make_pair(w.code(), w.body());
  };
  const auto first = frame(op, "0");
  EXPECT_EQ(first.first, 200);
  EXPECT_EQ(first.second, jpegOf(0));
  EXPECT_EQ(frame(op, "abc").second, jpegOf(0));  // not a number: the first
  // Seven frames have the indexes 0 to 6, so 7 is the first one past the end. A number out of
  // range gives 404, unlike text that is no number.
  EXPECT_EQ(frame(op, "7"), std::make_pair(404, std::string("nicht gefunden\n")));
  EXPECT_EQ(frame(op, "-1").first, 404);

  Perm stale = op;
  // Eleven minutes are already too old. The index then answers 401 and asks for a new
  // confirmation, while the frame route gives a plain 404.
  stale.Confirmed = Time::now().add(-minutes(11));
  r = guarded([&](ResponseRecorder& w) { hRecIndex(*app_, w, q, stale); });
  EXPECT_EQ(r.code, 401);
  EXPECT_EQ(r.body["reauth"], true);
  EXPECT_EQ(frame(stale, "0"), std::make_pair(404, std::string("nicht verfügbar\n")));
  Perm foreign = op;
  foreign.Orgs = {orgB};
  // tech lacks the advop profile, and foreign has it but sees only orgB. Both get the answer for a
  // recording that does not exist, so the reply does not reveal that there is one.
  for (const Perm& p : {tech /* incident */, foreign}) {
    r = guarded([&](ResponseRecorder& w) { hRecIndex(*app_, w, q, p); });
    EXPECT_EQ(r.code, 404);
    EXPECT_EQ(r.error(), "Keine Aufzeichnung vorhanden");
  }

  // A damaged magic.
  std::string bytes = readFile(file);
  bytes[0] = 'X';
  writeFileAtomic(file, bytes);
  r = guarded([&](ResponseRecorder& w) { hRecIndex(*app_, w, q, op); });
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(r.error(), "Aufzeichnung beschädigt");
}

TEST_F(AuditTest, APictureAheadOfTheStartRecordIsStillRecorded) {
  setPolicy(orgA, Json{{"record", true}, {"retentionDays", 30}});
  // A reader holds the store, so the auditor's start record waits behind it while consent and
  // the first picture arrive: the picture knows no audit object yet.
  HeldStore held(app_->store());
  const Joined j = activeSession(tech);
  ASSERT_EQ(picture(j.sid, j.token, jpegOf(50)).code, 200);
  // The store is released before the hub is drained, because the picture can only be filed once
  // the start record has made the audit object.
  held.release();
  drainHub();
  ASSERT_EQ(console(hRcEnd, tech, "POST", j.sid).code, 200);
  auditor->drain();
  const Obj* o = sessionObj();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->I("recordingFrames"), 1);
}

// The end comes while the session's last picture still waits on the hub's task thread: the
// recording is closed after that picture, not before it.
TEST_F(AuditTest, TheLastPictureBeforeTheEndIsRecorded) {
  setPolicy(orgA, Json{{"record", true}, {"retentionDays", 30}});
  const Joined j = activeSession(tech);
  // The start record is written before the hub thread is held, so the waiting picture is the only
  // thing still open when the end arrives.
  auditor->drain();
  HeldHubThread busy(hub());
  ASSERT_EQ(picture(j.sid, j.token, jpegOf(60)).code, 200);
  ASSERT_EQ(console(hRcEnd, tech, "POST", j.sid).code, 200);
  busy.release();
  auditor->drain();
  const Obj* o = sessionObj();
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(o->B("recording"));
  EXPECT_EQ(o->I("recordingFrames"), 1);
}

// The end comes while the start record is still held up and the picture still waits on the
// hub's task thread: the picture learns the audit object from the start record all the same.
TEST_F(AuditTest, APictureBehindASlowStartAndAnEarlyEndIsRecorded) {
  setPolicy(orgA, Json{{"record", true}, {"retentionDays", 30}});
  HeldStore held(app_->store());
  const Joined j = activeSession(tech);
  HeldHubThread busy(hub());
  ASSERT_EQ(picture(j.sid, j.token, jpegOf(70)).code, 200);
  ASSERT_EQ(console(hRcEnd, tech, "POST", j.sid).code, 200);
  // The hub thread goes first, so the picture's turn can come while the start record is still
  // stuck behind the held store.
  busy.release();
  held.release();
  auditor->drain();
  const Obj* o = sessionObj();
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(o->B("recording"));
  EXPECT_EQ(o->I("recordingFrames"), 1);
}

// A recording whose file cannot be made (a folder stands in its place) is no silent gap: the
// end record says it failed, in the security log and the session's history.
TEST_F(AuditTest, ARecordingThatCannotBeWrittenIsNamedByTheEnd) {
  setPolicy(orgA, Json{{"record", true}, {"retentionDays", 30}});
  const Joined j = activeSession(tech);
  const std::string id = sessionObj()->ID;
  // The folder must stand there before the first picture is sent, since that picture is what makes
  // the recorder create the file. The id is known by then because sessionObj() waited for the
  // start record.
  std::filesystem::create_directories(recFile(id));
  ASSERT_EQ(picture(j.sid, j.token, jpegOf(80)).code, 200);
  ASSERT_EQ(console(hRcEnd, tech, "POST", j.sid).code, 200);
  const Obj* o = sessionObj();
  ASSERT_NE(o, nullptr);
  EXPECT_FALSE(o->B("recording"));
  ASSERT_FALSE(o->History.empty());
  const std::string failed = "Aufzeichnung fehlgeschlagen (Datei nicht angelegt: ";
  EXPECT_TRUE(std::string(o->History.back().What).starts_with(failed)) << o->History.back().What;
  const auto ends = logged("rc.end");
  ASSERT_EQ(ends.size(), 1u);
  // The failure note takes the place after the input count where a successful recording reports
  // its number of pictures.
  EXPECT_NE(ends[0].Detail.find("Eingaben, " + failed), std::string::npos) << ends[0].Detail;
}

// Drives the recorder directly, without a session, to check its byte count, what happens after
// close, and how a file with a damaged tail is read.
TEST_F(AuditTest, RecorderSizesLimitsAndLateFrames) {
  rcRecordings& recs = rcRecordingsOf(*app_);
  // 41 pictures of 3,500,000 bytes in all (headers and seals included).
  const std::string big(85326, 'j');
  Time t = now;
  for (int i = 0; i < 41; ++i) {
    // The last byte makes each picture different and three seconds lie between them, so neither of
    // the thinning rules drops one.
    recs.record("rs1", big + char(i), t);
    t = t.add(seconds(3));
  }
  auto [frames, bytes] = recs.close("rs1");
  EXPECT_EQ(frames, 41);
  // Each record takes a 12-byte header, 28 bytes of seal (nonce and tag) and 85327 bytes of
  // picture, 85367 in all. Times 41 that is 3,500,047 bytes, which whole-number division turns
  // into 3 MB. The eight bytes of magic are not counted.
  EXPECT_EQ(bytes, 41 * (12 + 28 + 85327));
  EXPECT_EQ(bytes / 1048576, 3);
  // A late picture after the end is dropped and opens nothing.
  const auto size = std::filesystem::file_size(recFile("rs1"));
  recs.record("rs1", "spät", t.add(minutes(1)));
  EXPECT_EQ(std::filesystem::file_size(recFile("rs1")), size);
  // The first close handed out the totals and forgot the recording. A second close finds nothing
  // and returns zeros.
  EXPECT_EQ(recs.close("rs1"), std::make_pair(int64_t(0), int64_t(0)));
  // A last record cut short stays listed; the earlier ones stay readable.
  std::string data = readFile(recFile("rs1"));
  // Only the tail of the last sealed picture is lost and its header stays whole. That is why the
  // index still lists 41 entries, while opening the last one throws.
  writeFileAtomic(recFile("rs1"), data.substr(0, data.size() - 100));
  const auto entries = recIndex(*app_, "rs1");
  ASSERT_EQ(entries.size(), 41u);
  EXPECT_EQ(recFrame(*app_, "rs1", entries[40 - 1]), big + char(39));
  EXPECT_THROW(recFrame(*app_, "rs1", entries[40]), Error);
  EXPECT_THROW(recFrame(*app_, "rs2", entries[0]), Error);  // another id does not open it
  // Only the last part of the id ends up in the file name, so "../x" does not lead out of the
  // recordings folder.
  EXPECT_TRUE(rcRecordingsOf(*app_).path("../x").ends_with("/aufzeichnungen/x.rec"));
}

// Runs four sessions side by side through eight minutes of simulated time, with a watchdog pass
// every five seconds. Each has a different mix of limits, and a duration of 0 means that limit is
// off.
TEST_F(AuditTest, WatchdogEndsAtTheLimits) {
  auto session = [&](minutes maxDur, minutes idle, bool viewOnly) {
    auto s = std::make_shared<rcSession>();
    s->ID = randToken(9);
    s->State = "active";
    s->Started = now;
    s->MaxDur = maxDur;
    s->IdleDur = idle;
    s->ViewOnly = viewOnly;
    std::lock_guard lock(hub().mu);
    hub().add(s);
    return s;
  };
  const Time start = now;
  Time endedAt;
  auto limited = session(minutes(5), minutes(0), false);
  auto watched = session(minutes(0), minutes(3), true);
  auto idle = session(minutes(0), minutes(3), false);
  auto never = session(minutes(0), minutes(0), false);
  for (Time t = start; t < start.add(minutes(8)); t = t.add(seconds(5))) {
    now = t;
    {
      std::lock_guard lock(hub().mu);
      watched->lastView = now;  // the technician keeps watching both
      idle->lastView = now;
      // Every helper is kept looking alive, so that only the limits under test can end a session.
      for (auto& [id, s] : hub().sessions) s->LastHelper = now;
    }
    rcWatchdogPass(hub());
    std::lock_guard lock(hub().mu);
    // Keeps the time of the first pass that finds the session ended; later passes must not
    // overwrite it.
    if (limited->State == "ended" && endedAt.isZero()) endedAt = now;
  }
  // At exactly five minutes the session still runs. With passes five seconds apart, the two checks
  // together leave 5:05 as the only possible time.
  EXPECT_GT(endedAt, start.add(minutes(5)));
  EXPECT_LE(since(start.add(minutes(5)), endedAt), seconds(5));
  std::lock_guard lock(hub().mu);
  EXPECT_EQ(limited->State, "ended");
  EXPECT_EQ(limited->EndReason, "Höchstdauer laut Richtlinie erreicht (5 Min.)");
  // Watching counts as activity for a view-only session, so this one outlives its three idle
  // minutes. The next one was watched just as much, but it allows control and had no input, so it
  // was cut off.
  EXPECT_EQ(watched->State, "active");
  EXPECT_EQ(idle->State, "ended");
  EXPECT_EQ(idle->EndReason, "Automatisch getrennt nach 3 Min. ohne Aktivität");
  EXPECT_EQ(never->State, "active");
}

// Covers both ways a recording file goes away: the job wipes it when its date has passed, even if
// the session object is marked deleted, and the purge of an object takes its file along.
TEST_F(AuditTest, PurgeWipesExpiredRecordingsOfLiveDeletedAndPurgedSessions) {
  rcRecordings& recs = rcRecordingsOf(*app_);
  std::string expired, deleted, kept, purged;
  app_->store().Write([&](Tx& tx) {
    auto rs = [&](bool del, const std::string& until) {
      Obj* o = add(tx, "RemoteSession", {{"recording", true}, {"recordingUntil", until}});
      o->Deleted = del;
      return o->ID;
    };
    expired = rs(false, "2026-12-01T00:00:00Z");
    deleted = rs(true, "2026-12-01T00:00:00Z");
    kept = rs(false, "2027-01-01T00:00:00Z");
    // This object has no end date, so the job passes over it and its file is still there for the
    // last part of the test.
    purged = add(tx, "RemoteSession", {})->ID;
    rs(false, "");  // no end date: never purged
  });
  for (const std::string& id : {expired, deleted, kept, purged}) {
    recs.record(id, "bild", now);
    recs.close(id);
    ASSERT_TRUE(std::filesystem::exists(recFile(id)));
  }
  EXPECT_EQ(recPurgeJob(*app_, app_->store(), now), 2);
  EXPECT_FALSE(std::filesystem::exists(recFile(expired)));
  EXPECT_FALSE(std::filesystem::exists(recFile(deleted)));
  EXPECT_TRUE(std::filesystem::exists(recFile(kept)));
  app_->store().Read([&](const Tx& tx) {
    const Obj* o = tx.Get(expired);
    EXPECT_FALSE(o->B("recording"));
    // The object outlives its recording: the flag is cleared, the time of the wipe is noted and
    // the history names the reason.
    EXPECT_FALSE(o->S("recordingDeleted").empty());
    EXPECT_EQ(std::string(o->History.back().What), "Aufzeichnung nach Ablauf der Frist gelöscht");
  });
  // The purge of deleted objects announces what it removed; the file goes after the commit.
  app_->store().Write([&](Tx& tx) {
    tx.Remove(purged);
    app_->events().objectsPurged(tx, {purged});
    // The file has to outlast the transaction. If it went earlier, a write that failed afterwards
    // would leave the object in place without its recording.
    EXPECT_TRUE(std::filesystem::exists(recFile(purged)));
  });
  EXPECT_FALSE(std::filesystem::exists(recFile(purged)));
}

// Beside a writer: a recording extended between the wipe's look and its writes stays, one that
// ran out meanwhile waits for the next run.
TEST_F(AuditTest, PurgeJudgesEachRecordingAgainInItsWrite) {
  rcRecordings& recs = rcRecordingsOf(*app_);
  std::string ran, extended, later;
  app_->store().Write([&](Tx& tx) {
    auto rs = [&](const std::string& until) {
      return add(tx, "RemoteSession", {{"recording", true}, {"recordingUntil", until}})->ID;
    };
    ran = rs("2026-12-01T00:00:00Z");
    extended = rs("2026-12-01T00:00:00Z");
    later = rs("2027-01-01T00:00:00Z");
  });
  for (const std::string& id : {ran, extended, later}) {
    recs.record(id, "bild", now);
    recs.close(id);
  }
  // The callback runs after the job has picked its candidates and before it writes. At that point
  // ran and extended are on the list and later is not; the callback then swaps the dates of the
  // last two.
  const int n = recPurgeJob(*app_, app_->store(), now, [&] {
    app_->store().Write([&](Tx& tx) {
      tx.Mut(extended)->P["recordingUntil"] = "2027-01-01T00:00:00Z";
      tx.Mut(later)->P["recordingUntil"] = "2026-12-01T00:00:00Z";
    });
  });
  // Only ran is wiped. extended was picked but is no longer due when judged again inside the
  // write, and later became due too late to be picked.
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(std::filesystem::exists(recFile(ran)));
  EXPECT_TRUE(std::filesystem::exists(recFile(extended)));
  EXPECT_TRUE(std::filesystem::exists(recFile(later)));
  app_->store().Read([&](const Tx& tx) {
    EXPECT_FALSE(tx.Get(ran)->B("recording"));
    EXPECT_TRUE(tx.Get(extended)->B("recording"));
    EXPECT_TRUE(tx.Get(later)->B("recording"));
  });
  EXPECT_EQ(recPurgeJob(*app_, app_->store(), now), 1);
  EXPECT_FALSE(std::filesystem::exists(recFile(later)));
  EXPECT_TRUE(std::filesystem::exists(recFile(extended)));
}

TEST_F(AuditTest, ThePurgeJobRunsHourlyAndRecordsWhatItWiped) {
  // Adds a session whose recording has already run out, without making a file. The job counts it
  // all the same, as it goes by the object.
  auto expired = [&] {
    app_->store().Write([&](Tx& tx) {
      add(tx, "RemoteSession", {{"recording", true}, {"recordingUntil", "2026-12-01T00:00:00Z"}});
    });
  };
  const auto& job = remoteModule().jobs.at(0);
  // Calls the job with a chosen time, so the hourly limit can be tested without waiting.
  auto pass = [&](const Time& t) { job.alone(*app_, app_->store(), t); };
  expired();
  pass(now);
  expired();
  pass(now.add(minutes(59)));  // within the hour: not run
  ASSERT_EQ(logged("purge").size(), 1u);
  EXPECT_EQ(logged("purge")[0].Detail,
            "1 Fernwartungsaufzeichnungen nach Ablauf der Frist gelöscht");
  // The second session was skipped at 59 minutes and is still there, so this pass wipes it and
  // writes the second event.
  pass(now.add(minutes(61)));
  EXPECT_EQ(logged("purge").size(), 2u);
  pass(now.add(minutes(200)));  // nothing left: no event
  EXPECT_EQ(logged("purge").size(), 2u);
}

TEST_F(AuditTest, MonthlyReportAndPortalList) {
  ScopedTZ tz("Europe/Berlin");
  std::string org;
  // Turns a wall-clock time in the test's zone into a Time. The report's month follows local time:
  // 1 April 00:00 in Berlin is still 31 March 22:00 in UTC, so a month cut in UTC would wrongly
  // take in the April session.
  auto local = [](int y, unsigned m, unsigned d, int hh, int mm) {
    return fromLocal(date::local_days(date::year(y) / date::month(m) / date::day(d)) +
                     std::chrono::hours(hh) + std::chrono::minutes(mm));
  };
  app_->store().Write([&](Tx& tx) {
    org = add(tx, "Organisation", {{"displayName", "Gärtnerei & Floristik"}})->ID;
    auto rs = [&](const Time& start, const std::string& result, const std::string& o) {
      Obj* s = add(tx, "RemoteSession",
                   {{"technician", "Tina Technik"},
                    {"computerName", "GF-PC"},
                    {"remoteUser", "gerd"},
                    {"result", result},
                    {"durationMin", 12},
                    {"emergency", true}},
                   {{"org", {o}}, {"workItem", {ticket}}});
      s->SetT("start", start);
    };
    // Of these four, the first and third belong in the March report. The second starts at the
    // first minute of April and the fourth belongs to another customer. Two sessions of 12 minutes
    // each give the expected total of 24, the refused one included.
    rs(local(2026, 3, 31, 23, 59), "Durchgeführt – Vom Benutzer beendet", org);
    rs(local(2026, 4, 1, 0, 0), "Durchgeführt – April", org);
    rs(local(2026, 3, 10, 9, 0), "Der Benutzer hat die Fernwartung abgelehnt", org);
    rs(local(2026, 3, 12, 9, 0), "Fremdkunde", orgA);
    tx.Mut(org)->P["rcPolicy"] = Json{{"requireMFA", false}};
  });
  Perm all = tech;
  all.AllOrgs = true;
  // Calls the route and returns status, Content-Disposition and body. A rejected request arrives
  // as an ApiError, and its message then takes the place of the body.
  auto download = [&](const std::string& query, const Perm& p) {
    Request q = makeRequest("GET", "/api/rc/report.pdf?" + query);
    ResponseRecorder w;
    try {
      hRCReport(*app_, w, q, p);
    } catch (const ApiError& e) {
      return std::make_tuple(e.status(), std::string(), std::string(e.what()));
    }
    return std::make_tuple(w.code(), w.header().get("Content-Disposition"), w.body());
  };
  const auto [code, disposition, pdf] = download("org=" + org + "&month=2026-03", all);
  ASSERT_EQ(code, 200);
  // The customer's name is made fit for a file name: the umlaut becomes "ae", the ampersand "und"
  // and the blanks hyphens.
  EXPECT_EQ(disposition,
            "attachment; filename=\"Fernwartungsprotokoll-Gaertnerei-und-Floristik-2026-03.pdf\"");
  const std::string file = dir_.dataDir() + "/report.pdf";
  writeFileAtomic(file, pdf);
  EXPECT_NE(run("qpdf --check " + file + " 2>&1").find("No syntax or stream encoding errors"),
            std::string::npos);
  const std::string text = run("pdftotext -layout " + file + " -");
  EXPECT_NE(text.find("01.03.2026 – 31.03.2026"), std::string::npos) << text;
  // Cells wrap the time below the date.
  EXPECT_NE(text.find("23:59"), std::string::npos) << text;
  EXPECT_EQ(text.find("01.04.2026"), std::string::npos);
  EXPECT_EQ(text.find("Fremdkunde"), std::string::npos);
  EXPECT_NE(text.find("2 (zusammen 24 Minuten)"), std::string::npos);
  EXPECT_NE(text.find("Ticket IR7"), std::string::npos);
  EXPECT_NE(text.find("NOTFALL"), std::string::npos);
  // The policy does not ask for a second factor, so the report does not promise one.
  EXPECT_EQ(text.find("zweitem Faktor"), std::string::npos);
  EXPECT_EQ(logged("export").back().Detail,
            "Fernwartungsprotokoll Fernwartungsprotokoll-Gaertnerei-und-Floristik-2026-03.pdf");

  // A month without sessions still gives a complete PDF that says so, not an error.
  const auto empty = download("org=" + org + "&month=2026-02", all);
  writeFileAtomic(file, std::get<2>(empty));
  const std::string feb = run("pdftotext " + file + " -");
  EXPECT_NE(feb.find("Im Zeitraum fanden keine Fernwartungen statt."), std::string::npos);
  EXPECT_NE(feb.find("0 (zusammen 0 Minuten)"), std::string::npos);
  // The end of the range is exclusive: passing 1 March prints 29 February as the last day. This
  // test sets no policy for orgA, and its report does mention the second factor.
  const auto withMFA = rcReport(*app_, orgA, local(2028, 2, 1, 0, 0), local(2028, 3, 1, 0, 0));
  writeFileAtomic(file, withMFA.first);
  const std::string leap = run("pdftotext " + file + " -");
  EXPECT_NE(leap.find("29.02.2028"), std::string::npos);
  EXPECT_NE(leap.find("zweitem Faktor"), std::string::npos);
  // The first query names no customer, the second one that tech may not see. Both get the same
  // answer, so the reply does not tell whether that customer exists.
  for (const std::string& query : {std::string("month=2026-03"), "org=" + org}) {
    EXPECT_EQ(std::get<0>(download(query, tech)), 400) << query;  // tech sees only orgA
    EXPECT_EQ(std::get<2>(download(query, tech)), "Kunde wählen");
  }

  // Portal: 399 days ago is listed, 401 not, newest first.
  const Time today = Time::now();
  app_->store().Write([&](Tx& tx) {
    // Added oldest first, so the expected order has to come from the list itself. The result text
    // carries the age in days and shows which entries came back.
    for (int days : {401, 399, 1}) {
      Obj* s = add(tx, "RemoteSession", {{"result", std::to_string(days)}, {"durationMin", 2.0}},
                   {{"org", {orgB}}});
      s->SetT("start", today.add(-std::chrono::hours(24 * days)));
    }
  });
  Perm contact;
  // The portal view goes by the contact's own organisation, which is why the sessions above belong
  // to orgB.
  contact.OrgPortal = true;
  contact.OwnOrg = orgB;
  Request q = makeRequest("GET", "/api/portal/org/remote");
  const Reply list = guarded([&](ResponseRecorder& w) { hOrgRemote(*app_, w, q, contact); });
  ASSERT_EQ(list.code, 200);
  ASSERT_EQ(list.body["sessions"].size(), 2u);
  EXPECT_EQ(list.body["sessions"][0]["result"], "1");
  EXPECT_EQ(list.body["sessions"][1]["result"], "399");
  EXPECT_EQ(list.body["sessions"][0]["duration"], 2);
  // A session without ticket or emergency mark still carries both fields, as an empty string and
  // false, so a reader of the list need not check whether they exist.
  EXPECT_EQ(list.body["sessions"][0]["ticket"], "");
  EXPECT_EQ(list.body["sessions"][0]["emergency"], false);
  EXPECT_FALSE(list.body["policy"].get<std::string>().empty());
}

}  // namespace
}  // namespace pelkar::testing
