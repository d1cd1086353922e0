/*
 * Checks that a byte stream is cut into chunks by its content alone, and that JSON and plain
 * content stored as chunk lists come back unchanged. The stream tests pull chunks from an
 * mbChunker until it returns nothing, through readers that deliver bytes in different portions or
 * fail. The repository tests build their own store and key in a temporary directory, put data in
 * and judge the result by blob ids, counters and error texts.
 */
#include "m365backup/repository/chunker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "m365backup/repository/repo.h"
#include "mb_test.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using testing::errorOf;
using testing::TempDir;

// Values of the table as an independent SplitMix64 gives them for the seed.
static_assert(mbGear[0] == 0x9386e3ddbdaeecdaULL);
static_assert(mbGear[1] == 0x3f2406cc0dc42496ULL);
static_assert(mbGear[255] == 0xb023823dd933541aULL);

std::string randomData(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  // Only whole groups of 8 bytes are filled; a rest of n % 8 bytes stays zero. For n = 13 that is
  // 8 random bytes and 5 zeros.
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// Hands out `step` bytes per read and signals the end on the read after the last byte.
class SlowReader : public mbReader {
 public:
  // Keeps only a view, so the data must outlive the reader. The step must not be 0, or the end is
  // never reached while bytes remain.
  SlowReader(std::string_view data, size_t step) : data_(data), step_(step) {}
  Got read(char* buf, size_t cap) override {
    const size_t n = std::min({cap, step_, data_.size()});
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    // With 3 bytes and a step of 2 the reads give 2, 1 and then 0 with the end mark, so the last
    // bytes arrive without a hint that they are the last.
    return {n, data_.empty() && n == 0};
  }

 private:
  std::string_view data_;
  size_t step_;
};

class FailingReader : public mbReader {
 public:
  Got read(char*, size_t) override { throw Error("Verbindung abgebrochen"); }
};

std::vector<std::string> cut(mbReader& r, const mbChunkParams& p) {
  mbChunker ch(r, p);
  std::vector<std::string> out;
  while (auto c = ch.Next()) out.push_back(std::move(*c));
  return out;
}

std::vector<size_t> sizes(const std::vector<std::string>& chunks) {
  std::vector<size_t> s;
  for (const auto& c : chunks) s.push_back(c.size());
  return s;
}

std::vector<size_t> cutSizes(std::string_view data, const mbChunkParams& p) {
  mbBytesReader r(data);
  return sizes(cut(r, p));
}

TEST(MbChunker, CutsAtTheEdgesOfItsParameters) {
  for (const mbChunkParams& p : {kMbContentChunks, kMbJSONChunks}) {
    SCOPED_TRACE(p.max);
    // A run of one byte value never meets the test for either mask.
    const std::string flat(p.max, 'x');
    struct Case {
      std::string data;
      std::vector<size_t> sizes;
    };
    // Empty input gives no chunk at all, and input of exactly max bytes gives no empty chunk after
    // it. With two bytes more the cut is forced at max and the rest becomes a short last chunk.
    const Case cases[] = {
        {"", {}},
        {"a", {1}},
        {flat.substr(0, p.min - 1), {p.min - 1}},
        {flat, {p.max}},
        {flat + "yz", {p.max, 2}},
    };
    for (const Case& c : cases) EXPECT_EQ(cutSizes(c.data, p), c.sizes) << c.data.size();
  }
  FailingReader bad;
  mbChunker ch(bad, kMbJSONChunks);
  EXPECT_EQ(errorOf([&] { ch.Next(); }), "Verbindung abgebrochen");
}

TEST(MbChunker, CutsDependOnTheContentAloneAndShiftOnlyNearAChange) {
  const std::string data = randomData(50 << 20, 1);
  mbBytesReader whole(data);
  const auto chunks = cut(whole, kMbContentChunks);
  ASSERT_GT(chunks.size(), 8u);
  std::string joined;
  for (size_t i = 0; i < chunks.size(); ++i) {
    joined += chunks[i];
    EXPECT_LE(chunks[i].size(), kMbContentChunks.max);
    // The last chunk is exempt, because the data may end before min is reached.
    if (i + 1 < chunks.size()) {
      EXPECT_GE(chunks[i].size(), kMbContentChunks.min);
    }
  }
  EXPECT_EQ(joined, data);

  SlowReader bytewise(data, 1);
  EXPECT_EQ(sizes(cut(bytewise, kMbContentChunks)), sizes(chunks));
  SlowReader uneven(data, 777777);
  EXPECT_EQ(sizes(cut(uneven, kMbContentChunks)), sizes(chunks));

  const std::string shifted = "!" + data;
  mbBytesReader r2(shifted);
  const auto after = cut(r2, kMbContentChunks);
  // Same chunks from the back until the first one or two.
  size_t same = 0;
  // Compared from the back, since the two lists may differ in length and the inserted byte sits at
  // the front.
  while (same < std::min(chunks.size(), after.size()) &&
         chunks[chunks.size() - 1 - same] == after[after.size() - 1 - same]) {
    ++same;
  }
  // At most two old chunks may be lost: of 60 chunks, 58 would have to match. The next check
  // demands at least one loss, as otherwise the new byte would have become a chunk of its own.
  EXPECT_GE(same + 2, chunks.size()) << same << " of " << chunks.size();
  EXPECT_LT(same, chunks.size());
}

// Member order matters: each initialiser uses members above it, and destruction runs backwards, so
// the repository goes before its store and the directory goes last.
struct RepoFixture {
  TempDir dir;
  std::shared_ptr<mbLocalStore> st = std::make_shared<mbLocalStore>(dir.file("r"));
  std::string key = randomBytes(32);
  CancelCtx ctx;
  std::unique_ptr<mbRepo> repo = mbRepoInit(ctx, st, "k/", "kunde", key).repo;
};

TEST(MbJSONTree, RoundTripsAndNamesAMissingChunk) {
  RepoFixture f;
  Json doc = Json::object();
  Json items = Json::array();
  for (int i = 0; i < 20000; ++i) {
    items.push_back({{"name", "Datei " + std::to_string(i) + ".docx"},
                     {"size", i * 1024},
                     {"id", std::to_string(i * 7919)},
                     {"zeit", "2026-01-01T00:00:00Z"}});
  }
  doc["items"] = items;
  doc["a"] = "<&>";
  const auto ids = f.repo->PutJSON(f.ctx, doc);
  ASSERT_GT(ids.size(), 2u);
  Json back;
  f.repo->GetJSON(f.ctx, ids, back);
  EXPECT_EQ(back, doc);
  // Equal values give equal chunks, also from another map order.
  Json reordered = Json::object();
  reordered["a"] = "<&>";
  reordered["items"] = items;
  EXPECT_EQ(f.repo->PutJSON(f.ctx, reordered), ids);
  // The counter equals one full set of ids, so the second put found each chunk already stored and
  // the first put found none.
  EXPECT_EQ(f.repo->stats().DedupBlobs, int64_t(ids.size()));
  EXPECT_TRUE(f.repo->PutJSONText(f.ctx, "").empty());

  f.repo->Flush(f.ctx);
  auto fresh = mbRepoInit(f.ctx, std::make_shared<mbLocalStore>(f.dir.file("o")), "k/", "x",
                          randomBytes(32));
  // With both keys taken over, the blob put below gets the same id as in the first repository.
  // Only ids[0] is stored there, so reading has to fail at ids[1].
  fresh.repo->idKey = f.repo->idKey;
  fresh.repo->encKey = f.repo->encKey;
  std::vector<std::string> partial(ids.begin(), ids.begin() + 1);
  fresh.repo->PutBlobHint(f.ctx, f.repo->GetBlob(f.ctx, ids[0]), false);
  partial.push_back(ids[1]);
  EXPECT_EQ(errorOf([&] { fresh.repo->GetJSON(f.ctx, partial, back); }),
            "Blob " + ids[1].substr(0, 12) + " fehlt im Index");
}

TEST(MbPutChunked, StoresContentInChunksWithTheFirstChunksHint) {
  RepoFixture f;
  EXPECT_TRUE(f.repo->mbPutChunked(f.ctx, "").empty());
  // Text that would shrink, but begins like a JPEG: every chunk is stored raw.
  std::string jpeg = "\xFF\xD8\xFF";
  while (jpeg.size() < (size_t(9) << 20)) jpeg += "Zeile mit Text, der sich gut packen ließe. ";
  const auto ids = f.repo->mbPutChunked(f.ctx, jpeg);
  // Several chunks are needed, because only the first one begins with the marker and the later
  // ones must take the decision from it.
  ASSERT_GE(ids.size(), 3u);
  const mbRepoStats s = f.repo->stats();
  // Raw storage adds 29 bytes per blob, so three chunks would add 87 to the length of the text. A
  // single compressed chunk would make the sum too small.
  EXPECT_EQ(s.NewBytes, int64_t(jpeg.size() + 29 * ids.size()));
  std::string back;
  for (const auto& id : ids) back += f.repo->GetBlob(f.ctx, id);
  EXPECT_EQ(back, jpeg);
  // The same text without the marker is compressed.
  const std::string plain = jpeg.substr(3);
  f.repo->mbPutChunked(f.ctx, plain);
  EXPECT_LT(f.repo->stats().NewBytes - s.NewBytes, int64_t(plain.size() / 10));
}

}  // namespace
}  // namespace pelkar
