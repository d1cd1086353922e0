#pragma once
// The archive's seal chain: each seal is a signed JSON document listing, by number and SHA,
// the messages archived since the previous one and naming the SHA-256 of the previous seal's
// file, stored write-once under "siegel/%06d-<date>.json" beside the messages. Every message
// is in exactly one seal; the chain is what verification and an auditor's export check.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pelkar {

inline constexpr std::string_view kMbSealFormat = "tolvi-mail-siegel/1";
inline constexpr std::string_view kMbSealAlg = "Ed25519";

// One sealed message.
struct mbArcSealRef {
  int64_t No = 0;  // 0 when the state held no number for it
  std::string SHA;
};

// The seal document, fields in the order they are written.
struct mbArcSealDoc {
  std::string Format;
  std::string Customer;
  std::string Archive;
  int64_t Seq = 0;
  std::string Date;     // local day, YYYY-MM-DD
  std::string Created;  // RFC 3339 UTC, whole seconds, "Z"
  int64_t Count = 0;
  std::vector<mbArcSealRef> Hashes;
  std::string Prev;  // hex SHA-256 of the previous seal's file; empty for the first
  std::string Root;
  std::string Alg;
  std::string Sig;  // base64 of the signature; left out of the JSON when empty
};

// The signed bytes: the compact document without "sig". Its form is what third parties
// verify, so it never changes: members in the order above, "hashes" always an array, "<",
// ">", "&", U+2028 and U+2029 written as \u escapes.
std::string mbSealPayload(const mbArcSealDoc& d);
// The stored file: the document with "sig", one blank of indentation per level, no final
// line feed.
std::string mbSealFileJSON(const mbArcSealDoc& d);
// Keys matched without regard to case, unknown and null keys ignored; Error for malformed
// JSON and values of the wrong kind.
mbArcSealDoc mbParseSealDoc(std::string_view json);
// Hex SHA-256 over each SHA text followed by a line feed.
std::string mbSealRoot(const std::vector<mbArcSealRef>& hashes);
// Whether the document's "sig" is a valid signature of its payload under the 32-byte key.
bool mbSealSigOK(const mbArcSealDoc& d, std::string_view pub);
// "siegel/%06d-<date>.json" below the archive's prefix.
std::string mbSealKey(std::string_view prefix, int64_t seq, std::string_view date);

// The walk over the stored seals in key order, one file at a time: what it has found and
// what the next file must continue.
struct mbSealWalk {
  std::string prev;  // the expected "prev" of the next seal
  std::set<std::string> sealed;
  int64_t seals = 0;
  std::string lastDate;
  std::vector<std::string> errors;
};
// Checks one seal file read under `key` (decoding, signature, chain, root) and advances the
// walk; deviations become findings, never exceptions.
void mbSealCheck(mbSealWalk& w, std::string_view key, std::string_view bytes, std::string_view pub);

}  // namespace pelkar
