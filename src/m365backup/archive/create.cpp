// Setting up a customer's archive: a new one (its head, keys and empty state), or the
// take-over of the one its storage already holds, whose local state is rebuilt from the
// storage's seals and index copies.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "m365backup/archive/core.h"
#include "m365backup/archive/seal.h"
#include "m365backup/mail/model.h"
#include "m365backup/repository/keys.h"
#include "m365backup/service/process.h"
#include "m365backup/service/state.h"

namespace pelkar {

namespace {

std::string arcWrapKey(const mbService& svc, const std::string& cid) {
  return mbHmac(svc.master, std::string(kMbArcWrapLabel) + cid);
}

struct arcNewCode {
  std::string id;
  std::string code;
};

std::optional<arcNewCode> arcReadNew(mbService& svc, const std::string& cid) {
  try {
    const Json v = parseJson(svc.readEnc(cid, kMbArcNewFile));
    const std::string* id = memberString(v, "id");
    const std::string* code = memberString(v, "code");
    if (id && code) return arcNewCode{*id, *code};
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void arcRemoveLocal(mbService& svc, const std::string& cid, std::string_view rel) {
  try {
    svc.fs.remove(joinPath(svc.tdir(cid), std::string(rel)));
  } catch (const std::exception&) {
  }
}

std::string arcTakeOver(mbService& svc, const CancelCtx& ctx, mbArc& a, const std::string& head) {
  Json doc;
  std::string ak;
  try {
    doc = parseJson(head);
    const std::string* wm = memberString(doc, "wrapMaster");
    std::optional<std::string> sealed = wm ? base64Decode(*wm) : std::nullopt;
    if (!sealed) throw Error("wrapMaster");
    ak = mbOpen(arcWrapKey(svc, a.cid), *sealed, kMbArcAadMaster);
  } catch (const std::exception&) {
    throw Error(std::string(kMbArcForeign));
  }
  const std::string* ws = memberString(doc, "wrapSign");
  std::optional<std::string> sealedSign = ws ? base64Decode(*ws) : std::nullopt;
  if (!sealedSign) throw Error("archiv.json: Signaturschlüssel fehlt");
  const std::string sign = mbOpen(ak, *sealedSign, kMbArcAadSign);
  const std::string* id = memberString(doc, "id");

  // The code of a creation that stopped after archiv.json: shown now, once.
  std::string code;
  if (std::optional<arcNewCode> pending = arcReadNew(svc, a.cid)) {
    if (id && pending->id == *id) code = pending->code;
  }
  // The keys last: until they are written the archive does not exist for the service.
  svc.arcRebuildIndex(ctx, a.cid, *a.st, a.prefix, ak);
  svc.writeEnc(a.cid, kMbArcKeysFile, mbArcKeysJSON({ak, sign}));
  arcRemoveLocal(svc, a.cid, kMbArcNewFile);
  return code;
}

}  // namespace

std::string mbService::arcInit(const CancelCtx& ctx, const std::string& customer,
                               const Json& mailPolicy) {
  const mbMailPolicy policy = mbReadMailPolicy(mailPolicy);
  std::unique_ptr<mbArc> a = mbArcBare(*this, customer, arcStoreCfg(policy.Storage));
  std::string head;
  try {
    head = a->st->Get(ctx, a->prefix + "archiv.json");
  } catch (const std::exception&) {
  }
  if (!head.empty()) return arcTakeOver(*this, ctx, *a, head);

  const std::string ak = randomBytes(32);
  const Ed25519Keys signKeys = ed25519Generate();
  const std::string code = mbRecoveryCode();
  const Time now = clock().utc();
  mbArcHead h;
  h.Created = now;
  h.Customer = customer;
  h.Format = std::string(kMbArcFormat);
  h.ID = randHexN(16);
  h.Iter = kMbRecoveryIter;
  h.KDF = std::string(kMbArcKDF);
  h.Note = std::string(kMbArcNote);
  h.Salt = randomBytes(16);
  h.SignAlg = std::string(kMbArcSignAlg);
  h.SignPub = signKeys.pub;
  h.WrapMaster = mbSeal(arcWrapKey(*this, customer), ak, kMbArcAadMaster);
  h.WrapRecovery = mbSeal(mbRecoveryKey(code, h.Salt, kMbRecoveryIter), ak, kMbArcAadRecovery);
  h.WrapSign = mbSeal(ak, signKeys.priv, kMbArcAadSign);

  // Before anything reaches the storage: a creation that stops half-way keeps its code here.
  {
    std::string doc;
    JsonWriter w(doc);
    w.beginObject();
    w.key("id");
    w.string(h.ID);
    w.key("code");
    w.string(code);
    w.endObject();
    writeEnc(customer, kMbArcNewFile, doc);
  }
  const Time lockEnd = addMonths(now, 12 * kMbArcHeadYears);
  try {
    a->put(ctx, a->prefix + "archiv.json", mbArcHeadJSON(h), false, lockEnd);
  } catch (const std::exception& e) {
    throw mbArcInitError(std::string("Speicher: ") + e.what(), code);
  }
  try {
    a->put(ctx, a->prefix + "siegel/schluessel.pub", base64Encode(signKeys.pub) + "\n", false,
           lockEnd);
  } catch (const std::exception&) {
    // The key is in archiv.json too; the copy only spares a reader the JSON.
  }
  try {
    mbArcState st;
    st.ID = h.ID;
    st.Created = now;
    st.Next = 1;
    // The state first and the keys last: the archive exists once its key file does.
    mbArcWriteState(*this, customer, st);
    writeEnc(customer, kMbArcKeysFile, mbArcKeysJSON({ak, signKeys.priv}));
  } catch (const std::exception& e) {
    throw mbArcInitError(e.what(), code);
  }
  arcRemoveLocal(*this, customer, kMbArcNewFile);
  try {
    audit(customer, "archive.init", "",
          "GoBD-Archiv " + h.ID + " angelegt (" + a->st->Name() + ")");
  } catch (const std::exception&) {
    // audit has logged it; the archive exists and its code must reach the caller.
  }
  return code;
}

void mbService::arcRebuildIndex(const CancelCtx& ctx, const std::string& customer, mbStore& st,
                                const std::string& prefix, const std::string& ak) {
  mbArcState s;
  s.Created = clock().utc();
  s.Next = 1;
  std::string pub;
  try {
    const Json head = parseJson(st.Get(ctx, prefix + "archiv.json"));
    if (const std::string* id = memberString(head, "id")) s.ID = *id;
    // The key from the sealed copy, not from the plain member beside it.
    const std::string* ws = memberString(head, "wrapSign");
    if (std::optional<std::string> wrapped = ws ? base64Decode(*ws) : std::nullopt) {
      const std::string sign = mbOpen(ak, *wrapped, kMbArcAadSign);
      if (sign.size() == 64) pub = sign.substr(32);
    }
  } catch (const std::exception&) {
  }
  // The seal position: the newest seal that this archive's key signed; what any such seal
  // lists is sealed. A seal that does not verify is no part of the chain and seals nothing.
  std::set<std::string> inSeal;
  {
    const std::string base = prefix + "siegel/";
    std::vector<std::string> keys = st.List(ctx, base);
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys) {
      if (!key.starts_with(base) || !key.ends_with(".json")) continue;
      const std::string bytes = st.Get(ctx, key);
      mbArcSealDoc d;
      try {
        d = mbParseSealDoc(bytes);
      } catch (const std::exception&) {
        continue;
      }
      if (pub.empty() || !mbSealSigOK(d, pub)) continue;
      for (const mbArcSealRef& r : d.Hashes) inSeal.insert(r.SHA);
      if (d.Seq >= s.SealSeq) {
        s.SealSeq = d.Seq;
        s.SealHash = sha256Hex(bytes);
        if (std::optional<Time> t = parseRFC3339(d.Created)) s.SealTime = t->utc();
      }
    }
  }
  std::vector<std::pair<int64_t, std::string>> pending;
  std::vector<std::string> held;
  for (const auto& [month, key] : mbArcIndexKeys(ctx, st, prefix)) {
    const std::string sealed = st.Get(ctx, key);
    std::string plain;
    try {
      plain = mbOpen(ak, sealed, "index|" + month);
    } catch (const Error& e) {
      throw Error(fmt::format("Index {}: {}", month, e.what()), e.code());
    }
    const std::vector<mbArcEntry> entries = mbParseArcEntries(plain);
    for (const mbArcEntry& e : entries) {
      s.Next = std::max(s.Next, e.No + 1);
      s.ShaIdx[e.SHA] = month;
      if (e.Deleted) {
        ++s.Deleted;
      } else {
        ++s.Count;
        s.Bytes += e.Size;
        if (e.Private) ++s.Private;
      }
      if (!inSeal.contains(e.SHA)) pending.emplace_back(e.No, e.SHA);
      if (e.Hold) held.push_back(e.SHA);
    }
    s.Months.push_back(month);
    writeEnc(customer, "archiv/index/" + month + ".enc", mbArcEntriesJSON(entries));
  }
  std::sort(s.Months.begin(), s.Months.end());
  // What the index cannot tell: why a message was held, so every held one stays held.
  std::sort(pending.begin(), pending.end());
  for (auto& [no, sha] : pending) {
    s.PendingNo.push_back(no);
    s.Pending.push_back(std::move(sha));
  }
  if (!held.empty()) {
    mbArcHold h;
    h.ID = randHexN(8);
    h.Scope = "items";
    h.Items = std::move(held);
    h.Reason = "Bei Übernahme aus dem Index übernommen";
    h.Actor = "System";
    h.Created = s.Created;
    s.Holds.push_back(std::move(h));
  }
  mbArcWriteState(*this, customer, s);
}

}  // namespace pelkar
