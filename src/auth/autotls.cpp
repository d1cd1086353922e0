#include "auth/autotls.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <climits>
#include <memory>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/x509.h"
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

X509Ptr parseCert(std::string_view pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), int(pem.size())));
  return X509Ptr(b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr);
}

Time notAfter(X509* cert) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return Time();
  return Time::fromUnix(timegm(&tm));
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
  CertSpec spec;
  spec.commonName = names.names.back();
  spec.organisation = "Pelkar";
  spec.names = names.names;
  spec.names.insert(spec.names.end(), names.addresses.begin(), names.addresses.end());
  spec.notBefore = Time::fromUnix(now.sec - 3600);
  spec.notAfter = until;
  spec.basic = CertSpec::Basic::kNotCA;
  const CertAndKey made = makeCert(spec);
  AutoTLS out{made.certPem, made.keyPem, {}};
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
    tls = makeCertificate(localNames(), now, addCalendarYears(now, 2));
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
