#pragma once
// The object store under the backup repository and the mail archive: one flat key space of
// "/"-separated keys whose values are written once and afterwards only read, listed, given
// a longer retention or deleted. Everything reaching a store is sealed already; a store
// knows nothing of what it holds.
//
// Every operation of every store is safe to call from several threads at once (a job's
// parallel downloads and mbGetMany's readers share one store). Failures throw Error with
// a German message; a missing object on Get and GetRange throws mbNotFoundError, and only
// there.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/timeutil.h"

namespace pelkar {

class FileSystem;

// errMbNotFound: the one not-found error of the stores, "Objekt nicht gefunden". Callers
// test for it by type (catch it, or isMbNotFound on a captured error), never by its text;
// it also reports notFound(), so a context added with rethrowWith stays recognisable.
class mbNotFoundError : public Error {
 public:
  mbNotFoundError()
      : Error("Objekt nicht gefunden", std::make_error_code(std::errc::no_such_file_or_directory)) {
  }
};
bool isMbNotFound(const std::exception_ptr& e);

class mbStore {
 public:
  virtual ~mbStore() = default;
  // Removes the object; a missing one is no error.
  virtual void Delete(const CancelCtx& ctx, const std::string& key) = 0;
  // Raises the object's retention to `until` where the store keeps retention.
  virtual void Extend(const CancelCtx& ctx, const std::string& key, const Time& until) = 0;
  // The whole object.
  virtual std::string Get(const CancelCtx& ctx, const std::string& key) = 0;
  // Exactly `count` bytes from `offset`; a range past the end fails, a negative offset or
  // count fails with "ungültiger Bereich".
  virtual std::string GetRange(const CancelCtx& ctx, const std::string& key, int64_t offset,
                               int64_t count) = 0;
  // Every key that begins with `prefix` (byte-wise), sorted ascending by bytes.
  virtual std::vector<std::string> List(const CancelCtx& ctx, const std::string& prefix) = 0;
  // A readable name of the store for messages and results.
  virtual std::string Name() const = 0;
  // Stores a new object; a key is written once.
  virtual void Put(const CancelCtx& ctx, const std::string& key, std::string_view data) = 0;
};

// One storage target of a customer. Kind "local" (or empty) is a local directory, "s3" an
// S3-compatible bucket; kinds are compared exactly. `area` separates the users of one
// bucket ("sicherung", "archiv"); it is set by the code that opens the store, never stored,
// as is `stored`: the store reads index files and snapshots from the storage itself instead
// of the process-wide cache of an S3 store (a job, whose verify and heal must see what the
// storage holds now; a short API request takes the cache).
struct mbStorageCfg {
  std::string Kind;
  std::string Path;
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
  std::string AccessKey;
  std::string SecretKey;
  bool PathStyle = false;
  std::string LockMode;
  int64_t LockDays = 0;
  std::string area;
  bool stored = false;
};

// The store that `cfg` names, over a copy of it. A local store with an empty path lives in
// "repo" below `dataDir`; nothing is checked or created until the first Put. Throws
// "unbekanntes Speicherziel %q" for any other kind (also "S3" or "Local").
std::shared_ptr<mbStore> mbOpenStore(const std::string& dataDir, mbStorageCfg cfg);

// The local directory store: the last segment of a key is a file name below `root`, the
// segments before it folders. It keeps no state besides the root and takes no lock; the
// writes go through `fs`, which must outlive the store. Keys that are empty, begin with "/"
// or hold "..", a NUL byte or a backslash are refused with "ungültiger Schlüssel".
// The local store's check of a key: Error "ungültiger Schlüssel" for a key it refuses. Files
// kept beside a stored object (its lock record) go through the same check.
void mbCheckLocalKey(const std::string& key);

class mbLocalStore : public mbStore {
 public:
  explicit mbLocalStore(std::string root);
  mbLocalStore(std::string root, FileSystem& fs);

  void Delete(const CancelCtx& ctx, const std::string& key) override;
  void Extend(const CancelCtx& ctx, const std::string& key, const Time& until) override;
  std::string Get(const CancelCtx& ctx, const std::string& key) override;
  std::string GetRange(const CancelCtx& ctx, const std::string& key, int64_t offset,
                       int64_t count) override;
  std::vector<std::string> List(const CancelCtx& ctx, const std::string& prefix) override;
  std::string Name() const override;
  // Write once: an object already there with the same size counts as this one (equal keys
  // carry equal content) and nothing is written; another size fails with "%s existiert
  // bereits (Überschreiben nicht erlaubt)". The data goes to a temporary file of this call's
  // own and is moved into place without replacing anything, so that racing writers of one
  // key never replace each other and nobody sees a partial object. The decision is made in
  // code, not by the file's read-only mode, which root ignores.
  void Put(const CancelCtx& ctx, const std::string& key, std::string_view data) override;

  const std::string& root() const { return root_; }
  // For a store that was set up: from now on a Put refuses when the root folder is gone (an
  // unmounted disk) instead of making it anew, empty, and writing there.
  void requireRoot() { requireRoot_ = true; }

 private:
  std::string path(const std::string& key) const;

  std::string root_;
  FileSystem* fs_;
  bool requireRoot_ = false;
};

// requireRoot on a local store; other stores have no folder to lose.
void mbRequireRoot(mbStore& st);

// Reads `keys` with Get, at most 8 at a time. Slot i of both lists belongs to key i: the
// data, or the error of that key (null when the read succeeded). A failing key stops
// nothing.
struct mbGetManyResult {
  std::vector<std::string> data;
  std::vector<std::exception_ptr> errors;
};
mbGetManyResult mbGetMany(const CancelCtx& ctx, mbStore& store,
                          const std::vector<std::string>& keys);

}  // namespace pelkar
