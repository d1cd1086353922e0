#include "auth/autotls.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <climits>
#include <memory>

#include <date/date.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/text.h"
#include "store/crypt.h"
#include "store/data_dir.h"

namespace pelkar {
namespace {

constexpr std::string_view kKeySeparator = "\n--KEY--\n";
constexpr auto kRenewBefore = std::chrono::hours(24 * 30);

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

[[noreturn]] void fail(std::string_view what) {
  throw Error("TLS: " + std::string(what));
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, size_t(n));
}

X509Ptr parseCert(std::string_view pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), int(pem.size())));
  return X509Ptr(b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr);
}

Time notAfter(X509* cert) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return Time();
  return Time::fromUnix(timegm(&tm));
}

// The calendar date two years on (29 February to 1 March).
Time addYears(const Time& t, int years) {
  using namespace std::chrono;
  const sys_seconds at{seconds(t.sec)};
  const sys_days day = floor<days>(at);
  const date::year_month_day ymd{day};
  const date::year_month_day start{ymd.year() + date::years(years), ymd.month(), date::day(1)};
  const sys_days first{date::sys_days(start).time_since_epoch()};
  return Time::fromUnix(
      (first + days(unsigned(ymd.day()) - 1) + (at - day)).time_since_epoch().count());
}

void addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) fail("Erweiterung");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

LocalNames localNames() {
  LocalNames out;
  out.names.push_back("localhost");
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0]) {
    out.names.push_back(host);
    out.names.push_back(toLower(host));
  }
  out.addresses = {"127.0.0.1", "::1"};
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK)) continue;
      char buf[INET6_ADDRSTRLEN] = {};
      if (a->ifa_addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        const uint32_t v = ntohl(in->sin_addr.s_addr);
        if ((v >> 24) == 127 || (v >> 16) == 0xA9FE) continue;
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) {
          continue;
        }
        inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
      } else {
        continue;
      }
      out.addresses.push_back(buf);
    }
    freeifaddrs(list);
  }
  return out;
}

AutoTLS makeCertificate(const LocalNames& names, const Time& now, const Time& until) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("Schlüssel");
  X509Ptr cert(X509_new());
  if (!cert) fail("Zertifikat");
  X509_set_version(cert.get(), 2);
  // A random serial below 2^120.
  const std::string serialBytes = randomBytes(15);
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> serial(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(serialBytes.data()), 15, nullptr));
  ASN1_INTEGER* sn = X509_get_serialNumber(cert.get());
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), sn)) fail("Seriennummer");
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), time_t(now.sec - 3600));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), time_t(until.sec));
  X509_set_pubkey(cert.get(), key.get());

  X509_NAME* subject = X509_get_subject_name(cert.get());
  const std::string& cn = names.names.back();
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Pelkar"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);

  std::string alt;
  for (const std::string& n : names.names) alt += (alt.empty() ? "DNS:" : ",DNS:") + n;
  for (const std::string& a : names.addresses) alt += ",IP:" + a;
  addExtension(cert.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), NID_subject_alt_name, alt);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail("Signatur");

  BioPtr certOut(BIO_new(BIO_s_mem())), keyOut(BIO_new(BIO_s_mem()));
  if (!certOut || !keyOut || PEM_write_bio_X509(certOut.get(), cert.get()) != 1) fail("PEM");
  // The traditional form of an EC key is SEC 1 ("EC PRIVATE KEY"), not PKCS #8.
  if (PEM_write_bio_PrivateKey_traditional(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    fail("PEM");
  }
  AutoTLS out{bioText(certOut.get()), bioText(keyOut.get()), {}};
  out.fingerprint = certFingerprint(out.certPem);
  return out;
}

std::string certFingerprint(std::string_view certPem) {
  X509Ptr cert = parseCert(certPem);
  if (!cert) return {};
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return {};
  std::string fp =
      toUpper(hexEncode(sha256(std::string_view(reinterpret_cast<char*>(der), size_t(n)))));
  OPENSSL_free(der);
  return fp;
}

AutoTLS autoTLS(const DataDir& dir, std::string_view dataKey, const Time& now) {
  FileSystem& fs = dir.fs();
  const std::string path = dir.file(std::string(kTlsFile));
  AutoTLS tls;
  try {
    const std::string plain = decryptFileBytes(dataKey, fs.readFile(path), kTlsPurpose);
    const size_t at = plain.find(kKeySeparator);
    if (at != std::string::npos) {
      tls.certPem = plain.substr(0, at);
      tls.keyPem = plain.substr(at + kKeySeparator.size());
    }
  } catch (const std::exception&) {
    // Missing, from another data key or damaged: a new one replaces it.
  }
  if (!tls.certPem.empty()) {
    X509Ptr cert = parseCert(tls.certPem);
    if (cert && since(now, notAfter(cert.get())) < kRenewBefore) tls = AutoTLS{};
  }
  if (tls.certPem.empty()) {
    tls = makeCertificate(localNames(), now, addYears(now, 2));
    const std::string sealed = encryptFileBytes(
        dataKey, tls.certPem + std::string(kKeySeparator) + tls.keyPem, kTlsPurpose);
    writeFileAtomic(fs, path, sealed, 0600);
    try {
      writeFileAtomic(fs, dir.file(std::string(kTlsCertCopy)), tls.certPem, 0644);
    } catch (const std::exception&) {
      // Only a copy for distribution; the server does not need it.
    }
  }
  // The pair must load; a stored certificate that does not parse stops the start.
  X509Ptr cert = parseCert(tls.certPem);
  BioPtr kb(BIO_new_mem_buf(tls.keyPem.data(), int(tls.keyPem.size())));
  KeyPtr key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) {
    throw Error("Zertifikat und Schlüssel passen nicht zusammen oder sind unlesbar");
  }
  tls.fingerprint = certFingerprint(tls.certPem);
  return tls;
}

}  // namespace pelkar
