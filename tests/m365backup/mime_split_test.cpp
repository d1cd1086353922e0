/*
 * Tests how large base64 attachments are taken out of mails, so that equal ones are stored once,
 * and how the exact bytes are rebuilt. A Python script writes the sample mails once into a
 * directory shared by the suite. mbMimeSplit yields a skeleton, the part records and the decoded
 * data, which mbMimeJoin must turn back into the original. The same is then done through a
 * repository with PutMail, followed by pieces that do not fit and the helpers for headers and line
 * wrapping.
 */
#include "m365backup/repository/mime_split.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "m365backup/mail/model.h"
#include "m365backup/repository/repo.h"
#include "mb_test.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using testing::errorOf;
using testing::TempDir;

// The messages of mb_mime_fixtures.py, made once for all tests here.
class MbMimeSplit : public ::testing::Test {
 protected:
  // The directory is held by a static pointer so that it can be deleted when the suite ends, and
  // not only at program exit.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const auto r = testing::runTool("/usr/bin/python3 " PELKAR_SOURCE_DIR
                                    "/tests/support/mb_mime_fixtures.py '" +
                                    dir_->path() + "'");
    ASSERT_EQ(r.status, 0) << r.out;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string mail(const std::string& name) { return readFile(dir_->file(name)); }
  // at(0) throws if the mail was not split, so a broken split cannot lead to a read past the end.
  static std::string attachment() {
    // The fixtures' 3 MB document, as the decoded part of the first message.
    return mbMimeSplit(mail("pdf76crlf.eml")).decoded.at(0);
  }

  static TempDir* dir_;
};
TempDir* MbMimeSplit::dir_ = nullptr;

TEST_F(MbMimeSplit, TakesOutLargeBase64PartsAndRebuildsTheBytes) {
  struct Case {
    std::string file;
    std::vector<int64_t> partSizes;  // empty: stored whole
    // The characters per base64 line, and below whether lines end in "\n" alone instead of "\r\n".
    // Both are needed to wrap the data again exactly as it was.
    int line;
    bool lf;
  };
  const Case cases[] = {
      {"pdf76crlf.eml", {3000000}, 76, false},
      {"pdf72lf.eml", {3000000}, 72, true},
      {"forward.eml", {100000}, 76, false},
      {"small2048.eml", {2048}, 76, false},
      {"line78.eml", {}, 0, false},
      {"oddline.eml", {}, 0, false},
      {"small2047.eml", {}, 0, false},
      {"noblank.eml", {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string raw = mail(c.file);
    const mbMimeSplitResult r = mbMimeSplit(raw);
    EXPECT_EQ(r.ok, !c.partSizes.empty());
    if (!r.ok) continue;
    ASSERT_EQ(r.parts.size(), c.partSizes.size());
    EXPECT_EQ(r.parts[0].N, c.partSizes[0]);
    EXPECT_EQ(r.parts[0].Line, c.line);
    EXPECT_EQ(r.parts[0].LF, c.lf);
    // 3,000,000 bytes take 4,000,000 characters in base64, so a skeleton this small cannot still
    // contain them.
    EXPECT_LT(r.skeleton.size(), 10000u);
    EXPECT_EQ(mbMimeJoin(r.skeleton, r.parts, r.decoded), raw);
  }
  // Wrapped at 72 with "\n" or at 76 with "\r\n", the same document must decode to the same bytes;
  // storing it once depends on this.
  EXPECT_EQ(mbMimeSplit(mail("pdf72lf.eml")).decoded.at(0), attachment());
  EXPECT_EQ(attachment().substr(0, 9), "%PDF-1.4\n");
}

TEST_F(MbMimeSplit, StoresMailsWithSharedAttachmentsOnceAndRebuildsThem) {
  TempDir dir;
  const CancelCtx ctx;
  auto st = std::make_shared<mbLocalStore>(dir.file("r"));
  auto repo = mbRepoInit(ctx, st, "k/", "kunde", randomBytes(32)).repo;

  // Chunks are joined in the order of their ids, and the decoded parts are collected in the order
  // of item.Parts, since mbMimeJoin has to match the two lists.
  auto rebuild = [&](const mbMailItem& item) {
    std::string skeleton;
    for (const auto& id : item.Chunks) skeleton += repo->GetBlob(ctx, id);
    std::vector<std::string> decoded;
    for (const mbMimePart& p : item.Parts) {
      decoded.emplace_back();
      for (const auto& id : p.Chunks) decoded.back() += repo->GetBlob(ctx, id);
    }
    return mbMimeJoin(skeleton, item.Parts, decoded);
  };

  const std::string first = mail("pdf76crlf.eml"), second = mail("pdf72lf.eml");
  mbMailItem a, b;
  repo->PutMail(ctx, first, a.Chunks, a.Parts);
  ASSERT_EQ(a.Parts.size(), 1u);
  const int64_t stored = repo->stats().NewBytes;
  repo->PutMail(ctx, second, b.Chunks, b.Parts);
  ASSERT_EQ(b.Parts.size(), 1u);
  EXPECT_EQ(b.Parts[0].Chunks, a.Parts[0].Chunks);
  EXPECT_NE(b.Chunks, a.Chunks);
  // The second mail may add little more than its own skeleton; a second copy of the 3 MB document
  // would go far beyond 5000 bytes.
  EXPECT_LT(repo->stats().NewBytes - stored, 5000);

  // Rebuilt from the store after a flush, compared as files by cmp.
  repo->Flush(ctx);
  const std::string rebuilt = rebuild(b);
  writeFileAtomic(dir.file("neu.eml"), rebuilt);
  EXPECT_EQ(
      testing::runTool("cmp '" + dir.file("neu.eml") + "' '" + dir_->file("pdf72lf.eml") + "'")
          .status,
      0);
  EXPECT_EQ(rebuild(a), first);

  // Whole: an unusual layout, and a message above the limit although it would split.
  mbMailItem c;
  // An entry put in beforehand shows that PutMail empties the list when it stores a mail whole.
  c.Parts.push_back({});
  repo->PutMail(ctx, mail("line78.eml"), c.Chunks, c.Parts);
  EXPECT_TRUE(c.Parts.empty());
  EXPECT_EQ(rebuild(c), mail("line78.eml"));
  std::string big = first;
  big.resize(size_t(97) << 20, '\n');
  // The mail splits without the padding and not with it, so its size of 97 MiB is what decides.
  EXPECT_TRUE(mbMimeSplit(first).ok);
  EXPECT_FALSE(mbMimeSplit(big).ok);
  mbMailItem d;
  repo->PutMail(ctx, big, d.Chunks, d.Parts);
  EXPECT_TRUE(d.Parts.empty());
  EXPECT_EQ(rebuild(d), big);
}

TEST_F(MbMimeSplit, JoinRefusesPiecesThatDoNotFit) {
  const mbMimeSplitResult r = mbMimeSplit(mail("forward.eml"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(errorOf([&] { mbMimeJoin(r.skeleton, r.parts, {}); }), "Anhänge unvollständig");
  auto parts = r.parts;
  // One position beyond the end of the skeleton, where no part can be inserted.
  parts[0].Off = int64_t(r.skeleton.size()) + 1;
  EXPECT_EQ(errorOf([&] { mbMimeJoin(r.skeleton, parts, r.decoded); }),
            "Gerüst der Nachricht beschädigt");
  parts = r.parts;
  // The recorded size is now one byte less than the decoded data, which must be noticed and not
  // papered over.
  parts[0].N -= 1;
  EXPECT_EQ(errorOf([&] { mbMimeJoin(r.skeleton, parts, r.decoded); }),
            "Gerüst der Nachricht beschädigt");
}

TEST(MbMimeText, HeadersAndWrapping) {
  struct HeaderCase {
    std::string data;
    bool found;
    std::string header;
    size_t body;
  };
  // The last number is the offset of the first byte after the blank line: two header lines of 6
  // bytes and a blank line of 2 give 14. Without a blank line nothing is found.
  const HeaderCase heads[] = {
      {"\nrest", true, "", 1},
      {"\r\nrest", true, "", 2},
      {"A: 1\r\nB: 2\r\n\r\nbody", true, "A: 1\r\nB: 2\r\n", 14},
      {"A: 1\n\nbody\r\n\r\n", true, "A: 1\n", 6},
      {"A: 1\r\nB: 2\r\n", false, "", 0},
  };
  for (const HeaderCase& c : heads) {
    SCOPED_TRACE(c.data);
    const auto h = mbHeaderEnd(c.data);
    ASSERT_EQ(h.has_value(), c.found);
    if (!h) continue;
    EXPECT_EQ(h->header, c.header);
    EXPECT_EQ(h->body, c.body);
  }
  const std::string header =
      "Subject: x\r\ncontent-TYPE: multipart/mixed;\r\n\tboundary=\"b1\"  \r\n  x=1\r\n"
      "X-Next: y\r\nContent-Transfer-Encoding:  Base64 \r\n";
  // Names match in any case, folded lines are joined by one space, and blanks at the ends are
  // dropped.
  EXPECT_EQ(mbHeaderVal(header, "Content-Type"), "multipart/mixed; boundary=\"b1\" x=1");
  EXPECT_EQ(mbHeaderVal(header, "content-transfer-encoding"), "Base64");
  EXPECT_EQ(mbHeaderVal(header, "To"), "");

  // The width counts base64 characters, of which 10 bytes give 16. Width 4 makes four lines with
  // no break after the last, 16 fits on one line, and 0 turns wrapping off.
  EXPECT_EQ(mbB64Wrap("abcdefghij", 4, true), "YWJj\nZGVm\nZ2hp\nag==");
  EXPECT_EQ(mbB64Wrap("abcdefghij", 8, false), "YWJjZGVm\r\nZ2hpag==");
  EXPECT_EQ(mbB64Wrap("abcdefghij", 16, false), "YWJjZGVmZ2hpag==");
  EXPECT_EQ(mbB64Wrap("abcdefghij", 0, false), "YWJjZGVmZ2hpag==");
  EXPECT_EQ(mbB64Wrap("", 76, false), "");
}

}  // namespace
}  // namespace pelkar
