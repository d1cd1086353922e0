// The universal file, the helper app archive and the install script, read back with the
// tools a Mac administrator would trust on Linux: python's struct, file, unzip, zipinfo,
// plistlib, bash and shellcheck.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "remote/common/server_url.h"
#include "remote/hub/device_url.h"
#include "remote/hub/mac_helper.h"
#include "remote/macos/error_of.h"
#include "remote/macos/universal.h"
#include "server/app.h"
#include "server/perm.h"
#include "server/server_support.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar::testing {
namespace {

// A thin 64-bit Mach-O file of `size` bytes with the given CPU type.
std::string thin(size_t size, uint32_t cpu, char fill = 'x') {
  std::string t(size, fill);
  // The magic of a 64-bit Mach-O file, the CPU type and a zero subtype. The loop stores each word
  // lowest byte first, so the file starts with CF FA ED FE on a machine of either byte order.
  const uint32_t words[] = {0xFEEDFACF, cpu, 0};
  for (int w = 0; w < 3; ++w) {
    for (int i = 0; i < 4; ++i) t[size_t(4 * w + i)] = char(words[w] >> (8 * i));
  }
  return t;
}
// The high byte marks the 64-bit variant of a CPU family. In decimal these are the 16777228 and
// 16777223 that python prints below.
constexpr uint32_t kArm64 = 0x0100000C, kX86_64 = 0x01000007;

TEST(MacUniversal, LayoutAsPythonReadsIt) {
  TempDir dir;
  const std::string fat = fatMachO({thin(100000, kArm64), thin(50000, kX86_64, 'y')});
  // The first part starts at 16384 and ends at 116384. The next multiple of 16384 is 131072, and
  // 50000 more bytes make 181072.
  ASSERT_EQ(fat.size(), 181072u);
  writeFileAtomic(dir.file("fat"), fat);
  const ToolResult r = runTool(
      "python3 -c 'import struct,sys; d=open(sys.argv[1],\"rb\").read(); "
      "m,n=struct.unpack(\">II\",d[:8]); print(hex(m),n); "
      "[print(*struct.unpack(\">IIIII\",d[8+20*i:28+20*i])) for i in range(n)]' " +
      dir.file("fat"));
  // Each row is CPU type, subtype, offset, size and alignment, the last as a power of two: 2^14 is
  // 16384. The table is big-endian although the thin files inside are little-endian.
  EXPECT_EQ(r.out, "0xcafebabe 2\n16777228 0 16384 100000 14\n16777223 0 131072 50000 14\n");
  EXPECT_EQ(fat.substr(131072, 4), thin(4, kX86_64).substr(0, 4));
  EXPECT_NE(runTool("file -b " + dir.file("fat")).out.find("2 architectures"), std::string::npos);

  // A thin file of exactly one alignment unit leaves no gap before the next.
  const std::string tight = fatMachO({thin(16384, kArm64), thin(100, kX86_64)});
  EXPECT_EQ(tight.size(), 32768u + 100u);
  // Skips the 8-byte header, the first 20-byte entry and the second entry's two type fields, then
  // takes the third byte of its offset.
  EXPECT_EQ(uint8_t(tight[8 + 20 + 8 + 2]), 0x80);  // offset 0x00008000 big-endian

  std::string bits32 = thin(100, kArm64);
  // Turns the magic into that of a 32-bit file.
  bits32[0] = char(0xCE);
  // Besides the 32-bit file, a file that is already universal and a bare magic number without the
  // rest of its header are refused.
  for (const std::string& bad : {bits32, fat, std::string("\xCF\xFA\xED\xFE", 4)}) {
    EXPECT_EQ(errorOf([&] { fatMachO({bad}); }), "keine 64-Bit-Mach-O-Datei");
  }
}

TEST(MacUniversal, MissingFilesAreNotRemembered) {
  TempDir dir;
  // One cache object goes through the whole test: two failed calls must not keep the third from
  // succeeding once both files exist.
  macFatCache cache(dir.path());
  EXPECT_NE(errorOf([&] { cache.get(); }).find("Mac-Programm fehlt auf dem Server"),
            std::string::npos);
  std::filesystem::create_directory(dir.file("dist"));
  writeFileAtomic(dir.file("dist/Pelkar-macOS-arm64"), thin(64, kArm64));
  // The arm64 file alone decides the folder; the missing other one is the read error.
  EXPECT_NE(errorOf([&] { cache.get(); }), "");
  writeFileAtomic(dir.file("dist/Pelkar-macOS-amd64"), thin(64, kX86_64));
  // Even 64-byte files take a full alignment unit each: the second starts at 32768.
  EXPECT_EQ(cache.get().size(), 32768u + 64u);
  EXPECT_EQ(macBinaryPaths(dir.path()).first, dir.file("dist/Pelkar-macOS-arm64"));
}

TEST(MacUniversal, RequestServerURL) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  } cases[] = {
      {{{"Host", "10.8.0.1:8080"}}, "http://10.8.0.1:8080"},
      {{{"Host", "srv"}, {"X-Forwarded-Proto", "https"}}, "https://srv"},
      {{{"Host", "srv"}, {"X-Forwarded-Proto", "HTTPS"}}, "http://srv"},
  };
  // The scheme is https only when the forwarding header says exactly "https" in lower case;
  // otherwise it is http. The port stays as the Host header gives it.
  for (const Case& c : cases) {
    Headers h;
    for (const auto& [k, v] : c.headers) h.add(k, v);
    Request r("GET", "/download/helper?os=mac", h);
    EXPECT_EQ(requestServerURL(r), c.want);
  }
}

class MacHelper : public ::testing::Test {
 protected:
  // Puts the thin files straight into the folder the cache is given, without the dist subfolder
  // used above. The cache already exists at this point, which works because it looks for the files
  // only when get() is called.
  void SetUp() override {
    std::filesystem::create_directory(dir.file("bin"));
    writeFileAtomic(dir.file("bin/Pelkar-macOS-arm64"), thin(3000, kArm64));
    writeFileAtomic(dir.file("bin/Pelkar-macOS-amd64"), thin(2000, kX86_64));
  }
  std::string run(const std::string& cmd) {
    const ToolResult r = runTool(cmd);
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
    return r.out;
  }
  // Must stay ahead of cache, whose initialiser uses it.
  TempDir dir;
  macFatCache cache{dir.file("bin")};
};

TEST_F(MacHelper, ArchiveAsUnzipAndPlistlibReadIt) {
  Headers h;
  h.add("Host", "127.0.0.1:8080");
  Request r("GET", "/download/helper?os=mac", h);
  ResponseRecorder w;
  serveMacHelperFrom(cache, w, r);
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(w.headers().get("Content-Disposition"),
            "attachment; filename=\"Pelkar-Fernwartung-Mac.zip\"");
  const std::string zip = dir.file("a.zip");
  writeFileAtomic(zip, w.body());
  run("unzip -tq " + zip);
  // Four folders, then the files. The program's execute bits have to survive in the archive, or
  // macOS could not start the unpacked app.
  EXPECT_EQ(run("zipinfo " + zip + " | awk '/^[d-]/ {print $1}'"),
            "drwxr-xr-x\ndrwxr-xr-x\ndrwxr-xr-x\ndrwxr-xr-x\n-rw-r--r--\n-rwxr-xr-x\n-rw-r--r--\n");
  EXPECT_EQ(run("zipinfo -1 " + zip),
            "Pelkar Fernwartung.app/\n"
            "Pelkar Fernwartung.app/Contents/\n"
            "Pelkar Fernwartung.app/Contents/MacOS/\n"
            "Pelkar Fernwartung.app/Contents/Resources/\n"
            "Pelkar Fernwartung.app/Contents/Info.plist\n"
            "Pelkar Fernwartung.app/Contents/MacOS/Pelkar Fernwartung\n"
            "Pelkar Fernwartung.app/Contents/Resources/config.json\n");
  run("cd " + dir.path() + " && unzip -q a.zip");
  const std::string app = dir.file("Pelkar Fernwartung.app/Contents/");
  // The address comes from this request's Host header, so the archive depends on how the server
  // was reached. A loopback address is accepted here, unlike in the install script.
  EXPECT_EQ(readFile(app + "Resources/config.json"),
            R"({"mode":"hilfe","server":"http://127.0.0.1:8080"})");
  EXPECT_EQ(readFile(app + "MacOS/Pelkar Fernwartung"), cache.get());
  // LSUIElement makes macOS run the app without a Dock icon. The path is quoted because the
  // bundle's name contains a space.
  EXPECT_EQ(run("python3 -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\")); "
                "print(d[\"CFBundleIdentifier\"], d[\"LSUIElement\"])' '" +
                app + "Info.plist'"),
            "de.pelkar.fernwartung True\n");

  macFatCache missing(dir.file("nowhere"));
  ResponseRecorder none;
  serveMacHelperFrom(missing, none, r);
  EXPECT_EQ(none.code(), 404);
  EXPECT_NE(none.body().find("Mac-Programm fehlt auf dem Server"), std::string::npos);
}

TEST_F(MacHelper, InstallScript) {
  ServerTestDir data;
  const std::unique_ptr<App> owned = data.app();
  App& app = *owned;
  Perm advop;
  advop.Profiles = {"advop"};
  // Sends one request with a loopback Host header, so a target without a server parameter falls
  // back to an address that other devices cannot reach.
  auto script = [&](const std::string& target, const Perm& p) {
    Headers h;
    h.add("Host", "127.0.0.1:8080");
    Request r("GET", target, h);
    auto w = std::make_unique<ResponseRecorder>();
    macScriptFrom(app, cache, *w, r, p);
    return w;
  };
  // The parameter takes precedence over the Host header. Its surrounding spaces and trailing
  // slashes are removed, as the SERVER line checked below shows.
  auto ok = script("/api/rc/mac/script?server=%20http://10.8.0.1:8080//%20", advop);
  ASSERT_EQ(ok->code(), 200) << ok->body();
  EXPECT_EQ(ok->headers().get("Content-Disposition"),
            "attachment; filename=\"fernwartung-mac-installieren.sh\"");
  const std::string sh = dir.file("install.sh");
  writeFileAtomic(sh, ok->body());
  run("bash -n " + sh);
  run("shellcheck " + sh);
  EXPECT_NE(ok->body().find("\nSERVER='http://10.8.0.1:8080'\n"), std::string::npos);
  // The checksum is that of the universal program, not of the zip archive around it.
  EXPECT_NE(ok->body().find("EXPECTED='" + sha256Hex(cache.get()) + "'"), std::string::npos);

  Perm incident;
  incident.Profiles = {"incident"};
  // The same target gives 400 to a permitted user, so the 403 shows that the permission is checked
  // before the address.
  auto refused = script("/api/rc/mac/script", incident);
  EXPECT_EQ(refused->code(), 403);
  EXPECT_EQ(refused->body(), "{\"error\":\"Keine Berechtigung für diese Aktion\"}\n");
  auto loopback = script("/api/rc/mac/script", advop);
  EXPECT_EQ(loopback->code(), 400);
  EXPECT_NE(loopback->body().find("Die Geräte können 127.0.0.1 nicht erreichen"),
            std::string::npos);
  // A demo's devices are this machine, so there only the loopback refusal is lifted.
  app.demo = true;
  EXPECT_EQ(script("/api/rc/mac/script", advop)->code(), 200);
  auto malformed = script("/api/rc/mac/script?server=ftp://10.8.0.1", advop);
  EXPECT_EQ(malformed->code(), 400);
  EXPECT_NE(malformed->body().find("Adresse für Geräte ungültig"), std::string::npos);

  // Without the thin files there is no checksum to give, so there is no script either.
  macFatCache missing(dir.file("nowhere"));
  Headers h;
  h.add("Host", "127.0.0.1:8080");
  // The address is a valid one, which leaves the missing program as the only reason for the 404.
  Request r("GET", "/api/rc/mac/script?server=http://10.8.0.1:8080", h);
  ResponseRecorder none;
  macScriptFrom(app, missing, none, r, advop);
  EXPECT_EQ(none.code(), 404);
  EXPECT_NE(none.body().find("Mac-Programm fehlt auf dem Server"), std::string::npos);
}

// The script run for real, with the Mac's tools and folders moved into the test's folder:
// the program is installed only when it is the one the server holds.
TEST_F(MacHelper, InstallScriptChecksTheProgram) {
  Headers h;
  h.add("Host", "10.8.0.1:8080");
  Request r("GET", "/download/helper?os=mac", h);
  ResponseRecorder w;
  serveMacHelperFrom(cache, w, r);
  writeFileAtomic(dir.file("app.zip"), w.body());
  std::filesystem::create_directories(dir.file("tools"));
  std::filesystem::create_directories(dir.file("Applications"));
  // These fakes rely on argument positions: curl's fourth is the output file, ditto's third and
  // fourth after -x are archive and target, and shasum's first two are dropped. Changing those
  // calls in the script means changing them here too.
  const std::pair<const char*, std::string> tools[] = {
      {"curl", "#!/bin/sh\ncp \"$ZIP\" \"$4\"\n"},
      {"ditto",
       "#!/bin/sh\nif [ \"$1\" = -x ]; then unzip -q \"$3\" -d \"$4\"; "
       "else cp -R \"$1\" \"$2\"; fi\n"},
      {"xattr", "#!/bin/sh\n"},
      {"shasum", "#!/bin/sh\nshift 2\nsha256sum \"$@\"\n"}};
  for (const auto& [name, text] : tools) writeFileAtomic(dir.file("tools/") + name, text, 0755);
  auto runScript = [&](const std::string& expected) {
    std::string s = macInstallScript("http://10.8.0.1:8080", expected);
    // The absolute paths would bypass the PATH set below. Dropping the nine characters of
    // "/usr/bin/" leaves the bare name, which is then found in the tools folder.
    for (const std::string from : {"/usr/bin/ditto", "/usr/bin/xattr"}) {
      for (size_t at; (at = s.find(from)) != std::string::npos;)
        s.replace(at, from.size(), from.substr(9));
    }
    // The new path itself ends in "/Applications", so the search has to continue behind it;
    // starting over would match it again without end.
    for (size_t at = 0; (at = s.find("/Applications", at)) != std::string::npos;) {
      s.replace(at, 13, dir.file("Applications"));
      at += dir.file("Applications").size();
    }
    writeFileAtomic(dir.file("run.sh"), s, 0755);
    return runTool("PATH=" + dir.file("tools") + ":$PATH ZIP=" + dir.file("app.zip") + " bash " +
                   dir.file("run.sh"));
  };
  const std::string installed = dir.file("Applications/Pelkar Fernwartung.app");
  // Well formed but wrong. This run comes first, so that the missing app proves nothing was
  // installed before the check.
  const ToolResult bad = runScript(std::string(64, '0'));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("Prüfsumme stimmt nicht – Installation abgebrochen"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(installed));
  const ToolResult good = runScript(sha256Hex(cache.get()));
  EXPECT_EQ(good.status, 0) << good.out;
  EXPECT_EQ(readFile(installed + "/Contents/MacOS/Pelkar Fernwartung"), cache.get());
}

TEST(MacShell, AddressWithQuotesStaysLiteral) {
  TempDir dir;
  // Holds what a shell would act on: both kinds of quotes, a command substitution and backticks.
  const std::string address = "http://10.8.0.1:8080/a'b\"$(x)`y`";
  const std::string script = macInstallScript(address, "x");
  const size_t at = script.find("\nSERVER=") + 1;
  writeFileAtomic(dir.file("line.sh"),
                  script.substr(at, script.find('\n', at) - at) + "\nprintf %s \"$SERVER\"\n");
  // Only the SERVER line is run, not the installation. printf adds no line break, so the output
  // must equal the address byte for byte.
  EXPECT_EQ(runTool("bash " + dir.file("line.sh")).out, address);
}

TEST(DeviceServerURL, Table) {
  const std::string local = "Die Geräte können ";
  const std::string invalid = "Adresse für Geräte ungültig (Beispiel: http://10.8.0.1:8080)";
  const std::pair<std::string, std::string> cases[] = {
      {"http://10.8.0.1:8080", ""},     {"https://srv.example/x?y", ""},
      {"http://LOCALHOST:8080", local}, {"http://127.0.0.2", local},
      {"https://[::1]:8443", local},    {"ftp://10.8.0.1", invalid},
      {"10.8.0.1:8080", invalid},       {"http://", invalid},
      {"HTTPS://10.8.0.1", ""},         {"http://fernwartung.intern", ""},
  };
  // The expected text is only a prefix, as the loopback message goes on with the address. An empty
  // prefix would match anything, so the second check makes sure that accepted addresses give no
  // message at all.
  for (const auto& [address, want] : cases) {
    const std::string got = errorOf([&] { checkDeviceServerURL(address); });
    EXPECT_EQ(got.substr(0, want.size()), want) << address;
    EXPECT_EQ(got.empty(), want.empty()) << address;
  }
}

// The gateway address in a profile: plain http only to this machine, and no variable of the
// device's environment widens that.
TEST(ServerURL, PlainHttpOnlyToThisMachineWhateverTheTestSwitchSays) {
  const std::string clear =
      "Die Serveradresse muss mit https:// beginnen (verschlüsselte Verbindung)";
  // Almost the reverse of the device address rule: here plain http is accepted for the loopback
  // and refused for 10.8.0.1. An address without a scheme gets a different message from one with
  // the wrong scheme.
  const struct {
    const char* address;
    std::string want;
  } cases[] = {
      {"https://gw.example:8443/pfad", ""},
      {"http://127.0.0.1:8080", ""},
      {"http://localhost:8080", ""},
      {"http://[::1]:8080", ""},
      {"http://10.8.0.1:8080", clear},
      {"http://127.0.0.1.gw.example", clear},  // a name that only begins like the loopback
      {"http://localhost.gw.example", clear},
      {"ftp://gw.example", clear},
      {"gw.example", "ungültige Serveradresse"},
      {"", "ungültige Serveradresse"},
  };
  // The whole table runs twice, with the variable unset and set to "1", and must give the same
  // results. The cast gives both list entries one type.
  for (const char* test : {static_cast<const char*>(nullptr), "1"}) {
    if (test) {
      setenv("TOLVI_RC_TEST", test, 1);
    } else {
      unsetenv("TOLVI_RC_TEST");
    }
    for (const auto& c : cases) {
      EXPECT_EQ(errorOf([&] { serverURLOK(c.address); }), c.want)
          << c.address << " TOLVI_RC_TEST=" << (test ? test : "");
    }
  }
  unsetenv("TOLVI_RC_TEST");
}

}  // namespace
}  // namespace pelkar::testing
