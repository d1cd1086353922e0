// Signed updates and quick help inside one gateway process: the version order and the
// manifest check as tables, the rotation check, the manifest cache with its single warning,
// and the quick-help codes and lookup at a gateway clock the test moves.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "remote/common/update_manifest.h"
#include "remote/gateway/quick.h"
#include "remote/gateway/state.h"
#include "remote/gateway/update.h"
#include "remote/sign/sign.h"
#include "support/error_of.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using testing::TempDir;

updManifest signedFor(const Ed25519Keys& k, std::string version, std::string sha, int64_t size) {
  updManifest m;
  m.Version = std::move(version);
  m.SHA256 = std::move(sha);
  m.Size = size;
  m.Sig = base64Encode(ed25519Sign(k.priv, updateText(m.Version, m.SHA256, m.Size)));
  return m;
}

using pelkar::testing::errorOf;

TEST(UpdateManifest, VersionOrder) {
  struct Case {
    const char *a, *b;
    bool less;
  };
  const Case cases[] = {
      {"2.9", "2.10", true},    {"2.10", "2.9", false},   {"2.3", "2.3.0", false},
      {"2.3.0", "2.3", false},  {"2.2.9", "2.3.0", true}, {"2.3.0", "2.3.1", true},
      {"2.x.1", "2.0.2", true}, {"", "0.0.1", true},      {"3", "2.99.99", false},
      {"0", "2.3.0", true},
  };
  for (const Case& c : cases) EXPECT_EQ(versionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(UpdateManifest, CheckOrderAndBounds) {
  const Ed25519Keys k = ed25519Generate(), other = ed25519Generate();
  const std::string pub = base64Encode(k.pub);
  const std::string sha(64, 'a');
  struct Case {
    const char* name;
    std::string key;
    updManifest m;
    std::string own, err;
  };
  updManifest forged = signedFor(k, "2.3.0", sha, kUpdMinSize);
  forged.Size += 1;  // the signature no longer covers it
  const Case cases[] = {
      {"lowest size", pub, signedFor(k, "2.3.0", sha, 1048576), "2.3.0", ""},
      {"highest size", pub, signedFor(k, "2.3.0", sha, 314572800), "2.3.0", ""},
      {"one byte short", pub, signedFor(k, "2.3.0", sha, 1048575), "2.3.0", "Manifest unplausibel"},
      {"one byte over", pub, signedFor(k, "2.3.0", sha, 314572801), "2.3.0",
       "Manifest unplausibel"},
      {"63 digits", pub, signedFor(k, "2.3.0", std::string(63, 'a'), kUpdMinSize), "2.3.0",
       "Manifest unplausibel"},
      {"newer", pub, signedFor(k, "2.4", sha, kUpdMinSize), "2.3.0", ""},
      {"downgrade", pub, signedFor(k, "2.2.9", sha, kUpdMinSize), "2.3.0",
       "Version 2.2.9 ist älter als die installierte 2.3.0 (kein Zurückstufen)"},
      {"other key", base64Encode(other.pub), signedFor(k, "2.3.0", sha, kUpdMinSize), "2.3.0",
       "Signatur des Manifests ungültig"},
      {"changed field", pub, forged, "2.3.0", "Signatur des Manifests ungültig"},
      {"no key", "", signedFor(k, "2.3.0", sha, kUpdMinSize), "2.3.0",
       "kein Aktualisierungsschlüssel hinterlegt"},
      {"short key", base64Encode(std::string(31, 'k')), signedFor(k, "2.3.0", sha, kUpdMinSize),
       "2.3.0", "kein Aktualisierungsschlüssel hinterlegt"},
      // A downgraded and implausible manifest names the downgrade first.
      {"downgrade first", pub, signedFor(k, "1.0", "kurz", 5), "2.3.0",
       "Version 1.0 ist älter als die installierte 2.3.0 (kein Zurückstufen)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf([&] { verifyManifest(c.key, c.own, c.m); }), c.err) << c.name;
  }
}

TEST(UpdateManifest, RotationNeedsTheTrustedKeysSignature) {
  const Ed25519Keys oldK = ed25519Generate(), newK = ed25519Generate(), evil = ed25519Generate();
  const std::string oldPub = base64Encode(oldK.pub), newPub = base64Encode(newK.pub);
  auto rot = [&](const Ed25519Keys& signer, const std::string& o, const std::string& n) {
    return updRotation{o, n, base64Encode(ed25519Sign(signer.priv, rotationText(o, n)))};
  };
  EXPECT_EQ(rotatedKey(oldPub, rot(oldK, oldPub, newPub)), newPub);
  EXPECT_EQ(rotatedKey(oldPub, std::nullopt), "");
  EXPECT_EQ(rotatedKey("", rot(oldK, oldPub, newPub)), "");
  EXPECT_EQ(rotatedKey(oldPub, rot(evil, oldPub, newPub)), "") << "not the old key's signature";
  EXPECT_EQ(rotatedKey(newPub, rot(oldK, oldPub, newPub)), "") << "old is not the trusted key";
  EXPECT_EQ(rotatedKey(oldPub, rot(oldK, oldPub, "AAAA")), "") << "new key not 32 bytes";

  // The wire form keeps the key order and comes back as it went.
  updManifest m = signedFor(oldK, "2.3.0", std::string(64, 'b'), kUpdMinSize);
  m.Rotation = rot(oldK, oldPub, newPub);
  const std::string json = encodeManifest(m);
  EXPECT_EQ(json.find("\"version\""), 1u);
  EXPECT_LT(json.find("\"sig\""), json.find("\"rotation\""));
  const updManifest back = decodeManifest(json);
  EXPECT_EQ(encodeManifest(back), json);
  EXPECT_EQ(rotatedKey(oldPub, back.Rotation), newPub);
  EXPECT_NE(errorOf([] { decodeManifest(R"({"size":"12"})"); }), "");
  EXPECT_NE(errorOf([] { decodeManifest("[]"); }), "");
}

struct UpdGw {
  TempDir tmp;
  rgwEnv env;
  std::unique_ptr<rgw> g;
  Ed25519Keys k = ed25519Generate();
  std::string prog;
  UpdGw() {
    env.keys.machineFile = tmp.file("machine.key");
    env.keys.userFile = tmp.file("user.key");
    g = newRgw(tmp.file("data"), std::string(40, 's'), env);
    setUpdatePub(*g, "  " + base64Encode(k.pub) + "\n");
    prog = tmp.file("Pelkar.exe");
    writeFileAtomic(prog, std::string(kUpdMinSize, 'p'), 0755);
    sign("2.3.0");
  }
  void sign(const std::string& version) {
    const std::string data = readFile(prog);
    writeFileAtomic(prog + ".manifest.json",
                    encodeManifest(signedFor(k, version, sha256Hex(data), int64_t(data.size()))),
                    0644);
  }
  // Moves a file's time, so a change within the same clock tick is seen.
  static void touch(const std::string& path, int secs) {
    struct timeval tv[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0);
  }
  int events(const std::string& ev) {
    int n = 0;
    for (const std::string& line : split(g->fs().readFile(g->path("gateway.log")), "\n")) {
      if (line.find("\"ev\":\"" + ev + "\"") != std::string::npos) ++n;
    }
    return n;
  }
};

TEST(GatewayUpdate, ManifestIsCheckedCachedAndWarnedOnce) {
  UpdGw t;
  const std::string first = signedManifest(*t.g, t.prog);
  EXPECT_EQ(decodeManifest(first).Version, "2.3.0");
  EXPECT_EQ(first.find("rotation"), std::string::npos);

  // A rotation to the gateway's key is attached; one to another key is not.
  const Ed25519Keys old = ed25519Generate();
  const std::string oldPub = base64Encode(old.pub), pub = base64Encode(t.k.pub);
  const auto rotation = [&](const std::string& to) {
    return encodeRotation(
        {oldPub, to, base64Encode(ed25519Sign(old.priv, rotationText(oldPub, to)))});
  };
  writeFileAtomic(t.tmp.file("rotation.json"), rotation(base64Encode(ed25519Generate().pub)), 0644);
  UpdGw::touch(t.tmp.file("rotation.json"), 1000);
  EXPECT_FALSE(decodeManifest(signedManifest(*t.g, t.prog)).Rotation);
  writeFileAtomic(t.tmp.file("rotation.json"), rotation(pub), 0644);
  UpdGw::touch(t.tmp.file("rotation.json"), 2000);
  const updManifest withRot = decodeManifest(signedManifest(*t.g, t.prog));
  ASSERT_TRUE(withRot.Rotation);
  EXPECT_EQ(rotatedKey(oldPub, withRot.Rotation), pub);

  // The program rebuilt after signing: refused, and logged once however often asked.
  std::string data = readFile(t.prog);
  data[10] = 'X';
  writeFileAtomic(t.prog, data, 0755);
  UpdGw::touch(t.prog, 3000);
  for (int i = 0; i < 3; ++i) {
    const std::string err = errorOf([&] { signedManifest(*t.g, t.prog); });
    EXPECT_EQ(err,
              "Programmdatei passt nicht zum signierten Manifest (nach dem Bauen neu signieren)");
    updWarn(*t.g, t.prog, err);
  }
  EXPECT_EQ(t.events("update.manifest"), 1);
  // Signed again, it is served again; a touched manifest is read once more.
  t.sign("2.3.1");
  UpdGw::touch(t.prog + ".manifest.json", 4000);
  EXPECT_EQ(decodeManifest(signedManifest(*t.g, t.prog)).Version, "2.3.1");

  // Without a manifest, or without a key.
  ::unlink((t.prog + ".manifest.json").c_str());
  EXPECT_EQ(errorOf([&] { signedManifest(*t.g, t.prog); }),
            "kein signiertes Manifest (auf dem PC mit „update-signieren“ erzeugen)");
  setUpdatePub(*t.g, "");
  EXPECT_EQ(errorOf([&] { signedManifest(*t.g, t.prog); }),
            "kein öffentlicher Aktualisierungsschlüssel");
  EXPECT_EQ(errorOf([&] { setUpdatePub(*t.g, "AAAA"); }), std::string(kBadUpdateKey));
}

TEST(GatewayUpdate, ProfileWithoutPinTakesTheGatewaysCA) {
  UpdGw t;
  t.g->caFP = std::string(64, 'e');
  const auto profile = [&](const std::string& body) {
    Request r("POST", "/api/mac-profile", {}, body);
    ResponseRecorder w;
    hMacProfile(*t.g, w, r, body);
    return std::pair{w.code(), parseJson(w.body())};
  };
  auto [code, out] = profile(R"({"Kind":"config","server":"https://gw.example","token":"t1",)"
                             R"("pin":"","customerId":"c1"})");
  ASSERT_EQ(code, 200) << out.dump();
  EXPECT_EQ(out["kind"], "config");
  EXPECT_NE(out["xml"].get<std::string>().find(std::string(64, 'e')), std::string::npos);
  EXPECT_EQ(t.events("mac.profile"), 1);
  EXPECT_EQ(profile("[1]").first, 400);
  EXPECT_EQ(profile(R"({"kind":"unbekannt"})").first, 400);
}

// The signing tool over its master keys in a temp folder: a key made once and found again,
// a rotation signed by the old gateway key that a device would accept, and the refusals.
TEST(UpdateSign, KeyAndRotation) {
  TempDir tmp;
  setenv("PELKAR_MACHINE_KEY_FILE", tmp.file("machine.key").c_str(), 1);
  setenv("PELKAR_USER_KEY_FILE", tmp.file("user.key").c_str(), 1);
  const MasterKeys keys = MasterKeys::fromEnvironment();
  const std::string dir = tmp.file("K");
  bool created = false;
  const std::string pub = createSigningKey(keys, dir, created);
  EXPECT_TRUE(created);
  EXPECT_EQ(readFile(joinPath(dir, "update-signing.pub")), pub + "\n");
  ::unlink(joinPath(dir, "update-signing.pub").c_str());  // never read again
  EXPECT_EQ(createSigningKey(keys, dir, created), pub);
  EXPECT_FALSE(created);
  EXPECT_EQ(base64Encode(loadSigningKey(keys, dir).substr(32)), pub);

  const Ed25519Keys old = ed25519Generate();
  const std::string oldDir = tmp.file("alt");
  realFS().createDirs(oldDir, 0700);
  writeFileAtomic(joinPath(oldDir, ".update-key"), keyProtect(keys, old.priv), 0600);
  const std::string out = tmp.file("rotation.json");
  // An empty "neu-pub" takes the key folder's own public key.
  writeFileAtomic(joinPath(dir, "update-signing.pub"), pub + "\n", 0644);
  ASSERT_EQ(runUpdateSign("update-rotation",
                          {"--alt-schluessel", oldDir, "--schluessel-ordner", dir, "--out", out}),
            0);
  const updRotation r = decodeRotation(readFile(out));
  EXPECT_EQ(r.New, pub);
  EXPECT_EQ(rotatedKey(base64Encode(old.pub), r), pub);

  // A key of the user scope is no gateway key, and a bad new key is refused.
  writeFileAtomic(joinPath(oldDir, ".update-key"), keyProtectUser(keys, old.priv), 0600);
  EXPECT_EQ(runUpdateSign("update-rotation", {"--alt-schluessel", oldDir, "--neu-pub", pub}), 1);
  writeFileAtomic(joinPath(oldDir, ".update-key"), keyProtect(keys, old.priv), 0600);
  EXPECT_THROW(signRotation(old.priv, "AAAA"), Error);
  EXPECT_EQ(runUpdateSign("update-rotation", {"--alt-schluessel", oldDir, "--neu-pub", "kaputt"}),
            1);
  EXPECT_EQ(runUpdateSign("update-signieren", {"--unbekannt"}), 2);
  unsetenv("PELKAR_MACHINE_KEY_FILE");
  unsetenv("PELKAR_USER_KEY_FILE");
}

struct QuickGw {
  TempDir tmp;
  rgwEnv env;
  std::unique_ptr<rgw> g;
  std::atomic<int64_t> offsetSec{0};
  const Time base = Time::fromUnix(1'750'000'000);
  QuickGw() {
    env.keys.machineFile = tmp.file("machine.key");
    env.keys.userFile = tmp.file("user.key");
    g = newRgw(tmp.file("data"), std::string(40, 's'), env);
    g->clock = [this] { return base.add(std::chrono::seconds(offsetSec.load())); };
  }
  std::shared_ptr<rgwDevice> quick(const std::string& id, const std::string& code,
                                   int64_t seenAgoSec) {
    auto d = std::make_shared<rgwDevice>();
    d->ID = id;
    d->Quick = true;
    d->Code = code;
    d->Hostname = "PC-" + id;
    d->LastSeen = g->now().add(std::chrono::seconds(-seenAgoSec));
    g->devices[id] = d;
    return d;
  }
  std::pair<int, Json> lookup(const std::string& code) {
    Request r("GET", "/api/quick/x", {}, "");
    r.setPathValue("code", code);
    ResponseRecorder w;
    hQuickLookup(*g, w, r, "");
    return {w.code(), parseJson(w.body())};
  }
};

TEST(GatewayQuick, LookupFindsOneValidDeviceOnly) {
  QuickGw t;
  t.quick("a", "123456", 29 * 60);
  auto [code, body] = t.lookup(" 123 456 ");
  ASSERT_EQ(code, 200) << body.dump();
  EXPECT_EQ(body["device"]["id"], "a");
  EXPECT_EQ(body["device"]["quick"], true);
  EXPECT_EQ(body["device"]["customer"], "");

  t.offsetSec = 2 * 60;  // now 31 minutes offline: still stored, no longer found
  EXPECT_EQ(t.lookup("123456").first, 404);
  EXPECT_EQ(t.g->devices.count("a"), 1u);
  EXPECT_EQ(t.lookup("123456").second["error"],
            "Kein Gerät mit diesem Code. Der Code gilt, solange das Schnellhilfe-Programm beim "
            "Anrufer läuft (plus 30 Minuten).");
  // Two valid devices under one code (stored before codes were unique among all entries).
  t.quick("b", "654321", 0);
  t.quick("c", "654321", 0);
  EXPECT_EQ(t.lookup("654321").first, 404);
  for (const char* bad : {"12345", "1234567", "abcdef"}) EXPECT_EQ(t.lookup(bad).first, 404) << bad;
}

TEST(GatewayQuick, LimitsCountValidDevicesOnly) {
  QuickGw t;
  const auto start = [&](const std::string& ip) {
    const std::string body =
        R"({"hostname":"PC","pubKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})";
    Request r("POST", "/api/quick", {}, body);
    r.setRemoteAddr(ip + ":40000");
    ResponseRecorder w;
    hQuickStart(*t.g, w, r);
    return w.code();
  };
  // Five from one address; once one of them has been offline for 30 minutes, a sixth passes.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(start("10.0.0.1"), 200);
  EXPECT_EQ(start("10.0.0.1"), 429);
  {
    std::lock_guard lock(t.g->mu);
    for (auto& [id, d] : t.g->devices) {
      d->LastSeen = t.g->now().add(std::chrono::minutes(-30));
      break;
    }
  }
  EXPECT_EQ(start("10.0.0.1"), 200);
  // 200 valid ones in all refuse every address.
  {
    std::lock_guard lock(t.g->mu);
    for (int i = 0; i < 195; ++i) t.quick("z" + std::to_string(i), std::to_string(300000 + i), 0);
  }
  EXPECT_EQ(start("10.0.0.9"), 429);
}

TEST(GatewayQuick, CodesSkipEveryStoredEntryAndALeadingZero) {
  QuickGw t;
  std::lock_guard lock(t.g->mu);
  t.quick("expired", "111111", 5 * 3600);  // not valid, not yet purged
  t.quick("valid", "222222", 0);
  t.quick("other", "", 0)->Quick = false;
  const uint32_t draws[] = {4'294'111'111u /* 111111 */, 222222, 12345, 1'000'000, 333333};
  size_t i = 0;
  EXPECT_EQ(quickCodeLocked(*t.g, [&] { return draws[i++]; }), "333333");
  EXPECT_EQ(i, 5u);
  const std::string code = quickCodeLocked(*t.g);
  EXPECT_EQ(code.size(), 6u);
  EXPECT_NE(code[0], '0');
}

}  // namespace
}  // namespace pelkar
