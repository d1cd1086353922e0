// The emergency export of a mail archive: everything it needs lies in the storage (the head
// archiv.json, the sealed month index copies, the message objects, the seals), opened with the
// archive key that the recovery code unwraps. It reads only, takes no lock and writes nothing
// but the one package file.

#include "m365backup/archive/emergency.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/cancel.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "m365backup/archive/core.h"
#include "m365backup/archive/export.h"
#include "m365backup/backend/store.h"
#include "m365backup/repository/keys.h"
#include "m365backup/service/state.h"

namespace pelkar {

namespace {

constexpr std::string_view kEmergencyUsage =
    "--kunde, --code und --ziel angeben (und --speicher DIR bzw. --s3-endpunkt/--s3-bucket mit "
    "S3_ACCESS_KEY/S3_SECRET_KEY)";

// A member of the head as bytes; a missing or undecodable one is empty, so that the recovery
// code, not the head's form, decides the answer.
std::string emBytes(const Json& head, std::string_view key) {
  const std::string* s = memberString(head, key);
  if (!s) return {};
  std::optional<std::string> b = base64Decode(*s);
  return b ? *b : std::string();
}

int64_t emIter(const Json& head) {
  const auto it = head.find("iter");
  if (it == head.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

}  // namespace

mbArcEmergencyArgs mbReadArcEmergencyArgs(const Words& args) {
  mbArcEmergencyArgs out;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    std::string_view name = args[i];
    while (name.starts_with('-')) name.remove_prefix(1);
    const std::string& value = args[i + 1];
    if (name == "kunde") {
      out.kunde = value;
    } else if (name == "code") {
      out.code = value;
    } else if (name == "ziel") {
      out.ziel = value;
    } else if (name == "speicher") {
      out.speicher = value;
    } else if (name == "s3-endpunkt") {
      out.endpoint = value;
    } else if (name == "s3-bucket") {
      out.bucket = value;
    } else if (name == "s3-region") {
      out.region = value;
    }
  }
  return out;
}

std::string mbArcPackageName(const std::string& customer) {
  return "Archiv-" + mbSafeName(customer) + ".zip";
}

mbArcEmergencyOpened mbArcEmergencyOpen(const CancelCtx& ctx, const mbArcEmergencyArgs& a) {
  if (a.kunde.empty() || a.code.empty() || a.ziel.empty())
    throw Error(std::string(kEmergencyUsage));
  const mbStorageCfg cfg = mbEmergencyStorage(a, "archiv");

  mbArcEmergencyOpened out;
  out.arc = std::make_unique<mbArc>();
  mbArc& arc = *out.arc;
  arc.cid = a.kunde;
  arc.cfg = cfg;
  arc.st = mbOpenStore(".", cfg);
  arc.prefix = mbSafeName(a.kunde) + "/";

  std::string headBytes;
  try {
    headBytes = arc.st->Get(ctx, arc.prefix + "archiv.json");
  } catch (const Error& e) {
    throw Error(std::string("archiv.json: ") + e.what(), e.code());
  }
  const Json head = parseJson(headBytes);
  if (!head.is_object()) throw Error("archiv.json: kein JSON-Objekt");
  try {
    const std::string key = mbRecoveryKey(a.code, emBytes(head, "salt"), emIter(head));
    arc.ak = mbOpen(key, emBytes(head, "wrapRecovery"), kMbArcAadRecovery);
  } catch (const std::exception&) {
    throw Error("Wiederherstellungsschlüssel falsch");
  }
  if (arc.ak.size() != 32) throw Error("Wiederherstellungsschlüssel falsch");
  arc.pub = emBytes(head, "signPub");

  for (const auto& [month, key] : mbArcIndexKeys(ctx, *arc.st, arc.prefix)) {
    const std::string sealed = arc.st->Get(ctx, key);
    std::string plain;
    try {
      plain = mbOpen(arc.ak, sealed, "index|" + month);
    } catch (const Error& e) {
      throw Error(fmt::format("Index {}: {}", month, e.what()), e.code());
    }
    for (mbArcEntry& e : mbParseArcEntries(plain)) out.entries.push_back(std::move(e));
  }
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const mbArcEntry& x, const mbArcEntry& y) { return x.No < y.No; });
  return out;
}

void mbArchiveEmergency(const Words& args) {
  const mbArcEmergencyArgs a = mbReadArcEmergencyArgs(args);
  const CancelCtx ctx;
  mbArcEmergencyOpened opened = mbArcEmergencyOpen(ctx, a);

  FileSystem& fs = realFS();
  fs.createDirs(a.ziel, 0700);
  const std::string path = joinPath(a.ziel, mbArcPackageName(a.kunde));
  // 0666: the package is a document for its reader; the caller's umask narrows it.
  std::unique_ptr<WritableFile> file = fs.create(path, 0666);
  const mbArcExported done = opened.arc->exportPackage(
      ctx, opened.entries, false, 0, [&](std::string_view chunk) { file->append(chunk); });
  file->close();
  if (!done.error.empty()) throw Error(done.error);
  std::printf("%s\n", fmt::format("{} Nachrichten ({}) exportiert nach {}", done.files,
                                  mbSize(done.bytes), path)
                          .c_str());
  std::fflush(stdout);
}

}  // namespace pelkar
