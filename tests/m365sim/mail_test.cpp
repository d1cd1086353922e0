// The simulated mailboxes through the front door: the seeded demo mail, drafts from JSON and
// MIME, replies and forwards, attachments and upload sessions, sending with the sender check,
// delivery and the junk decision, and the inbound injection beside concurrent requests.

#include <gtest/gtest.h>
#include <png.h>
#include <re2/re2.h>

#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/html_entities.h"
#include "m365sim/core/cfg.h"
#include "m365sim/mail/extras.h"
#include "m365sim/mail/junk.h"
#include "m365sim/mail/mail.h"
#include "m365sim/sim_support.h"
#include "support/run_tool.h"

namespace pelkar {
namespace {

using testing::kProviderId;
using testing::SimAnswer;

// The role behind an address decides results further down: kK1 is the managing director and may
// send as the office group, kK2 is the technician and may not. Swapping them turns the send-as
// expectations round.
constexpr char kSupport[] = "support@tolvi.example";
constexpr char kK1[] = "alex@tolvi.example";
constexpr char kK2[] = "daniel@tolvi.example";
constexpr char kOffice[] = "office@tolvi.example";

// Builds a recipient list in the nested shape the mail API takes, one
// {"emailAddress":{"address":...}} object per address. Where a single recipient is needed, as for
// "from", callers take element [0] of a one-address list.
Json to(std::initializer_list<std::string> addrs) {
  Json out = Json::array();
  for (const std::string& a : addrs) out.push_back(Json{{"emailAddress", {{"address", a}}}});
  return out;
}

// Each test gets its own simulator, so ids, counters and mailboxes start from the seeded state and
// no test sees another's drafts. Requests run in-process through ServeHTTP, while provider()
// reaches past the HTTP layer to inspect or change the stored state directly.
class Mail : public ::testing::Test {
 protected:
  // Must stay declared before sim: members are initialised in order, and the simulator holds a
  // lambda that reads this field whenever it needs the time. Assigning a later value moves the
  // simulator's time forward at once, with no waiting.
  Time clock = Time::fromUnix(1'790'000'000);
  std::unique_ptr<msSim> sim = testing::quickSim([this] { return clock; });

  // The tenant travels inside the bearer token, as "sim.<tenant>.x", not in the path. Content-Type
  // is sent only when given; without it a POST to /messages is taken as JSON, while "text/plain"
  // selects the MIME route.
  SimAnswer call(const std::string& method, const std::string& path, const std::string& body = {},
                 const std::string& contentType = {}, const std::string& tenant = kProviderId) {
    Headers h;
    h.add("Authorization", "Bearer sim." + tenant + ".x");
    if (!contentType.empty()) h.add("Content-Type", contentType);
    Request r(method, "/sim/graph.microsoft.com/v1.0" + path, std::move(h), body);
    ResponseRecorder w;
    sim->ServeHTTP(w, r);
    return SimAnswer{w.code(), w.headers().get("Content-Type"), w.body()};
  }
  // A wrong status is reported but does not stop the test, so parsing still goes on with whatever
  // body came back. An empty body, as some 202 answers may have, yields a null Json. Passing {} as
  // the body gives a null value too, which is sent as the text "null", not as an empty object;
  // leaving the argument out sends "{}".
  Json json(const std::string& method, const std::string& path, const Json& body = Json::object(),
            int want = 200) {
    const SimAnswer a = call(method, path, body.dump());
    EXPECT_EQ(a.code, want) << method << " " << path << ": " << a.body;
    return a.body.empty() ? Json() : Json::parse(a.body);
  }
  static std::string box(const std::string& addr) { return "/users/" + addr; }
  simTenant& provider() { return sim->tenants.at(kProviderId); }
  // Goes through the API instead of writing to the store, so the draft gets its id, conversation
  // id and sender from the simulator and uses up one number of the tenant's counter.
  Json draft(const std::string& addr, const Json& body) {
    return json("POST", box(addr) + "/messages", body, 201);
  }
  static Json err(const SimAnswer& a) { return Json::parse(a.body)["error"]; }
  // Counts what is stored for the mailbox whatever folder it is in. The subscript creates an empty
  // list for an address that has none, so a test about a missing received list has to ask
  // contains() instead.
  size_t count(const std::string& addr) { return provider().Messages[addr].size(); }
};

TEST_F(Mail, SeededSupportAndStaffMailboxes) {
  // The query options have no effect here: with $top=1 all three messages still come back in one
  // page, and so without a next link. The encoded %40 in the path must be decoded before the
  // mailbox is looked up.
  const Json inbox =
      json("GET", box("support%40tolvi.example") + "/mailFolders/inbox/messages?$top=1&$filter=x");
  ASSERT_EQ(inbox["value"].size(), 3u);
  EXPECT_FALSE(inbox.contains("@odata.nextLink"));
  for (size_t i = 0; i < 3; ++i) {
    const Json& m = inbox["value"][i];
    EXPECT_EQ(m["id"], "AAMkAG" + std::to_string(i + 1));
    EXPECT_EQ(m["internetMessageId"], "<aamkag" + std::to_string(i + 1) + "@kunden.example>");
    // Keys with a leading underscore, such as _folder and _mailbox, are the simulator's own
    // bookkeeping inside the stored message and have to be stripped from each answer.
    for (const auto& [k, v] : m.items()) EXPECT_NE(k.front(), '_');
  }
  const Json att = json("GET", box(kSupport) + "/messages/AAMkAG1/attachments");
  ASSERT_EQ(att["value"].size(), 1u);
  EXPECT_EQ(att["value"][0]["name"], "Fehlermeldung-Drucker.pdf");
  // The size counts the decoded bytes, not the longer base64 text in contentBytes.
  EXPECT_EQ(att["value"][0]["size"], 45);
  EXPECT_TRUE(
      base64Decode(att["value"][0]["contentBytes"].get<std::string>())->starts_with("%PDF-1.4\n"));

  // The managing director: six seeded, the offer, the alias mail and the group mail.
  const Json k1 = json("GET", box("ALEX@tolvi.example") + "/messages");
  ASSERT_EQ(k1["value"].size(), 9u);
  EXPECT_EQ(json("GET", box(kK2) + "/messages")["value"].size(), 8u);
  EXPECT_EQ(k1["value"][0]["hasAttachments"], true);
  EXPECT_EQ(k1["value"][1]["hasAttachments"], false);
  EXPECT_EQ(k1["value"][8]["isRead"], true);
  EXPECT_EQ(json("GET", box(kK1) + "/mailFolders/archive/messages")["value"].size(), 1u);
  // Folder names are matched without regard to case as well; other requests here write the same
  // folder as "sentitems".
  EXPECT_EQ(json("GET", box(kK1) + "/mailFolders/SentItems/messages")["value"][0]["id"],
            "AAMkalexS1");
  // Row 3 of the provider and every customer mailbox: no received list.
  EXPECT_FALSE(provider().Messages.contains("sarah@tolvi.example"));
  // The map itself must be empty for the customers. An entry with an empty list would already fail
  // this.
  for (const auto& [id, t] : sim->tenants) {
    if (id != kProviderId) {
      EXPECT_TRUE(t.Messages.empty()) << id;
    }
  }

  // The offer mail: inline logo (48 × 48, white band) and the 40-byte PDF.
  const Json offer = json("GET", box(kK1) + "/messages/AAMkalexH1/attachments");
  ASSERT_EQ(offer["value"].size(), 2u);
  EXPECT_EQ(offer["value"][0]["contentId"], "logo123@lieferant");
  EXPECT_EQ(offer["value"][1]["size"], 40);
  const std::string png = *base64Decode(offer["value"][0]["contentBytes"].get<std::string>());
  // libpng's simplified API expects a zeroed structure with the version set before the first call;
  // otherwise it refuses to read.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&img, png.data(), png.size()));
  // The format has to be chosen before the buffer is sized, because PNG_IMAGE_SIZE is computed
  // from it: 48 × 48 pixels at 4 bytes make 9216 bytes. The row stride of 0 in the read below
  // means tightly packed rows, which the offset arithmetic in pixel() relies on.
  img.format = PNG_FORMAT_RGBA;
  std::string px(PNG_IMAGE_SIZE(img), '\0');
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr));
  ASSERT_EQ(img.width, 48u);
  ASSERT_EQ(img.height, 48u);
  // The offset is (y * 48 + x) * 4, so pixel (9, 21) starts at byte 4068. The width of 48 is fixed
  // in the formula and is therefore asserted first. The cast to unsigned char keeps channel values
  // above 127, such as 190, from turning negative.
  auto pixel = [&px](int x, int y) {
    const auto* p = reinterpret_cast<const unsigned char*>(px.data()) + (y * 48 + x) * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  // The six probes pin the edges of the band to the pixel: white from x = 9 to 39 and y = 21 to
  // 27, both ends included, with blue directly beside it at x = 8 and 40 and at y = 20 and 28.
  const std::array<int, 4> white{255, 255, 255, 255}, blue{16, 110, 190, 255};
  EXPECT_EQ(pixel(9, 21), white);
  EXPECT_EQ(pixel(39, 27), white);
  EXPECT_EQ(pixel(8, 21), blue);
  EXPECT_EQ(pixel(40, 27), blue);
  EXPECT_EQ(pixel(9, 20), blue);
  EXPECT_EQ(pixel(20, 28), blue);
  // Index 6 is the seventh message, the offer, which follows the six seeded ones. The seed order
  // is thus part of what this test depends on. The body is read from the store, so the active
  // markup is checked as it was seeded.
  const std::string html = provider().Messages[kK1][6]["body"]["content"];
  for (const char* part : {"<script>", "onload=", "javascript:", "<form", "<iframe", "Werbebanner",
                           "cid:logo123@lieferant"}) {
    EXPECT_NE(html.find(part), std::string::npos) << part;
  }
  EXPECT_FALSE(RE2::PartialMatch(html, R"(https?://[^/"]*\.(com|de|net|org)[/"])"));
}

TEST_F(Mail, JsonDraftsAndMessageChanges) {
  // An empty object is a valid draft. The simulator fills in the rest: a null subject, the mailbox
  // as sender, and a conversation id built from the new message id.
  const Json d = draft(kSupport, Json::object());
  EXPECT_TRUE(d["subject"].is_null());
  EXPECT_EQ(d["isDraft"], true);
  EXPECT_EQ(d["hasAttachments"], false);
  EXPECT_TRUE(RE2::FullMatch(d["id"].get<std::string>(), R"(AAMkDRAFT\d{4})"));
  EXPECT_EQ(d["conversationId"], "cv-out-" + d["id"].get<std::string>());
  EXPECT_EQ(d["from"]["emailAddress"]["address"], kSupport);
  EXPECT_FALSE(d.contains("_mailbox"));
  EXPECT_EQ(json("GET", box(kSupport) + "/mailFolders/drafts/messages")["value"].size(), 1u);

  // A received message changes only its read flag; a move to an unknown folder is refused.
  const Json p = json("PATCH", box(kSupport) + "/messages/AAMkAG2",
                      Json{{"subject", "neu"}, {"isRead", true}});
  EXPECT_EQ(p["subject"], "Kasse 1 lässt sich nicht anmelden");
  EXPECT_EQ(p["isRead"], true);
  // A move keeps the message id, so later requests still find the message under the old path. The
  // destination "JunkEmail" is matched to the folder without regard to case.
  EXPECT_EQ(json("POST", box(kSupport) + "/messages/AAMkAG2/move",
                 Json{{"destinationId", "JunkEmail"}}, 201)["id"],
            "AAMkAG2");
  EXPECT_EQ(json("GET", box(kSupport) + "/mailFolders/junkemail/messages")["value"].size(), 1u);
  EXPECT_EQ(err(call("POST", box(kSupport) + "/messages/AAMkAG2/move",
                     R"({"destinationId":"Archiv"})"))["code"],
            "ErrorFolderNotFound");

  // Delete: to deleted items, then gone, then unknown.
  EXPECT_EQ(call("DELETE", box(kSupport) + "/messages/AAMkAG3").code, 204);
  EXPECT_EQ(count(kSupport), 3u);
  EXPECT_EQ(call("DELETE", box(kSupport) + "/messages/AAMkAG3").code, 204);
  EXPECT_EQ(count(kSupport), 2u);
  EXPECT_EQ(call("DELETE", box(kSupport) + "/messages/AAMkAG3").code, 404);

  // Paths that are not simulated answer so, also the immediate reply that would send.
  EXPECT_EQ(err(call("POST", box("Support%40tolvi.example") + "/messages/AAMkAG1/reply",
                     "{}"))["message"],
            "Nicht simuliert: POST users/Support%40tolvi.example/messages/AAMkAG1/reply");
  EXPECT_EQ(err(call("GET", box(kSupport) + "/messages/AAMkAG1/attachments/att-1"))["code"],
            "BadRequest");
  EXPECT_EQ(call("GET", box(kSupport) + "/messages/delta").code, 404);
  EXPECT_EQ(json("GET", box(kSupport) + "/mailFolders")["value"], Json::array());
}

// A mailbox without a received list must stay without one, whether its owner deletes sent mail or
// a colleague writes to it. Any subscript on Messages for such an address, in a delete or a
// delivery, would quietly create the entry.
TEST_F(Mail, DeletingSentMailNeverOpensAReceivedList) {
  json("POST", box("sarah@tolvi.example") + "/sendMail",
       Json{{"message", {{"subject", "x"}, {"toRecipients", to({kK1})}}}}, 202);
  // The newest sent mail is the last element. The id comes from the store because the sendMail
  // answer is not used for it.
  const std::string id = provider().mail->sent.back()["id"];
  // Both rounds answer 204, as with a received message: the first delete does not yet make the id
  // unknown.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call("DELETE", box("sarah@tolvi.example") + "/messages/" + id).code, 204);
  }
  EXPECT_FALSE(provider().Messages.contains("sarah@tolvi.example"));
  json("POST", box(kK1) + "/sendMail",
       Json{{"message", {{"subject", "y"}, {"toRecipients", to({"sarah@tolvi.example"})}}}}, 202);
  EXPECT_FALSE(provider().Messages.contains("sarah@tolvi.example"));
  EXPECT_EQ(
      json("GET", box("sarah@tolvi.example") + "/mailFolders/sentitems/messages")["value"].size(),
      1u);
}

// Wraps the base64 text at 76 characters with CRLF, as mail programs do. The MIME route has to
// accept these line breaks, while a space inside the text is refused, as the table of bad inputs
// shows.
std::string b64Lines(const std::string& bytes) {
  const std::string b = base64Encode(bytes);
  std::string out;
  for (size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\r\n";
  return out;
}

struct MimeCase {
  const char* name;
  std::string mail;
  const char* bodyType;
  const char* bodyText;  // a part of the body's content, or the whole when `exact`
  // The number of attachments the draft must end up with. The expected type and name are compared
  // with the first attachment and are ignored when this is 0.
  size_t atts;
  const char* attType = "";
  const char* attName = "";
  bool exact = false;
};

TEST_F(Mail, MimeDraftsTable) {
  // Ends after the To line without the blank line that closes a header block, so each case can add
  // headers of its own before it starts the body.
  const std::string H = "From: Kunde <k@kunde.example>\r\nTo: support@tolvi.example\r\n";
  // The rows fix how parts are sorted. HTML becomes the body where plain text is offered as well.
  // A part without a type is dropped, and so is an inline file without a content id. An image with
  // a content id is kept as an attachment and named "Anhang" if it has no name, whereas a text
  // part stays the body even with a content id. Transfer encodings are undone inside multipart
  // mail only: "Gr=C3=BC=C3=9Fe" becomes "Grüße" in a part but is left as it is in a single-part
  // mail.
  const MimeCase cases[] = {
      {"alternative",
       H + "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\n"
           "Content-Type: text/plain\r\n\r\nText\r\n--b\r\nContent-Type: text/html\r\n"
           "\r\n<p>HTML</p>\r\n--b--\r\n",
       "html", "<p>HTML</p>", 0, "", "", true},
      {"mixed pdf",
       H + "Content-Type: multipart/mixed; boundary=\"x y\"\r\n\r\n--x y\r\n"
           "Content-Type: text/plain\r\n\r\nHallo\r\n--x y\r\nContent-Type: application/pdf\r\n"
           "Content-Disposition: attachment; filename=\"R.pdf\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0x\r\nLjQ=\r\n--x y--\r\n",
       "text", "Hallo", 1, "application/pdf", "R.pdf", true},
      {"no content type", H + "\r\nNur Text", "text", "Nur Text", 0, "", "", true},
      {"part without type dropped",
       H + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
           "X-A: 1\r\n\r\nweg\r\n--b--\r\n",
       "text", "", 0, "", "", true},
      {"image with content id",
       H + "Content-Type: multipart/related; boundary=b\r\n\r\n--b\r\n"
           "Content-Type: image/png\r\nContent-Id: <logo@x>\r\n\r\nPNG\r\n"
           "--b\r\nContent-Type: text/plain\r\nContent-Id: <t@x>\r\n\r\nTxt\r\n--b--\r\n",
       "text", "Txt", 1, "image/png", "Anhang", true},
      {"inline without id dropped",
       H + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
           "Content-Type: application/pdf\r\nContent-Disposition: inline\r\n"
           "\r\n%PDF\r\n--b--\r\n",
       "text", "", 0, "", "", true},
      {"rfc2231 name",
       H + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
           "Content-Type: application/x-y\r\nContent-Disposition: attachment; "
           "filename*=utf-8''Pr%C3%BCfung.bin\r\n\r\nD\r\n--b--\r\n",
       "text", "", 1, "application/x-y", "Prüfung.bin", true},
      {"qp part decoded",
       H + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
           "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n"
           "\r\nGr=C3=BC=C3=9Fe, sch=\r\non\r\n--b--\r\n",
       "text", "Grüße, schon", 0, "", "", true},
      {"single qp kept", H + "Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=C3=BC=C3=9Fe",
       "text", "Gr=C3=BC=C3=9Fe", 0, "", "", true},
  };
  for (const MimeCase& c : cases) {
    // The content type selects the MIME route, where the body is base64 text and not JSON.
    const SimAnswer a = call("POST", box(kSupport) + "/messages", b64Lines(c.mail), "text/plain");
    ASSERT_EQ(a.code, 201) << c.name << ": " << a.body;
    const Json d = Json::parse(a.body);
    EXPECT_EQ(d["body"]["contentType"], c.bodyType) << c.name;
    EXPECT_EQ(d["body"]["content"], c.bodyText) << c.name;
    // Here the sender comes from the From header of the mail, unlike a JSON draft, which takes the
    // mailbox itself when none is given.
    EXPECT_EQ(d["from"]["emailAddress"]["address"], "k@kunde.example") << c.name;
    const Json atts =
        json("GET", box(kSupport) + "/messages/" + d["id"].get<std::string>() + "/attachments");
    ASSERT_EQ(atts["value"].size(), c.atts) << c.name;
    EXPECT_EQ(d["hasAttachments"], c.atts > 0) << c.name;
    if (c.atts) {
      EXPECT_EQ(atts["value"][0]["contentType"], c.attType) << c.name;
      EXPECT_EQ(atts["value"][0]["name"], c.attName) << c.name;
    }
  }

  struct HeaderCase {
    std::string headers;
    const char* subject;
    size_t to;
    size_t extraHeaders;
  };
  // Encoded words are decoded for UTF-8 and ISO-8859-1 but not for windows-1252. Such a subject is
  // kept raw, and one such name in To costs the whole list: row two has two addresses and expects
  // none. A malformed address like "broken@" also gives an empty list instead of an error.
  // In-Reply-To and References are carried over as message headers, one entry each.
  const HeaderCase headerCases[] = {
      {"Subject: =?UTF-8?B?R3LDvMOfZQ==?=\r\nTo: A <a@x.example>, b@x.example\r\n", "Grüße", 2, 0},
      {"Subject: =?windows-1252?Q?Gr=FC=DFe?=\r\nTo: =?windows-1252?Q?J=FCrgen?= <j@x.example>, "
       "b@x.example\r\n",
       "=?windows-1252?Q?Gr=FC=DFe?=", 0, 0},
      {"Subject: =?iso-8859-1?Q?Gr=FC=DFe?=\r\nIn-Reply-To: <a@b>\r\nTo: broken@\r\n", "Grüße", 0,
       1},
      {"Subject: x\r\nIn-Reply-To: <a@b>\r\nReferences: <r@b>\r\n", "x", 0, 2},
  };
  for (const HeaderCase& c : headerCases) {
    const SimAnswer a =
        call("POST", box(kSupport) + "/messages", b64Lines(c.headers + "\r\nText"), "text/plain");
    ASSERT_EQ(a.code, 201) << a.body;
    const Json d = Json::parse(a.body);
    EXPECT_EQ(d["subject"], c.subject);
    EXPECT_EQ(d["toRecipients"].size(), c.to) << c.headers;
    EXPECT_EQ(d["internetMessageHeaders"].size(), c.extraHeaders) << c.headers;
  }

  // A refused mail must leave no trace. Both the number of drafts and the id counter are noted
  // here and compared after the loop, so a number may be drawn only once the content has been
  // parsed.
  const size_t drafts = provider().mail->drafts.size();
  const int64_t seq = provider().mail->seq;
  struct Bad {
    std::string raw;
    const char* message;
  };
  // One row per way to fail: a space in the base64, an empty body, a first line that is no header,
  // and a mail that starts with the blank line and so has no headers. Only the start of the
  // message is compared, since detail can follow the colon.
  const Bad bad[] = {
      {base64Encode("Subject: x\r\n\r\ny").insert(4, " "), "MIME-Inhalt ist kein gültiges Base64"},
      {"", "MIME-Inhalt ungültig: "},
      {base64Encode("kein Kopf\r\n\r\nText"), "MIME-Inhalt ungültig: "},
      {base64Encode("\r\nText"), "MIME-Inhalt ungültig: "},
  };
  for (const Bad& b : bad) {
    // The charset parameter must not keep the request from being recognised as MIME.
    const SimAnswer a =
        call("POST", box(kSupport) + "/messages", b.raw, "text/plain; charset=utf-8");
    EXPECT_EQ(a.code, 400) << b.raw;
    EXPECT_EQ(err(a)["code"], "ErrorMimeContentInvalid");
    EXPECT_TRUE(err(a)["message"].get<std::string>().starts_with(b.message)) << a.body;
  }
  EXPECT_EQ(provider().mail->drafts.size(), drafts);
  EXPECT_EQ(provider().mail->seq, seq);
}

TEST_F(Mail, ReplySubjectsQuotesAndAttachments) {
  struct Case {
    const char* kind;
    const char* subject;
    const char* want;
  };
  // A reply prefix is not doubled if the subject already has "Re: " or "AW: " in any case, but the
  // space belongs to the prefix: "AW:Test" has none and becomes "AW: AW:Test". A forward puts "WG:
  // " in front even of a subject that already starts with "AW: " or "Fwd: ".
  const Case cases[] = {
      {"createReply", "Re: Hallo", "Re: Hallo"},     {"createReply", "aw: test", "aw: test"},
      {"createReply", "Hallo", "AW: Hallo"},         {"createReply", "", "AW: "},
      {"createForward", "AW: Test", "WG: AW: Test"}, {"createForward", "Fwd: x", "WG: Fwd: x"},
      {"createReplyAll", "AW:Test", "AW: AW:Test"},
  };
  for (const Case& c : cases) {
    // Written straight into the store, since a PATCH would not change the subject of a received
    // message. Index 1 is AAMkAG2, the message addressed in the next request.
    provider().Messages[kSupport][1]["subject"] = c.subject;
    EXPECT_EQ(json("POST", box(kSupport) + "/messages/AAMkAG2/" + c.kind, {}, 201)["subject"],
              c.want)
        << c.kind << " " << c.subject;
  }

  // Quoting: an "&" in the sender's name, the source's message id, both forms.
  Json& src = provider().Messages[kSupport][0];
  src["from"]["emailAddress"]["name"] = "Müller & Söhne";
  const Json text = json("POST", box(kSupport) + "/messages/AAMkAG1/createReply",
                         Json{{"comment", "Danke <3"}}, 201);
  const std::string t = text["body"]["content"];
  // In the text form the comment and the "&" stay as written. Only the HTML form below escapes
  // them.
  EXPECT_TRUE(
      t.starts_with("Danke <3\n\n-----Ursprüngliche Nachricht-----\nVon: Müller & Söhne <"));
  EXPECT_NE(t.find("\nAn: support@tolvi.example\n"), std::string::npos);
  EXPECT_EQ(text["internetMessageHeaders"][0],
            (Json{{"name", "In-Reply-To"}, {"value", "<aamkag1@kunden.example>"}}));
  EXPECT_EQ(text["toRecipients"][0]["emailAddress"]["address"], "melanie@kanzlei-hartmann.example");
  // The upper-case tags and the class attribute check that the outer html and body elements are
  // found and removed in any spelling. The inner markup is taken over unchanged: "&lt;" must not
  // become "&amp;lt;".
  src["body"] = Json{{"contentType", "html"},
                     {"content", "<HTML><BODY class=\"x\"><p>a &lt; b</p></BODY></HTML>"}};
  const std::string h =
      json("POST", box(kSupport) + "/messages/AAMkAG1/createReply", {}, 201)["body"]["content"];
  EXPECT_NE(h.find("<b>Von:</b> Müller &amp; Söhne &lt;melanie@"), std::string::npos) << h;
  EXPECT_TRUE(h.ends_with("<div><p>a &lt; b</p></div></body></html>")) << h;
  // Without recipients in the source the quote falls back to the mailbox address for its "An"
  // line.
  src.erase("toRecipients");
  src["body"] = Json{{"contentType", "text"}, {"content", "1 < 2"}};
  // The last argument selects the HTML form. A plain-text source is then escaped, "1 < 2" becoming
  // "1 &lt; 2", and wrapped so that its line breaks stay visible. With false it is appended
  // untouched.
  const std::string pre = simQuote(src, kSupport, true);
  EXPECT_NE(pre.find("<br><b>An:</b> support@tolvi.example<br>"), std::string::npos);
  EXPECT_TRUE(pre.ends_with("<div><div style=\"white-space:pre-wrap\">1 &lt; 2</div></div>"))
      << pre;
  EXPECT_TRUE(simQuote(src, kSupport, false).ends_with("\n\n1 < 2"));

  // Reply-all leaves out the mailbox and the sender; cc keeps all but the mailbox.
  src["from"] = to({"x@a.example"})[0];
  src["toRecipients"] = to({"support@tolvi.example", "y@a.example", "z@a.example"});
  src["ccRecipients"] = to({"SUPPORT@tolvi.example", "w@a.example"});
  const Json all = json("POST", box(kSupport) + "/messages/AAMkAG1/createReplyAll", {}, 201);
  // Three recipients: the sender x, to whom the reply goes, plus y and z. The mailbox itself is
  // dropped, also from cc, where it is spelled in upper case.
  EXPECT_EQ(all["toRecipients"].size(), 3u);
  EXPECT_EQ(all["ccRecipients"], to({"w@a.example"}));

  // The offer mail: a forward copies both attachments under new ids, a reply only the logo.
  const Json fw = json("POST", box(kK1) + "/messages/AAMkalexH1/createForward", {}, 201);
  EXPECT_EQ(fw["hasAttachments"], true);
  const Json fwa =
      json("GET", box(kK1) + "/messages/" + fw["id"].get<std::string>() + "/attachments");
  const Json orig = json("GET", box(kK1) + "/messages/AAMkalexH1/attachments");
  ASSERT_EQ(fwa["value"].size(), 2u);
  std::set<std::string> ids;
  for (const Json& a : fwa["value"]) ids.insert(a["id"]);
  for (const Json& a : orig["value"]) ids.insert(a["id"]);
  // Two original ids and two copied ones make four only if none is shared. A shared id would let
  // an operation on the draft's attachment hit that of the received mail.
  EXPECT_EQ(ids.size(), 4u);
  const Json re = json("POST", box(kK1) + "/messages/AAMkalexH1/createReply", {}, 201);
  // The flag is false although the draft carries the logo: an inline image does not count as an
  // attachment for it. The attachment list itself still shows the logo.
  EXPECT_EQ(re["hasAttachments"], false);
  const Json rea =
      json("GET", box(kK1) + "/messages/" + re["id"].get<std::string>() + "/attachments");
  ASSERT_EQ(rea["value"].size(), 1u);
  EXPECT_EQ(rea["value"][0]["name"], "logo.png");
  // Removing it from the reply leaves the offer's list whole.
  EXPECT_EQ(call("DELETE", box(kK1) + "/messages/" + re["id"].get<std::string>() + "/attachments/" +
                               rea["value"][0]["id"].get<std::string>())
                .code,
            204);
  EXPECT_EQ(json("GET", box(kK1) + "/messages/AAMkalexH1/attachments")["value"].size(), 2u);
}

TEST_F(Mail, AttachmentsAndUploadSessions) {
  const std::string id = draft(kSupport, {{"subject", "Anhang"}})["id"];
  const std::string path = box(kSupport) + "/messages/" + id + "/attachments";
  // The limit lies at 3,146,752 bytes, which is 3 MiB plus 1024, and is measured after decoding.
  // Both this content and the one a byte longer encode to 4,195,672 base64 characters and differ
  // in padding only, so the length of the text could not tell them apart.
  EXPECT_EQ(
      call("POST", path,
           Json{{"name", "a.bin"}, {"contentBytes", base64Encode(std::string(3'146'752, 'x'))}}
               .dump())
          .code,
      201);
  const SimAnswer big = call(
      "POST", path,
      Json{{"name", "a.bin"}, {"contentBytes", base64Encode(std::string(3'146'753, 'x'))}}.dump());
  EXPECT_EQ(big.code, 413);
  EXPECT_EQ(err(big)["code"], "ErrorRequestEntityTooLarge");
  EXPECT_EQ(err(call("POST", path, R"({"contentBytes":"a b"})"))["message"],
            "contentBytes ist kein gültiges Base64.");
  EXPECT_EQ(err(call("POST", box(kSupport) + "/messages/AAMkAG1/attachments", "{}"))["message"],
            "Anhänge können nur Entwürfen hinzugefügt werden.");

  // The announced size must be a number from 1 to 157,286,400, which is 150 MiB. Zero, one byte
  // too many and a text that is no number are refused; the request after the loop shows that the
  // upper limit is accepted even when it is sent as a string.
  for (const Json& size : {Json(0), Json(157'286'401), Json("x")}) {
    EXPECT_EQ(call("POST", path + "/createUploadSession",
                   Json{{"AttachmentItem", {{"size", size}}}}.dump())
                  .code,
              400);
  }
  EXPECT_EQ(
      call("POST", path + "/createUploadSession", R"({"AttachmentItem":{"size":"157286400"}})")
          .code,
      201);

  const Json s = json(
      "POST", path + "/createUploadSession",
      Json{{"AttachmentItem",
            {{"name", "Bericht.PDF"}, {"size", 1000}, {"contentId", "c1"}, {"isInline", true}}}},
      201);
  const std::string url = s["uploadUrl"];
  ASSERT_TRUE(url.starts_with("https://outlook.office.com/api/v2.0/sim-upload/" +
                              std::string(kProviderId) + "/support@tolvi.example/ups"))
      << url;
  const std::string target = "/sim/" + url.substr(8);
  const size_t q = target.find("?authtoken=");
  ASSERT_NE(q, std::string::npos);
  // 11 is the length of "?authtoken=", so what remains is the token. 22 base64 characters carry
  // 132 bits.
  EXPECT_GE(target.size() - q - 11, 22u);  // at least 128 bits in base64
  // Sends no Authorization header: the token in the upload address is all that admits the request.
  // The range and the number of bytes are given separately so that a test can choose them
  // independently.
  auto put = [this](const std::string& t, const std::string& range, size_t n) {
    Headers h;
    h.add("Content-Range", range);
    Request r("PUT", t, std::move(h), std::string(n, 'z'));
    ResponseRecorder w;
    sim->ServeHTTP(w, r);
    return SimAnswer{w.code(), "", w.body()};
  };
  const SimAnswer first = put(target, "bytes 0-599/1000", 600);
  EXPECT_EQ(first.code, 200);
  EXPECT_EQ(Json::parse(first.body)["nextExpectedRanges"], Json::array({"600-"}));
  // Sending an accepted part again is refused, as its start of 0 is no longer the expected 600.
  // The parts have to arrive in order and without overlap.
  EXPECT_EQ(err(put(target, "bytes 0-599/1000", 600))["message"],
            "Content-Range passt nicht zur Sitzung (erwartet ab 600)");
  EXPECT_EQ(put(target, "bytes 600-1000/1000", 401).code, 416);  // past the announced size
  EXPECT_EQ(put(target, "bytes 600-999/999", 400).code, 416);
  std::string forged = target;
  // Swaps the last character for one that is certain to differ, whatever the token ended with.
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(err(put(forged, "bytes 600-999/1000", 400))["message"],
            "Upload-Sitzung abgelaufen oder unbekannt");
  EXPECT_EQ(put(target.substr(0, q), "bytes 600-999/1000", 400).code, 404);
  // Succeeds only because none of the refused requests above moved the expected position or closed
  // the session. This part completes the 1000 bytes, which creates the attachment and ends the
  // session, so the same request afterwards finds nothing.
  EXPECT_EQ(put(target, "bytes 600-999/1000", 400).code, 201);
  EXPECT_EQ(put(target, "bytes 600-999/1000", 400).code, 404);

  const Json d = json("GET", box(kSupport) + "/messages/" + id);
  EXPECT_EQ(d["hasAttachments"], true);
  const Json atts = json("GET", path)["value"];
  ASSERT_EQ(atts.size(), 2u);
  EXPECT_EQ(atts[1]["size"], 1000);
  // No type was announced for the upload. It is derived from the file name, and the extension
  // ".PDF" is matched in any case.
  EXPECT_EQ(atts[1]["contentType"], "application/pdf");
  EXPECT_EQ(atts[1]["isInline"], true);

  // A session past its reported expiry is gone with its bytes.
  const std::string late = json("POST", path + "/createUploadSession",
                                Json{{"AttachmentItem", {{"size", 10}}}}, 201)["uploadUrl"];
  EXPECT_EQ(put("/sim/" + late.substr(8), "bytes 0-4/10", 5).code, 200);
  // Fourteen minutes after creation a part is still taken. After the next step it is 30 minutes
  // since creation and 16 since the last accepted part, and the session is gone although it had
  // only bytes 6 to 9 left to receive.
  clock = clock.add(std::chrono::minutes(14));
  EXPECT_EQ(put("/sim/" + late.substr(8), "bytes 5-5/10", 1).code, 200);
  clock = clock.add(std::chrono::minutes(16));
  EXPECT_EQ(put("/sim/" + late.substr(8), "bytes 6-9/10", 4).code, 404);
  Request get("GET", "/sim/" + late.substr(8));
  ResponseRecorder w;
  sim->ServeHTTP(w, get);
  EXPECT_EQ(err(SimAnswer{w.code(), "", w.body()})["message"], "Upload-Sitzung unbekannt");
}

TEST_F(Mail, SendingDeliveryAndSenderCheck) {
  // Counter sharing in a fresh tenant.
  const std::string id =
      draft(kK2, {{"subject", "Bericht"},
                  {"body", {{"contentType", "html"}, {"content", "<p>Guten</p>&nbsp;<p>Tag</p>"}}},
                  {"toRecipients", to({kSupport, kK1, "extern@kunde.example"})}})["id"];
  // Drafts, upload sessions and deliveries draw on one counter per tenant, whatever the mailbox:
  // the draft gets 1, the session 2, and the two deliveries 3 and 4 in the order of the
  // recipients. An extra request that draws a number before these checks shifts all of them.
  EXPECT_EQ(id, "AAMkDRAFT0001");
  const std::string base = box(kK2) + "/messages/" + id;
  EXPECT_TRUE(json("POST", base + "/attachments/createUploadSession",
                   Json{{"AttachmentItem", {{"size", 5}}}}, 201)["uploadUrl"]
                  .get<std::string>()
                  .find("/ups000002?") != std::string::npos);
  EXPECT_EQ(call("POST", base + "/send").code, 202);
  const Json& sup = provider().Messages[kSupport].back();
  EXPECT_EQ(sup["id"], "AAMkDLV0003");
  EXPECT_EQ(sup["isRead"], false);
  // The preview is plain text: the tags are removed, the entity is decoded, and the remaining
  // white space is a single blank between the two words.
  EXPECT_EQ(sup["bodyPreview"], "Guten Tag");
  EXPECT_EQ(provider().Messages[kK1].back()["id"], "AAMkDLV0004");
  // Sending moves the draft over under its own id, while each recipient gets a copy with a new
  // one.
  EXPECT_EQ(json("GET", box(kK2) + "/mailFolders/sentitems/messages")["value"].back()["id"], id);
  EXPECT_EQ(json("GET", box(kK2) + "/mailFolders/drafts/messages")["value"].size(), 0u);

  // Send-as: the technician may not send as the office group; the director may.
  const std::string as =
      draft(kK2, {{"toRecipients", to({kSupport})}, {"from", to({kOffice})[0]}})["id"];
  const SimAnswer denied = call("POST", box(kK2) + "/messages/" + as + "/send");
  EXPECT_EQ(denied.code, 403);
  EXPECT_EQ(err(denied)["code"], "ErrorSendAsDenied");
  EXPECT_TRUE(err(denied)["message"].get<std::string>().ends_with(
      "(daniel@tolvi.example \u2192 office@tolvi.example)"));
  EXPECT_TRUE(provider().mail->drafts.contains(as));
  for (const char* who : {kOffice, kSupport}) {
    json("POST", box(kK1) + "/sendMail",
         Json{{"message", {{"from", to({who})[0]}, {"toRecipients", to({kK2})}}}}, 202);
  }
  // An alias is set back to the primary address until the tenant allows sending from aliases.
  json("POST", box(kK1) + "/sendMail",
       Json{{"message", {{"from", to({"a.roth@tolvi.example"})[0]}, {"toRecipients", to({kK2})}}}},
       202);
  EXPECT_EQ(provider().Messages[kK2].back()["from"]["emailAddress"],
            (Json{{"address", kK1}, {"name", "Alex Roth"}}));
  // The setting is changed in the tenant's live configuration and takes effect on the next send.
  // The sender is no longer replaced by the primary address.
  provider().cfg().exo["SendFromAliasEnabled"] = true;
  json("POST", box(kK1) + "/sendMail",
       Json{{"message", {{"from", to({"a.roth@tolvi.example"})[0]}, {"toRecipients", to({kK2})}}}},
       202);
  EXPECT_EQ(provider().Messages[kK2].back()["from"]["emailAddress"]["address"],
            "a.roth@tolvi.example");
  // Another user's primary address is no alias.
  EXPECT_EQ(
      call("POST", box(kK1) + "/sendMail", Json{{"message", {{"from", to({kK2})[0]}}}}.dump()).code,
      403);
  // A body that cannot be parsed is answered like one without a message, not with an error about
  // JSON.
  EXPECT_EQ(err(call("POST", box(kK1) + "/sendMail", "kein json"))["message"], "message fehlt.");

  // Junk: the director blocks the technician; a blank-only rule text catches nobody.
  simBlockOf(provider()).junkCfg(kK1)["BlockedSendersAndDomains"] = Json::array({kK2});
  // Once trimmed, the text " " is empty, and an empty text is contained in each address. Such
  // entries must be dropped before matching, or this rule would send all mail of the mailbox to
  // junk.
  simBlockOf(provider())
      .rules[kSupport]
      .push_back(Json{{"conditions", {{"senderContains", Json::array({" "})}}},
                      {"actions", {{"moveToFolder", "junkemail"}}}});
  json("POST", box(kK2) + "/sendMail", Json{{"message", {{"toRecipients", to({kK1, kSupport})}}}},
       202);
  // Junk is still delivered to the same stored list and only marked with a folder. Mail for the
  // inbox carries no _folder key at all.
  EXPECT_EQ(provider().Messages[kK1].back()["_folder"], "junkemail");
  EXPECT_FALSE(provider().Messages[kSupport].back().contains("_folder"));
}

TEST(MailUnits, JunkDecision) {
  simTenant t;
  const Time now = Time::fromUnix(1'790'000'000);
  // A tenant whose mail state has not been touched yet must give a plain no.
  EXPECT_FALSE(simJunk(t, "a@x.example", "b@y.example", now));
  simBlock& b = simBlockOf(t);
  b.junkCfg("A@x.example")["BlockedSendersAndDomains"] = Json::array({"@Spam.example"});
  // These entries apply to all mailboxes of the tenant. One whose expiry date has passed no longer
  // blocks, while one whose date cannot be read keeps blocking.
  b.tabl.push_back(Json{{"Value", "old.example"}, {"ExpirationDate", "2020-01-01T00:00:00Z"}});
  b.tabl.push_back(Json{{"Value", "bad@z.example"}, {"ExpirationDate", "kein Datum"}});
  b.rules["a@x.example"] = {
      Json{{"isEnabled", false},
           {"conditions", {{"senderContains", "rule"}}},
           {"actions", {{"moveToFolder", "junkemail"}}}},
      Json{{"conditions", {{"fromAddresses", to({"Arch@r.example"})}}},
           {"actions", {{"moveToFolder", "archive"}}}},
      Json{{"conditions", {{"fromAddresses", to({"Arch@r.example"})}}},
           {"actions", {{"moveToFolder", "JunkEmail"}}}},
  };
  struct Case {
    const char* box;
    const char* sender;
    bool junk;
  };
  const Case cases[] = {
      {"a@x.example", "x@SPAM.example", true},  {"a@x.example", "x@sub.spam.example", false},
      {"b@x.example", "x@spam.example", false}, {"a@x.example", "rule@q.example", false},
      {"a@x.example", "arch@r.example", true},  {"b@x.example", "arch@r.example", false},
      {"b@x.example", "y@old.example", false},  {"b@x.example", "BAD@z.example", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(simJunk(t, c.box, c.sender, now), c.junk) << c.box << " " << c.sender;
  b.junkCfg("a@x.example")["Enabled"] = "false";  // only the boolean disables it
  EXPECT_TRUE(simJunk(t, "a@x.example", "x@spam.example", now));
  b.junkCfg("a@x.example")["Enabled"] = false;
  EXPECT_FALSE(simJunk(t, "a@x.example", "x@spam.example", now));
  // Entries are trimmed and put in lower case; blank ones and those that are no strings are
  // skipped without an error.
  const Json list = Json::array({" A ", "", "  ", 3, "b"});
  EXPECT_EQ(simStrList(&list), (std::vector<std::string>{"a", "b"}));
}

// Python's html.unescape supplies the expected values, so the table holds inputs only, and a new
// case needs nothing but another entry.
TEST(MailUnits, EntityDecodingMatchesPython) {
  // The entries cover the odd corners of the HTML rules. Some old names work without a semicolon,
  // so "&ampx" gives "&x", and "&notit;" gives "¬it;", while "&notin;" is matched as the longer
  // name. Numbers 128 to 159 are read as windows-1252, which makes "&#150;" an en dash. Zero,
  // surrogates and values from 1114112, one past the last code point, give the replacement
  // character.
  const std::vector<std::string> refs = {
      "&amp;",
      "&lt;b&gt;",
      "&nbsp;x",
      "&auml;&Auml;",
      "&ampx",
      "&notit;",
      "&notin;",
      "&#65;&#x42;&#X43",
      "&#0;",
      "&#x80;&#150;",
      "&#xD800;",
      "&#1114112;",
      "&#99999999999999999999;",
      "& x",
      "&#;",
      "&#xg;",
      "&unknown;",
      "&copy2026",
      "&NotNestedGreaterGreater;",
      "&acE;",
      "&Ü;",
      "&aumlaut",
      "a&&amp;b",
  };
  Json in = Json::array();
  for (const std::string& r : refs) in.push_back(r);
  // The script stands between single quotes on the shell command line, so it uses double quotes
  // only. The same holds for the JSON argument: an input containing an apostrophe would break the
  // command.
  std::string script =
      "import html,json,sys\nprint(json.dumps([html.unescape(s) for s in "
      "json.loads(sys.argv[1])]))";
  const testing::ToolResult py =
      testing::runTool("python3 -c '" + script + "' " + "'" + in.dump() + "'", false);
  ASSERT_EQ(py.status, 0) << py.out;
  const Json want = Json::parse(py.out);
  for (size_t i = 0; i < refs.size(); ++i)
    EXPECT_EQ(htmlUnescape(refs[i]), want[i].get<std::string>()) << refs[i];
}

TEST(MailUnits, RecipientsOfProviderAndCustomer) {
  auto sim = testing::quickSim();
  const simList p = sim->tenants.at(kProviderId).simRecipients();
  // Guards back() and the first accesses by index. The positions used below follow the order in
  // which the recipients are listed, with the group at the end.
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p.back()["Name"], "office_7b670553-ee9d-4dcc-a58b-48a3261a8a68");
  EXPECT_EQ(p.back()["RecipientTypeDetails"], "GroupMailbox");
  // By Exchange convention the upper-case "SMTP:" marks the primary address and the lower-case
  // "smtp:" a further alias, so the case of the prefix matters here.
  EXPECT_EQ(p[0]["EmailAddresses"],
            Json::array({"SMTP:alex@tolvi.example", "smtp:a.roth@tolvi.example"}));
  EXPECT_EQ(p[2]["EmailAddresses"].size(), 1u);
  EXPECT_EQ(p[3]["RecipientType"], "UserMailbox");
  EXPECT_EQ(p[3]["RecipientTypeDetails"], "SharedMailbox");
  // Lookup by name ignores case but wants the whole name. The display name with a blank in it,
  // tried further down, is no key and gives null.
  EXPECT_FALSE(sim->tenants.at(kProviderId)
                   .simRecipient("OFFICE_7B670553-EE9D-4DCC-A58B-48A3261A8A68")
                   .is_null());
  EXPECT_FALSE(sim->tenants.at(kProviderId).simRecipient("AlexRoth").is_null());
  EXPECT_TRUE(sim->tenants.at(kProviderId).simRecipient("Alex Roth").is_null());
  for (const Json& r : sim->tenants.at(testing::kBakeryId).simRecipients()) {
    EXPECT_EQ(r["EmailAddresses"],
              Json::array({"SMTP:" + r["PrimarySmtpAddress"].get<std::string>()}));
  }
  int grants = 0;
  // Each comparison adds 0 or 1, so the sum is the number of permissions that name the director as
  // trustee.
  for (const Json& g : sim->tenants.at(kProviderId).RcpPerms) grants += g["Trustee"] == kK1;
  EXPECT_EQ(grants, 2);
}

TEST(MailUnits, InboundBesideRequests) {
  auto sim = testing::quickSim();
  // Injects a mail without going through HTTP and returns its new id. The content type of the
  // attachment is derived from the file name.
  const std::string id =
      inbound(*sim, kSupport, "Kunde@X.example", "", "Rechnung", "Text", "", "Rechnung.pdf");
  EXPECT_TRUE(id.starts_with("AAMkIN")) << id;
  const simTenant& t = sim->tenants.at(kProviderId);
  const Json& m = t.Messages.at(kSupport).back();
  EXPECT_EQ(m["from"]["emailAddress"]["address"], "Kunde@X.example");
  EXPECT_EQ(m["conversationId"], "cv-in-" + id);
  ASSERT_EQ(t.mail->att.at(id).size(), 1u);
  EXPECT_EQ(t.mail->att.at(id)[0]["contentType"], "application/pdf");
  EXPECT_EQ(t.mail->att.at(id)[0]["size"], 39);
  // Unlike the HTTP paths, the injection takes the mailbox address literally. The upper-case
  // spelling finds nothing and gives an empty id, and it must draw no number, or the counter at
  // the end would be off.
  EXPECT_EQ(inbound(*sim, "SUPPORT@tolvi.example", "a@b.example", "", "s", "b", "", ""), "");

  // All 40 slots exist before the threads start, and thread i writes only slots i * 10 to i * 10 +
  // 9, so the vector needs no lock and is never resized while shared.
  std::vector<std::string> ids(40);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing i while the thread runs. A
    // reference would mix up the slots.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j)
        ids[i * 10 + j] = inbound(*sim, kSupport, "a@b.example", "A", "s", "b", "", "");
    });
    // These threads create drafts in the same mailbox, so that requests and injections compete for
    // the tenant's counter and state at the same time.
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        testing::simCall(*sim, "POST",
                         "/sim/graph.microsoft.com/v1.0/users/support@tolvi.example/messages",
                         std::string("Bearer sim.") + kProviderId + ".x", "{}");
      }
    });
  }
  // Ids and tenant state are read only after all threads have ended.
  for (std::thread& th : threads) th.join();
  // Two equal ids would shrink the set, and so would two failed injections, since both would leave
  // an empty string.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 40u);
  // One injection before the threads, 40 injected by them and 40 drafts make 81. A lost update of
  // the counter or a failed request would leave it lower.
  EXPECT_EQ(sim->tenants.at(kProviderId).mail->seq, 81);
}

}  // namespace
}  // namespace pelkar
