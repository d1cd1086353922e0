#include "base/tls_pin.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/timeutil.h"
#include "base/x509.h"

namespace pelkar {
namespace {

thread_local std::string tPinFailure;

std::string pinDer(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  return out;
}

void freePin(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

int pinIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freePin);
  return index;
}

int refusePin(X509_STORE_CTX* ctx, std::string why) {
  tPinFailure = std::move(why);
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// Stands in for OpenSSL's whole chain verification of a pinned context.
int verifyPinned(X509_STORE_CTX* ctx, void* arg) {
  const std::string& pin = *static_cast<const std::string*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (!leaf) return refusePin(ctx, "kein Zertifikat");
  const std::string leafDer = pinDer(leaf);
  if (leafDer.empty()) return refusePin(ctx, "Zertifikat unlesbar");
  std::vector<std::string> roots;
  bool leafPinned = fpOf(leafDer) == pin;
  if (leafPinned) roots.push_back(leafDer);
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(ctx)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      std::string der = pinDer(sk_X509_value(chain, i));
      if (!der.empty() && der != leafDer && fpOf(der) == pin) roots.push_back(std::move(der));
    }
  }
  if (roots.empty()) return refusePin(ctx, std::string(kPinMismatch));
  if (!leafPinned) {
    std::string why;
    if (!certVerifies(leafDer, roots, Time::now(), &why)) return refusePin(ctx, why);
  }
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return 1;
}

}  // namespace

std::string fpOf(std::string_view der) {
  return sha256Hex(der);
}

ClientTLS pinTLS(std::string_view pin) {
  ClientTLS out;
  for (char c : pin) {
    if (c == ':' || c == ' ') continue;
    out.pin += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  return out;
}

void applyClientTLS(void* sslCtx, const ClientTLS& tls) {
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (!tls.pinned()) return;
  delete static_cast<std::string*>(SSL_CTX_get_ex_data(ctx, pinIndex()));
  auto* pin = new std::string(tls.pin);
  // The context owns its copy: it is freed with the context, whatever outlives what.
  SSL_CTX_set_ex_data(ctx, pinIndex(), pin);
  SSL_CTX_set_cert_verify_callback(ctx, verifyPinned, pin);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
}

std::string takePinFailure() {
  return std::exchange(tPinFailure, {});
}

}  // namespace pelkar
