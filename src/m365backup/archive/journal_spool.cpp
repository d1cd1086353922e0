#include "m365backup/archive/journal_spool.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mail/mime.h"
#include "base/mail/summary.h"
#include "base/text.h"
#include "m365backup/archive/core.h"
#include "m365backup/service/process.h"

namespace pelkar {

namespace {

constexpr std::string_view kSpoolDir = "journal-spool";
// The largest spooled value: a message at the part limit in base64, as a JSON string.
constexpr size_t kSpoolMaxText = kMbJournalPartMax / 3 * 4 + 64;
// Refusals in a row after which a turn gives up: the archive's store is most likely away.
constexpr int kJournalRefusalsPerTurn = 3;

bool hasHeader(const MimeHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const MimeHeader& h) { return equalFold(h.name, name); });
}

std::string mediaTypeOf(const MimeHeaders& headers, std::map<std::string, std::string>* params) {
  std::optional<MimeMediaType> mt = mimeMediaType(mimeHeader(headers, "Content-Type"));
  if (!mt) return "";
  if (params) *params = std::move(mt->params);
  return toLower(mt->type);
}

// The recipients a report's text part names, in the order of its lines.
void addRecipients(std::string_view text, std::vector<std::string>& out) {
  static constexpr std::string_view kPrefixes[] = {"Recipient:", "To:", "Cc:", "Bcc:"};
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = trimSpace(text.substr(pos, nl - pos));
    pos = nl + 1;
    for (std::string_view prefix : kPrefixes) {
      if (!line.starts_with(prefix)) continue;
      std::string_view value = trimSpace(line.substr(prefix.size()));
      // The report appends the expansion of a list after the address itself.
      if (prefix == "Recipient:") {
        const size_t comma = value.find(',');
        if (comma != std::string_view::npos && comma > 0) value = trimSpace(value.substr(0, comma));
      }
      if (!value.empty()) out.emplace_back(value);
    }
  }
}

}  // namespace

mbJournalSplit mbSplitJournal(std::string_view data) {
  mbJournalSplit whole{std::string(data), std::nullopt, {}};
  MimeEntityView msg;
  try {
    msg = mimeReadMessageView(data);
  } catch (const std::exception&) {
    return whole;
  }
  std::map<std::string, std::string> params;
  const std::string type = mediaTypeOf(msg.headers, &params);
  if (!type.starts_with("multipart/")) return whole;
  const bool report =
      hasHeader(msg.headers, "X-Ms-Journal-Report") ||
      toLower(mimeHeader(msg.headers, "Content-Identifier")).find("exjournalreport") !=
          std::string::npos;
  if (!report) return whole;
  const auto boundary = params.find("boundary");
  if (boundary == params.end() || boundary->second.empty()) return whole;

  std::optional<std::string> inner;
  std::vector<std::string> rcpts;
  for (const MimeEntityView& part : mimeMultipartRaw(msg.body, boundary->second)) {
    const std::string_view body = part.body.substr(0, kMbJournalPartMax);
    const std::string partType = mediaTypeOf(part.headers, nullptr);
    if (partType == "message/rfc822") {
      // Decoded with the part limit as cap: under the search text's cap a large message
      // would be archived cut, under the SHA of the cut bytes.
      if (!inner) inner = mbPartBody(part.headers, body, kMbJournalPartMax);
    } else if (partType.starts_with("text/plain") && rcpts.empty()) {
      addRecipients(mbPartBody(part.headers, body, kMbJournalPartMax), rcpts);
    }
  }
  if (!inner) return whole;
  return mbJournalSplit{std::move(*inner), std::string(data), std::move(rcpts)};
}

void mbService::journalSpool(const std::string& customer, std::string_view message) {
  const int64_t ns = clock().unixNanos();
  const std::string rel = fmt::format("{}/{}-{}.enc", kSpoolDir, ns, randHexN(4));
  std::string value;
  JsonWriter(value).string(base64Encode(message));
  writeEnc(customer, rel, value);
}

void mbService::journalWorker(const CancelCtx& ctx) {
  while (ctx.sleepFor(journalEvery)) {
    try {
      journalProcess(ctx);
    } catch (const std::exception& e) {
      // A pass that broke off leaves its files for the next one; the worker goes on.
      if (ctx.done()) return;
      logf("Journal: {}", e.what());
    }
  }
}

namespace {

// The spool's complete files, oldest first; none when the folder is missing or unreadable.
std::vector<std::string> spoolNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.ends_with(".enc")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

void mbService::journalProcess(const CancelCtx& ctx) {
  std::vector<std::shared_ptr<const mbTenant>> list;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, t] : tenants) {
      if (t && t->Mail && t->Mail->Archiving) list.push_back(t);
    }
  }
  for (const std::shared_ptr<const mbTenant>& t : list) {
    ctx.check();
    const std::string& cid = t->CustomerID;
    const std::string dir = joinPath(tdir(cid), std::string(kSpoolDir));
    const std::vector<std::string> names = spoolNames(dir);
    if (names.empty()) continue;
    std::lock_guard arcLock(mbArcLock(*this, cid).mu);
    std::unique_ptr<mbArc> a;
    try {
      a = arcOpen(ctx, *t);
    } catch (const std::exception&) {
      // Not booked, not created or not readable yet: the files wait in silence.
      continue;
    }
    if (journalArcHook) journalArcHook(*a);
    std::vector<std::string> done;
    // A message the archive refuses stays for the next pass without holding back the ones
    // after it; only refusals in a row, as a store that is down gives them, end the turn.
    int refusedInRow = 0;
    for (const std::string& name : names) {
      if (refusedInRow >= kJournalRefusalsPerTurn) break;
      std::string data;
      try {
        const Json value =
            parseJson(readEnc(cid, std::string(kSpoolDir) + "/" + name, kSpoolMaxText));
        if (!value.is_string()) continue;
        std::optional<std::string> bytes = base64Decode(value.get<std::string>());
        if (!bytes) continue;
        data = std::move(*bytes);
      } catch (const std::exception&) {
        // Damaged, sealed under another customer's key, or gone: it stays as it is.
        continue;
      }
      ++a->state.JournalIn;
      mbJournalSplit split = mbSplitJournal(data);
      data.clear();
      mbArcSource src;
      src.Source = "journal";
      src.Received = clock().utc();
      if (split.report) src.Journal = std::move(*split.report);
      src.EnvRcpts = std::move(split.rcpts);
      try {
        a->ingest(ctx, *t, split.message, src);
      } catch (const std::exception& e) {
        ++a->state.JournalErr;
        logf("Journal {} {}: {}", cid, name, e.what());
        ++refusedInRow;
        continue;
      }
      refusedInRow = 0;
      ++a->state.JournalOK;
      a->state.JournalAt = clock().utc();
      done.push_back(name);
    }
    try {
      a->save(ctx);
    } catch (const std::exception& e) {
      // Kept, the files bring their messages again at the next pass.
      logf("Journal {}: Speichern fehlgeschlagen: {}", cid, e.what());
      continue;
    }
    for (const std::string& name : done) {
      try {
        fs.remove(joinPath(dir, name));
      } catch (const std::exception&) {
        // Taken again, the message is a duplicate: nothing lost.
      }
    }
    try {
      a->seal(ctx, false);
    } catch (const std::exception& e) {
      // The messages are in the saved archive; the next seal takes them up.
      logf("Journal {}: Versiegeln fehlgeschlagen: {}", cid, e.what());
    }
  }
}

}  // namespace pelkar
