#pragma once
// The parts of the repository API (api_repo.cpp, config/api.cpp) that both files and the
// fuzz target share: the parameter rule, the decoders of the two restore requests and the
// operations of the drives, which the workload "files" registers.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/url.h"
#include "base/json.h"
#include "m365backup/service/drive.h"

namespace pelkar {

class FileSystem;
class Request;
class ResponseWriter;
class WritableFile;
class mbRepo;
class mbService;
struct mbTenant;

// The snapshot with the id, or nothing when the 404 has been answered.
std::optional<mbSnapshot> mbSnapshotOr404(ResponseWriter& w, const CancelCtx& ctx, mbRepo& repo,
                                          const std::string& id);

// The query's first value when it has the key (even an empty one), else the body's value
// when it is a text, else "".
std::string mbParam(const Values& query, const Json& body, std::string_view key);

// A file restore as the API takes it: the request, or the 400 text ("Grund fehlt").
struct mbRestoreDecoded {
  mbRestoreReq req;
  std::string error;
};
mbRestoreDecoded mbDecodeRestore(const Json& body);

// One configuration object to write back.
struct mbCfgRestoreReq {
  std::string snapshot, area, id, mode, reason, actor;
  bool dryRun = false;  // only a JSON true
};
mbCfgRestoreReq mbDecodeCfgRestore(const Values& query, const Json& body);

// The operations of the drive snapshots (mbBrowseFn, registered by the workload "files"):
// "browse", "item", "sharing", "download" and "restore"; false for any other op.
bool mbApiDrive(mbService& svc, ResponseWriter& w, Request& r, const mbTenant& t, mbRepo& repo,
                const std::string& op, const Json& body);

// The folder below the data directory that holds a download's ZIP while it is answered.
std::string mbTmpDir(const std::string& dataDir);
// Removes what an earlier process left there.
void mbCleanTmp(const std::string& dataDir);

// A download built on disk before it is answered: a refusal can still be sent, and a large
// one costs disk, not memory. The file (0600, in mbTmpDir) goes on every way out.
class mbTmpFile {
 public:
  mbTmpFile(FileSystem& fs, const std::string& dataDir, std::string_view prefix);
  ~mbTmpFile();
  mbTmpFile(const mbTmpFile&) = delete;
  mbTmpFile& operator=(const mbTmpFile&) = delete;

  const std::string& path() const { return path_; }
  WritableFile& out() { return *out_; }

 private:
  FileSystem& fs_;
  std::string path_;
  std::unique_ptr<WritableFile> out_;
};
// Streams the file at `path` into the answer, ending early when the client has gone.
void mbSendFile(ResponseWriter& w, const std::string& path);
// Answers 200 with the ZIP archive at `path`, offered for saving as `fileName`. A read that
// fails once the answer has begun can only end it early; it is logged under `customer`.
void mbSendZip(ResponseWriter& w, const std::string& path, const std::string& fileName,
               std::string_view customer);

}  // namespace pelkar
