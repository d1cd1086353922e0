// The gateway's signed manifest of a 300 MiB program beside its floors in the same run: the
// first call (verify, hash, encode) beside `sha256sum` of the same file (target <= 1.2), and
// a cached call beside three stat calls (target <= 2).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "bench_support.h"
#include "remote/common/update_manifest.h"
#include "remote/gateway/state.h"
#include "remote/gateway/update.h"

namespace {

// The writer below emits whole 1 MiB blocks and the manifest is signed for exactly this size, so
// the value has to stay a multiple of 1 MiB.
constexpr int64_t kSize = 300ll << 20;
constexpr int kCached = 20000;

}  // namespace

int main() {
  using namespace pelkar;
  // The process id keeps two runs at the same time out of each other's files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("gwupd-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string prog = (dir / "Pelkar.exe").string();
  {
    // The enclosing block closes the stream, so all bytes have reached the file before it is
    // hashed.
    std::ofstream out(prog, std::ios::binary);
    std::string block = randomBytes(1 << 20);
    for (int64_t n = 0; n < kSize; n += int64_t(block.size())) {
      // One random block serves for the whole file; its first byte takes the MiB index, so
      // neighbouring blocks differ. The index wraps at 256, which makes block 256 equal to block
      // 0.
      block[0] = char(n >> 20);
      out.write(block.data(), std::streamsize(block.size()));
    }
  }
  const Ed25519Keys k = ed25519Generate();
  updManifest m;
  m.Version = "2.3.0";
  m.SHA256 = sha256FileHex(prog);
  m.Size = kSize;
  // The signature covers version, hash and size, so those three fields must be set first; the
  // gateway later gets the public half of the same key.
  m.Sig = base64Encode(ed25519Sign(k.priv, updateText(m.Version, m.SHA256, m.Size)));
  writeFileAtomic(prog + ".manifest.json", encodeManifest(m), 0644);

  rgwEnv env;
  env.keys.machineFile = (dir / "machine.key").string();
  env.keys.userFile = (dir / "user.key").string();
  auto g = newRgw((dir / "data").string(), std::string(40, 's'), env);
  setUpdatePub(*g, base64Encode(k.pub));

  // Best of three for both, so each hashes from the page cache.
  const double made = bench::bestSeconds(
      [&] {
        {
          // Clearing the cache sends each of the three runs down the first-call path; the inner
          // scope releases the lock before the timed call goes on.
          std::lock_guard lock(g->updMu);
          g->updCache.clear();
        }
        signedManifest(*g, prog);
      },
      3);
  const std::string cmd = "sha256sum '" + prog + "' > /dev/null";
  const double tool = bench::bestSeconds(
      [&] {
        // A failed command would end early and leave a time that is too short, so the program
        // stops instead.
        if (std::system(cmd.c_str()) != 0) std::abort();
      },
      3);
  size_t sink = 0;
  const double cached = bench::bestSeconds(
      [&] {
        for (int i = 0; i < kCached; ++i) sink += signedManifest(*g, prog).size();
      },
      3);
  const std::string paths[] = {prog, prog + ".manifest.json", (dir / "rotation.json").string()};
  const double stats = bench::bestSeconds(
      [&] {
        for (int i = 0; i < kCached; ++i) {
          for (const std::string& p : paths) {
            struct stat st {};
            // A stat that fails adds -1, which wraps in the unsigned sum and does no harm; the sum
            // only keeps the results in use.
            sink += size_t(::stat(p.c_str(), &st));
          }
        }
      },
      3);
  std::printf("gateway update benchmark: signed manifest of a %lld MiB program\n",
              static_cast<long long>(kSize >> 20));
  std::printf("  first call (verify, hash, encode): %8.1f ms\n", made * 1e3);
  std::printf("  sha256sum of the same file:        %8.1f ms\n", tool * 1e3);
  std::printf("  ratio %.2f (target <= 1.2)\n", made / tool);
  std::printf("  %d cached calls:               %8.1f ms\n", kCached, cached * 1e3);
  std::printf("  %d x three stat calls:         %8.1f ms (%zu)\n", kCached, stats * 1e3, sink % 2);
  // Both loops run kCached rounds, so this compares one cached call with three stat calls.
  std::printf("  ratio %.2f (target <= 2)\n", cached / stats);
  std::filesystem::remove_all(dir);
  return 0;
}
