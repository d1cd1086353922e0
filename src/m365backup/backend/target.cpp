/*
 * Turns a storage target into JSON and back. The writer leaves out default values, and the reader
 * starts from a default-constructed record, so a key that was left out comes back as that default.
 * Both functions must use the same key names, or a field is lost on the way through.
 */
#include "m365backup/backend/target.h"

#include <fmt/format.h>

#include "base/text.h"

namespace pelkar {

namespace {

void textField(JsonWriter& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.key(key);
  w.string(v);
}

// The message names the key but not the value, which for "secretKey" would otherwise appear in the
// error text.
[[noreturn]] void wrongKind(std::string_view key) {
  throw Error(fmt::format("Speicherziel: {} hat den falschen Typ", goQuote(key)));
}

void read(const Json& v, std::string_view key, std::string& out) {
  if (!readMember(v, key, out)) wrongKind(key);
}

}  // namespace

void mbWriteStorageCfg(JsonWriter& w, const mbStorageCfg& cfg) {
  w.beginObject();
  w.key("kind");
  w.string(cfg.Kind);
  textField(w, "path", cfg.Path);
  textField(w, "endpoint", cfg.Endpoint);
  textField(w, "region", cfg.Region);
  textField(w, "bucket", cfg.Bucket);
  textField(w, "accessKey", cfg.AccessKey);
  textField(w, "secretKey", cfg.SecretKey);
  if (cfg.PathStyle) {
    w.key("pathStyle");
    w.boolean(true);
  }
  textField(w, "lockMode", cfg.LockMode);
  if (cfg.LockDays != 0) {
    w.key("lockDays");
    w.integer(cfg.LockDays);
  }
  w.endObject();
}

mbStorageCfg mbReadStorageCfg(const Json& v) {
  if (!v.is_object()) throw Error("Speicherziel: kein JSON-Objekt");
  mbStorageCfg c;
  read(v, "kind", c.Kind);
  read(v, "path", c.Path);
  read(v, "endpoint", c.Endpoint);
  read(v, "region", c.Region);
  read(v, "bucket", c.Bucket);
  read(v, "accessKey", c.AccessKey);
  read(v, "secretKey", c.SecretKey);
  if (!readMember(v, "pathStyle", c.PathStyle)) wrongKind("pathStyle");
  read(v, "lockMode", c.LockMode);
  // Without a value to read, LockDays keeps its default; a value that is there must convert
  // through jsonWhole, or the whole read fails.
  if (const Json* d = memberValue(v, "lockDays"); d && !jsonWhole(*d, c.LockDays))
    wrongKind("lockDays");
  return c;
}

}  // namespace pelkar
