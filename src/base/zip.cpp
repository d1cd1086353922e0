#include "base/zip.h"

#include <sys/stat.h>
#include <zip.h>

#include <deque>

#include "base/error.h"

namespace pelkar {

struct memZip::Impl {
  std::string prefix;
  zip_source_t* src = nullptr;
  zip_t* za = nullptr;
  std::deque<std::string> data;  // libzip reads the entries' bytes only when it closes

  [[noreturn]] void fail(const std::string& why) const { throw Error(prefix + why); }

  void stamp(zip_int64_t idx, unsigned typeBits, unsigned mode, std::time_t mtime) {
    const auto i = zip_uint64_t(idx);
    const zip_uint32_t attrs = zip_uint32_t(typeBits | (mode & 07777)) << 16;
    if (zip_file_set_mtime(za, i, mtime ? mtime : std::time(nullptr), 0) < 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, attrs) < 0) {
      fail(zip_strerror(za));
    }
  }
};

memZip::memZip(std::string errorPrefix) : p_(std::make_unique<Impl>()) {
  p_->prefix = std::move(errorPrefix);
  zip_error_t err;
  zip_error_init(&err);
  p_->src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (p_->src) p_->za = zip_open_from_source(p_->src, ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!p_->za) {
    std::string msg = zip_error_strerror(&err);
    zip_error_fini(&err);
    if (p_->src) zip_source_free(p_->src);
    p_->src = nullptr;
    p_->fail(msg);
  }
  zip_error_fini(&err);
  zip_source_keep(p_->src);  // keep the buffer past zip_close to read the archive back
}

memZip::~memZip() {
  if (p_->za) zip_discard(p_->za);
  if (p_->src) zip_source_free(p_->src);
}

void memZip::add(std::string name, std::string data, unsigned mode, bool deflate,
                 std::time_t mtime) {
  const std::string& bytes = p_->data.emplace_back(std::move(data));
  zip_source_t* s = zip_source_buffer(p_->za, bytes.data(), bytes.size(), 0);
  if (!s) p_->fail(zip_strerror(p_->za));
  zip_int64_t idx = zip_file_add(p_->za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(s);
    p_->fail(zip_strerror(p_->za));
  }
  if (zip_set_file_compression(p_->za, zip_uint64_t(idx), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                               0) < 0) {
    p_->fail(zip_strerror(p_->za));
  }
  p_->stamp(idx, S_IFREG, mode, mtime);
}

void memZip::addDir(std::string name, unsigned mode, std::time_t mtime) {
  zip_int64_t idx = zip_dir_add(p_->za, name.c_str(), ZIP_FL_ENC_UTF_8);
  if (idx < 0) p_->fail(zip_strerror(p_->za));
  p_->stamp(idx, S_IFDIR, mode, mtime);
}

std::string memZip::finish() {
  if (zip_close(p_->za) < 0) p_->fail(zip_strerror(p_->za));
  p_->za = nullptr;
  std::string out;
  if (zip_source_open(p_->src) < 0) p_->fail(zip_error_strerror(zip_source_error(p_->src)));
  char buf[16384];
  zip_int64_t n;
  while ((n = zip_source_read(p_->src, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  const bool bad = n < 0;
  zip_source_close(p_->src);
  if (bad) p_->fail(zip_error_strerror(zip_source_error(p_->src)));
  return out;
}

}  // namespace pelkar
