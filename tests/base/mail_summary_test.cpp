// The archive's reading of a raw message: the header fields, the search text and the
// attachment names, checked against python's own mail reader where both read the same thing;
// the part bodies, character sets and HTML text beside it.

#include <gtest/gtest.h>

#include <re2/re2.h>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/mail/summary.h"
#include "base/mail/text.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

// Line feeds as the wire writes them.
std::string crlf(std::string_view s) {
  // Expects bare line feeds: text that already has "\r\n" would come out as "\r\r\n".
  std::string out;
  for (const char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// `inner` wrapped in `levels` multipart/mixed containers.
std::string nested(int levels, std::string inner) {
  // Counts down so that the outermost container gets b1 and the innermost the highest number. The
  // boundaries must differ, or an inner closing line would end an outer part. With ten levels
  // "--b10" also begins like "--b1", which works because a delimiter has to be the whole line.
  for (int i = levels; i > 0; --i) {
    const std::string b = "b" + std::to_string(i);
    // `inner` lands directly under the delimiter line, so it has to start with its own header
    // lines, or with an empty line if it has none.
    inner = "Content-Type: multipart/mixed; boundary=" + b + "\n\n--" + b + "\n" + inner + "\n--" +
            b + "--\n";
  }
  return inner;
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// One raw message and what mbParseMail must make of it. The rows are written in field order
// without names, so a new field belongs at the end with a default, as `python` has, or every row
// has to change.
struct Case {
  const char* name;
  std::string raw;
  // Empty when the field is missing or cannot be read. The sender comes out as the bare address in
  // lower case; a list that is no single address is kept as text.
  std::string msgID, from, subject;
  // The addresses of To, Cc and Bcc in this order, in lower case. A field that does not read is
  // skipped without losing the others: "<<kaputt" in To still leaves the one from Cc.
  std::vector<std::string> to;
  // Converted to UTC, so 14:30:15 +0100 is expected as 13:30:15Z.
  std::string date;  // RFC 3339, "" for the zero time
  std::string text;
  // In the order of the parts. A part without a file name is listed by its type, as "(Anhang
  // application/pdf)", and an attached message by its subject, as "Nachricht: Angebot".
  std::vector<std::string> atts;
  bool python = false;  // python's reader gives the same header fields and file names
};

std::vector<Case> cases() {
  // Each "ä" takes two bytes, so this is 80000 bytes but 40000 characters. The limit on the search
  // text counts characters: 32000 remain and "…" follows, and no character is cut in half.
  const std::string longText = repeat("ä", 40000);
  // Some rows rest on counts. When the header does not read, the raw text is kept up to 4000
  // characters: the 10 of "kein Kopf " and 3990 times "ö". In the depth rows the outermost
  // container is depth 0, so nested(9, …) puts its content at depth 9, which is still opened, and
  // nested(10, …) at depth 10, which is not, though a file name there is listed. An attached
  // message takes a level too: at depth 9 its subject is listed, but its own multipart is at depth
  // 10 and adds no text.
  return {
      {"quoted display name with capitals",
       crlf("Message-Id:   <a1@kunde.example>  \nFrom: \"Anna Beispiel\" "
            "<Anna.Beispiel@Kunde.Example>\nTo: a@x.example, \"B\" <B@X.example>\n"
            "Cc: c@x.example\nBcc: d@x.example\nSubject: =?utf-8?q?Gr=C3=BC=C3=9Fe?= aus "
            "Bonn\nDate: Tue, 10 Mar 2026 14:30:15 +0100 (CET)\n\nHallo Welt\n"),
       "<a1@kunde.example>",
       "anna.beispiel@kunde.example",
       "Grüße aus Bonn",
       {"a@x.example", "b@x.example", "c@x.example", "d@x.example"},
       "2026-03-10T13:30:15Z",
       "Hallo Welt",
       {},
       true},
      {"alternative: the plain part only",
       crlf("From: a@x.example\nSubject: Alt\nContent-Type: multipart/alternative; "
            "boundary=\"zz\"\n\n--zz\nContent-Type: text/plain\n\nNur Text\n--zz\n"
            "Content-Type: text/html\n\n<p>Als HTML</p>\n--zz--\n"),
       "",
       "a@x.example",
       "Alt",
       {},
       "",
       "Nur Text",
       {},
       true},
      {"alternative with HTML only: the converted HTML",
       crlf("Subject: H\nContent-Type: multipart/alternative; boundary=zz\n\n--zz\n"
            "Content-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: "
            "quoted-printable\n\n<p>Gr=C3=BC=C3=9Fe</p><p>Anna</p>\n--zz--\n"),
       "",
       "",
       "H",
       {},
       "",
       "Grüße\n Anna",
       {},
       false},
      {"a plain part of blanks takes the HTML",
       crlf("Content-Type: multipart/alternative; boundary=zz\n\n--zz\nContent-Type: "
            "text/plain\n\n  \n\n \n--zz\nContent-Type: text/html\n\n<b>Wichtig</b>\n--zz--\n"),
       "",
       "",
       "",
       {},
       "",
       "Wichtig",
       {},
       false},
      {"attachments: inline name, none, and a text part with a file name",
       crlf("From: a@x.example\nSubject: Anlagen\nContent-Type: multipart/mixed; boundary=m\n\n"
            "--m\nContent-Type: text/plain; charset=utf-8\n\nSiehe Anlagen\n"
            "--m\nContent-Type: image/png; name=\"logo.png\"\nContent-Disposition: inline\n"
            "Content-Transfer-Encoding: base64\n\niVBORw0KGgo=\n"
            "--m\nContent-Type: application/pdf\nContent-Disposition: attachment\n\n%PDF-1.4\n"
            "--m\nContent-Type: text/plain\nContent-Disposition: attachment; "
            "filename*=utf-8''Notiz%C3%A4.txt\n\ngeheimer Text\n--m--\n"),
       "",
       "a@x.example",
       "Anlagen",
       {},
       "",
       "Siehe Anlagen",
       {"logo.png", "(Anhang application/pdf)", "Notizä.txt"},
       true},
      {"an attached message adds its subject and text",
       crlf("From: a@x.example\nSubject: Fwd\nContent-Type: multipart/mixed; boundary=m\n\n"
            "--m\nContent-Type: text/plain\n\nSiehe unten\n--m\nContent-Type: message/rfc822\n\n"
            "From: b@y.example\nSubject: Angebot\n\nPreis   100 Euro\n--m--\n"),
       "",
       "a@x.example",
       "Fwd",
       {},
       "",
       "Siehe unten\nPreis 100 Euro",
       {"Nachricht: Angebot"},
       true},
      {"no Content-Type reads as text; carriage returns become blanks",
       crlf("From: Max <max@x.example>\nDate: 1 Jan 2000 00:00 GMT\n\nZeile eins\nZeile  "
            "zwei\n"),
       "",
       "max@x.example",
       "",
       {},
       "2000-01-01T00:00:00Z",
       "Zeile eins \nZeile zwei",
       {},
       true},
      {"quoted-printable Latin-1 and an ISO-8859-15 subject",
       crlf("Subject: =?iso-8859-15?q?Pr=FCfung_=A4?=\nContent-Type: text/plain; "
            "charset=ISO-8859-1\nContent-Transfer-Encoding: Quoted-Printable \n\nGr=FC=DFe =\n"
            "aus K=F6ln\n"),
       "",
       "",
       "Prüfung €",
       {},
       "",
       "Grüße aus Köln",
       {},
       true},
      {"base64 with blanks and tabs inside the lines",
       crlf("Content-Transfer-Encoding: base64\n\nSGFs bG8g\tV2Vs\ndA==\n"),
       "",
       "",
       "",
       {},
       "",
       "Hallo Welt",
       {},
       false},
      {"a header line without colon: the raw bytes without invalid UTF-8",
       crlf("Subject: x\nkaputt\n\n\xff\xfeText ä\n"),
       "",
       "",
       "",
       {},
       "",
       crlf("Subject: x\nkaputt\n\nText ä\n"),
       {},
       false},
      {"a first line that begins with a blank",
       crlf(" Subject: x\n\nText"),
       "",
       "",
       "",
       {},
       "",
       crlf(" Subject: x\n\nText"),
       {},
       false},
      {"empty input", "", "", "", "", {}, "", "", {}, false},
      {"a message that begins with the empty line has a body",
       crlf("\nNur Text\n"),
       "",
       "",
       "",
       {},
       "",
       "Nur Text",
       {},
       false},
      {"an unparsable header keeps 4000 characters",
       "kein Kopf " + repeat("ö", 5000),
       "",
       "",
       "",
       {},
       "",
       "kein Kopf " + repeat("ö", 3990) + "…",
       {},
       false},
      {"unreadable fields stay empty; unknown sets read as Latin-1 or UTF-8",
       crlf("From: a@x.example, b@x.example\nTo: <<kaputt\nCc: c@x.example\n"
            "Subject: =?x-unbekannt?q?abc?= =?us-ascii?q?a=FFb?=\nDate: gestern\n\n"),
       "",
       "a@x.example, b@x.example",
       "abca\uFFFDb",
       {"c@x.example"},
       "",
       "",
       {},
       false},
      {"a search text of 40000 characters",
       crlf("Subject: lang\n\n" + longText),
       "",
       "",
       "lang",
       {},
       "",
       repeat("ä", 32000) + "…",
       {},
       true},
      {"a multipart at depth 9 is opened",
       crlf(nested(9, "Content-Type: multipart/mixed; boundary=x\n\n--x\n\ntief\n--x--")),
       "",
       "",
       "",
       {},
       "",
       "tief",
       {},
       false},
      {"a multipart at depth 10 adds nothing",
       crlf(nested(10, "Content-Type: multipart/mixed; boundary=x\n\n--x\n\ntief\n--x--")),
       "",
       "",
       "",
       {},
       "",
       "",
       {},
       false},
      {"a multipart at depth 10 with a file name is listed",
       crlf(nested(10,
                   "Content-Type: multipart/mixed; boundary=x\nContent-Disposition: "
                   "attachment; filename=tief.zip\n\n--x\n\ntief\n--x--")),
       "",
       "",
       "",
       {},
       "",
       "",
       {"tief.zip"},
       false},
      {"attached messages count on the same depth",
       crlf(nested(9,
                   "Content-Type: message/rfc822\n\nSubject: innen\n"
                   "Content-Type: multipart/mixed; boundary=x\n\n--x\n\ntief\n--x--")),
       "",
       "",
       "",
       {},
       "",
       "",
       {"Nachricht: innen"},
       false},
  };
}

TEST(MailParser, Messages) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const mbParsed p = mbParseMail(c.raw);
    EXPECT_EQ(p.MsgID, c.msgID);
    EXPECT_EQ(p.From, c.from);
    EXPECT_EQ(p.Subject, c.subject);
    EXPECT_EQ(p.To, c.to);
    // The zero time is mapped to "" here, since formatting it would give a date in the year 1.
    EXPECT_EQ(p.Date.isZero() ? "" : formatRFC3339(p.Date), c.date);
    EXPECT_EQ(p.Text, c.text);
    EXPECT_EQ(p.Atts, c.atts);
  }
}

// The expectations of the header fields and file names are python's reading too, so they
// are not written from the code under test.
TEST(MailParser, HeaderFieldsAsPythonReadsThem) {
  testing::TempDir dir;
  std::string args;
  // Holds pointers into `all`, which is why the cases are kept in a named vector that is not
  // changed afterwards.
  std::vector<const Case*> checked;
  const std::vector<Case> all = cases();
  for (const Case& c : all) {
    if (!c.python) continue;
    // The name is the index the case is about to get in `checked`, so files, arguments and the
    // tool's results share one order.
    const std::string path = dir.file(std::to_string(checked.size()) + ".eml");
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the tool reads it. Binary mode keeps the line ends as the case has them.
    std::ofstream(path, std::ios::binary) << c.raw;
    args += " " + path;
    checked.push_back(&c);
  }
  // One run reads all the files. PELKAR_SOURCE_DIR has to be a string literal, because it is
  // joined to its neighbours at compile time.
  const testing::ToolResult r = testing::runTool(
      "/usr/bin/python3 " PELKAR_SOURCE_DIR "/tests/support/mail_fields.py" + args, false);
  ASSERT_EQ(r.status, 0) << r.out;
  const nlohmann::json got = nlohmann::json::parse(r.out);
  // Checked before the loop, which indexes both lists with the same i.
  ASSERT_EQ(got.size(), checked.size());
  for (size_t i = 0; i < checked.size(); ++i) {
    const Case& c = *checked[i];
    SCOPED_TRACE(c.name);
    const nlohmann::json& py = got[i];
    // The script gives null for a missing sender, where the parser leaves the string empty.
    EXPECT_EQ(py["from"].is_null() ? "" : py["from"].get<std::string>(), c.from);
    EXPECT_EQ(py["to"].get<std::vector<std::string>>(), c.to);
    EXPECT_EQ(py["subject"].get<std::string>(), c.subject);
    EXPECT_EQ(py["date"].get<std::string>(), c.date);
    std::vector<std::string> files;
    // Entries the parser words itself are no file names and have no counterpart in the script's
    // list. From "logo.png", "(Anhang application/pdf)" and "Notizä.txt" the first and the last
    // remain. The choice goes by prefix, so a case with a real file name that begins this way
    // would not be compared.
    for (const std::string& a : c.atts) {
      if (!a.starts_with("(Anhang ") && !a.starts_with("Nachricht: ")) files.push_back(a);
    }
    EXPECT_EQ(py["files"].get<std::vector<std::string>>(), files);
  }
}

TEST(MailParser, CharacterSets) {
  // A set the decoder does not know, here koi8-r, is taken as UTF-8 if the bytes are valid as such
  // and as Latin-1 otherwise: "ä" stays, while 0x80 0xC1 becomes U+0080 and "Á". A known set is
  // followed even where UTF-8 would fit, so the two bytes of "ä" read as "Ã¤" in windows-1252. The
  // ISO-8859-1 and ISO-8859-15 rows read 0x80 as "€", as windows-1252 does. In UTF-8 a run of
  // invalid bytes gives one U+FFFD, not one per byte.
  const struct {
    const char* charset;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"windows-1252", "\x80 \x93x\x94", "€ “x”"},
      {"ISO-8859-1", "\x80\xe4", "€ä"},
      {"iso-8859-15", "\xa4\x80", "€€"},
      {"iso-8859-2", "\xa4", "¤"},
      {"koi8-r", "\x80\xc1", "\u0080Á"},
      {"koi8-r", "ä", "ä"},
      {"windows-1252", "ä", "Ã¤"},
      {"windows-1252", "\x81", "\u0081"},
      {" UTF-8 ",
       "a\xff\xfe"
       "b\xc3",
       "a\uFFFDb\uFFFD"},
      {"us-ascii", "\xe4", "\uFFFD"},
      {"", "ok", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mbDecodeCharset(c.charset, c.bytes), c.want) << c.charset << " " << c.bytes;
  }
}

TEST(MailParser, PartBodies) {
  // Builds a header list with just the transfer encoding, the one field these rows vary.
  const auto enc = [](const char* e) { return MimeHeaders{{"Content-Transfer-Encoding", e}}; };
  // Base64 is decoded in groups of four characters, with blanks and line ends skipped. A fault
  // keeps the groups before it: in "SGFsbG8gV2" the first eight characters give "Hallo " and the
  // two left over give nothing. Encoding names are matched without case or surrounding blanks, and
  // an encoding that changes nothing, such as 8bit, leaves "=3D" alone.
  const struct {
    const char* encoding;
    std::string body;
    std::string want;
  } cases[] = {
      {"base64", "SGFs bG8g\r\n\tV2VsdA==", "Hallo Welt"},
      {"base64", "SGFsbG8g!!!!V2VsdA==", "Hallo "},  // what came before the fault stays
      {"base64", "SGFsbG8=V2Vs", "Hallo"},           // padding ends the body
      {"base64", "SGFsbG8gV2", "Hallo "},            // an incomplete group gives nothing
      {" Quoted-Printable", "a=3Db =\r\nc", "a=b c"},
      {"8bit", "=3D as is", "=3D as is"},
      {"", "plain", "plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mbPartBody(enc(c.encoding), c.body), c.want) << c.encoding << " " << c.body;
  }
  // The third argument limits the size of the result, also where nothing is decoded.
  EXPECT_EQ(mbPartBody({}, "abcdef", 4), "abcd");

  // Nine MiB, more than the default limit. The repeating alphabet makes a lost or shifted piece
  // show up in the comparison, which a single repeated byte would hide.
  std::string big(9 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  const std::string flat = base64Encode(big);
  std::string b64;
  // Lines of 76 characters, as mail carries base64, so that the decoder meets line ends throughout
  // a large body.
  for (size_t i = 0; i < flat.size(); i += 76) b64.append(flat, i, 76).append("\r\n");
  const std::string capped = mbPartBody(enc("base64"), b64);
  EXPECT_EQ(capped.size(), kMbPartBodyCap);
  // Compared inside EXPECT_TRUE, so that a failure does not print megabytes of text.
  EXPECT_TRUE(capped == std::string_view(big).substr(0, kMbPartBodyCap));
  // With a limit above the body's size the whole of it comes back, so the cut before was the
  // limit's doing and not a decoding fault.
  EXPECT_TRUE(mbPartBody(enc("base64"), b64, size_t{200} << 20) == big);

  // The same body through the whole parser: its letters are ASCII and hold no blanks, so 32000
  // characters are exactly the first 32000 bytes.
  const mbParsed p = mbParseMail("Content-Transfer-Encoding: base64\r\n\r\n" + b64);
  EXPECT_EQ(p.Text, big.substr(0, 32000) + "…");
}

// The delimiter lines of RFC 2046: only a whole line of "--", the boundary, optionally "--"
// and transport padding counts; the line end before it belongs to the delimiter.
TEST(MailParser, MultipartDelimiters) {
  // In the first row "eins" is followed by two line ends; one belongs to the delimiter, so the
  // body keeps the other. A closing line without an opening one yields no part, while a missing
  // closing line still yields the last part up to the end of the data. A part whose header does
  // not read ends the list, but the parts before it stay.
  const struct {
    const char* name;
    std::string data;
    std::vector<std::string> bodies;
  } cases[] = {
      {"preamble and epilogue",
       "Vorspann\r\n--b\r\nA: 1\r\n\r\neins\r\n\r\n--b\r\n\r\nzwei\r\n--b--\r\nNachspann",
       {"eins\r\n", "zwei"}},
      {"lines that only begin like a delimiter",
       "--b\n\nx\n--bb\n--b x\n-- b\nab--b\n--b--\n",
       {"x\n--bb\n--b x\n-- b\nab--b"}},
      {"transport padding", "--b \t\n\neins\n--b-- \n", {"eins"}},
      {"dashes before and inside the parts", "---\n-\n--b\n\n-- -\n---b\n--b--", {"-- -\n---b"}},
      {"no closing delimiter", "--b\n\neins\n--b\n\nzwei", {"eins", "zwei"}},
      {"an empty part", "--b\n\n--b--", {""}},
      {"no opening delimiter", "eins\n--b--\n", {}},
      {"a part whose header does not read ends the list",
       "--b\n\neins\n--b\nkaputt\n\nzwei\n--b--",
       {"eins"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both readers have to split at the same places; without a transfer encoding their bodies are
    // equal.
    std::vector<std::string> raw, copied;
    for (const MimeEntityView& part : mimeMultipartRaw(c.data, "b")) {
      raw.emplace_back(part.body);
    }
    for (const MimeEntity& part : mimeMultipartParts(c.data, "b")) copied.push_back(part.body);
    EXPECT_EQ(raw, c.bodies);
    EXPECT_EQ(copied, c.bodies);
  }
  // With a transfer encoding they differ: the raw reader leaves "a=3Db" and its header as they
  // are, for the caller to decode.
  const std::vector<MimeEntityView> qp =
      mimeMultipartRaw("--b\nContent-Transfer-Encoding: quoted-printable\n\na=3Db\n--b--", "b");
  ASSERT_EQ(qp.size(), 1u);
  EXPECT_EQ(qp[0].body, "a=3Db");
  EXPECT_EQ(mimeHeader(qp[0].headers, "Content-Transfer-Encoding"), "quoted-printable");
  // The copying reader decodes and also takes the encoding header away. If the header stayed, a
  // caller who goes by it would decode twice: "a=3D41" would become "a=41" and then "aA".
  const std::vector<MimeEntity> decoded =
      mimeMultipartParts("--b\nContent-Transfer-Encoding: quoted-printable\n\na=3Db\n--b--", "b");
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].body, "a=b");
  EXPECT_TRUE(decoded[0].headers.empty());
}

TEST(MailParser, HTMLText) {
  // Script, style and title text is left out, and tags match in either case, with a slash or blank
  // before the end, as <BR/> and <br > show. The no-break space is not collapsed like other
  // blanks. "&lt;3" must come out as text, so entities may not be decoded before the tags are
  // removed, or "<3" could pass for the start of one.
  const std::pair<const char*, const char*> cases[] = {
      {"<p>Hallo&nbsp;Welt</p><script>x()</script><br>A&amp;B", "Hallo\u00a0Welt\n\nA&B"},
      {"<html><head><title>T</title></head><style type=x>p{}</style><body>Text &lt;3"
       "</body></html>",
       "Text <3"},
      {"eins<BR/>\n \n<br >\t\n<div>zwei</div>  drei\r\n", "eins\n\n zwei\n drei"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mbHTMLText(in), want) << in;
}

// The one-pass collapse of blanks gives what the pattern's replacement gives.
TEST(MailParser, BlankRunsAsThePatternReplacesThem) {
  // Taken by value because mbCollapseBlanks changes the string in place. The texts mix form feeds
  // and vertical tabs, since notions of a blank differ there (RE2's \s leaves out the vertical
  // tab, isspace takes it), and stray bytes that are no UTF-8, which both ways have to treat
  // alike.
  for (std::string s :
       {"", " ", "a", "  a \t\r b\f\v\vc  ", "\n \n\t\n", "ä \xff  \xc3 x", "eins\r\nzwei \r\n"}) {
    // Copied before the collapse, so that both start from the same text.
    std::string want = s;
    RE2::GlobalReplace(&want, mbWsRe(), " ");
    mbCollapseBlanks(s);
    EXPECT_EQ(s, want);
  }
}

}  // namespace
}  // namespace pelkar
