#include "base/x509.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

#include <date/date.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/net.h"

namespace pelkar {
namespace {

template <typename T, void (*Free)(T*)>
struct X509Del {
  void operator()(T* p) const { Free(p); }
};
using X509Bio = std::unique_ptr<BIO, X509Del<BIO, BIO_free_all>>;
using X509Cert = std::unique_ptr<X509, X509Del<X509, X509_free>>;
using X509Key = std::unique_ptr<EVP_PKEY, X509Del<EVP_PKEY, EVP_PKEY_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509Del<X509_STORE, X509_STORE_free>>;
using X509StoreCtxPtr =
    std::unique_ptr<X509_STORE_CTX, X509Del<X509_STORE_CTX, X509_STORE_CTX_free>>;

[[noreturn]] void x509Fail(std::string_view what) {
  ERR_clear_error();
  throw Error("TLS: " + std::string(what));
}

std::string x509BioText(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, size_t(n));
}

X509Cert parseDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Cert cert(d2i_X509(nullptr, &p, long(der.size())));
  // Trailing bytes after the certificate make it no certificate.
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  ERR_clear_error();
  return cert;
}

std::string derOf(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  if (n <= 0) x509Fail("Zertifikat nicht kodierbar");
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  return out;
}

X509Key keyFromPem(std::string_view pem) {
  X509Bio b(BIO_new_mem_buf(pem.data(), int(pem.size())));
  X509Key key(b ? PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

X509Key keyFromDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Key key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, long(der.size())));
  ERR_clear_error();
  return key;
}

std::string keyDer(EVP_PKEY* key) {
  // i2d_PrivateKey of an EC key writes the SEC 1 structure (RFC 5915).
  unsigned char* der = nullptr;
  const int n = i2d_PrivateKey(key, &der);
  if (n <= 0) x509Fail("Schlüssel nicht kodierbar");
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  return out;
}

std::string keyPem(EVP_PKEY* key) {
  X509Bio out(BIO_new(BIO_s_mem()));
  // The traditional form of an EC key is SEC 1 ("EC PRIVATE KEY"), not PKCS #8.
  if (!out || PEM_write_bio_PrivateKey_traditional(out.get(), key, nullptr, nullptr, 0, nullptr,
                                                   nullptr) != 1) {
    x509Fail("PEM");
  }
  return x509BioText(out.get());
}

void x509AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) x509Fail("Erweiterung");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void x509AddName(X509_NAME* name, const char* field, const std::string& value) {
  if (value.empty()) return;
  X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
}

}  // namespace

CertAndKey makeCert(const CertSpec& spec, const CertAndKey* issuer) {
  X509Key key(EVP_EC_gen("P-256"));
  if (!key) x509Fail("Schlüssel");
  X509Cert issuerCert;
  X509Key issuerKey;
  if (issuer) {
    issuerCert = parseDer(issuer->certDer);
    issuerKey = keyFromPem(issuer->keyPem);
    if (!issuerCert || !issuerKey) x509Fail("Aussteller unlesbar");
  }
  X509Cert cert(X509_new());
  if (!cert) x509Fail("Zertifikat");
  X509_set_version(cert.get(), 2);
  std::unique_ptr<BIGNUM, X509Del<BIGNUM, BN_free>> serial;
  if (spec.serial) {
    serial.reset(BN_new());
    if (serial)
      BN_set_word(serial.get(), static_cast<BN_ULONG>(*spec.serial < 0 ? 0 : *spec.serial));
  } else {
    // A random serial below 2^120.
    const std::string bytes = randomBytes(15);
    serial.reset(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), 15, nullptr));
  }
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    x509Fail("Seriennummer");
  }
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), time_t(spec.notBefore.sec));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), time_t(spec.notAfter.sec));
  X509_set_pubkey(cert.get(), key.get());

  X509_NAME* subject = X509_get_subject_name(cert.get());
  x509AddName(subject, "O", spec.organisation);
  x509AddName(subject, "CN", spec.commonName);
  X509* signer = issuerCert ? issuerCert.get() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  switch (spec.basic) {
    case CertSpec::Basic::kCA:
      x509AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
      x509AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
      x509AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
      break;
    case CertSpec::Basic::kNotCA:
      x509AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
      [[fallthrough]];
    case CertSpec::Basic::kNone:
      x509AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
      x509AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
      break;
  }
  if (issuerCert) x509AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid");
  std::string alt;
  for (const std::string& n : spec.names) {
    if (n.empty()) continue;
    // An entry the configuration language would misread cannot be a host name anyway.
    if (n.find_first_of(",:\n") != std::string::npos && !parseIP(n)) continue;
    alt += alt.empty() ? "" : ",";
    alt += (parseIP(n) ? "IP:" : "DNS:") + n;
  }
  if (!alt.empty()) x509AddExt(cert.get(), signer, NID_subject_alt_name, alt);
  EVP_PKEY* signKey = issuerKey ? issuerKey.get() : key.get();
  if (X509_sign(cert.get(), signKey, EVP_sha256()) <= 0) x509Fail("Signatur");

  CertAndKey out;
  out.certDer = derOf(cert.get());
  out.certPem = certPemFromDer(out.certDer);
  out.keyPem = keyPem(key.get());
  out.keyDer = keyDer(key.get());
  return out;
}

std::string ecKeyPemFromDer(std::string_view der) {
  X509Key key = keyFromDer(der);
  if (!key) x509Fail("kein EC-Schlüssel");
  return keyPem(key.get());
}

std::string ecKeyDerFromPem(std::string_view pem) {
  X509Key key = keyFromPem(pem);
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC) x509Fail("kein EC-Schlüssel");
  return keyDer(key.get());
}

std::vector<std::string> pemCertificates(std::string_view pem) {
  std::vector<std::string> out;
  X509Bio b(BIO_new_mem_buf(pem.data(), int(pem.size())));
  if (!b) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(b.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      out.emplace_back(reinterpret_cast<char*>(data), size_t(len));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return out;
}

std::string certPemFromDer(std::string_view der) {
  X509Bio out(BIO_new(BIO_s_mem()));
  if (!out ||
      PEM_write_bio(out.get(), "CERTIFICATE", "",
                    reinterpret_cast<const unsigned char*>(der.data()), long(der.size())) <= 0) {
    x509Fail("PEM");
  }
  return x509BioText(out.get());
}

bool certParses(std::string_view der) {
  return parseDer(der) != nullptr;
}

std::optional<Time> certNotAfter(std::string_view der) {
  X509Cert cert = parseDer(der);
  if (!cert) return std::nullopt;
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) return std::nullopt;
  return Time::fromUnix(timegm(&tm));
}

bool certMatchesKey(std::string_view certDer, std::string_view keyPem) {
  X509Cert cert = parseDer(certDer);
  X509Key key = keyFromPem(keyPem);
  const bool ok = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  return ok;
}

bool certVerifies(std::string_view leafDer, const std::vector<std::string>& rootsDer,
                  const Time& now, std::string* why) {
  auto refuse = [&](std::string reason) {
    if (why) *why = std::move(reason);
    ERR_clear_error();
    return false;
  };
  X509Cert leaf = parseDer(leafDer);
  if (!leaf) return refuse("Zertifikat unlesbar");
  X509StorePtr store(X509_STORE_new());
  if (!store) return refuse("kein Speicher");
  for (const std::string& der : rootsDer) {
    X509Cert root = parseDer(der);
    if (root) X509_STORE_add_cert(store.get(), root.get());
  }
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr) != 1) {
    return refuse("kein Speicher");
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, time_t(now.sec));
  if (X509_verify_cert(ctx.get()) != 1) {
    return refuse(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  }
  return true;
}

Time addCalendarYears(const Time& t, int years) {
  using namespace std::chrono;
  const sys_seconds at{seconds(t.sec)};
  const sys_days day = floor<days>(at);
  const date::year_month_day ymd{day};
  const date::year_month_day start{ymd.year() + date::years(years), ymd.month(), date::day(1)};
  const sys_days first{date::sys_days(start).time_since_epoch()};
  return Time::fromUnix(
      (first + days(unsigned(ymd.day()) - 1) + (at - day)).time_since_epoch().count());
}

}  // namespace pelkar
