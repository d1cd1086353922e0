#include "remote/sign/sign.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/text.h"
#include "platform/user_dirs.h"

namespace pelkar {
namespace {

constexpr std::string_view kNoReadKey = "Signaturschlüssel nicht lesbar (anderes Windows-Konto?)";

struct SignFlags {
  std::string dir, file, version, oldKey, newPub, out;
};

void defineFlags(FlagSet& fs, SignFlags& f) {
  fs.stringVar(&f.dir, "schluessel-ordner", "",
               "Ordner des Signaturschlüssels (Standard ~/TOLVI-Schluessel)");
  fs.stringVar(&f.file, "datei", "", "zu signierende Programmdatei");
  fs.stringVar(&f.version, "version", "2.3.0", "Version im Manifest");
  fs.stringVar(&f.oldKey, "alt-schluessel", "",
               "alter Gateway-Schlüssel (.update-key) oder dessen Ordner (nur update-rotation)");
  fs.stringVar(&f.newPub, "neu-pub", "",
               "neuer öffentlicher Schlüssel (Base64 oder Datei; Standard: eigene .pub)");
  fs.stringVar(&f.out, "out", "", "Ausgabedatei");
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string pubOf(std::string_view priv) {
  return base64Encode(priv.substr(32));
}

int failed(std::string_view what) {
  std::fputs(fmt::format("Fehler: {}\n", what).c_str(), stderr);
  return 1;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The folder: the flag's as given, else the default with its cloud-folder refusal.
std::string keyDir(const SignFlags& f) {
  return f.dir.empty() ? updSigningDir() : f.dir;
}

int keyCommand(const MasterKeys& keys, const SignFlags& f) {
  const std::string dir = keyDir(f);
  bool created = false;
  const std::string pub = createSigningKey(keys, dir, created);
  say((created ? "Neuer Signaturschlüssel angelegt in " : "Signaturschlüssel vorhanden in ") + dir);
  say("Öffentlicher Schlüssel (für das Gateway, RC_GW_UPDATE_PUB): " + pub);
  return 0;
}

int signCommand(const MasterKeys& keys, const SignFlags& f) {
  const std::string dir = keyDir(f);
  if (f.file.empty()) return failed("--datei fehlt");
  const std::string priv = loadSigningKey(keys, dir);
  const updManifest m = signManifest(priv, f.file, f.version);
  const std::string path = f.file + ".manifest.json";
  writeFileAtomic(path, encodeManifest(m, " "), 0644);
  say(fmt::format("Manifest {}: Version {}, SHA-256 {}…, {} Bytes", path, m.Version,
                  m.SHA256.substr(0, 16), m.Size));
  return 0;
}

int rotationCommand(const MasterKeys& keys, const SignFlags& f) {
  std::string oldPath = f.oldKey;
  if (isDir(oldPath)) oldPath = joinPath(oldPath, ".update-key");
  const std::string blob = readFile(oldPath);
  std::string oldPriv;
  try {
    oldPriv = keyUnprotect(keys, blob);
  } catch (const std::exception&) {
    return failed("alter Schlüssel nicht lesbar");
  }
  if (oldPriv.size() != 64) return failed("alter Schlüssel nicht lesbar");

  std::string newPub(trimSpace(f.newPub));
  // Without a key given, the signer's own new key is meant, as the flag's help says.
  const std::string source = newPub.empty() ? joinPath(keyDir(f), kSigningPubFile) : newPub;
  try {
    newPub = std::string(trimSpace(readFile(source)));
  } catch (const std::exception&) {
    // Not a readable file: the text is the key itself.
  }
  const updRotation r = signRotation(oldPriv, newPub);
  const std::string json = encodeRotation(r, " ");
  if (f.out.empty()) {
    say(json);
    return 0;
  }
  writeFileAtomic(f.out, json, 0644);
  say("Rotation geschrieben: " + f.out);
  return 0;
}

}  // namespace

std::string updSigningDir() {
  std::string dir;
  if (const char* env = std::getenv("TOLVI_SCHLUESSEL_DIR"); env && *env) {
    dir = env;
  } else {
    const std::string home = userHome();
    if (home.empty()) throw Error("kein Benutzerverzeichnis gefunden");
    dir = joinPath(home, "TOLVI-Schluessel");
  }
  if (toLower(dir).find("onedrive") != std::string::npos) {
    throw Error("der Signaturschlüssel darf nicht in OneDrive liegen: " + dir);
  }
  return dir;
}

std::string loadSigningKey(const MasterKeys& keys, const std::string& dir) {
  std::string blob;
  try {
    blob = readFile(joinPath(dir, kSigningKeyFile));
  } catch (const std::exception& e) {
    throw Error(fmt::format("kein Signaturschlüssel ({}) – zuerst „update-schluessel“ ausführen",
                            e.what()));
  }
  std::string priv;
  try {
    priv = keyUnprotectUser(keys, blob);
  } catch (const std::exception&) {
    throw Error(std::string(kNoReadKey));
  }
  if (priv.size() != 64) throw Error(std::string(kNoReadKey));
  return priv;
}

std::string createSigningKey(const MasterKeys& keys, const std::string& dir, bool& created) {
  created = false;
  realFS().createDirs(dir, 0700);
  const std::string keyPath = joinPath(dir, kSigningKeyFile);
  struct stat st {};
  if (::stat(keyPath.c_str(), &st) == 0) return pubOf(loadSigningKey(keys, dir));
  const Ed25519Keys k = ed25519Generate();
  // Created only where no file stands, so a key of another account is never overwritten,
  // not even by two runs at once.
  if (!createFileOnce(realFS(), keyPath, keyProtectUser(keys, k.priv), 0600)) {
    return pubOf(loadSigningKey(keys, dir));
  }
  writeFileAtomic(joinPath(dir, kSigningPubFile), base64Encode(k.pub) + "\n", 0644);
  created = true;
  return base64Encode(k.pub);
}

updManifest signManifest(std::string_view priv, const std::string& path,
                         const std::string& version) {
  // Streamed, so a program of hundreds of MiB is never held in memory whole.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(path + ": Datei nicht lesbar");
  Sha256Stream h;
  int64_t size = 0;
  std::string buf(1 << 20, '\0');
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    const std::streamsize n = in.gcount();
    if (n <= 0) break;
    h.update(std::string_view(buf.data(), size_t(n)));
    size += n;
  }
  if (in.bad()) throw Error(path + ": Lesefehler");
  updManifest m;
  m.Version = version;
  m.SHA256 = h.finishHex();
  m.Size = size;
  m.Sig = base64Encode(ed25519Sign(priv, updateText(m.Version, m.SHA256, m.Size)));
  return m;
}

updRotation signRotation(std::string_view oldPriv, const std::string& newPub) {
  const std::optional<std::string> k = base64Decode(newPub);
  if (!k || k->size() != 32) throw Error("neuer öffentlicher Schlüssel ungültig");
  updRotation r;
  r.Old = pubOf(oldPriv);
  r.New = newPub;
  r.Sig = base64Encode(ed25519Sign(oldPriv, rotationText(r.Old, r.New)));
  return r;
}

int runUpdateSign(std::string_view word, const std::vector<std::string>& args) {
  SignFlags f;
  FlagSet flags{std::string(word)};
  defineFlags(flags, f);
  if (auto code = parseCommandFlags(flags, word, args)) return *code;
  const MasterKeys keys = MasterKeys::fromEnvironment();
  try {
    if (word == "update-schluessel") return keyCommand(keys, f);
    if (word == "update-signieren") return signCommand(keys, f);
    return rotationCommand(keys, f);
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

}  // namespace pelkar
