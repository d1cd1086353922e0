/*
 * Encrypts a plain connection by passing bytes through two OpenSSL memory buffers. Ciphertext from
 * the network goes through feed into rbio_, where the handshake and SSL_read consume it; records
 * OpenSSL produces gather in wbio_ until flushOut or write sends them. tlsClient completes the
 * handshake before it hands the connection out. Network calls are made without sslMu_, so a
 * waiting reader does not hold up a writer.
 */
#include "base/http/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "base/error.h"
#include "base/net.h"

namespace pelkar {
namespace {

using std::chrono::milliseconds;

// A full TLS record carries 16384 bytes plus its header and tag, so it takes at least two feeds
// before SSL_read can return its data.
constexpr size_t kNetChunk = 16 * 1024;

// Empties the calling thread's OpenSSL error queue, oldest entry first, so a second call straight
// after yields only the fallback text.
std::string opensslReason() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unbekannter Fehler" : out;
}

class TlsClientConn : public Conn {
 public:
  TlsClientConn(std::unique_ptr<Conn> plain, const ClientTLS& tls, const std::string& name)
      : c_(std::move(plain)) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) throw Error("TLS-Verbindung fehlgeschlagen: " + opensslReason());
    applyClientTLS(ctx_, tls);
    if (!tls.pinned()) {
      SSL_CTX_set_default_verify_paths(ctx_);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    ssl_ = SSL_new(ctx_);
    if (!ssl_) throw Error("TLS-Verbindung fehlgeschlagen: " + opensslReason());
    // An empty memory BIO asks for a retry instead of reporting the end of the stream, which is
    // what surfaces as SSL_ERROR_WANT_READ in the loops below.
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, rbio_, wbio_);  // the SSL owns both from here
    SSL_set_connect_state(ssl_);
    const bool literal = parseIP(name).has_value();
    if (!literal && !name.empty()) SSL_set_tlsext_host_name(ssl_, name.c_str());
    if (!tls.pinned()) {
      X509_VERIFY_PARAM* p = SSL_get0_param(ssl_);
      // An address is compared with the certificate's IP entries, which a host name check does not
      // consult.
      if (literal) {
        X509_VERIFY_PARAM_set1_ip_asc(p, name.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(p, name.c_str(), 0);
      }
    }
  }

  ~TlsClientConn() override {
    // Frees both BIOs too, so they must not be freed separately.
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  void handshake() {
    takePinFailure();
    for (;;) {
      int rc, err;
      {
        std::lock_guard lock(sslMu_);
        // SSL_get_error also consults the thread's error queue; a stale entry would make a plain
        // WANT_READ look like a failure.
        ERR_clear_error();
        rc = SSL_do_handshake(ssl_);
        err = SSL_get_error(ssl_, rc);
      }
      // Sent before the result is judged: the server must have our message before feed waits for
      // its answer, the last flight is still pending when rc is 1, and a failure may have left an
      // alert.
      flushOut();
      if (rc == 1) return;
      if (err == SSL_ERROR_WANT_READ) {
        if (!feed()) throw Error("TLS-Verbindung fehlgeschlagen: Verbindung vom Server beendet");
        continue;
      }
      if (std::string pin = takePinFailure(); !pin.empty()) throw Error(pin);
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        throw Error(std::string("TLS-Verbindung fehlgeschlagen: ") +
                    X509_verify_cert_error_string(verify));
      }
      throw Error("TLS-Verbindung fehlgeschlagen: " + opensslReason());
    }
  }

  size_t read(char* buf, size_t size) override {
    if (size == 0) return 0;
    std::lock_guard readLock(readMu_);
    for (;;) {
      int rc, err;
      bool out;
      {
        std::lock_guard lock(sslMu_);
        ERR_clear_error();
        rc = SSL_read(ssl_, buf, int(std::min<size_t>(size, 1u << 30)));
        err = SSL_get_error(ssl_, rc);
        // Only noted here, because flushOut takes sendMu_ and then sslMu_ itself.
        out = BIO_ctrl_pending(wbio_) > 0;
      }
      // Reading can make answers of its own (alerts, key updates); they go out in order.
      if (out) flushOut();
      if (rc > 0) return size_t(rc);
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err == SSL_ERROR_WANT_READ) {
        if (!feed()) return 0;
        continue;
      }
      throw Error("TLS-Fehler beim Lesen: " + opensslReason());
    }
  }

  void write(std::string_view data) override {
    // Held from encryption until the bytes are sent: TLS numbers records implicitly, so two
    // swapped ones would fail the peer's integrity check.
    std::lock_guard sendLock(sendMu_);
    std::string out;
    {
      std::lock_guard lock(sslMu_);
      while (!data.empty()) {
        ERR_clear_error();
        // SSL_write takes an int, so 3 GiB would go in as three rounds of 1 GiB.
        const int n = int(std::min<size_t>(data.size(), 1u << 30));
        const int rc = SSL_write(ssl_, data.data(), n);
        if (rc <= 0) throw Error("TLS-Fehler beim Schreiben: " + opensslReason());
        data.remove_prefix(size_t(rc));
      }
      drainLocked(out);
    }
    if (!out.empty()) c_->write(out);
  }

  void close() override { c_->close(); }
  void setReadTimeout(milliseconds t) override { c_->setReadTimeout(t); }
  void setWriteTimeout(milliseconds t) override { c_->setWriteTimeout(t); }
  const std::string& remoteAddr() const override { return c_->remoteAddr(); }
  bool tls() const override { return true; }

 private:
  void drainLocked(std::string& out) {
    char* p = nullptr;
    // p points into the BIO's own memory, so the bytes are copied before the reset. The caller
    // holds sslMu_.
    const long n = BIO_get_mem_data(wbio_, &p);
    if (n > 0) {
      out.append(p, size_t(n));
      (void)BIO_reset(wbio_);
    }
  }

  // Sends what OpenSSL has made, under the send lock so that records keep their order.
  void flushOut() {
    std::lock_guard sendLock(sendMu_);
    std::string out;
    {
      std::lock_guard lock(sslMu_);
      drainLocked(out);
    }
    if (!out.empty()) c_->write(out);
  }

  // Reads what the network has into OpenSSL; false at the end of the stream.
  bool feed() {
    char buf[kNetChunk];
    const size_t n = c_->read(buf, sizeof buf);
    if (n == 0) return false;
    std::lock_guard lock(sslMu_);
    BIO_write(rbio_, buf, int(n));
    return true;
  }

  std::unique_ptr<Conn> c_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::mutex sslMu_;   // the SSL object and its buffers
  std::mutex sendMu_;  // taken before sslMu_: one sender at a time, in record order
  std::mutex readMu_;  // one reader at a time
};

}  // namespace

std::unique_ptr<Conn> tlsClient(std::unique_ptr<Conn> plain, const ClientTLS& tls,
                                const std::string& serverName, milliseconds timeout) {
  Conn* raw = plain.get();
  try {
    raw->setReadTimeout(timeout);
    raw->setWriteTimeout(timeout);
    auto conn = std::make_unique<TlsClientConn>(std::move(plain), tls, serverName);
    conn->handshake();
    return conn;
  } catch (...) {
    // Still set only if the failure came before the handover, as in setReadTimeout; afterwards
    // unwinding destroys the plain connection along with its new owner.
    if (plain) plain->close();
    throw;
  }
}

}  // namespace pelkar
