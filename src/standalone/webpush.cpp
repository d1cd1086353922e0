/*
 * Encrypts a push message for one subscriber and makes and checks the signed tokens that identify
 * the sending server. Keys that arrive as text go through b64uDecode first, since wpEncrypt and
 * vapidVerify take raw bytes for theirs. vapidParse turns the configured texts into a checked
 * vapidKey; its jwt signs a token, and its authorization joins that token and the public point
 * into a header value. vapidVerify is the counterpart of jwt.
 */
#include "standalone/webpush.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace pelkar {

namespace {

constexpr uint32_t kRecordSize = 4096;
constexpr size_t kAuthSize = 16;
constexpr size_t kSaltSize = 16;
constexpr std::string_view kJwtHeader = R"({"typ":"JWT","alg":"ES256"})";

}  // namespace

std::string b64uDecode(std::string_view text) {
  // White space goes first, or padding followed by a line break would not be at the end: "QQ== "
  // becomes "QQ".
  text = trimSpace(text);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string url(text);
  std::replace(url.begin(), url.end(), '+', '-');
  std::replace(url.begin(), url.end(), '/', '_');
  std::optional<std::string> out = base64RawUrlDecode(url);
  if (!out) throw Error("base64url ungültig");
  return std::move(*out);
}

std::string wpEncrypt(std::string_view plain, std::string_view uaPublic, std::string_view auth,
                      const P256Key* sender, std::optional<std::string_view> salt) {
  if (plain.size() > kWpMaxPlain) {
    throw Error(
        fmt::format("Nachricht zu groß ({} Byte, höchstens {})", plain.size(), kWpMaxPlain));
  }
  if (auth.size() != kAuthSize) throw Error("auth-Schlüssel muss 16 Byte lang sein");
  if (!p256ValidPoint(uaPublic)) throw Error("p256dh ungültig: kein gültiger P-256-Punkt");
  if (salt && salt->size() != kSaltSize) throw Error("Salz muss 16 Byte lang sein");

  std::optional<P256Key> fresh;
  if (!sender) {
    fresh = P256Key::generate();
    sender = &*fresh;
  }
  const std::string saltBytes = salt ? std::string(*salt) : randomBytes(kSaltSize);
  const std::string& asPublic = sender->publicPoint();

  const std::string ecdh = sender->ecdh(uaPublic);
  std::string keyInfo("WebPush: info");
  // Both public points enter the key derivation, the subscriber's first; swapping them would give
  // keys that the subscriber cannot derive.
  keyInfo.append(1, '\0').append(uaPublic).append(asPublic);
  const std::string ikm = hkdfSha256(ecdh, auth, keyInfo, 32);
  const std::string prk = hkdfExtractSha256(saltBytes, ikm);
  // The lengths 28 and 24 count the closing zero byte, which is part of the derivation input and
  // which a string_view made from the literal alone would drop.
  const std::string cek =
      hkdfExpandSha256(prk, std::string_view("Content-Encoding: aes128gcm\0", 28), 16);
  const std::string nonce =
      hkdfExpandSha256(prk, std::string_view("Content-Encoding: nonce\0", 24), 12);

  std::string record;
  record.reserve(plain.size() + 1);
  record.append(plain).append(1, '\x02');

  std::string body;
  // 86 is 16 for the salt, 4 for the record size, 1 for the length of the point and 65 for the
  // point; the other 16 are the tag.
  body.reserve(86 + record.size() + 16);
  body.append(saltBytes);
  // Highest byte first: 4096 is written as 00 00 10 00.
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(char((kRecordSize >> shift) & 0xff));
  body.push_back(char(asPublic.size()));
  body.append(asPublic);
  body.append(aes128GcmSeal(cek, nonce, record, {}));
  return body;
}

vapidKey vapidParse(std::string_view privText, std::string_view pubText, std::string_view subject) {
  std::string scalar;
  try {
    scalar = b64uDecode(privText);
  } catch (const Error&) {
    scalar.clear();
  }
  if (scalar.size() != 32) {
    throw Error("privater VAPID-Schlüssel ungültig (32 Byte base64url erwartet)");
  }
  std::optional<P256Key> priv;
  try {
    priv = P256Key::fromScalar(scalar);
  } catch (const Error&) {
    throw Error("privater VAPID-Schlüssel ungültig");
  }
  if (!pubText.empty()) {
    bool same = false;
    try {
      same = b64uDecode(pubText) == priv->publicPoint();
    } catch (const Error&) {
    }
    if (!same) throw Error("öffentlicher VAPID-Schlüssel passt nicht zum privaten");
  }
  if (!subject.starts_with("mailto:") && !subject.starts_with("https://")) {
    throw Error("VAPID-Kontakt (subject) muss mit mailto: oder https:// beginnen");
  }
  vapidKey key{*priv, priv->publicPoint(), std::string(subject)};
  return key;
}

std::string vapidKey::jwt(std::string_view audience, const Time& now,
                          std::chrono::seconds lifetime) const {
  std::string claims;
  JsonWriter w(claims);
  w.beginObject();
  w.key("aud");
  w.string(audience);
  w.key("exp");
  w.integer(now.sec + lifetime.count());
  w.key("sub");
  w.string(subject);
  w.endObject();
  std::string token = base64RawUrlEncode(kJwtHeader);
  token.append(1, '.').append(base64RawUrlEncode(claims));
  // The signature covers the encoded header and claims with their dot, exactly as sent, so that
  // text must not be altered afterwards.
  const std::string sig = priv.signSha256(token);
  token.append(1, '.').append(base64RawUrlEncode(sig));
  return token;
}

std::string vapidKey::authorization(std::string_view token) const {
  return fmt::format("vapid t={}, k={}", token, base64RawUrlEncode(pub));
}

nlohmann::json vapidVerify(std::string_view token, std::string_view pub) {
  const size_t dot1 = token.find('.');
  // Without a first dot the second search must not run: npos + 1 wraps to 0 and would start over
  // at the beginning.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    throw Error("JWT: drei Teile erwartet");
  }
  std::string sig;
  try {
    sig = b64uDecode(token.substr(dot2 + 1));
  } catch (const Error&) {
    sig.clear();
  }
  if (sig.size() != 64) throw Error("JWT: Signatur ungültig");
  if (!p256ValidPoint(pub)) throw Error("öffentlicher Schlüssel ungültig");
  // Checked before the header and claims are parsed, so that their content counts only once the
  // signature holds.
  if (!p256VerifySha256(pub, token.substr(0, dot2), sig)) throw Error("JWT: Signatur falsch");

  bool es256 = false;
  try {
    const Json header = parseJson(b64uDecode(token.substr(0, dot1)));
    if (header.is_object()) {
      auto alg = header.find("alg");
      es256 =
          alg != header.end() && alg->is_string() && alg->get_ref<const std::string&>() == "ES256";
    }
  } catch (const Error&) {
  }
  if (!es256) throw Error("JWT: alg ES256 erwartet");

  // A failure to decode or parse here passes on as the Error it threw, unlike the header's, which
  // ends as a wrong alg.
  Json claims = parseJson(b64uDecode(token.substr(dot1 + 1, dot2 - dot1 - 1)));
  if (!claims.is_object()) throw Error("JWT: Angaben sind kein JSON-Objekt");
  return claims;
}

}  // namespace pelkar
