// The session link's text messages: the worker's records byte for byte as the gateway and
// the viewer read them, and the worker's reading of the gateway's messages, which drops
// whatever is not a well-typed object.
#include "remote/common/session_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace pelkar {
namespace {

using std::chrono::milliseconds;

TEST(SessionLink, WorkerMessagesCarryExactlyTheirKeys) {
  linkStats s;
  s.Mode = "auto";
  s.Q = 55;
  s.Interval = milliseconds(150);
  s.FPS = 4.5;
  s.KBs = 120.25;
  s.W = 1600;
  s.H = 450;
  s.SrcW = 5120;
  s.SrcH = 1440;
  s.EncMs = 12.5;
  linkStats none;  // before the first frame; an interval of 0 counts as 1 ms
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {linkConsent(true, "anna", "DOM\\anna"),
       R"({"t":"consent","allow":true,"by":"anna","logon":"DOM\\anna"})"},
      {linkMonitors({{1, 1280, 800}}, 0), R"({"t":"monitors","list":null,"cur":0})"},
      {linkMonitors({}, 0), R"({"t":"monitors","list":null,"cur":0})"},
      {linkMonitors({{1, 1920, 1080}, {2, 1280, 1024}}, 2),
       R"({"t":"monitors","list":[{"n":1,"w":1920,"h":1080},{"n":2,"w":1280,"h":1024}],"cur":2})"},
      {linkPerms(true, false, true, ""),
       R"({"t":"perms","control":true,"clip":false,"files":true,"by":""})"},
      {linkStatsMessage(s),
       R"({"t":"stats","mode":"auto","q":55,"targetFps":6.666666666666667,"fps":4.5,"kbs":120.25,)"
       R"("w":1600,"h":450,"srcW":5120,"srcH":1440,"encMs":12.5,"codec":"JPEG-Kacheln"})"},
      {linkStatsMessage(none),
       R"({"t":"stats","mode":"","q":0,"targetFps":1000,"fps":0,"kbs":0,"w":0,"h":0,"srcW":0,)"
       R"("srcH":0,"encMs":0,"codec":"JPEG-Kacheln"})"},
      // What a device user types reaches a browser: the escapes keep it from reading as HTML.
      {linkChat("<b>&\u2028"), R"({"t":"chat","text":"\u003cb\u003e\u0026\u2028"})"},
      {linkClip("a\"b"), R"({"t":"clip","text":"a\"b"})"},
      {linkInfo("Bildschirm des Geräts gesperrt."),
       R"({"t":"info","reason":"Bildschirm des Geräts gesperrt."})"},
      {linkFileOK("a.txt", 3, "ab"), R"({"t":"fileok","name":"a.txt","size":3,"sha256":"ab"})"},
      {linkFileErr("zu groß"), R"({"t":"fileerr","reason":"zu groß"})"},
      {linkFileErr("zu groß", "a.iso"), R"({"t":"fileerr","reason":"zu groß","name":"a.iso"})"},
      {linkFilePart("00ff", 1, "hallo"),
       R"({"t":"filepart","id":"00ff","idx":1,"data":"aGFsbG8="})"},
      {linkFileDone("00ff", "a.txt", 5, "cd", 1),
       R"({"t":"filedone","id":"00ff","name":"a.txt","size":5,"sha256":"cd","parts":1})"},
      {linkPing(), R"({"t":"ping"})"},
      {linkResume(), R"({"t":"resume"})"},
      {linkEnd(), R"({"t":"end"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);

  // mustJSON's rule: what cannot be written is not sent.
  s.FPS = std::numeric_limits<double>::infinity();
  EXPECT_EQ(linkStatsMessage(s), "");
}

TEST(SessionLink, ReadsGatewayMessagesInAnyLetterCase) {
  auto m = decodeGatewayMessage(
      false, R"({"T":"input","Events":[{"t":"key","Code":"KeyA","KEY":"a","down":true},)"
             R"({"t":"move","x":0.5,"y":0.25},null],"unknown":[1,{}]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->T, "input");
  ASSERT_EQ(m->Events.size(), 3u);
  EXPECT_EQ(m->Events[0].Code, "KeyA");
  EXPECT_EQ(m->Events[0].Key, "a");
  EXPECT_TRUE(m->Events[0].Down);
  EXPECT_EQ(m->Events[1].X, 0.5);
  EXPECT_EQ(m->Events[1].Y, 0.25);
  EXPECT_EQ(m->Events[2].T, "");  // null is the zero event

  m = decodeGatewayMessage(false, R"({"t":"quality","MODE":"best","fps":15})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Mode, "best");
  EXPECT_EQ(m->FPS, 15);
  m = decodeGatewayMessage(
      false, R"({"t":"file","name":"a.txt","sha256":"AB","data":"aGk=","size":"whatever"})");
  ASSERT_TRUE(m);  // "size" is no key of the worker's record
  EXPECT_EQ(m->Name, "a.txt");
  EXPECT_EQ(m->SHA256, "AB");
  EXPECT_EQ(m->Data, "aGk=");
  m = decodeGatewayMessage(false, R"({"t":"perm","perm":"clip","on":true,"n":null})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Perm, "clip");
  EXPECT_TRUE(m->On);
  m = decodeGatewayMessage(false, R"({"t":"chat","from":"Max","text":"Hallo"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->From, "Max");
  EXPECT_EQ(m->Text, "Hallo");
  m = decodeGatewayMessage(false, R"({"t":"monitor","n":2})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->N, 2);
  m = decodeGatewayMessage(false, R"({"t":"end","result":"beendet"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Result, "beendet");

  // The decoder keeps every event: the limit of 256 is the worker's to apply.
  std::string many = R"({"t":"input","events":[)";
  for (int i = 0; i < 300; ++i) many += std::string(i ? "," : "") + R"({"t":"move"})";
  m = decodeGatewayMessage(false, many + "]}");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Events.size(), 300u);
}

TEST(SessionLink, DropsWhatIsNoWellTypedObject) {
  const char* texts[] = {
      "not json",
      "[]",
      "\"key\"",
      "null",
      "{\"t\":\"key\"} x",
      R"({"t":"input","events":"x"})",
      R"({"t":"input","events":[1]})",
      R"({"t":"input","events":[{"t":"move","x":"0.5"}]})",
      R"({"t":"input","events":[{"t":"down","B":1.5}]})",
      R"({"t":"input","events":[{"t":"key","down":1}]})",
      R"({"t":7})",
      R"({"t":"monitor","n":"2"})",
      R"({"t":"monitor","n":1.5})",
      R"({"t":"quality","fps":1e300})",
      R"({"t":"perm","on":"true"})",
      R"({"t":"clip","TEXT":["a"]})",
  };
  for (const char* t : texts) EXPECT_FALSE(decodeGatewayMessage(false, t)) << t;
  // A binary frame from the gateway is never a message, whatever its bytes.
  EXPECT_FALSE(decodeGatewayMessage(true, R"({"t":"key"})"));
  EXPECT_TRUE(decodeGatewayMessage(false, R"({"t":"key"})"));
}

}  // namespace
}  // namespace pelkar
