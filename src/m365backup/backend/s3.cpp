/*
 * Stores objects in an S3 bucket over signed HTTP requests. The store's methods build headers or a
 * query and hand them to doRequest, which forms the URL, signs, sends and retries; they then judge
 * the status themselves and turn a bad one into an Error through mbS3Err. XML answers are read by
 * the mbS3Parse functions. Get also keeps index and snapshot objects in a cache shared by the
 * whole process and guarded by its own mutex.
 */
#include "m365backup/backend/s3.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include <pugixml.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http_exchange.h"
#include "base/net.h"
#include "base/text.h"

namespace pelkar {

namespace {

// Limits a single attempt; a request that is retried can take several times as long.
constexpr auto kExchangeLimit = std::chrono::seconds(600);
constexpr int kAttempts = 5;
constexpr size_t kImmutMaxObject = 8 * 1024 * 1024;  // this size and larger: never cached
// Reaching this total empties the whole cache; there is no eviction of single entries.
constexpr size_t kImmutMaxTotal = 96 * 1024 * 1024;

// The cache of immutable objects, one per process and shared by the stores of every customer:
// its keys carry endpoint and bucket, so that stores never see each other's objects.
struct S3Immut {
  std::mutex mu;
  std::unordered_map<std::string, std::string> m;
  // The sum of the lengths of the values in m, without the keys. Whoever adds or erases an entry
  // must adjust it under mu.
  size_t size = 0;
};
S3Immut& s3Immut() {
  // Allocated once and not destroyed, so code that still runs while the process exits can use it.
  static S3Immut* const c = new S3Immut;
  return *c;
}

void s3ImmutDrop(const std::string& cacheKey) {
  S3Immut& c = s3Immut();
  std::lock_guard lock(c.mu);
  if (auto it = c.m.find(cacheKey); it != c.m.end()) {
    c.size -= it->second.size();
    c.m.erase(it);
  }
}

std::string s3Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Changes ASCII letters only, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

std::string s3Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Plain http only to this machine or to a single-label name, which only a private container
// network resolves; anything reachable through other networks would carry the signatures
// and the data in the clear.
bool s3PlainHttpAllowed(std::string host) {
  host = s3Lower(host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (isLoopbackHost(host)) return true;
  // A name such as "storage" passes. A dotted name or IPv4 address fails on the dot, an IPv6
  // address on the colon, unless it was accepted as loopback above.
  return host.find('.') == std::string::npos && host.find(':') == std::string::npos;
}

// The host part of "host[:port]" ("[v6]" kept in brackets).
std::string s3HostOnly(const std::string& hostPort) {
  // Brackets are handled first because an IPv6 address has colons of its own, and the search for
  // the last colon would cut it apart.
  if (!hostPort.empty() && hostPort.front() == '[') {
    const size_t close = hostPort.find(']');
    return close == std::string::npos ? hostPort : hostPort.substr(0, close + 1);
  }
  const size_t colon = hostPort.rfind(':');
  return colon == std::string::npos ? hostPort : hostPort.substr(0, colon);
}

}  // namespace

// ---- encodings and the signature ----

std::string mbS3URIEncode(std::string_view text, bool keepSlash) {
  // Works byte by byte with uppercase hex digits, as the signature expects: a space becomes %20,
  // not a plus sign, and the two bytes C3 BC become %C3%BC. keepSlash is for paths; in a query a
  // slash becomes %2F.
  static const char* const hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || (c == '/' && keepSlash)) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The order matters because mbS3Sign signs the query exactly as it stands in the URL. Names and
// values are sorted, and a name without values still gets its equals sign: prefix "a/b" and
// list-type "2" give list-type=2&prefix=a%2Fb.
std::string mbS3Query(const Values& q) {
  std::string out;
  for (const auto& [name, values] : q) {  // the map keeps names in byte order
    std::vector<std::string> sorted = values;
    if (sorted.empty()) sorted.emplace_back();
    std::sort(sorted.begin(), sorted.end());
    for (const auto& v : sorted) {
      if (!out.empty()) out += '&';
      out += mbS3URIEncode(name, false);
      out += '=';
      out += mbS3URIEncode(v, false);
    }
  }
  return out;
}

// Signs the request as it stands, so method, URL and the headers to be signed must be final before
// the call. payloadHash must be the hex SHA-256 of the body that is sent. The result is written
// into the request's headers.
void mbS3Sign(HttpExchange& req, const std::string& payloadHash, const std::string& accessKey,
              const std::string& secretKey, const std::string& region, const Time& t) {
  std::string stamp = formatRFC3339(t.utc().truncateToSeconds());  // 2026-12-17T04:28:57Z
  // Dropping the separators gives the compact form 20261217T042857Z; its first eight characters
  // are the date in the credential scope.
  stamp.erase(
      std::remove_if(stamp.begin(), stamp.end(), [](char c) { return c == '-' || c == ':'; }),
      stamp.end());
  const std::string date = stamp.substr(0, 8);
  req.headers.set("x-amz-date", stamp);
  req.headers.set("x-amz-content-sha256", payloadHash);

  // URL parts: host, path (as sent, escaped) and raw query.
  const size_t schemeEnd = req.url.find("://");
  const size_t hostBegin = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  // Looks for either character, since a URL may carry a query directly after the host.
  size_t pathBegin = req.url.find_first_of("/?", hostBegin);
  if (pathBegin == std::string::npos) pathBegin = req.url.size();
  const std::string host = req.url.substr(hostBegin, pathBegin - hostBegin);
  size_t queryBegin = req.url.find('?', pathBegin);
  const std::string rawPath = req.url.substr(
      pathBegin, (queryBegin == std::string::npos ? req.url.size() : queryBegin) - pathBegin);
  const std::string rawQuery =
      queryBegin == std::string::npos ? std::string() : req.url.substr(queryBegin + 1);
  // Decoding and encoding again gives one canonical spelling of the path, without escaping its
  // percent signs a second time. A path that cannot be decoded is used as it is.
  std::string path = pathUnescape(rawPath).value_or(rawPath);
  const std::string canonURI = path.empty() ? "/" : mbS3URIEncode(path, true);

  // The map keeps the lowercase names sorted, which the canonical headers and the SignedHeaders
  // list both need. The host comes from the URL and is signed with the rest.
  std::map<std::string, std::string> signedHeaders{{"host", host}};
  for (const auto& [name, value] : req.headers.fields()) {
    const std::string ln = s3Lower(name);
    // Other headers stay out of the signature, so a change to them on the way does not invalidate
    // it.
    if (!(ln.starts_with("x-amz-") || ln == "content-md5" || ln == "range" ||
          ln == "content-type")) {
      continue;
    }
    // A repeated header is handled at its first occurrence, where its values are joined with
    // commas.
    if (signedHeaders.count(ln)) continue;
    std::string joined;
    for (const auto& v : req.headers.values(name)) {
      if (!joined.empty()) joined += ',';
      joined += v;
    }
    signedHeaders[ln] = s3Trim(joined);
  }
  std::string canonHeaders, headerList;
  for (const auto& [name, value] : signedHeaders) {
    canonHeaders += name + ":" + value + "\n";
    if (!headerList.empty()) headerList += ';';
    headerList += name;
  }
  // canonHeaders already ends in a line break, so the one added here makes the blank line the
  // format requires before the header list.
  const std::string canonReq = req.method + "\n" + canonURI + "\n" + rawQuery + "\n" +
                               canonHeaders + "\n" + headerList + "\n" + payloadHash;
  const std::string scope = date + "/" + region + "/s3/aws4_request";
  const std::string toSign =
      "AWS4-HMAC-SHA256\n" + stamp + "\n" + scope + "\n" + sha256Hex(canonReq);
  // Each step keys the next with its raw digest, tying the key to the day, the region and the
  // service. Only the final signature is hex encoded.
  std::string key = hmacSha256("AWS4" + secretKey, date);
  key = hmacSha256(key, region);
  key = hmacSha256(key, "s3");
  key = hmacSha256(key, "aws4_request");
  const std::string sig = hexEncode(hmacSha256(key, toSign));
  req.headers.set("Authorization", "AWS4-HMAC-SHA256 Credential=" + accessKey + "/" + scope +
                                       ", SignedHeaders=" + headerList + ", Signature=" + sig);
}

// ---- XML answers ----

namespace {

// Ignores a namespace prefix, so "s3:Key" matches "Key". The view points into the document and
// must not outlive it.
std::string_view s3LocalName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node s3Child(const pugi::xml_node& n, std::string_view name) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && s3LocalName(c) == name) return c;
  }
  // An empty node is a valid pugixml handle whose text is "", so callers can chain lookups and
  // read absent elements without checks.
  return {};
}

std::string s3Text(const pugi::xml_node& n, std::string_view name) {
  return s3Child(n, name).child_value();
}

// The returned node belongs to doc, which the caller must keep alive while reading it.
pugi::xml_node s3ParseDoc(pugi::xml_document& doc, std::string_view body) {
  const pugi::xml_parse_result r = doc.load_buffer(body.data(), body.size());
  if (!r) throw Error(std::string("S3-Antwort nicht lesbar: ") + r.description());
  pugi::xml_node root = doc.document_element();
  if (!root) throw Error("S3-Antwort nicht lesbar: kein Element");
  return root;
}

int64_t s3ToInt(const std::string& s) {
  const std::string t = s3Trim(s);
  if (t.empty()) return 0;
  try {
    size_t used = 0;
    const long long v = std::stoll(t, &used);
    // Accepts only text that is a number throughout: "12x" gives 0, as do an empty element and a
    // value out of range.
    return used == t.size() ? v : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

// The keys are returned as the server sent them, area included; List takes the area off.
mbS3ListPage mbS3ParseList(std::string_view body) {
  pugi::xml_document doc;
  const pugi::xml_node root = s3ParseDoc(doc, body);
  mbS3ListPage p;
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && s3LocalName(c) == "Contents") {
      p.keys.push_back(s3Text(c, "Key"));
    }
  }
  p.truncated = s3Text(root, "IsTruncated") == "true";
  p.next = s3Text(root, "NextContinuationToken");
  return p;
}

mbVersionsPage mbS3ParseVersions(std::string_view body) {
  pugi::xml_document doc;
  const pugi::xml_node root = s3ParseDoc(doc, body);
  mbVersionsPage p;
  p.Truncated = s3Text(root, "IsTruncated") == "true";
  p.NextKey = s3Text(root, "NextKeyMarker");
  p.NextVersionID = s3Text(root, "NextVersionIdMarker");
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = s3LocalName(c);
    // Versions and delete markers come mixed as siblings under the root. They are sorted into two
    // lists, each in the order of the answer.
    if (name != "Version" && name != "DeleteMarker") continue;
    mbVer v;
    v.Key = s3Text(c, "Key");
    v.ID = s3Text(c, "VersionId");
    v.Latest = s3Text(c, "IsLatest") == "true";
    v.Marker = name == "DeleteMarker";
    if (!v.Marker) v.Size = s3ToInt(s3Text(c, "Size"));
    (v.Marker ? p.Markers : p.Versions).push_back(std::move(v));
  }
  return p;
}

mbLockDefault mbS3ParseLockConfig(std::string_view body) {
  pugi::xml_document doc;
  const pugi::xml_node root = s3ParseDoc(doc, body);
  mbLockDefault d;
  d.Enabled = s3Text(root, "ObjectLockEnabled") == "Enabled";
  // Without a rule the lookups yield empty nodes, leaving Mode empty and both periods 0.
  const pugi::xml_node ret = s3Child(s3Child(root, "Rule"), "DefaultRetention");
  d.Mode = s3Text(ret, "Mode");
  d.Days = s3ToInt(s3Text(ret, "Days"));
  d.Years = s3ToInt(s3Text(ret, "Years"));
  // A peer's absurd year count saturates instead of overflowing.
  if (d.Years > 0 && d.Days == 0) {
    // Ten years become 3650 days. Years keeps its value, so text() can still name the period in
    // years.
    constexpr auto kMax = std::numeric_limits<decltype(d.Days)>::max();
    d.Days = d.Years > kMax / 365 ? kMax : d.Years * 365;
  }
  return d;
}

std::pair<std::string, std::string> mbS3ParseRetention(std::string_view body) {
  pugi::xml_document doc;
  const pugi::xml_node root = s3ParseDoc(doc, body);
  return {s3Text(root, "Mode"), s3Text(root, "RetainUntilDate")};
}

std::string mbS3ParseLegalHold(std::string_view body) {
  pugi::xml_document doc;
  return s3Text(s3ParseDoc(doc, body), "Status");
}

std::pair<std::string, std::string> mbS3ParseError(std::string_view body) {
  // An error answer may have an empty or non-XML body. That must not hide the HTTP status, so the
  // parse error becomes two empty strings.
  try {
    pugi::xml_document doc;
    const pugi::xml_node root = s3ParseDoc(doc, body);
    return {s3Text(root, "Code"), s3Text(root, "Message")};
  } catch (const Error&) {
    return {};
  }
}

// Builds the error but leaves throwing to the caller. With a readable body the text is like "S3
// 403 AccessDenied: Access Denied", otherwise just "S3 403".
Error mbS3Err(int status, std::string_view body) {
  const auto [code, message] = mbS3ParseError(body);
  if (code.empty()) return Error(fmt::format("S3 {}", status));
  return Error(fmt::format("S3 {} {}: {}", status, code, message));
}

std::string mbLockDefault::text() const {
  // Years goes first because Days may have been derived from it.
  return Years > 0 ? fmt::format("{} Jahre", Years) : fmt::format("{} Tage", Days);
}

// ---- the store ----

mbS3Store::mbS3Store(mbStorageCfg cfg) : cfg_(std::move(cfg)) {
  if (cfg_.Endpoint.empty() || cfg_.Bucket.empty() || cfg_.AccessKey.empty() ||
      cfg_.SecretKey.empty()) {
    throw Error("S3-Ziel unvollständig (Endpunkt, Bucket, Zugangsschlüssel, Geheimnis)");
  }
  std::string ep = cfg_.Endpoint;
  while (!ep.empty() && ep.back() == '/') ep.pop_back();
  const size_t sep = ep.find("://");
  if (sep == std::string::npos || sep == 0) throw Error("S3-Endpunkt ungültig");
  scheme_ = s3Lower(ep.substr(0, sep));
  const size_t hostBegin = sep + 3;
  // Only the host and port are kept; a path, query or fragment in the endpoint is dropped.
  const size_t hostEnd = ep.find_first_of("/?#", hostBegin);
  hostPort_ =
      ep.substr(hostBegin, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostBegin);
  // An @ would mean user data in front of the host, and white space cannot be part of one.
  if (hostPort_.find('@') != std::string::npos ||
      hostPort_.find_first_of(" \t\r\n") != std::string::npos) {
    throw Error("S3-Endpunkt ungültig");
  }
  const std::string host = s3HostOnly(hostPort_);
  if (host.empty() || host == "[]") throw Error("S3-Endpunkt ungültig");
  if (scheme_ != "https" && !(scheme_ == "http" && s3PlainHttpAllowed(host))) {
    throw Error("S3-Endpunkt muss https:// verwenden (Transportverschlüsselung)");
  }
  // The region goes into the signing scope, so it needs a value even when none is configured.
  region_ = cfg_.Region.empty() ? "us-east-1" : cfg_.Region;
  hc_ = std::make_unique<HttpSession>();
}

mbS3Store::~mbS3Store() = default;

std::string mbS3Store::Name() const {
  return "S3 " + hostPort_ + "/" + cfg_.Bucket;
}

std::string mbS3Store::objectKey(const std::string& key) const {
  // An empty key stands for the bucket itself, as List uses it, and so gets no area in front.
  if (key.empty()) return key;
  return cfg_.area.empty() ? key : cfg_.area + "/" + key;
}

std::string mbS3Store::stripArea(const std::string& fullKey) const {
  if (cfg_.area.empty()) return fullKey;
  // The slash keeps area "a1" from matching a key under "a10/". A key outside the area comes back
  // unchanged.
  const std::string p = cfg_.area + "/";
  return fullKey.starts_with(p) ? fullKey.substr(p.size()) : fullKey;
}

std::string mbS3Store::objectURL(const std::string& key, const Values* query) const {
  const std::string ok = objectKey(key);
  std::string host = hostPort_, path;
  // For bucket "b" and key "k", path style gives host/b/k and the other form b.host/k. With an
  // empty key these are host/b and b.host/.
  if (cfg_.PathStyle) {
    path = "/" + cfg_.Bucket;
    if (!ok.empty()) path += "/" + ok;
  } else {
    host = cfg_.Bucket + "." + hostPort_;
    path = "/" + ok;
  }
  std::string url = scheme_ + "://" + host + mbS3URIEncode(path, true);
  if (query) url += "?" + mbS3Query(*query);
  return url;
}

// Returns any status other than 429, 500 and 503, including other errors, so the caller must check
// it. Those three, and an Error from the exchange, are retried up to kAttempts times; after that
// the last failure is thrown.
mbS3Store::Reply mbS3Store::doRequest(const CancelCtx& ctx, const std::string& method,
                                      const std::string& key, const Values* query,
                                      const Headers* headers, std::string body) {
  const std::string payloadHash = sha256Hex(body);
  std::string last;
  for (int n = 0; n < kAttempts; ++n) {
    // Each attempt gets a new exchange and a new signature, because the signed time must be close
    // to the time of sending.
    HttpExchange req;
    req.method = method;
    req.url = objectURL(key, query);
    req.body = body;
    req.timeout = kExchangeLimit;
    req.cancelled = [&ctx] { return ctx.done(); };
    if (headers) {
      for (const auto& [name, value] : headers->fields()) req.headers.set(name, value);
    }
    // Comes after the caller's headers are set; a Range or x-amz- header added later would be
    // missing from the signature.
    mbS3Sign(req, payloadHash, cfg_.AccessKey, cfg_.SecretKey, region_, clock());
    try {
      HttpReply rep = hc_->exchange(req);
      if (rep.status != 429 && rep.status != 500 && rep.status != 503) {
        return Reply{rep.status, std::move(rep.headers), std::move(rep.body)};
      }
      last = fmt::format("S3 {}", rep.status);
    } catch (const Error& e) {
      last = e.what();
    }
    // Doubles with each failure: 1, 2, 4 and 8 seconds between the five attempts.
    const std::chrono::seconds d(1 << n);
    if (wait) {
      wait(ctx, d);
    } else {
      ctx.sleepFor(d);
    }
    // A cancelled exchange also ends up in the catch above; this check keeps it from being tried
    // again.
    ctx.check();
  }
  throw Error(last);
}

void mbS3Store::Put(const CancelCtx& ctx, const std::string& key, std::string_view data) {
  // Runs before anything is sent, so an exception here leaves the bucket untouched.
  guardWrite(ctx, false);
  Headers h;
  h.set("Content-Type", "application/octet-stream");
  // The headers must be complete before doRequest, which signs them.
  lockHeaders(h, data);
  const Reply r = doRequest(ctx, "PUT", key, nullptr, &h, std::string(data));
  if (!mbS3Ok(r.status)) throw mbS3Err(r.status, r.body);
}

std::string mbS3Store::Get(const CancelCtx& ctx, const std::string& key) {
  // Decided by the key alone. The leading slash is part of the match, so a key that begins with
  // "index/" does not count.
  const bool immutable =
      key.find("/index/") != std::string::npos || key.find("/snapshots/") != std::string::npos;
  const std::string cacheKey = cfg_.Endpoint + "|" + cfg_.Bucket + "|" + objectKey(key);
  // With cfg_.stored set, the cache is not used for the answer, but the object read still
  // refreshes it below.
  if (immutable && !cfg_.stored) {
    S3Immut& c = s3Immut();
    std::lock_guard lock(c.mu);
    if (auto it = c.m.find(cacheKey); it != c.m.end()) return it->second;
  }
  // The cache mutex is not held during the request, so a slow download does not block other
  // stores. Two threads may fetch the same object; the later one replaces the entry.
  Reply r = doRequest(ctx, "GET", key, nullptr, nullptr, {});
  if (r.status == 404) {
    // A cached copy must not outlive the object, or later reads would still find it.
    if (immutable) s3ImmutDrop(cacheKey);
    throw mbNotFoundError();
  }
  if (!mbS3Ok(r.status)) throw mbS3Err(r.status, r.body);
  if (immutable && r.body.size() < kImmutMaxObject) {
    S3Immut& c = s3Immut();
    std::lock_guard lock(c.mu);
    // What the storage holds now replaces an older copy: a "written once" object can still
    // be replaced by a new version or damaged where it lies.
    if (auto it = c.m.find(cacheKey); it != c.m.end()) {
      c.size -= it->second.size();
      c.m.erase(it);
    }
    // With 90 MiB held, an object of 7 MiB would make 97, over the 96 allowed: everything goes,
    // and the cache starts again with this one. The old copy was subtracted before, so it is not
    // counted twice.
    if (c.size + r.body.size() > kImmutMaxTotal) {
      c.m.clear();
      c.size = 0;
    }
    if (c.m.emplace(cacheKey, r.body).second) c.size += r.body.size();
  } else if (immutable) {
    // The object is now too large to cache, so an older, smaller copy has to go.
    s3ImmutDrop(cacheKey);
  }
  return std::move(r.body);
}

std::string mbS3Store::GetRange(const CancelCtx& ctx, const std::string& key, int64_t offset,
                                int64_t count) {
  if (offset < 0 || count < 0) throw Error("ungültiger Bereich");
  // An HTTP byte range cannot be empty: its end would lie before its start.
  if (count == 0) return {};
  Headers h;
  // The end is inclusive, hence the minus one: offset 100 and count 50 ask for bytes=100-149.
  h.set("Range", fmt::format("bytes={}-{}", offset, offset + count - 1));
  Reply r = doRequest(ctx, "GET", key, nullptr, &h, {});
  if (r.status == 404) throw mbNotFoundError();
  if (!mbS3Ok(r.status)) throw mbS3Err(r.status, r.body);
  // Catches an answer cut short at the end of the object, and one where the server ignored the
  // range and sent everything.
  if (int64_t(r.body.size()) != count) {
    throw Error(fmt::format("S3 lieferte {} statt {} Bytes", r.body.size(), count));
  }
  return std::move(r.body);
}

std::vector<std::string> mbS3Store::List(const CancelCtx& ctx, const std::string& prefix) {
  std::vector<std::string> keys;
  const std::string areaPrefix = cfg_.area.empty() ? std::string() : cfg_.area + "/";
  std::string token;
  for (;;) {
    // The area goes in front of the prefix, so the server lists only this store's part of the
    // bucket.
    Values q{{"list-type", {"2"}}, {"prefix", {areaPrefix + prefix}}};
    if (!token.empty()) q["continuation-token"] = {token};
    const Reply r = doRequest(ctx, "GET", "", &q, nullptr, {});
    if (!mbS3Ok(r.status)) throw mbS3Err(r.status, r.body);
    mbS3ListPage page = mbS3ParseList(r.body);
    for (auto& k : page.keys) {
      if (areaPrefix.empty()) {
        // Keys are returned without the area, in the form that Get and Delete expect; objectKey
        // puts it back.
        keys.push_back(std::move(k));
      } else if (k.starts_with(areaPrefix)) {
        keys.push_back(k.substr(areaPrefix.size()));
      }
    }
    if (!page.truncated || page.next.empty()) break;
    // A server that hands back the same token would page forever.
    if (page.next == token) throw Error("S3-Liste: Seitenumbruch ohne Fortschritt");
    token = page.next;
  }
  // Sorted after all pages are in, so the order does not depend on the server.
  std::sort(keys.begin(), keys.end());
  return keys;
}

void mbS3Store::Delete(const CancelCtx& ctx, const std::string& key) {
  const Reply r = doRequest(ctx, "DELETE", key, nullptr, nullptr, {});
  // An object that is already absent counts as deleted, so a repeated Delete succeeds.
  if (!mbS3Ok(r.status) && r.status != 404) throw mbS3Err(r.status, r.body);
}

// Empties the cache for every store in the process, not just one customer's. The size is reset
// with the map, or later inserts would count bytes no longer held.
void mbImmutClear() {
  S3Immut& c = s3Immut();
  std::lock_guard lock(c.mu);
  c.m.clear();
  c.size = 0;
}

}  // namespace pelkar
