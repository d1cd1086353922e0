// Reading "mailbox" snapshots back: the content list, exact message bytes and their proof,
// and the selection of messages and folders.

#include "m365backup/mail/read.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "m365backup/mb_service_fixture.h"
#include "m365backup/repository/mime_split.h"
#include "m365backup/repository/repo.h"
#include "support/error_of.h"

namespace pelkar {
namespace {

using testing::errorOf;

// A customer and its open repository. The members are destroyed in reverse order, so the
// repository goes before the service that opened it.
struct MailRepo {
  testing::ServiceFixture f;
  std::unique_ptr<mbRepo> repo;
  MailRepo() {
    f.addCustomer("4711");
    repo = f.svc->openRepo(CancelCtx(), *f.svc->tenant("4711"));
  }
};

// A multipart message whose attachment is large enough for PutMail to store it as a part of its
// own.
std::string withAttachment() {
  std::string att(40000, '\0');
  // A fixed arithmetic pattern: the bytes vary along the attachment but are the same in each run.
  for (size_t i = 0; i < att.size(); ++i) att[i] = char((i * 2654435761u) >> 11);
  return "From: p@lieferant.de\r\nSubject: Rechnung\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"g\"\r\n\r\n--g\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nAnbei die Rechnung.\r\n--g\r\n"
         "Content-Type: application/pdf; name=\"r.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
         "\r\n" +
         mbB64Wrap(att, 76, false) + "\r\n--g--\r\n";
}

TEST(MbMailRead, RawRebuildsAndProvesTheMessage) {
  MailRepo r;
  const std::string split = withAttachment();
  const std::string plain = "From: a@k.de\r\nSubject: kurz\r\n\r\nHallo\r\n";
  mbMailItem a, b;
  // The checksum covers the whole original message. PutMail fills Chunks and Parts but is not
  // handed the SHA, so it is set here.
  a.SHA = sha256Hex(split);
  b.SHA = sha256Hex(plain);
  r.repo->PutMail(CancelCtx(), split, a.Chunks, a.Parts);
  r.repo->PutMail(CancelCtx(), plain, b.Chunks, b.Parts);
  // Makes sure both storage forms are under test: one message with a part taken out, one kept
  // whole.
  ASSERT_EQ(a.Parts.size(), 1u);
  ASSERT_TRUE(b.Parts.empty());
  EXPECT_EQ(MailRaw(*r.repo, CancelCtx(), a), split);
  EXPECT_EQ(MailRaw(*r.repo, CancelCtx(), b), plain);

  // A part or the whole content pointing at other stored bytes.
  mbMailItem badPart = a;
  // The replacement exists in the repository and is as long as the real attachment, so reading it
  // succeeds and the checksum over the rebuilt message is what reveals it.
  badPart.Parts[0].Chunks = r.repo->mbPutChunked(CancelCtx(), std::string(40000, 'x'));
  EXPECT_EQ(errorOf([&] { MailRaw(*r.repo, CancelCtx(), badPart); }),
            "Prüfsumme der Nachricht stimmt nicht");
  mbMailItem badWhole = b;
  badWhole.Chunks = r.repo->mbPutChunked(CancelCtx(), "From: a@k.de\r\n\r\nHallo!\r\n");
  EXPECT_EQ(errorOf([&] { MailRaw(*r.repo, CancelCtx(), badWhole); }),
            "Prüfsumme der Nachricht stimmt nicht");
  // An item without a checksum is returned as stored, because there is nothing to compare it with.
  badWhole.SHA.clear();
  EXPECT_EQ(MailRaw(*r.repo, CancelCtx(), badWhole), "From: a@k.de\r\n\r\nHallo!\r\n");

  // An item with neither chunks nor parts counts as not backed up yet. That message comes before
  // any talk of a checksum, although one is set here.
  mbMailItem none;
  none.SHA = b.SHA;
  EXPECT_EQ(errorOf([&] { MailRaw(*r.repo, CancelCtx(), none); }), "Inhalt (noch) nicht gesichert");
  mbMailItem lost = a;
  lost.Parts.push_back(lost.Parts[0]);
  // A second part one octet behind the start of the first overlaps it, so the message cannot be
  // put together. The wording of the error is left open here.
  lost.Parts[1].Off += 1;
  EXPECT_FALSE(errorOf([&] { MailRaw(*r.repo, CancelCtx(), lost); }).empty());
  mbMailItem missing = b;
  // The id is in no index, and the error has to say so instead of reporting a wrong checksum.
  missing.Chunks = {std::string(64, '0')};
  EXPECT_NE(errorOf([&] { MailRaw(*r.repo, CancelCtx(), missing); }).find("fehlt im Index"),
            std::string::npos);
}

TEST(MbMailRead, TreeOnlyFromMailboxSnapshots) {
  MailRepo r;
  mbMailTree t;
  t.Mailbox.ID = "u1";
  t.Folders = {{"f1", "Posteingang", "", "Posteingang", "inbox", "", 1}};
  mbMailItem it;
  it.ID = "m1";
  it.Folder = "f1";
  t.Items = {it};
  t.Calendar = {"c"};
  mbSnapshot sn;
  sn.Kind = "mailbox";
  sn.Tree = r.repo->PutJSON(CancelCtx(), mbMailTreeJSON(t));
  const mbMailTree back = MailTree(*r.repo, CancelCtx(), sn);
  // Both trees are compared as JSON, which covers the fields that are written to the repository.
  EXPECT_EQ(mbMailTreeJSON(back), mbMailTreeJSON(t));
  // The kind is compared exactly, so "Mailbox" with a capital letter is refused just like an empty
  // kind.
  for (const char* kind : {"drive", "config", "Mailbox", ""}) {
    sn.Kind = kind;
    EXPECT_EQ(errorOf([&] { MailTree(*r.repo, CancelCtx(), sn); }), "kein Postfach-Stand");
  }
  sn.Kind = "mailbox";
  // The kind is right this time, so the error comes from reading the tree and not from the check
  // before it.
  sn.Tree = {std::string(64, 'a')};
  EXPECT_NE(errorOf([&] { MailTree(*r.repo, CancelCtx(), sn); }).find("fehlt im Index"),
            std::string::npos);
}

TEST(MbMailRead, Selection) {
  mbMailTree t;
  // Children listed before their parents, so that one pass is not enough.
  t.Folders = {{"f2024", "2024", "fproj", "", "", "", 0},
               {"fproj", "Projekte", "finbox", "", "", "", 0},
               {"finbox", "Posteingang", "root", "", "inbox", "", 0},
               {"fsent", "Gesendet", "root", "", "sentitems", "", 0}};
  // m5 lies in a folder that the tree does not list.
  for (const auto& [id, folder] : std::vector<std::pair<std::string, std::string>>{
           {"m1", "finbox"}, {"m2", "fproj"}, {"m3", "f2024"}, {"m4", "fsent"}, {"m5", "weg"}}) {
    mbMailItem it;
    it.ID = id;
    it.Folder = folder;
    t.Items.push_back(it);
  }
  // The ids asked for, the messages expected in tree order, and whether calendar and contacts are
  // selected.
  struct Case {
    std::vector<std::string> msgs, folders;
    std::vector<std::string> want;
    bool cal, con;
  } cases[] = {
      {{}, {"__calendar"}, {}, true, false},
      {{}, {"__contacts"}, {}, false, true},
      {{}, {"__all"}, {"m1", "m2", "m3", "m4"}, true, true},
      {{}, {"finbox"}, {"m1", "m2", "m3"}, false, false},
      {{}, {"fproj"}, {"m2", "m3"}, false, false},
      {{}, {"gibtsnicht"}, {}, false, false},
      {{}, {"weg"}, {"m5"}, false, false},
      {{"m4", "m3", "xx"}, {"fproj"}, {"m2", "m3", "m4"}, false, false},
      {{"m1"}, {"__calendar"}, {"m1"}, true, false},
      {{}, {}, {}, false, false},
  };
  // A folder brings in its subfolders at any depth: finbox gives m1, m2 from fproj and m3 from
  // f2024. "__all" covers the listed folders, so m5 comes along only when its folder "weg" is
  // named. In the case with m4, m3 and fproj, m3 is chosen twice but returned once, the unknown xx
  // is ignored, and the result follows the tree and not the request.
  for (const Case& c : cases) {
    const mbMailSelection s = mbMailSelect(t, c.msgs, c.folders);
    std::vector<std::string> got;
    for (const mbMailItem& it : s.items) got.push_back(it.ID);
    const std::string label =
        ::testing::PrintToString(c.folders) + ::testing::PrintToString(c.msgs);
    EXPECT_EQ(got, c.want) << label;
    EXPECT_EQ(s.calendar, c.cal) << label;
    EXPECT_EQ(s.contacts, c.con) << label;
  }
}

}  // namespace
}  // namespace pelkar
