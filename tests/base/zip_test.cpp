// The ZIP writer checked by independent readers: python's zipfile for names, sizes, modes,
// compression and times, unzip for the archive as a whole, also past 65535 entries where
// the ZIP64 end records take over.

#include "base/zip.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/run_tool.h"
#include "support/scoped_tz.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

// Local time is pinned because the stored times carry no zone: 09:15 UTC must come back from the
// reader as 10:15.
TEST(ZipWriter, EntriesAsReadersSeeThem) {
  testing::ScopedTZ tz("Europe/Berlin");
  testing::TempDir dir;
  const std::string path = dir.file("a.zip");
  {
    std::ofstream out(path, std::ios::binary);
    // The callback holds a reference to out, so out is declared first and outlives the writer. The
    // block closes the file before unzip and python open it.
    ZipWriter w([&out](std::string_view d) { out.write(d.data(), std::streamsize(d.size())); });
    w.begin("text/ä.txt", 1741338900);  // 2025-03-07 09:15 UTC
    for (int i = 0; i < 1000; ++i) w.write("Zeile " + std::to_string(i) + "\n");
    w.addDir("leer/", 1741338900);
    w.begin("roh.bin", 1741338900, false, 0600);
    w.write(std::string(3 << 20, 'r'));
    // An entry begun but never written to stays valid: the reader must show it with size 0 and
    // still as type 8.
    w.begin("nichts.txt", 1741338900);
    w.close();
    EXPECT_EQ(w.written(), int64_t(out.tellp()));
  }
  const testing::ToolResult t = testing::runTool("unzip -t '" + path + "'");
  EXPECT_EQ(t.status, 0) << t.out;
  const testing::ToolResult py = testing::runTool(
      "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); [print(i.filename, "
      "i.file_size, i.compress_type, oct(i.external_attr>>16), i.date_time, len(z.read(i))) "
      "for i in z.infolist()]\" '" +
      path + "'");
  // The text size adds up as 1000 times 7 fixed characters plus 2890 digits, 9890. The trailing
  // length comes from really unpacking the entry, so it confirms the size in the directory.
  EXPECT_EQ(py.out,
            "text/ä.txt 9890 8 0o100644 (2025, 3, 7, 10, 15, 0) 9890\n"
            "leer/ 0 0 0o40755 (2025, 3, 7, 10, 15, 0) 0\n"
            "roh.bin 3145728 0 0o100600 (2025, 3, 7, 10, 15, 0) 3145728\n"
            "nichts.txt 0 8 0o100644 (2025, 3, 7, 10, 15, 0) 0\n");

  memZip m;
  m.add("word/document.xml", "<w:document/>");
  const std::string bytes = m.finish();
  // The temporary stream is destroyed at the end of this statement, so the archive is complete on
  // disk before unzip runs.
  std::ofstream(dir.file("m.zip"), std::ios::binary) << bytes;
  EXPECT_EQ(testing::runTool("unzip -p '" + dir.file("m.zip") + "' word/document.xml").out,
            "<w:document/>");
}

TEST(ZipWriter, ManyEntriesGetTheZip64EndRecords) {
  testing::TempDir dir;
  const std::string path = dir.file("viele.zip");
  {
    std::ofstream out(path, std::ios::binary);
    ZipWriter w([&out](std::string_view d) { out.write(d.data(), std::streamsize(d.size())); });
    // A 16-bit count would wrap here, turning 70000 into 4464.
    for (int i = 0; i < 70000; ++i) {
      w.begin("f" + std::to_string(i), 1741338900, false);
      w.write("x");
    }
    w.close();
  }
  const testing::ToolResult t = testing::runTool("unzip -t '" + path + "' | tail -1");
  EXPECT_EQ(t.out, "No errors detected in compressed data of " + path + ".\n");
  const testing::ToolResult n = testing::runTool(
      "python3 -c \"import zipfile,sys; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))\" '" +
      path + "'");
  EXPECT_EQ(n.out, "70000\n");
}

}  // namespace
}  // namespace pelkar
