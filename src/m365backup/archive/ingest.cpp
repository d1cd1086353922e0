// The one entrance of a message into the archive: duplicates, classification, retention,
// holds, the sealed objects with their locks, and the state.

#include <fmt/format.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/mail/summary.h"
#include "base/text.h"
#include "m365backup/archive/core.h"
#include "m365backup/mail/model.h"
#include "m365backup/repository/keys.h"
#include "m365backup/service/drive.h"
#include "m365backup/service/process.h"
#include "m365backup/service/state.h"

namespace pelkar {

namespace {

// The wrapped message key of a message whose objects are being written: a retried ingest
// seals with the same key, so an object the write-once store kept from the failed attempt
// still opens with the key the entry records.
std::string ingOpenFile(const std::string& sha) {
  return "archiv/offen/" + sha + ".enc";
}

// Ignores case, so an address or hash in another spelling counts as the same value.
bool ingHasFold(const std::vector<std::string>& list, std::string_view v) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& s) { return equalFold(s, v); });
}

// The UTC day as YYYY-MM-DD. In this form string order is date order, which the range comparison
// in mbHoldCovers relies on.
std::string ingDay(const Time& t) {
  return formatRFC3339(t.utc()).substr(0, 10);
}

}  // namespace

// Compares whole path segments without regard to case: the name " Privat " matches
// "Inbox/privat/2023" but not "Inbox/Privates". Blank names are dropped, so a list of nothing but
// blanks matches no folder.
bool mbFolderMatch(std::string_view folder, const std::vector<std::string>& names) {
  std::vector<std::string> wanted;
  for (const std::string& n : names) {
    std::string w = toLower(trimSpace(n));
    if (!w.empty()) wanted.push_back(std::move(w));
  }
  if (wanted.empty()) return false;
  for (const std::string& seg : split(toLower(folder), "/")) {
    if (std::find(wanted.begin(), wanted.end(), seg) != wanted.end()) return true;
  }
  return false;
}

// An unknown scope covers nothing.
bool mbHoldCovers(const mbArcEntry& e, const mbArcHold& h) {
  if (h.Scope == "all") return true;
  if (h.Scope == "items") return ingHasFold(h.Items, e.SHA);
  if (h.Scope == "range") {
    const std::string day = ingDay(e.Date);
    // Both ends belong to the range and an empty end is open: From "2024-01-01" with no To covers
    // 2024-01-01 and every later day.
    if (!h.From.empty() && day < h.From) return false;
    if (!h.To.empty() && day > h.To) return false;
    return true;
  }
  if (h.Scope == "mailbox") return ingHasFold(e.Mailboxes, h.Value);
  return false;
}

mbArcIngest mbArc::ingest(const CancelCtx& ctx, const mbTenant& t, std::string_view rawMsg,
                          const mbArcSource& src) {
  // 1-2: a message is stored once; a further mailbox is remembered on the entry.
  const std::string sha = sha256Hex(rawMsg);
  if (mbArcEntry* known = find(sha)) {
    // A deleted entry still counts as a duplicate, so its message is not archived again, but it
    // gains no further mailboxes.
    if (!src.Mailbox.empty() && !known->Deleted && !ingHasFold(known->Mailboxes, src.Mailbox)) {
      known->Mailboxes.push_back(src.Mailbox);
      dirty.insert(known->Month);
    }
    ++state.Dups;
    return {"dup", *known};
  }
  const mbMailPolicy policy = t.Mail ? *t.Mail : mbMailPolicy{};

  // 3-4
  mbParsed p = mbParseMail(rawMsg);
  std::vector<std::string> rcpts = p.To;
  for (const std::string& r : src.EnvRcpts) {
    // Envelope recipients can be missing from the headers, as with Bcc. They join the list before
    // direction and exclusion are decided, so both take them into account.
    std::string a = toLower(trimSpace(r));
    if (!a.empty() && !ingHasFold(rcpts, a)) rcpts.push_back(std::move(a));
  }

  // 5: a tenant without a known domain counts every address as its own.
  const std::vector<std::string> domains = t.domains();
  const auto internal = [&](std::string_view a) {
    return domains.empty() || mbInDomains(a, domains);
  };
  std::string dir = "in";
  if (internal(p.From)) {
    // An internal sender with one outside recipient gives "out", and so does one with no
    // recipients at all, since all_of alone would be true for an empty list.
    dir = !rcpts.empty() && std::all_of(rcpts.begin(), rcpts.end(),
                                        [&](const std::string& r) { return internal(r); })
              ? "intern"
              : "out";
  }

  // 6
  std::string parties = p.From;
  // Recipients join the sender in one string, so the ExcludeSenders patterns are tested against
  // them too.
  for (const std::string& r : rcpts) parties += " " + r;
  if (mbListMatch(parties, policy.ExcludeSenders) || (dir == "intern" && !policy.Internal)) {
    // Nothing records the hash of an excluded message, so offering it again runs the rules again
    // and counts it again.
    ++state.Excluded;
    return {"excluded", std::nullopt};
  }

  // 7
  const Time now = svc->clock().utc();
  Time date = p.Date;
  // A header date three days ahead gives way to the time of receipt, one a day ahead stays. Month
  // and retention both derive from this date.
  if (date.isZero() || date > now.add(std::chrono::hours(48))) date = src.Received;
  if (date.isZero()) date = now;
  date = date.utc();

  // 8-12
  mbArcEntry e;
  e.No = state.Next;
  e.SHA = sha;
  e.MsgID = p.MsgID;
  e.Date = date;
  e.From = p.From;
  e.To = rcpts;
  e.Subject = p.Subject;
  e.Size = int64_t(rawMsg.size());
  e.Folder = src.Folder;
  e.Source = src.Source;
  e.Dir = dir;
  e.Archived = now;
  e.Years = years;
  e.Atts = std::move(p.Atts);
  e.Text = std::move(p.Text);
  e.Journal = !src.Journal.empty();
  if (!src.Mailbox.empty()) e.Mailboxes.push_back(src.Mailbox);
  e.RetainUntil = mbArcUntil(date, years);
  e.Month = mbArcMonth(date);
  if (!policy.Since.isZero() && date < policy.Since) e.Late = true;
  // The first matching rule wins, in the order folder, sender, subject, and the note names that
  // rule alone.
  if (!src.Folder.empty() && mbFolderMatch(src.Folder, policy.PrivateFolders)) {
    e.Private = true;
    e.PrivateNote = "Regel: Ordner „" + src.Folder + "“";
  } else if (mbListMatch(e.From, policy.PrivateSenders)) {
    e.Private = true;
    e.PrivateNote = "Regel: Absender";
  } else if (mbListMatch(e.Subject, policy.PrivateSubjects)) {
    e.Private = true;
    e.PrivateNote = "Regel: Betreff";
  }
  // Runs after SHA, Date and Mailboxes are set, because mbHoldCovers reads them. The result goes
  // into the lock of every object written below.
  for (const mbArcHold& h : state.Holds) {
    if (h.Released.empty() && mbHoldCovers(e, h)) {
      e.Hold = true;
      break;
    }
  }

  // 13: the key of an earlier attempt, when one wrote objects before it failed.
  std::string dek;
  bool retried = false;
  try {
    const Json open = parseJson(svc->readEnc(cid, ingOpenFile(sha)));
    if (const std::string* w = memberString(open, "dek")) {
      if (std::optional<std::string> wrapped = base64Decode(*w)) {
        dek = mbOpen(ak, *wrapped, "dek|" + sha);
        e.DEK = *w;
        // Any failure before this point, or a key of another length, leaves retried false, and a
        // new key replaces whatever was read.
        retried = dek.size() == 32;
      }
    }
  } catch (const std::exception&) {
  }
  if (!retried) {
    dek = randomBytes(32);
    e.DEK = base64Encode(mbSeal(ak, dek, "dek|" + sha));
    std::string doc;
    JsonWriter w(doc);
    w.beginObject();
    w.key("dek");
    w.string(e.DEK);
    w.endObject();
    // Must precede the first object: if a later write fails, the next attempt finds the key here.
    svc->writeEnc(cid, ingOpenFile(sha), doc);
  }

  // 14-16. A retry finds what the failed attempt left: an object that opens under the key is
  // kept (a write-once store would keep it anyway), only its lock is written anew.
  const auto write = [&](std::string_view ext, std::string_view aadKind, const std::string& data) {
    const std::string key = objKey(e, ext);
    std::optional<std::string> kept;
    // Only a retry without s3 looks for an earlier object; otherwise the data is put again.
    if (retried && !s3) {
      try {
        std::string there = st->Get(ctx, key);
        (void)mbOpen(dek, there, fmt::format("{}|{}", aadKind, sha));
        kept = std::move(there);
      } catch (const std::exception&) {
      }
    }
    if (!kept) {
      put(ctx, key, data, e.Hold, e.RetainUntil);
      return int64_t(data.size());
    }
    if (beforePut) beforePut(key);
    putSidecar(ctx, key,
               mbLockInfoJSON({mbArcEffectiveUntil(e.RetainUntil, now, testDays), e.Hold}));
    return int64_t(kept->size());
  };
  const std::string eml = mbArcSealObj(dek, rawMsg, "eml", sha, comp);
  // Written before .meta, so that e.Stored is set when the entry is serialised into it.
  e.Stored = write(".eml", "eml2", eml);
  write(".meta", "meta", mbSeal(dek, mbArcEntryJSON(e, true), "meta|" + sha));
  if (e.Journal)
    write(".journal", "journal2", mbArcSealObj(dek, src.Journal, "journal", sha, comp));

  // 17
  ++state.Next;
  // The state changes only after every object is written. An ingest that throws earlier leaves the
  // counters and the next number as they were.
  ++state.Count;
  // Counts the raw message size, whereas e.Stored holds the sealed size.
  state.Bytes += e.Size;
  if (e.Private) ++state.Private;
  state.ShaIdx[sha] = e.Month;
  if (!ingHasFold(state.Months, e.Month)) {
    state.Months.push_back(e.Month);
    std::sort(state.Months.begin(), state.Months.end());
  }
  state.Pending.push_back(sha);
  // Grows in step with Pending, so equal positions belong to the same message.
  state.PendingNo.push_back(e.No);
  // Stores a copy, since the return below moves e out.
  shard(e.Month).push_back(e);
  dirty.insert(e.Month);
  fresh.insert(sha);
  return {"added", std::move(e)};
}

}  // namespace pelkar
