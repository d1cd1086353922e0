/*
 * Exercises two layers: sealing bytes under a 32-byte key, and keeping such a key on disk in a
 * form protected by master keys. The sealing tests share one fixed key and vary purpose, key and
 * contents one at a time, so a refusal can be traced to a single cause. The key file tests run on
 * a fixture that gives each of them its own directory. Errors are compared by their text, which
 * makes the German messages part of what is checked.
 */
#include "store/crypt.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/compress.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "platform/executable.h"
#include "platform/keyprotect.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using storetest::failure;

const std::string kKey(32, 'k');
// One message covers a wrong key, a wrong purpose and altered bytes alike, since a failed GCM tag
// check cannot tell them apart.
constexpr const char* kBroken =
    "Entschlüsselung fehlgeschlagen (falscher Schlüssel oder Daten verändert)";

TEST(EncryptedFile, RoundTripsAndHasTheDocumentedLayout) {
  for (const std::string& plain : {std::string(), std::string(100000, 'a') + "ü"}) {
    std::string file = encryptFileBytes(kKey, plain, "pelkar-att/o1/a1");
    EXPECT_TRUE(isEncrypted(file));
    // Magic, nonce, compressed text and tag, in bytes. The text is compressed before it is sealed,
    // so the expected size needs the same compression setting as the writer; the empty text still
    // takes up a gzip frame.
    EXPECT_EQ(file.size(), 8 + 12 + gzipCompress(plain, 1).size() + 16);
    EXPECT_EQ(decryptFileBytes(kKey, file, "pelkar-att/o1/a1"), plain);
  }
}

// A file streamed in pieces opens as one written whole, under its own purpose only.
TEST(EncryptedFile, StreamedContentsOpenLikeWholeOnes) {
  // Gathers the output in memory, so there is nothing to sync or close.
  struct Collect : WritableFile {
    std::string bytes;
    void append(std::string_view d) override { bytes += d; }
    void sync() override {}
    void close() override {}
  };
  std::string text;
  for (int i = 0; i < 50000; ++i) text += "Zeile " + std::to_string(i) + "\n";
  // No input at all, text that compresses well, and random bytes that hardly compress, so both
  // small and large outputs are streamed.
  for (const std::string& plain : {std::string(), text, randomBytes(700000)}) {
    size_t at = 0, calls = 0;
    const ChunkSource source = [&](char* data, size_t n) {
      ++calls;
      // Hands out at most 10000 bytes however many are asked for, so the reader has to cope with
      // short reads. Once the text is used up the result is 0, which marks the end.
      const size_t k = std::min({n, plain.size() - at, size_t(10000)});
      std::copy_n(plain.data() + at, k, data);
      at += k;
      return k;
    };
    Collect out;
    encryptFileStream(kKey, source, "pelkar-att/o1/a1", out);
    EXPECT_EQ(at, plain.size());
    // For the 700000 random bytes this means at least 71 calls: 70 that deliver data and one that
    // returns 0. The empty text still needs one call.
    EXPECT_GE(calls, plain.size() / 10000 + 1);
    EXPECT_TRUE(isEncrypted(out.bytes));
    EXPECT_EQ(decryptFileBytes(kKey, out.bytes, "pelkar-att/o1/a1"), plain);
    EXPECT_EQ(failure([&] { decryptFileBytes(kKey, out.bytes, "pelkar-att/o1/a2"); }), kBroken);
  }
}

TEST(EncryptedFile, RefusesWhatItCannotOpen) {
  std::string file = encryptFileBytes(kKey, "inhalt", "pelkar-att/o1/a1");
  std::string flipped = file;
  // Offset 30 lies behind the 8 magic and 12 nonce bytes, so the change hits the encrypted
  // contents and not the header.
  flipped[30] ^= 1;
  // The cut file keeps its magic but only 27 bytes after it, one fewer than the 28 that nonce and
  // tag need. It still counts as encrypted and therefore gets the general message, while data
  // without the full magic is reported as not encrypted.
  struct Case {
    const char* what;
    std::string key, data, purpose, message;
  } cases[] = {
      {"other attachment", kKey, file, "pelkar-att/o1/a2", kBroken},
      {"other key", std::string(32, 'x'), file, "pelkar-att/o1/a1", kBroken},
      {"changed byte", kKey, flipped, "pelkar-att/o1/a1", kBroken},
      {"cut after the magic", kKey, file.substr(0, 8 + 27), "pelkar-att/o1/a1", kBroken},
      {"seven magic bytes", kKey, "PLKENC1", "pelkar-att/o1/a1", "nicht verschlüsselt"},
      {"plain text", kKey, "{\"a\":1}", "pelkar-att/o1/a1", "nicht verschlüsselt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure([&] { decryptFileBytes(c.key, c.data, c.purpose); }), c.message) << c.what;
  }
  EXPECT_FALSE(isEncrypted("PLKENC1"));
  // Called directly, the lower layer names the missing length itself; through decryptFileBytes the
  // same shortfall appears as the general message.
  EXPECT_EQ(failure([&] { gcmOpen(kKey, std::string(27, 'x'), ""); }),
            "verschlüsselte Daten zu kurz");
}

TEST(EncryptedFile, SealedDataOpensOnlyWithItsAssociatedData) {
  std::string sealed = gcmSeal(kKey, "geheim", "aad");
  // Nonce, the six bytes of the text and tag: at this level there is neither magic nor
  // compression.
  EXPECT_EQ(sealed.size(), 12 + 6 + 16u);
  EXPECT_EQ(gcmOpen(kKey, sealed, "aad"), "geheim");
  // Accepts any error text; the compared string is what the helper yields when nothing was thrown.
  EXPECT_NE(failure([&] { gcmOpen(kKey, sealed, "other"); }), "(kein Fehler)");
}

TEST(SubKey, DependsOnPurposeOnly) {
  // The derivation must be repeatable, or data sealed under a derived key could not be opened
  // later.
  EXPECT_EQ(subKey(kKey, "seclog"), subKey(kKey, "seclog"));
  EXPECT_NE(subKey(kKey, "seclog"), subKey(kKey, "recordings"));
  EXPECT_EQ(subKey(kKey, "seclog").size(), 32u);
}

class KeyFile : public ::testing::Test {
 protected:
  std::string path() const { return tmp.file(".datenschluessel"); }
  void put(const std::string& text) { writeFileAtomic(path(), text); }
  std::string loadOrCreate() const { return loadOrCreateKey(dir, DataDir::kDataKey); }
  std::string read() const { return readKeyFile(dir, DataDir::kDataKey); }
  // Must stay declared before the directory object, whose initializer uses its path.
  testing::TempDir tmp;
  DataDir dir = storetest::dataDir(tmp.path());
  // Has to match the master keys behind the directory object, because tests unprotect what it
  // wrote and write blobs for it to read.
  MasterKeys keys = storetest::masterKeys();
};

TEST_F(KeyFile, WritesTheProtectedFormWithoutLineEnd) {
  std::string key = loadOrCreate();
  ASSERT_EQ(key.size(), 32u);
  std::string text = readFile(path());
  ASSERT_EQ(text.rfind("PLKKEY1:dpapi:", 0), 0u);
  EXPECT_NE(text.back(), '\n');
  // The prefix "PLKKEY1:dpapi:" is 14 characters long; the rest is the protected key in base64.
  auto blob = base64Decode(text.substr(14));
  ASSERT_TRUE(blob);
  EXPECT_EQ(keyUnprotect(keys, *blob), key);
  EXPECT_EQ(loadOrCreate(), key) << "an existing key is kept";
  struct stat st {};
  stat(path().c_str(), &st);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The word between the colons does not decide whether a file is accepted, and surrounding blanks
// are tolerated.
TEST_F(KeyFile, ReadsEveryAcceptedForm) {
  std::string key(32, '\x07');
  std::string blob = base64Encode(keyProtect(keys, key));
  struct Case {
    const char* what;
    std::string text;
    bool rewritten;
  } cases[] = {
      {"protected", "PLKKEY1:dpapi:" + blob, false},
      {"other word", "PLKKEY1:tpm:" + blob, false},
      {"surrounding blanks", "  PLKKEY1:dpapi:" + blob + "\r\n", false},
      {"earlier plain form with line end", base64Encode(key) + "\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(c.text);
    EXPECT_EQ(read(), key);
    std::string after = readFile(path());
    // Reading alone turns the plain form into the protected one, and the second read shows that
    // the key survived. Files already protected stay byte for byte as they were, blanks included.
    if (c.rewritten) {
      EXPECT_EQ(after.rfind("PLKKEY1:dpapi:", 0), 0u) << after;
      EXPECT_EQ(read(), key);
    } else {
      EXPECT_EQ(after, c.text);
    }
  }
}

TEST_F(KeyFile, RefusesBrokenFilesAndNeverReplacesThem) {
  // Text without the prefix must be base64 of exactly 32 bytes. With the prefix, a missing or
  // undecodable third part counts as damage, and a blob that unprotects correctly is still refused
  // if it holds 16 bytes.
  struct Case {
    const char* what;
    std::string text, message;
  } cases[] = {
      {"16 plain bytes", base64Encode(std::string(16, 'x')), "Schlüsseldatei ungültig"},
      {"no base64", "kein schlüssel", "Schlüsseldatei ungültig"},
      {"two parts", "PLKKEY1:dpapi", "Schlüsseldatei beschädigt"},
      {"bad base64", "PLKKEY1:dpapi:%%%", "Schlüsseldatei beschädigt"},
      {"wrong length", "PLKKEY1:dpapi:" + base64Encode(keyProtect(keys, std::string(16, 'x'))),
       "Schlüssel hat falsche Länge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(c.text);
    EXPECT_EQ(failure([&] { loadOrCreate(); }), c.message);
    // A fresh key written over a broken file would leave everything sealed under the old one
    // unreadable.
    EXPECT_EQ(readFile(path()), c.text);
  }
}

TEST_F(KeyFile, FromAnotherComputerNamesTheRecoveryCommand) {
  std::string key = loadOrCreate();
  std::string before = readFile(path());
  // The same directory and key file, but with master keys at other paths, which stands in for a
  // move to another machine.
  DataDir elsewhere(tmp.path(), MasterKeys{tmp.file("other-computer/.machine-key"),
                                           tmp.file("other-computer/.user-key")});
  std::string err = failure([&] { loadOrCreateKey(elsewhere, DataDir::kDataKey); });

  std::string prefix =
      "Schlüssel .datenschluessel lässt sich auf diesem Rechner nicht "
      "entschlüsseln (DPAPI: ";
  std::string suffix = ") – Wiederherstellungsschlüssel verwenden: " + executableName() +
                       " schluessel-wiederherstellen";
  // Only the start and end are fixed; the reason given in between is left open.
  EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
  // The size check comes first because the subtraction would wrap around for a shorter message.
  EXPECT_TRUE(err.size() > suffix.size() &&
              err.compare(err.size() - suffix.size(), suffix.size(), suffix) == 0)
      << err;
  EXPECT_EQ(readFile(path()), before);
  // The failed attempt changed nothing, so the original master keys still open the file.
  EXPECT_EQ(loadOrCreate(), key);
}

}  // namespace
}  // namespace pelkar
