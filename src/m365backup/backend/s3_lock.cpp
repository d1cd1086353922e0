// Object Lock of the S3 store: each object's own retention and legal hold, the write guard
// against a bucket's default retention, and the storage test for operators.

#include <fmt/format.h>

#include <chrono>

#include "base/crypto.h"
#include "base/encoding.h"
#include "m365backup/backend/s3.h"

namespace pelkar {

namespace {

// How long guardWrite reuses a good answer about the bucket; a default retention set on the bucket
// in the meantime can go unnoticed for up to this long.
constexpr auto kGuardReuse = std::chrono::minutes(5);
const char* const kS3Ns = "http://s3.amazonaws.com/doc/2006-03-01/";

// Changes ASCII letters only, independent of the locale. S3 knows the lock modes in capitals, so a
// configured "governance" is sent as "GOVERNANCE".
std::string s3Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return s;
}

// Times sent to the storage: UTC, whole seconds.
std::string s3TimeText(const Time& t) {
  return formatRFC3339(t.utc().truncateToSeconds());
}

std::string s3ContentMD5(std::string_view data) {
  return base64Encode(md5(data));
}

}  // namespace

void mbS3Store::lockHeaders(Headers& h, std::string_view data) const {
  h.set("Content-MD5", s3ContentMD5(data));
  // The two headers go out together or not at all: a mode without days sends neither, and
  // guardWrite then checks the bucket's default for such a write.
  if (!cfg_.LockMode.empty() && cfg_.LockDays > 0) {
    h.set("x-amz-object-lock-mode", s3Upper(cfg_.LockMode));
    // The period counts from the store's clock in days of 24 hours. With LockDays 30, a write on 2
    // March at 10:00:00.7 UTC is retained until 1 April 10:00:00, since s3TimeText drops the
    // fraction.
    h.set("x-amz-object-lock-retain-until-date",
          s3TimeText(clock().add(std::chrono::hours(24) * cfg_.LockDays)));
  }
}

mbLockDefault mbS3Store::lockDefault(const CancelCtx& ctx) {
  const Values q{{"object-lock", {""}}};
  const Reply r = doRequest(ctx, "GET", "", &q, nullptr, {});
  if (r.status == 404) {
    // A 404 counts as "no lock configuration" only when the answer names no code or exactly this
    // one. Any other code, such as NoSuchBucket, is thrown below, so guardWrite does not mistake a
    // wrong bucket for one without a default retention.
    const std::string code = mbS3ParseError(r.body).first;
    if (code.empty() || code == "ObjectLockConfigurationNotFoundError") return {};
  }
  if (!mbS3Ok(r.status)) throw mbS3Err(r.status, r.body);
  return mbS3ParseLockConfig(r.body);
}

void mbS3Store::guardWrite(const CancelCtx& ctx, bool ownRetention) {
  // A write that brings its own retention overrides the bucket's default, so no check is needed. A
  // mode with 0 days and no `ownRetention` still goes through it.
  if (!cfg_.LockMode.empty() && (ownRetention || cfg_.LockDays > 0)) return;
  // Held across the request as well: concurrent writers wait for one reading of the configuration
  // and then share its result instead of each sending their own.
  std::lock_guard lock(gmu_);
  const Time t = clock();
  // Only a good result is reused: one from 12:00:00 serves until just before 12:05:00. After a
  // refusal gErr_ is set, so the next write asks the bucket again and a corrected configuration
  // takes effect at once.
  if (gErr_.empty() && !gAt_.isZero() && since(gAt_, t) < kGuardReuse) return;
  try {
    const mbLockDefault d = lockDefault(ctx);
    if (!d.Mode.empty()) {
      gErr_ = fmt::format(
          "Schreiben verweigert: Der Bucket hat eine Standard-Aufbewahrung ({} {}). Ohne eigene "
          "Frist wäre dieses Objekt so lange unlöschbar. Im Speicherziel Object-Lock-Modus und "
          "Frist (Tage) setzen",
          d.Mode, d.text());
    } else {
      gErr_.clear();
      gAt_ = t;
    }
  } catch (const std::exception& e) {
    // Failing to read the configuration refuses the write just as a default rule does. Keeping the
    // text also blocks the reuse above, even while gAt_ from an earlier success is still recent.
    gErr_ = fmt::format(
        "Schreiben verweigert: Standardfrist des Buckets nicht lesbar ({}) – ohne Gewissheit wird "
        "nichts geschrieben, das unlöschbar werden könnte",
        e.what());
  }
  if (!gErr_.empty()) throw Error(gErr_);
}

void mbS3Store::PutLocked(const CancelCtx& ctx, const std::string& key, std::string_view data,
                          bool hold, const Time& until) {
  // With a lock mode this returns at once. Without one the bucket is checked, and the object is
  // then stored with neither retention nor hold, whatever `until` and `hold` say.
  guardWrite(ctx, true);
  const bool locked = !cfg_.LockMode.empty();
  // An end equal to the current time is refused too; the check comes before anything is sent.
  if (locked && !(until > clock())) {
    throw Error("Schreiben verweigert: Aufbewahrungsfrist liegt nicht in der Zukunft");
  }
  Headers h;
  h.set("Content-Type", "application/octet-stream");
  h.set("Content-MD5", s3ContentMD5(data));
  if (locked) {
    h.set("x-amz-object-lock-mode", s3Upper(cfg_.LockMode));
    h.set("x-amz-object-lock-retain-until-date", s3TimeText(until));
    if (hold) h.set("x-amz-object-lock-legal-hold", "ON");
  }
  const Reply r = doRequest(ctx, "PUT", key, nullptr, &h, std::string(data));
  if (!mbS3Ok(r.status)) throw mbS3Err(r.status, r.body);
}

void mbS3Store::SetLegalHold(const CancelCtx& ctx, const std::string& key, bool on) {
  if (cfg_.LockMode.empty()) return;
  const std::string doc = fmt::format("<LegalHold xmlns=\"{}\"><Status>{}</Status></LegalHold>",
                                      kS3Ns, on ? "ON" : "OFF");
  Headers h;
  h.set("Content-Type", "application/xml");
  h.set("Content-MD5", s3ContentMD5(doc));
  const Values q{{"legal-hold", {""}}};
  const Reply r = doRequest(ctx, "PUT", key, &q, &h, doc);
  if (!mbS3Ok(r.status)) throw mbS3Err(r.status, r.body);
}

void mbS3Store::Extend(const CancelCtx& ctx, const std::string& key, const Time& until) {
  if (cfg_.LockMode.empty()) return;
  // The new end is sent without reading the present one first; in compliance mode S3 itself
  // rejects an earlier date.
  const std::string doc = fmt::format(
      "<Retention xmlns=\"{}\"><Mode>{}</Mode><RetainUntilDate>{}</RetainUntilDate></Retention>",
      kS3Ns, s3Upper(cfg_.LockMode), s3TimeText(until));
  Headers h;
  h.set("Content-Type", "application/xml");
  h.set("Content-MD5", s3ContentMD5(doc));
  const Values q{{"retention", {""}}};
  const Reply r = doRequest(ctx, "PUT", key, &q, &h, doc);
  if (!mbS3Ok(r.status)) throw mbS3Err(r.status, r.body);
}

mbObjectRetention mbS3Store::objectRetention(const CancelCtx& ctx, const std::string& key) {
  mbObjectRetention out;
  {
    const Values q{{"retention", {""}}};
    const Reply r = doRequest(ctx, "GET", key, &q, nullptr, {});
    // A 404 is no error here: it leaves the zero time and an empty mode. The legal hold is queried
    // all the same, because it exists independently of a retention.
    if (r.status != 404) {
      if (!mbS3Ok(r.status)) throw mbS3Err(r.status, r.body);
      const auto ret = mbS3ParseRetention(r.body);
      out.mode = ret.first;
      out.until = parseRFC3339(ret.second).value_or(Time{});
    }
  }
  const Values q{{"legal-hold", {""}}};
  const Reply r = doRequest(ctx, "GET", key, &q, nullptr, {});
  if (mbS3Ok(r.status)) out.hold = equalAsciiFold(mbS3ParseLegalHold(r.body), "ON");
  return out;
}

std::string mbS3Store::LockStatus(const CancelCtx& ctx) {
  const mbLockDefault d = lockDefault(ctx);
  if (!d.Enabled) return "Object Lock am Bucket NICHT aktiviert";
  if (d.Mode.empty()) return "Object Lock aktiviert";
  std::string s = "Object Lock aktiviert (Standard-Aufbewahrung des Buckets " + d.Mode + " " +
                  d.text() +
                  " – greift nur, wenn der Dienst KEINE eigene Frist setzt; der Dienst setzt je "
                  "Objekt eine eigene Frist und verweigert das Schreiben ohne Frist)";
  // Reached only when the bucket has a default rule. It is the same condition under which
  // guardWrite refuses a write without its own retention.
  if (cfg_.LockMode.empty() || cfg_.LockDays <= 0) {
    s += "; WARNUNG: im Speicherziel ist keine Frist gesetzt – Schreiben wird verweigert, bis "
         "Modus und Tage eingetragen sind";
  }
  return s;
}

namespace {

// Takes the lowest digit first and puts each further one in front: 71 gives "z" (35), then "1", so
// "1z". The do loop makes 0 yield "0" rather than an empty string.
std::string s3Base36(uint64_t v) {
  static const char* const digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), digits[v % 36]);
    v /= 36;
  } while (v);
  return out;
}

}  // namespace

std::string mbStoreTest(const CancelCtx& ctx, mbStore& store, const std::string& prefix) {
  const Time t = Time::now();
  // The time in nanoseconds gives each run a fresh key, since a key is written once and the object
  // of an earlier run may still be locked.
  const std::string key = prefix + "pruefung/" + s3Base36(uint64_t(t.unixNanos()));
  const std::string content = "TOLVI Pelkar-Sicherung Speicherprüfung " + formatRFC3339Nano(t);
  try {
    store.Put(ctx, key, content);
  } catch (const Error& e) {
    rethrowWith("Schreiben: ", e);
  }
  std::string back;
  try {
    back = store.Get(ctx, key);
  } catch (const std::exception& e) {
    throw Error(std::string("Lesen: ") + e.what());
  }
  if (back != content) {
    throw Error(fmt::format("Lesen: Inhalt weicht ab ({} statt {} Bytes oder andere Bytes)",
                            back.size(), content.size()));
  }
  std::string msg = "Schreiben/Lesen in Ordnung (" + store.Name() + ")";
  if (auto* s3 = dynamic_cast<mbS3Store*>(&store)) {
    // Writing and reading have already succeeded, so an unreadable lock state is only added to the
    // message and does not fail the test.
    try {
      msg += "; " + s3->LockStatus(ctx);
    } catch (const std::exception& e) {
      msg += std::string("; Object Lock nicht lesbar: ") + e.what();
    }
    if (!s3->cfg().LockMode.empty()) {
      return msg + "; Prüfobjekt bleibt bis Fristende gesperrt";
    }
  }
  try {
    store.Delete(ctx, key);
  } catch (const std::exception&) {
    // The test has answered; a leftover test object harms nothing.
  }
  return msg;
}

}  // namespace pelkar
