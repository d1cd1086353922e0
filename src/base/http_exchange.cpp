#include "base/http_exchange.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace pelkar {

namespace {

void globalInit() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  if (!done) throw Error("HTTP-Client nicht verfügbar");
}

struct Transfer {
  const HttpExchange* req;
  HttpReply* out;
  std::chrono::steady_clock::time_point start;
  bool headersDone = false;
  bool headerTimeout = false;
  std::exception_ptr sinkError;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->req->sink) {
    try {
      t->req->sink(*t->out, std::string_view(data, len));
    } catch (...) {
      t->sinkError = std::current_exception();
      return 0;
    }
    return len;
  }
  const size_t room = t->req->answerCap - std::min(t->req->answerCap, t->out->body.size());
  if (len > room) {
    t->out->body.append(data, room);
    t->out->truncated = true;
    return 0;  // stop reading: what follows is never buffered
  }
  t->out->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->out->headers = Headers();  // an interim answer (100) came first
    const size_t sp = line.find(' ');
    t->out->status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    if (t->out->status >= 200) t->headersDone = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    t->out->headers.add(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

struct CtxSettings {
  std::string extraCaPEM;
  ClientTLS tls;
};

// Adds the extra certificates to the store OpenSSL already filled with the system roots
// (CURLOPT_CAINFO would replace those instead) and applies the pin, in one callback, since
// libcurl has one for its context.
CURLcode addCerts(CURL*, void* sslctx, void* user) {
  const auto& settings = *static_cast<const CtxSettings*>(user);
  applyClientTLS(sslctx, settings.tls);
  const std::string& pem = settings.extraCaPEM;
  if (pem.empty()) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  if (!bio) return CURLE_OUT_OF_MEMORY;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  ERR_clear_error();
  return CURLE_OK;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->headerWait.count() > 0 && !t->headersDone &&
      std::chrono::steady_clock::now() - t->start > t->req->headerWait) {
    t->headerTimeout = true;
    return 1;
  }
  return t->req->cancelled && t->req->cancelled() ? 1 : 0;
}

}  // namespace

struct HttpSession::Pool {
  CtxSettings settings;
  size_t maxIdle = 0;    // 0: every finished handle is kept, with libcurl's own cache size
  long httpVersion = 0;  // a CURL_HTTP_VERSION_…; 0 leaves libcurl's default
  std::mutex mu;
  std::vector<CURL*> idle;
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

HttpSession::HttpSession(std::string extraCaPEM, ClientTLS tls) : pool_(std::make_unique<Pool>()) {
  pool_->settings.extraCaPEM = std::move(extraCaPEM);
  pool_->settings.tls = std::move(tls);
  globalInit();
}

HttpSession::~HttpSession() = default;

void HttpSession::setMaxIdle(size_t perHost) {
  std::lock_guard lock(pool_->mu);
  pool_->maxIdle = std::max<size_t>(1, perHost);
}

void HttpSession::setHttp2(bool on) {
  std::lock_guard lock(pool_->mu);
  pool_->httpVersion = on ? long(CURL_HTTP_VERSION_2TLS) : long(CURL_HTTP_VERSION_1_1);
}

HttpReply HttpSession::exchange(const HttpExchange& req) {
  if (!req.url.starts_with("http://") && !req.url.starts_with("https://")) {
    throw Error("Adresse nicht unterstützt");
  }
  CURL* h = nullptr;
  {
    std::lock_guard lock(pool_->mu);
    if (!pool_->idle.empty()) {
      h = pool_->idle.back();
      pool_->idle.pop_back();
    }
  }
  if (!h) h = curl_easy_init();
  if (!h) throw Error("HTTP-Client nicht verfügbar");
  // A reset keeps the handle's open connections for reuse.
  curl_easy_reset(h);

  HttpReply out;
  Transfer t{&req, &out, std::chrono::steady_clock::now()};
  long maxConnects = 0;
  long httpVersion = 0;
  {
    std::lock_guard lock(pool_->mu);
    maxConnects = long(pool_->maxIdle);
    httpVersion = pool_->httpVersion;
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.headers.fields()) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // A pinned server is known by its authority, whatever name the address gives it.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, pool_->settings.tls.pinned() ? 0L : 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  // libcurl's built-in bundle path would ignore SSL_CERT_FILE; OpenSSL's defaults honour it.
  if (const char* file = std::getenv("SSL_CERT_FILE")) curl_easy_setopt(h, CURLOPT_CAINFO, file);
  if (!pool_->settings.extraCaPEM.empty() || pool_->settings.tls.pinned()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, addCerts);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &pool_->settings);
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(1, req.timeout.count())));
  if (req.connectLimit.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(req.connectLimit.count()));
  }
  if (req.noProxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (maxConnects > 0) curl_easy_setopt(h, CURLOPT_MAXCONNECTS, maxConnects);
  if (httpVersion != 0) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, httpVersion);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  takePinFailure();
  const CURLcode rc = curl_easy_perform(h);
  const std::string pinFailure = takePinFailure();
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->maxIdle == 0 || pool_->idle.size() < pool_->maxIdle) {
      pool_->idle.push_back(h);
      h = nullptr;
    }
  }
  if (h) curl_easy_cleanup(h);
  if (t.sinkError) std::rethrow_exception(t.sinkError);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && out.truncated)) {
    if (t.headerTimeout) {
      throw Error(
          fmt::format("keine Antwort innerhalb von {} s",
                      std::chrono::duration_cast<std::chrono::seconds>(req.headerWait).count()));
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK) throw Error("Vorgang abgebrochen");
    if (!pinFailure.empty()) throw Error(pinFailure);
    throw Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  out.status = int(status);
  return out;
}

}  // namespace pelkar
