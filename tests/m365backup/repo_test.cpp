/*
 * Checks how a backup repository seals data, builds its repo.json head and recovers its working
 * keys. Tests create a repository with mbRepoInit in a store below a temporary directory, read the
 * stored text back and reopen it with mbRepoOpen, by customer key or by recovery code; both ways
 * must give the same encKey and idKey. A separate Python reader derives those keys too, so a
 * mistake made alike in writing and reading still shows. Many failures are compared by their exact
 * message, so changing such a text breaks a test.
 */
#include "m365backup/repository/repo.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "mb_test.h"
#include "support/fault_store.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using testing::errorOf;
using testing::FaultStore;
using testing::TempDir;

// The test vector of docs/formats.md: the data key 00 01 … 1f.
constexpr std::string_view kVectorEnc =
    "a4f5f0c8c3e8dffff8e4ef9de79ff7d38cfcef6130cb638f895e3f3fcd86bf23";
constexpr std::string_view kVectorID =
    "12eb2d054b4a405479e77872f5d39ff52cf94a39c02172fd9ee2f9a27667ee0e";

// The first byte is zero, so the key is built byte by byte: converting a plain string literal
// would stop there and give an empty string.
std::string vectorKey() {
  std::string k;
  for (int i = 0; i < 32; ++i) k += char(i);
  return k;
}

// The working keys as the independent reader derives them from the head and the code alone.
std::string keysByPython(const std::string& headFile, const std::string& code) {
  // The script also receives docs/formats.md as an argument. Its whole output is returned, line
  // breaks included, as callers compare it with "enc <hex>\nid <hex>\n".
  const auto r =
      testing::runTool("/usr/bin/python3 " PELKAR_SOURCE_DIR
                       "/tests/support/mb_repo_keys.py " PELKAR_SOURCE_DIR "/docs/formats.md '" +
                       headFile + "' '" + code + "'");
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. On failure the tool's output appears in the message.
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

TEST(MbSeal, SealsWithAFreshNonceAndRefusesShortOrForeignInput) {
  const std::string key = randomBytes(32);
  const std::string a = mbSeal(key, "Inhalt", "index"), b = mbSeal(key, "Inhalt", "index");
  // The sealed form is a 12-byte nonce, the ciphertext as long as the text (6 bytes here) and a
  // 16-byte tag, 34 bytes in all.
  EXPECT_EQ(a.size(), 12 + 6 + 16u);
  EXPECT_NE(a.substr(0, 12), b.substr(0, 12));
  EXPECT_EQ(mbOpen(key, a, "index"), "Inhalt");
  EXPECT_EQ(mbOpen(key, mbSeal(key, "", "snapshot"), "snapshot"), "");
  // Even an empty text seals to 12 + 16 = 28 bytes, so 27 is the longest input that must be
  // refused for its length alone.
  EXPECT_EQ(errorOf([&] { mbOpen(key, a.substr(0, 27), "index"); }), "Chiffrat zu kurz");
  // The third argument is bound into the seal: data sealed as "index" must not open as "snapshot",
  // even with the right key.
  EXPECT_NE(errorOf([&] { mbOpen(key, a, "snapshot"); }), "");
  EXPECT_NE(errorOf([&] { mbOpen(randomBytes(32), a, "index"); }), "");
}

TEST(MbRecoveryCode, HasSixGroupsOfBase32AndNormalises) {
  for (int i = 0; i < 50; ++i) {
    const std::string code = mbRecoveryCode();
    EXPECT_TRUE(RE2::FullMatch(code, "([A-Z2-7]{5}-){5}[A-Z2-7]{5}")) << code;
  }
  EXPECT_NE(mbRecoveryCode(), mbRecoveryCode());
  // Normalising drops blanks, tabs and hyphens and raises letters to upper case; it does not check
  // the length, so 15 characters pass here.
  EXPECT_EQ(mbNormCode("  abcde-fghij klmno\t"), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(mbRecoveryKey("abcde-23456", "salz", 2), mbRecoveryKey(" ABCDE 23456 ", "salz", 2));
  // An iteration count of 0 and one of 2^40, which no 32-bit int can hold, must both raise an
  // error instead of deriving a key.
  EXPECT_NE(errorOf([] { mbRecoveryKey("x", "salz", 0); }), "");
  EXPECT_NE(errorOf([] { mbRecoveryKey("x", "salz", int64_t(1) << 40); }), "");
}

TEST(MbRepo, CreatesTheHeadAndOpensWithEitherKey) {
  TempDir dir;
  auto st = std::make_shared<mbLocalStore>(dir.file("r"));
  const CancelCtx ctx;
  const std::string customerKey = randomBytes(32);
  auto made = mbRepoInit(ctx, st, "4711/", "kunde-4711", customerKey);
  ASSERT_TRUE(made.repo);
  const std::string code = made.recoveryCode;
  EXPECT_TRUE(RE2::FullMatch(code, "([A-Z2-7]{5}-){5}[A-Z2-7]{5}")) << code;
  EXPECT_EQ(st->List(ctx, ""), std::vector<std::string>{"4711/repo.json"});

  // The written form, key by key in its order.
  const std::string text = st->Get(ctx, "4711/repo.json");
  const mbRepoHead& h = made.repo->head;
  EXPECT_TRUE(RE2::FullMatch(h.ID, "[0-9a-f]{32}")) << h.ID;
  // The head is compared byte for byte, so key order, indentation and the missing final newline
  // all count. Values that differ on each run are taken from the head in memory.
  const std::string expected =
      "{\n"
      "  \"format\": \"tolvi-m365-repo/1\",\n"
      "  \"id\": \"" +
      h.ID +
      "\",\n"
      "  \"created\": \"" +
      formatRFC3339Nano(h.Created) +
      "\",\n"
      "  \"customer\": \"kunde-4711\",\n"
      "  \"wraps\": {\n"
      "    \"master\": {\n"
      "      \"nonce\": \"" +
      base64Encode(h.Wraps.at("master").Nonce) +
      "\",\n"
      "      \"ct\": \"" +
      base64Encode(h.Wraps.at("master").CT) +
      "\"\n"
      "    },\n"
      "    \"recovery\": {\n"
      "      \"nonce\": \"" +
      base64Encode(h.Wraps.at("recovery").Nonce) +
      "\",\n"
      "      \"ct\": \"" +
      base64Encode(h.Wraps.at("recovery").CT) +
      "\",\n"
      "      \"salt\": \"" +
      base64Encode(h.Wraps.at("recovery").Salt) +
      "\",\n"
      "      \"iter\": 600000,\n"
      "      \"kdf\": \"pbkdf2-sha256\"\n"
      "    }\n"
      "  },\n"
      "  \"note\": \"TOLVI Pelkar-Sicherung – Format siehe README TOLVI-M365Backup (Abschnitt "
      "Repository-Format)\"\n"
      "}";
  EXPECT_EQ(text, expected);
  EXPECT_TRUE(formatRFC3339Nano(h.Created).ends_with("Z"));
  EXPECT_EQ(h.Wraps.at("master").Nonce.size(), 12u);
  // 48 bytes are the 32-byte data key plus the 16-byte tag; the nonce is stored in a field of its
  // own.
  EXPECT_EQ(h.Wraps.at("master").CT.size(), 48u);
  EXPECT_EQ(h.Wraps.at("recovery").Salt.size(), 16u);

  auto byKey = mbRepoOpen(ctx, st, "4711/", customerKey, "");
  EXPECT_EQ(byKey->encKey, made.repo->encKey);
  EXPECT_EQ(byKey->idKey, made.repo->idKey);
  EXPECT_NE(made.repo->encKey, made.repo->idKey);
  EXPECT_EQ(byKey->head.ID, h.ID);
  // The creation time must survive the trip through its text form without losing any fraction of a
  // second.
  EXPECT_EQ(byKey->head.Created, h.Created);
  std::string lower;
  for (char c : code) {
    if (c != '-') lower += char(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string blanks = code;
  std::replace(blanks.begin(), blanks.end(), '-', ' ');
  // A user may type the code in lower case without hyphens, or with blanks in their place and
  // around it; both must lead to the same keys.
  for (const std::string& typed : {lower, " " + blanks + " "}) {
    SCOPED_TRACE(typed);
    auto byCode = mbRepoOpen(ctx, st, "4711/", std::nullopt, typed);
    EXPECT_EQ(byCode->encKey, made.repo->encKey);
    EXPECT_EQ(byCode->idKey, made.repo->idKey);
  }

  // The independent reader derives the same keys from the head and the code.
  const std::string headFile = dir.file("r/4711/repo.json");
  EXPECT_EQ(keysByPython(headFile, code),
            "enc " + hexEncode(made.repo->encKey) + "\nid " + hexEncode(made.repo->idKey) + "\n");

  // The correct code is passed along with a wrong key and must not rescue the call: a given key is
  // decisive.
  EXPECT_EQ(errorOf([&] { mbRepoOpen(ctx, st, "4711/", randomBytes(32), code); }),
            "Hauptschlüssel passt nicht zu diesem Repository");
  EXPECT_EQ(errorOf([&] { mbRepoOpen(ctx, st, "4711/", std::nullopt, mbRecoveryCode()); }),
            "Wiederherstellungsschlüssel falsch");
  // A prefix without a head raises its own error type, so callers can tell a missing repository
  // from a wrong key.
  EXPECT_THROW(mbRepoOpen(ctx, st, "4712/", customerKey, ""), mbNotFoundError);

  // A second creation writes nothing, also when its key and customer differ.
  EXPECT_EQ(errorOf([&] { mbRepoInit(ctx, st, "4711/", "andere", randomBytes(32)); }),
            "Repository existiert bereits");
  EXPECT_EQ(st->Get(ctx, "4711/repo.json"), text);
  EXPECT_EQ(st->List(ctx, ""), std::vector<std::string>{"4711/repo.json"});

  // Another repository for the same customer shares nothing.
  auto other = mbRepoInit(ctx, std::make_shared<mbLocalStore>(dir.file("r2")), "4711/",
                          "kunde-4711", customerKey);
  EXPECT_NE(other.repo->encKey, made.repo->encKey);
  EXPECT_NE(other.repo->head.ID, h.ID);
  EXPECT_NE(other.recoveryCode, code);
}

TEST(MbRepo, RefusesHeadsItCannotRead) {
  TempDir dir;
  auto st = std::make_shared<mbLocalStore>(dir.file("r"));
  const CancelCtx ctx;
  const std::string key = randomBytes(32);
  auto made = mbRepoInit(ctx, st, "a/", "k", key);
  std::string text = st->Get(ctx, "a/repo.json");
  struct Case {
    std::string from, to, error;
  };
  // The last case keeps a valid format but renames the wrap that the customer key opens; a missing
  // wrap reports the same error as a key that does not fit.
  const Case cases[] = {
      {"tolvi-m365-repo/1", "tolvi-m365-repo/2",
       "unbekanntes Repository-Format \"tolvi-m365-repo/2\""},
      {"\"format\": \"tolvi-m365-repo/1\"", "\"format\": \"\"",
       "unbekanntes Repository-Format \"\""},
      {"\"master\"", "\"meister\"", "Hauptschlüssel passt nicht zu diesem Repository"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    std::string changed = text;
    // If the text to replace were not found, replace would throw std::out_of_range, so a case
    // cannot pass on an unchanged head.
    changed.replace(changed.find(c.from), c.from.size(), c.to);
    // The index gives each case its own prefix, fall0/ to fall2/, because the store refuses to
    // overwrite an object.
    const std::string prefix = "fall" + std::to_string(&c - cases) + "/";
    st->Put(ctx, prefix + "repo.json", changed);
    EXPECT_EQ(errorOf([&] { mbRepoOpen(ctx, st, prefix, key, ""); }), c.error);
  }
  st->Put(ctx, "kaputt/repo.json", "{\"format\": ");
  EXPECT_NE(errorOf([&] { mbRepoOpen(ctx, st, "kaputt/", key, ""); }), "");
  // A recovery wrap whose count cannot give a key is a wrong code, not a crash.
  std::string noIter = text;
  noIter.replace(noIter.find("600000"), 6, "0");
  st->Put(ctx, "ohne/repo.json", noIter);
  EXPECT_EQ(errorOf([&] { mbRepoOpen(ctx, st, "ohne/", std::nullopt, made.recoveryCode); }),
            "Wiederherstellungsschlüssel falsch");
  // An empty head counts as none, but the store keeps its first object all the same.
  st->Put(ctx, "leer/repo.json", "");
  // The message is the store's own, not the "Repository existiert bereits" of mbRepoInit: the
  // empty head passes the first check and the write then fails.
  EXPECT_EQ(errorOf([&] { mbRepoInit(ctx, st, "leer/", "k", key); }),
            "leer/repo.json existiert bereits (Überschreiben nicht erlaubt)");
}

TEST(MbRepo, AFailedHeadWriteOrReadHandsOutNothing) {
  TempDir dir;
  auto st = std::make_shared<FaultStore>(std::make_shared<mbLocalStore>(dir.file("r")));
  const CancelCtx ctx;
  st->failNth(FaultStore::Op::Put, 1);
  EXPECT_EQ(errorOf([&] { mbRepoInit(ctx, st, "4711/", "k", randomBytes(32)); }),
            "Speicherfehler (Test)");
  st->failKeys(FaultStore::Op::Get, "*repo.json");
  EXPECT_EQ(errorOf([&] { mbRepoInit(ctx, st, "4711/", "k", randomBytes(32)); }),
            "Speicherfehler (Test)");
  // The count stays at the one Put that failed, so the second call gave up at the failing read
  // without trying to write.
  EXPECT_EQ(st->count(FaultStore::Op::Put), 1);
  EXPECT_TRUE(st->inner().List(ctx, "").empty());
}

// The documented test vector, from the library and from the reader that knows only the
// format description, the head and the code.
TEST(MbRepo, WorkingKeysMatchTheDocumentedVector) {
  TempDir dir;
  const std::string dataKey = vectorKey();
  // Deriving the working keys needs only the data key, so a null store is enough here.
  auto r = mbNewRepo(nullptr, "p/", dataKey, {});
  EXPECT_EQ(hexEncode(r->encKey), kVectorEnc);
  EXPECT_EQ(hexEncode(r->idKey), kVectorID);

  const std::string code = "ABCDE-FGHIJ-KLMNO-PQRST-UVWXY-Z2345";
  // The head is put together by hand with a recovery wrap and no master wrap, so that the known
  // data key is sealed inside and only the code can open it.
  mbRepoHead head;
  head.Format = kMbRepoFormat;
  head.ID = randHexN(16);
  head.Created = Time::now();
  head.Customer = "vektor";
  const std::string salt = randomBytes(16);
  const std::string sealed =
      mbSeal(mbRecoveryKey(code, salt, kMbRecoveryIter), dataKey, kMbAadRecovery);
  // The sealed string is split after its 12-byte nonce, which leaves 48 bytes for the ciphertext
  // and tag.
  head.Wraps["recovery"] =
      mbWrap{sealed.substr(0, 12), sealed.substr(12), salt, kMbRecoveryIter, "pbkdf2-sha256"};
  head.Note = kMbRepoNote;
  auto st = std::make_shared<mbLocalStore>(dir.file("r"));
  st->Put(CancelCtx(), "v/repo.json", mbRepoHeadJSON(head));
  EXPECT_EQ(hexEncode(mbRepoOpen(CancelCtx(), st, "v/", std::nullopt, code)->encKey), kVectorEnc);
  // The code is given in lower case without hyphens, so the Python reader has to normalise it too.
  EXPECT_EQ(keysByPython(dir.file("r/v/repo.json"), "abcdefghijklmnopqrstuvwxyz2345"),
            "enc " + std::string(kVectorEnc) + "\nid " + std::string(kVectorID) + "\n");
  const std::string doc = readFile(PELKAR_SOURCE_DIR "/docs/formats.md");
  // Ties the constants above to the document: changing either alone fails the test.
  EXPECT_NE(doc.find(kVectorEnc), std::string::npos);
  EXPECT_NE(doc.find(kVectorID), std::string::npos);
}

}  // namespace
}  // namespace pelkar
