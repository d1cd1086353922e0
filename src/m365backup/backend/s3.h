#pragma once
// The store on S3-compatible object storage with versions and Object Lock. Every request is
// signed here (AWS Signature Version 4) and sent through one HttpSession per store, whose
// connection pool all tasks of a job share. Bodies are held whole in memory: packs are at most
// 16 MiB and the repository reads blobs by range.
//
// Every object gets a retention of its own where the target names a lock mode; a write
// without one happens only once the bucket is known to have no default retention, since such
// a default would make the object undeletable for a period the service does not control.
//
// Thread-safe: requests carry only their own state; the guard's cache has its own lock and
// the process-wide cache of immutable objects (index files, snapshots) another.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "m365backup/backend/store.h"

namespace pelkar {

class HttpSession;
struct HttpExchange;
class mbJob;

// Every byte but A-Z a-z 0-9 "-._~" (and "/" with keepSlash) as "%XX", upper-case hex.
std::string mbS3URIEncode(std::string_view text, bool keepSlash);
// Names sorted, each name's values sorted, "name=value" pairs encoded and joined with "&"; the
// request's query and the canonical query of the signature alike ("retention=").
std::string mbS3Query(const Values& q);
// AWS Signature Version 4 for the service "s3" at time t: sets "x-amz-date",
// "x-amz-content-sha256" and "Authorization" on `req`, signing "host" and the request's
// "x-amz-*", "content-md5", "range" and "content-type" headers.
void mbS3Sign(HttpExchange& req, const std::string& payloadHash, const std::string& accessKey,
              const std::string& secretKey, const std::string& region, const Time& t);

inline bool mbS3Ok(int status) {
  return status >= 200 && status < 300;
}

// The error of an unexpected answer: "S3 %d %s: %s" (status, code, message) from the error
// document, "S3 %d" when it names no code.
Error mbS3Err(int status, std::string_view body);

// The bucket's Object Lock configuration as read.
struct mbLockDefault {
  bool Enabled = false;
  std::string Mode;  // empty: no default rule
  int64_t Days = 0;
  int64_t Years = 0;
  // "%d Jahre" when Years > 0, else "%d Tage".
  std::string text() const;
};

struct mbObjectRetention {
  Time until;  // the zero time without retention
  std::string mode;
  bool hold = false;
};

struct mbVersionLock {
  Time until;  // the zero time without retention
  bool hold = false;
};

// One entry of a key's version list.
struct mbVer {
  std::string Key;  // full key, store area included
  std::string ID;
  bool Latest = false;
  bool Marker = false;
  int64_t Size = 0;
};

// One page of ListObjectVersions.
struct mbVersionsPage {
  bool Truncated = false;
  std::string NextKey;
  std::string NextVersionID;
  std::vector<mbVer> Versions;
  std::vector<mbVer> Markers;
};

struct mbCleanResult {
  int64_t Scanned = 0;
  int64_t Current = 0;
  int64_t Versions = 0;
  int64_t Bytes = 0;
  int64_t Markers = 0;
  int64_t Locked = 0;
  int64_t Unknown = 0;
  int64_t Forbidden = 0;
  int64_t Failed = 0;
};

// The decoders of the storage's XML answers, by local element names (namespaces ignored).
// Each throws Error "S3-Antwort nicht lesbar: …" for bytes that are no such document.
struct mbS3ListPage {
  std::vector<std::string> keys;
  bool truncated = false;
  std::string next;
};
mbS3ListPage mbS3ParseList(std::string_view body);
mbVersionsPage mbS3ParseVersions(std::string_view body);
mbLockDefault mbS3ParseLockConfig(std::string_view body);
// Mode and RetainUntilDate of a Retention document; Status of a LegalHold document.
std::pair<std::string, std::string> mbS3ParseRetention(std::string_view body);
std::string mbS3ParseLegalHold(std::string_view body);
// Code and Message of an error document; both empty when it is none.
std::pair<std::string, std::string> mbS3ParseError(std::string_view body);

class mbS3Store : public mbStore {
 public:
  // Checks the target (complete, parsable endpoint, https unless the host is this machine or
  // a container-network name) and sends nothing.
  explicit mbS3Store(mbStorageCfg cfg);
  ~mbS3Store() override;

  void Delete(const CancelCtx& ctx, const std::string& key) override;
  // Without a lock mode on the target nothing is sent.
  void Extend(const CancelCtx& ctx, const std::string& key, const Time& until) override;
  // Index files and snapshots come from the process-wide cache once read, unless the target
  // was opened `stored`; what a read from the storage gets replaces the cached copy.
  std::string Get(const CancelCtx& ctx, const std::string& key) override;
  std::string GetRange(const CancelCtx& ctx, const std::string& key, int64_t offset,
                       int64_t count) override;
  std::vector<std::string> List(const CancelCtx& ctx, const std::string& prefix) override;
  std::string Name() const override;
  void Put(const CancelCtx& ctx, const std::string& key, std::string_view data) override;

  // ---- Object Lock (backend/s3_lock.cpp) ----
  // "Content-MD5" always; the retention headers when the target has a lock mode and days.
  void lockHeaders(Headers& h, std::string_view data) const;
  // Throws the refusal when a write (with or without a retention of its own) must not happen.
  void guardWrite(const CancelCtx& ctx, bool ownRetention);
  mbLockDefault lockDefault(const CancelCtx& ctx);
  void PutLocked(const CancelCtx& ctx, const std::string& key, std::string_view data, bool hold,
                 const Time& until);
  void SetLegalHold(const CancelCtx& ctx, const std::string& key, bool on);
  mbObjectRetention objectRetention(const CancelCtx& ctx, const std::string& key);
  std::string LockStatus(const CancelCtx& ctx);

  // ---- version cleanup (service/s3_cleanup.cpp) ----
  // Calls `each` once per key below the full prefix (area included) with all its entries,
  // keys in ascending byte order.
  void listVersions(const CancelCtx& ctx, const std::string& fullPrefix,
                    const std::function<void(std::vector<mbVer>)>& each);
  mbVersionLock versionLock(const CancelCtx& ctx, const std::string& fullKey,
                            const std::string& versionID);
  // Throws mbCleanError (with the counts so far) when it ends early.
  mbCleanResult CleanupVersions(const CancelCtx& ctx, const std::string& customerPrefix,
                                std::vector<std::string> subs, const Time& now);

  // ---- requests ----
  struct Reply {
    int status = 0;
    Headers headers;
    std::string body;
  };
  // The signed request with its retries (the `do` loop): 429, 500 and 503 and transport
  // failures are tried again after 1, 2, 4, 8 and 16 s, up to 5 attempts; every other status
  // is returned for the caller to judge. A wait ends at the context's cancellation with the
  // cancellation error.
  Reply doRequest(const CancelCtx& ctx, const std::string& method, const std::string& key,
                  const Values* query, const Headers* headers, std::string body);
  // The URL of an object (area in front of the key) or, for an empty key, of the bucket.
  std::string objectURL(const std::string& key, const Values* query) const;

  const mbStorageCfg& cfg() const { return cfg_; }
  const std::string& region() const { return region_; }

  // Seams: the signing and guard clock (the machine's when unset), and the retry wait.
  std::function<Time()> now;
  std::function<void(const CancelCtx&, std::chrono::seconds)> wait;

 private:
  Time clock() const { return now ? now() : Time::now(); }
  std::string objectKey(const std::string& key) const;
  std::string stripArea(const std::string& fullKey) const;

  mbStorageCfg cfg_;
  std::string scheme_;
  std::string hostPort_;
  std::string region_;
  std::unique_ptr<HttpSession> hc_;

  std::mutex gmu_;
  Time gAt_;
  std::string gErr_;
};

// A cleanup that ended early: the error text and the counts reached.
class mbCleanError : public Error {
 public:
  mbCleanError(const std::string& msg, mbCleanResult r) : Error(msg), result(r) {}
  mbCleanResult result;
};

// The storage test for operators on any store: writes, reads back and (unless the object is
// now locked on S3) deletes an object below `prefix` + "pruefung/".
std::string mbStoreTest(const CancelCtx& ctx, mbStore& store, const std::string& prefix);

// The process-wide cache of immutable objects; for tests, emptied.
void mbImmutClear();

}  // namespace pelkar
