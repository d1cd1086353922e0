// The installer package, its cpio and xar layers, the configuration profiles and the command
// "mac-paket", checked with bsdtar, cpio, gzip, xmllint, plistlib and plistutil.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/error.h"
#include "base/fs.h"
#include "remote/macos/error_of.h"
#include "remote/macos/pkg.h"
#include "remote/macos/plist.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar::testing {
namespace {

// Builds packages and profiles in memory or through the command, writes them to a temporary folder
// and lets independent tools read them back. The cpio test checks raw header bytes, the MacPkg
// tests go from a bundle on disk through readMacTree to buildMacPkg, and the last test runs the
// built program itself. This helper passes on a tool's output and reports a non-zero exit without
// stopping the test, since gtest's ASSERT macros need a void function.
std::string run(const std::string& cmd) {
  const ToolResult r = runTool(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
  return r.out;
}

// Only the first four bytes mean anything: the magic number of a universal Mach-O file,
// big-endian. No table of architectures follows.
std::string universal() {
  std::string exe(20000, 'u');
  exe.replace(0, 4, "\xCA\xFE\xBA\xBE");
  return exe;
}

TEST(MacCpio, MembersAndTrailer) {
  // Mode 0 marks a directory. The names are deliberately unsorted, because cpioODC must keep the
  // order it is given: "a" comes last and gets inode 3.
  const std::string a = cpioODC({{"d", 0, {}}, {"b", 0600, "x"}, {"a", 0640, "hallo"}}, 1700000000);
  // The third member: after two headers (76 each), their names and the first one's data.
  const size_t third = 76 + 4 + 76 + 4 + 1;
  const std::string h = a.substr(third, 76);
  EXPECT_EQ(h.substr(0, 6), "070707");
  EXPECT_EQ(h.substr(12, 6), "000003");        // inode
  EXPECT_EQ(h.substr(18, 6), "100640");        // file bits with its own mode
  EXPECT_EQ(h.substr(30, 6), "000120");        // group 80
  EXPECT_EQ(h.substr(48, 11), "14524770400");  // the time, octal
  EXPECT_EQ(h.substr(59, 6), "000004");        // "./a" and its zero byte
  EXPECT_EQ(h.substr(65, 11), "00000000005");
  // The data follows the name directly, as this format pads neither. The explicit length 9 keeps
  // the zero byte inside the literal from ending the string.
  EXPECT_EQ(a.substr(third + 76, 4 + 5), std::string("./a\0hallo", 9));
  // The first header belongs to "d": mode 0 became a directory with 0755, and its size is zero.
  EXPECT_EQ(a.substr(18, 6), "040755");
  EXPECT_EQ(a.substr(65, 11), "00000000000");
  const std::string trailer = a.substr(a.size() - 76 - 11);
  // After the magic come seven six-digit fields, all zero but the link count at position 30 of
  // them. The time stays zero whatever was passed in, the name size 13 is octal for 11, and
  // nothing follows the name.
  EXPECT_EQ(trailer, "070707" + std::string(7 * 6, '0').replace(30, 6, "000001") +
                         std::string(11, '0') + "000013" + std::string(11, '0') +
                         std::string("TRAILER!!!\0", 11));
}

class MacPkg : public ::testing::Test {
 protected:
  // Writes a fresh bundle into dir and returns the path of its .app folder, which is what
  // readMacTree expects.
  std::string tree() {
    writeMacFiles(dir.path(), macAgentBundle(universal(), "2.4.1"));
    return dir.file("TOLVI Fernwartung.app");
  }
  TempDir dir;
};

TEST_F(MacPkg, PackageAsLinuxToolsReadIt) {
  std::vector<macFile> files = readMacTree(tree());
  // Stops the test on a wrong count, because begin() + 1 below needs at least one entry. The eight
  // are four folders and four files.
  ASSERT_EQ(files.size(), 8u);
  std::reverse(files.begin() + 1, files.end());  // arrival order must not matter
  const std::string pkg = buildMacPkg(files, "2.4.1", 1700000000);
  const std::string p = dir.file("p.pkg");
  writeFileAtomic(p, pkg);
  EXPECT_EQ(run("bsdtar -tf " + p),
            "Distribution\nagent.pkg\nagent.pkg/PackageInfo\nagent.pkg/Scripts\n");
  // Header lengths, the table's checksum at the heap's start, and the table itself.
  run("cd " + dir.path() +
      " && python3 -c 'import struct,zlib,hashlib; d=open(\"p.pkg\",\"rb\").read(); "
      "m,hs,v,c,u,alg=struct.unpack(\">4sHHQQI\",d[:28]); assert (m,hs,v,alg)==(b\"xar!\",28,1,1); "
      "t=d[28:28+c]; x=zlib.decompress(t); assert len(x)==u; "
      "assert d[28+c:48+c]==hashlib.sha1(t).digest(); open(\"toc.xml\",\"wb\").write(x)'");
  run("xmllint --noout " + dir.file("toc.xml"));
  const std::string toc = readFile(dir.file("toc.xml"));
  // The heap opens with the 20-byte SHA-1 of the table, so the first file's data starts at offset
  // 20. The time is 1700000000 in UTC.
  for (const char* want :
       {"<file id=\"1\">\n   <data>\n    <length>", "<offset>20</offset>",
        "<name>Distribution</name>", "<file id=\"4\">", "<mtime>2023-11-14T22:13:20Z</mtime>"}) {
    EXPECT_NE(toc.find(want), std::string::npos) << want;
  }
  run("cd " + dir.path() + " && mkdir x && cd x && bsdtar -xf ../p.pkg");
  run("xmllint --noout " + dir.file("x/Distribution") + " " + dir.file("x/agent.pkg/PackageInfo"));
  EXPECT_NE(readFile(dir.file("x/Distribution")).find("version=\"2.4.1\""), std::string::npos);
  const std::string listing =
      run("cd " + dir.path() + " && gzip -dc x/agent.pkg/Scripts | cpio -it --quiet");
  // The scripts come first, then the bundle in sorted order with each folder ahead of its
  // contents, although the files were handed over reversed.
  EXPECT_EQ(listing,
            ".\n./preinstall\n./postinstall\n./uninstall.sh\n./TOLVI Fernwartung.app\n"
            "./TOLVI Fernwartung.app/Contents\n./TOLVI Fernwartung.app/Contents/Info.plist\n"
            "./TOLVI Fernwartung.app/Contents/MacOS\n"
            "./TOLVI Fernwartung.app/Contents/MacOS/TOLVI Fernwartung\n"
            "./TOLVI Fernwartung.app/Contents/PkgInfo\n./TOLVI Fernwartung.app/Contents/Resources\n"
            "./TOLVI Fernwartung.app/Contents/Resources/config.json\n");
  run("cd " + dir.path() +
      " && mkdir s && cd s && gzip -dc ../x/agent.pkg/Scripts | cpio -id "
      "--quiet && sh -n preinstall && sh -n postinstall && sh -n uninstall.sh && "
      "test -x preinstall && test -x 'TOLVI Fernwartung.app/Contents/MacOS/TOLVI Fernwartung'");
  EXPECT_EQ(readFile(dir.file("s/TOLVI Fernwartung.app/Contents/PkgInfo")), "APPL????");
}

TEST_F(MacPkg, TreeModesAndRefusals) {
  const std::string app = tree();
  // Both files are written with the same call, so their differing modes below come from the
  // content: a Mach-O magic gives 0755, other bytes 0644. "abc" is also shorter than a magic
  // number.
  writeFileAtomic(app + "/Contents/Resources/helper", "\xCF\xFA\xED\xFE rest");
  writeFileAtomic(app + "/Contents/Resources/abc", "abc");
  std::map<std::string, uint32_t> modes;
  // The trailing slash must not change the result: paths still begin with the bundle's own name.
  for (const macFile& f : readMacTree(app + "/")) modes[f.Path] = f.Mode;
  EXPECT_EQ(modes["TOLVI Fernwartung.app"], 0u);
  EXPECT_EQ(modes["TOLVI Fernwartung.app/Contents/Resources/helper"], 0755u);
  EXPECT_EQ(modes["TOLVI Fernwartung.app/Contents/Resources/abc"], 0644u);
  EXPECT_EQ(modes["TOLVI Fernwartung.app/Contents/MacOS/TOLVI Fernwartung"], 0755u);

  EXPECT_EQ(errorOf([&] { readMacTree(dir.path()); }), "kein App-Paket (.app): " + dir.path());
  EXPECT_EQ(errorOf([] { buildMacPkg({}, "1", 0); }), "App-Paket fehlt");
  // Folders alone are not enough; the bundle has to contain its program at the fixed path.
  EXPECT_EQ(errorOf([] {
              buildMacPkg({{"X.app", 0, {}}, {"X.app/Contents", 0, {}}}, "1", 0);
            }),
            "Programm im App-Paket fehlt (Contents/MacOS/TOLVI Fernwartung)");
}

TEST(MacProfile, PayloadsAndNames) {
  TempDir dir;
  // Prints the last part of each payload's identifier on one line and the description on the next.
  // It leaves the profile in p.mobileconfig, which the plistutil run further down reads again.
  auto payloadTypes = [&](const std::string& xml) {
    writeFileAtomic(dir.file("p.mobileconfig"), xml);
    return run(
        "python3 -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\")); "
        "print(*[p[\"PayloadIdentifier\"].split(\".\")[-1] for p in d[\"PayloadContent\"]]); "
        "print(d[\"PayloadDescription\"])' " +
        dir.file("p.mobileconfig"));
  };
  macProfileOpts o{"all", "ABCDE12345", "", "", "", "Müller & Söhne", "Müller & Söhne"};
  const std::string all = macProfile(o);
  EXPECT_NE(all.find("Kunde: Müller &amp; Söhne."), std::string::npos);
  // Without a token there is no config payload. The ampersand, escaped in the XML above, comes
  // back plain once parsed.
  EXPECT_EQ(payloadTypes(all),
            "pppc loginitems restrictions\nTOLVI IT-Systemhaus – Fernwartung (macOS): alle "
            "Einstellungen. Kunde: Müller & Söhne.\n");
  // Equal options give the same bytes, so nothing random and no clock time may enter a profile.
  EXPECT_EQ(macProfile(o), all);

  o.Token = "T";
  EXPECT_EQ(errorOf([&] { macProfile(o); }), "Gateway-Adresse und Registrierungstoken fehlen");
  o.Server = "https://gw.test//";
  o.Pin = "AB12";
  const std::string withToken = macProfile(o);
  // 35 characters are exactly the four names, without the line break and the description.
  EXPECT_EQ(payloadTypes(withToken).substr(0, 35), "config pppc loginitems restrictions");
  EXPECT_NE(withToken.find("Enthält ein Registrierungstoken – nicht weitergeben."),
            std::string::npos);
  // Both trailing slashes of the server address are dropped, and the pin is put in lower case.
  EXPECT_NE(withToken.find("<string>https://gw.test</string>"), std::string::npos);
  EXPECT_NE(withToken.find("<string>ab12</string>"), std::string::npos);
  run("plistutil -i " + dir.file("p.mobileconfig") + " -o " + dir.file("p.bin") + " -f bin");
  o.Server = "http://gw.test";
  EXPECT_EQ(errorOf([&] { macProfile(o); }),
            "Die Serveradresse muss mit https:// beginnen (verschlüsselte Verbindung)");

  macProfileOpts other = o;
  other.Server = "https://gw.test";
  other.Seed = "Anderer Kunde";
  EXPECT_NE(macUUID("Müller & Söhne|profile|all"), macUUID("Anderer Kunde|profile|all"));
  // Position 14 of a UUID holds its version; 5 means it is derived from a name by SHA-1, which is
  // why equal names give equal identifiers.
  EXPECT_EQ(macUUID("x").substr(14, 1), "5");

  macProfileOpts lower{"pppc", "abcde12345", "", "", "", "", "s"};
  EXPECT_NE(errorOf([&] { macProfile(lower); }).find("Apple-Team-ID (10 Zeichen"),
            std::string::npos);
  // The same lower-case team ID passes here, because this kind does not need one.
  lower.Kind = "restrictions";
  EXPECT_NO_THROW(macProfile(lower));
  lower.Kind = "dock";
  EXPECT_EQ(errorOf([&] { macProfile(lower); }), "unbekannte Profilart \"dock\"");
}

// The command as an administrator runs it.
TEST(MacPaket, Command) {
  const char* bin = std::getenv("PELKAR_BIN");
  ASSERT_TRUE(bin);
  TempDir dir;
  // Runs inside the temporary folder, so the arguments can use short relative names. A relative
  // path in PELKAR_BIN would be looked up there as well.
  auto cmd = [&](const std::string& args) {
    return runTool("cd " + dir.path() + " && " + bin + " mac-paket " + args);
  };
  std::string arm(5000, 'a'), amd(3000, 'b');
  // Magic and CPU type, both little-endian, as the start of a thin arm64 file; the next line does
  // the same for x86-64. The length 8 is needed because the bytes contain zeros.
  arm.replace(0, 8, "\xCF\xFA\xED\xFE\x0C\x00\x00\x01", 8);
  amd.replace(0, 8, "\xCF\xFA\xED\xFE\x07\x00\x00\x01", 8);
  writeFileAtomic(dir.file("A"), arm);
  writeFileAtomic(dir.file("B"), amd);
  ToolResult r = cmd("bundle --out D --arm64 A --amd64 B");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "D/TOLVI Fernwartung.app\n");
  EXPECT_EQ(readFile(dir.file("D/TOLVI Fernwartung.app/Contents/PkgInfo")), "APPL????");
  r = cmd("pkg --app 'D/TOLVI Fernwartung.app' --out p.pkg");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto size = std::filesystem::file_size(dir.file("p.pkg"));
  // Whole kilobytes, rounded down: 2047 bytes would show as 1 KB.
  EXPECT_EQ(r.out, "p.pkg (" + std::to_string(size / 1024) + " KB, unsigniert)\n");
  r = cmd("profile --kind all --team ABCDE12345 --customer 'Müller & Söhne' --out x");
  EXPECT_EQ(r.status, 0) << r.out;

  // Exit status 2 stands for a call without a subcommand, 1 for a subcommand that is unknown or
  // fails. An unknown option, checked at the end, gives 2 again.
  const std::pair<std::string, std::pair<int, std::string>> failures[] = {
      {"", {2, "Aufruf: mac-paket bundle|pkg|profile …\n"}},
      {"pkg", {1, "mac-paket: --out fehlt\n"}},
      {"foo --out x", {1, "mac-paket: unbekannt: foo\n"}},
      {"pkg --out q --app D", {1, "mac-paket: kein App-Paket (.app): D\n"}},
      {"profile --kind pppc --team abcde12345 --out y",
       {1,
        "mac-paket: Für dieses Profil wird die Apple-Team-ID (10 Zeichen, "
        "Developer-ID-Zertifikat) benötigt – Gateway-Einstellung RC_GW_MAC_TEAMID\n"}},
  };
  for (const auto& [args, want] : failures) {
    r = cmd(args);
    EXPECT_EQ(r.status, want.first) << args;
    EXPECT_EQ(r.out, want.second) << args;
  }
  EXPECT_EQ(cmd("bundle --nope 1").status, 2);
}

}  // namespace
}  // namespace pelkar::testing
