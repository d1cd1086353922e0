// The check of the stored packs (mbRepo::VerifyPacks): a sample or all of them read a few at
// once, each pack's name checked against its content, its table and every blob decoded.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "m365backup/repository/keys.h"
#include "m365backup/repository/repo.h"
#include "m365backup/repository/repo_parts.h"

namespace pelkar {

using namespace mbrepo;

// Lists the packs, picks all or a random sample, and lets a few threads check them, the caller's
// among them. The threads share one counter that gives each pack to a single thread, which writes
// only to that pack's own result slot, so no lock is needed. Once all threads have ended, the
// slots are merged in list order. Failures become problem texts, so one damaged pack does not stop
// the check of the others.
mbVerifyResult mbRepo::VerifyPacks(const CancelCtx& ctx, int samplePercent) {
  mbVerifyResult out;
  std::vector<std::string> keys;
  try {
    keys = st->List(ctx, prefix + "packs/");
  } catch (const std::exception& e) {
    out.problems.push_back(e.what());
    return out;
  }
  out.listed = true;
  const bool sample = samplePercent >= 1 && samplePercent <= 99;
  std::vector<size_t> chosen;
  for (size_t i = 0; i < keys.size(); ++i) {
    // The first pack is always taken, so a small sample of a non-empty store still reads
    // something.
    if (sample && i > 0) {
      const unsigned r = static_cast<unsigned char>(randomBytes(1)[0]);
      // Scales the byte 0..255 to 0..99: at 10 percent, 25 gives 9 and is taken, 26 gives 10 and
      // is skipped.
      if (int(r * 100 / 256) >= samplePercent) continue;
    }
    chosen.push_back(i);
  }
  // A few packs at once: reading, hashing, decrypting and unpacking one pack keeps one core
  // busy, and the weekly check of a large repository should not take a night. The results
  // are put together in list order, as one reader would have found them.
  std::vector<mbVerifyResult> parts(chosen.size());
  // Chars and not vector<bool>, whose packed bits would make threads marking neighbouring packs
  // race.
  std::vector<char> checked(chosen.size(), 0);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t j; (j = next.fetch_add(1)) < chosen.size();) {
      if (ctx.done()) return;
      const std::string& key = keys[chosen[j]];
      mbVerifyResult& part = parts[j];
      // Marked before the read, so a pack that cannot be read is still reported; one drawn after
      // cancellation stays unmarked and is left out of the merge.
      checked[j] = 1;
      const std::string name = key.substr(key.rfind('/') + 1);
      std::string content;
      try {
        content = st->Get(ctx, key);
      } catch (const std::exception& e) {
        part.sizes[name] = -1;
        part.problems.push_back(key + ": " + e.what());
        continue;
      }
      part.sizes[name] = int64_t(content.size());
      ++part.packs;
      if (sha256Hex(content) != name) {
        part.problems.push_back("Pack " + short12(name) + ": Prüfsumme stimmt nicht (beschädigt)");
        continue;
      }
      verifyPackContent(name, content, part);
    }
  };
  // An unknown core count reads as 0 and is raised to 1; 16 cores give 8, cut to 4. With no pack
  // chosen the result is 0 and no thread runs.
  const size_t readers =
      std::min<size_t>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u), chosen.size());
  {
    std::vector<std::jthread> threads;
    for (size_t t = 0; t + 1 < readers; ++t) threads.emplace_back(work);
    // The jthreads join at the end of this block, before the slots are read.
    if (readers > 0) work();
  }
  for (size_t j = 0; j < parts.size(); ++j) {
    if (!checked[j]) continue;
    out.packs += parts[j].packs;
    out.blobs += parts[j].blobs;
    out.sizes.merge(parts[j].sizes);
    for (std::string& p : parts[j].problems) out.problems.push_back(std::move(p));
  }
  return out;
}

// A pack ends with its sealed table and the table's length in four bytes. Without a readable table
// the blobs cannot be located, so those failures return; a bad entry is only noted.
void mbRepo::verifyPackContent(const std::string& name, std::string_view content,
                               mbVerifyResult& out) const {
  const std::string head = "Pack " + short12(name);
  if (content.size() <= 3) {
    out.problems.push_back(head + ": zu kurz");
    return;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(content.data() + content.size() - 4);
  // Big-endian: the bytes 0, 0, 1, 44 mean 300, so in a pack of 10000 bytes the table starts at
  // 9696.
  const uint64_t t = (uint64_t(b[0]) << 24) | (uint64_t(b[1]) << 16) | (uint64_t(b[2]) << 8) | b[3];
  if (t > content.size() - 4) {
    out.problems.push_back(head + ": Inhaltsverzeichnis fehlt");
    return;
  }
  const size_t tocStart = content.size() - 4 - size_t(t);
  std::string toc;
  try {
    toc = mbOpen(encKey, content.substr(tocStart, size_t(t)), kAadToc);
  } catch (const Error&) {
    out.problems.push_back(head + ": Inhaltsverzeichnis nicht entschlüsselbar");
    return;
  }
  std::vector<mbPackEnt> ents;
  try {
    ents = readEnts(parseJson(toc));
  } catch (const Error& e) {
    out.problems.push_back(head + ": Inhaltsverzeichnis nicht lesbar: " + e.what());
    return;
  }
  for (const mbPackEnt& e : ents) {
    ++out.blobs;
    // The offset is tested first so that the subtraction cannot wrap. With a table start of 9696
    // and offset 9600, length 96 fits and 97 would reach into the table.
    if (e.Off < 0 || e.Len < 0 || uint64_t(e.Off) > tocStart ||
        uint64_t(e.Len) > tocStart - uint64_t(e.Off)) {
      out.problems.push_back(
          fmt::format("Pack {}: Eintrag {} außerhalb des Packs", short12(name), short12(e.ID)));
      continue;
    }
    try {
      decodeBlob(e.ID, content.substr(size_t(e.Off), size_t(e.Len)));
    } catch (const std::exception& ex) {
      out.problems.push_back(ex.what());
    }
  }
}

}  // namespace pelkar
