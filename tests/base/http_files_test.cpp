/*
 * Runs an in-memory file set and the download functions through recorded requests and compares
 * status, body and headers with fixed expectations. One fixture of small files feeds a table of
 * requests to the file server: a row names the request, at most one extra header and the parts of
 * the answer that matter. Further tests look at the headers of full answers, at the names a file
 * set refuses, and at how a download name is turned into a Content-Disposition value. The last
 * test sends downloads from memory and from disk, where a failure has to surface before anything
 * is answered. No socket is involved: handlers write straight into a ResponseRecorder.
 */
#include "base/http/files.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// A whole number of seconds, because HTTP dates carry no fractions: formatted and parsed back it
// stays equal, which the If-Modified-Since rows need to get their 304.
const system_clock::time_point kModTime = system_clock::time_point(seconds(1700000000));

// The names cover the cases the table needs: index files at the root and in a folder, a folder
// without an index, and files with and without an extension. Folders are never added themselves;
// they follow from the slashes in the names.
std::shared_ptr<const FileSet> sampleFiles() {
  auto files = std::make_shared<FileSet>();
  files->add("index.html", "<p>Konsole</p>", kModTime);
  files->add("app.js", "console.log(1)", kModTime);
  files->add("portal/index.html", "<p>Portal</p>", kModTime);
  // Added before docs/a.txt on purpose: the listing expected for /docs/ is in name order, so it
  // also shows that insertion order does not matter.
  files->add("docs/b.txt", "B", kModTime);
  files->add("docs/a.txt", "A", kModTime);
  files->add("docs/sub/c.txt", "C", kModTime);
  files->add("data.bin", "0123456789", kModTime);
  // This name and "blob" have no extension, so the types expected for them, text/plain and
  // application/octet-stream, cannot come from a suffix.
  files->add("LICENSE", "plain text", kModTime);
  files->add("blob", std::string("\x01\x02", 2), kModTime);
  files->addStatic("embedded.css", "body{}");  // no modification time, as embedded files
  return files;
}

// Filled by position, so a new field has to go into every row. The status is compared in each row;
// headerName and headerValue are either both set or both nullptr.
struct Row {
  const char* method;
  const char* target;
  const char* headerName;
  const char* headerValue;
  int status;
  // An empty string is not the same as nullptr: it demands an empty body, as the HEAD and 304 rows
  // do.
  const char* body;          // nullptr: not checked
  const char* contentType;   // nullptr: not checked
  const char* location;      // nullptr: not checked
  const char* contentRange;  // nullptr: not checked
};

TEST(StaticFiles, ServeLikeGoFileServer) {
  Handler serve = fileServer(sampleFiles());
  // Named variables because the rows keep only c_str() pointers into these strings, which must
  // live until the loop is over.
  std::string imsNow = formatHttpDate(kModTime);
  // One second is the smallest step an HTTP date can show, so this is the latest date that still
  // counts as older than the file.
  std::string imsBefore = formatHttpDate(kModTime - seconds(1));
  // Range ends are inclusive: of the ten bytes in data.bin, 2-5 gives the four bytes "2345". An
  // end past the file is cut, so 8-100 becomes 8-9, and a suffix longer than the file, -20, gives
  // all ten bytes but still as 206. A start at 10 lies behind the last byte and gets 416. Two
  // ranges in one header are answered with the whole file and 200.
  const Row rows[] = {
      {"GET", "/", nullptr, nullptr, 200, "<p>Konsole</p>", "text/html; charset=utf-8", nullptr,
       nullptr},
      {"GET", "/index.html", nullptr, nullptr, 301, nullptr, nullptr, "./", nullptr},
      {"GET", "/portal/index.html?x=1", nullptr, nullptr, 301, nullptr, nullptr, "./?x=1", nullptr},
      {"GET", "/portal", nullptr, nullptr, 301, nullptr, nullptr, "portal/", nullptr},
      {"GET", "/portal/", nullptr, nullptr, 200, "<p>Portal</p>", "text/html; charset=utf-8",
       nullptr, nullptr},
      {"GET", "/app.js", nullptr, nullptr, 200, "console.log(1)", "text/javascript; charset=utf-8",
       nullptr, nullptr},
      {"GET", "/app.js/", nullptr, nullptr, 301, nullptr, nullptr, "../app.js", nullptr},
      {"GET", "/a/../app.js", nullptr, nullptr, 200, "console.log(1)", nullptr, nullptr, nullptr},
      {"GET", "/missing.js", nullptr, nullptr, 404, "404 page not found\n", nullptr, nullptr,
       nullptr},
      {"GET", "/LICENSE", nullptr, nullptr, 200, nullptr, "text/plain; charset=utf-8", nullptr,
       nullptr},
      {"GET", "/blob", nullptr, nullptr, 200, nullptr, "application/octet-stream", nullptr,
       nullptr},
      {"GET", "/docs/", nullptr, nullptr, 200,
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"a.txt\">a.txt</a>\n<a href=\"b.txt\">b.txt</a>\n<a "
       "href=\"sub/\">sub/</a>\n</pre>\n",
       "text/html; charset=utf-8", nullptr, nullptr},
      // Byte ranges.
      {"GET", "/data.bin", "Range", "bytes=2-5", 206, "2345", nullptr, nullptr, "bytes 2-5/10"},
      {"GET", "/data.bin", "Range", "bytes=7-", 206, "789", nullptr, nullptr, "bytes 7-9/10"},
      {"GET", "/data.bin", "Range", "bytes=-3", 206, "789", nullptr, nullptr, "bytes 7-9/10"},
      {"GET", "/data.bin", "Range", "bytes=8-100", 206, "89", nullptr, nullptr, "bytes 8-9/10"},
      {"GET", "/data.bin", "Range", "bytes=-20", 206, "0123456789", nullptr, nullptr,
       "bytes 0-9/10"},
      {"GET", "/data.bin", "Range", "bytes=10-", 416, nullptr, nullptr, nullptr, "bytes */10"},
      {"GET", "/data.bin", "Range", "bytes=5-2", 416, nullptr, nullptr, nullptr, nullptr},
      {"GET", "/data.bin", "Range", "items=1-2", 416, nullptr, nullptr, nullptr, nullptr},
      {"GET", "/data.bin", "Range", "bytes=0-1,4-5", 200, "0123456789", nullptr, nullptr, nullptr},
      {"HEAD", "/data.bin", "Range", "bytes=2-5", 206, "", nullptr, nullptr, "bytes 2-5/10"},
      // Conditional requests.
      {"GET", "/app.js", "If-Modified-Since", imsNow.c_str(), 304, "", nullptr, nullptr, nullptr},
      {"GET", "/", "If-Modified-Since", imsNow.c_str(), 304, "", nullptr, nullptr, nullptr},
      {"GET", "/app.js", "If-Modified-Since", imsBefore.c_str(), 200, "console.log(1)", nullptr,
       nullptr, nullptr},
      {"GET", "/app.js", "If-Unmodified-Since", imsBefore.c_str(), 412, nullptr, nullptr, nullptr,
       nullptr},
      {"GET", "/data.bin", "If-None-Match", "*", 304, "", nullptr, nullptr, nullptr},
      {"GET", "/embedded.css", "If-Modified-Since", imsNow.c_str(), 200, "body{}",
       "text/css; charset=utf-8", nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target + " " +
                 (row.headerName ? std::string(row.headerName) + ": " + row.headerValue : ""));
    Headers h;
    if (row.headerName) h.set(row.headerName, row.headerValue);
    Request r(row.method, row.target, h);
    ResponseRecorder w;
    serve(w, r);
    EXPECT_EQ(w.code(), row.status);
    Headers got = w.headers();
    // The guard is needed, not just handy: comparing a string with a null pointer would read
    // through it.
    if (row.body) {
      EXPECT_EQ(w.body(), row.body);
    }
    if (row.contentType) {
      EXPECT_EQ(got.get("Content-Type"), row.contentType);
    }
    if (row.location) {
      EXPECT_EQ(got.get("Location"), row.location);
    }
    if (row.contentRange) {
      EXPECT_EQ(got.get("Content-Range"), row.contentRange);
    }
    // Applies to each 304 row without a column of its own: an answer without a body must not
    // describe one.
    if (row.status == 304) {
      EXPECT_FALSE(got.has("Content-Type"));
      EXPECT_FALSE(got.has("Content-Length"));
    }
  }
}

TEST(StaticFiles, ContentHeaders) {
  Handler serve = fileServer(sampleFiles());
  {
    Request r("GET", "/data.bin");
    ResponseRecorder w;
    serve(w, r);
    Headers h = w.headers();
    // 1700000000 seconds after the epoch, written out by hand so that formatHttpDate is not
    // checked against itself.
    EXPECT_EQ(h.get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(h.get("Accept-Ranges"), "bytes");
    EXPECT_EQ(h.get("Content-Length"), "10");
  }
  {
    // Range honoured only while If-Range still names the current version.
    Headers stale;
    // Honoured, this range would give 206 and the single byte "0". The If-Range date is a minute
    // older than the file, so the whole file has to come back with 200.
    stale.set("Range", "bytes=0-0");
    stale.set("If-Range", formatHttpDate(kModTime - seconds(60)));
    Request r("GET", "/data.bin", stale);
    ResponseRecorder w;
    serve(w, r);
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.body(), "0123456789");
  }
  {
    // Added through addStatic without a time, so there is no date to send. For the same reason the
    // table expects 200 for this file despite its If-Modified-Since.
    Request r("GET", "/embedded.css");
    ResponseRecorder w;
    serve(w, r);
    EXPECT_FALSE(w.headers().has("Last-Modified"));
  }
}

TEST(StaticFiles, FileSetRefusesBadNames) {
  FileSet files;
  // Makes "a" a folder and "a/b.txt" a file. The last three names in the list are well formed and
  // fail only because of this entry: the same file again, a file where a folder is, and a folder
  // where a file is.
  files.add("a/b.txt", "x");
  for (const char* bad :
       {"", "/abs", "dir/", "a//b", "./a", "a/../b", "..", "a/b.txt", "a", "a/b.txt/c"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(files.add(bad, "y"), Error);
  }
  // Asked after all the refused names, so it also shows that they left the existing entry in
  // place. The empty name stands for the root.
  EXPECT_TRUE(files.isDir("a"));
  EXPECT_TRUE(files.isDir(""));
  EXPECT_FALSE(files.isDir("a/b.txt"));
}

// Whatever the name holds, the header keeps one quoted value: nothing ends it early, adds a
// header line or names another folder, and a name outside ASCII survives in filename*.
TEST(StaticDownload, ContentDispositionIsSafeForAnyName) {
  // In "Prüfung 1.pdf" the two bytes of ü become one underscore in the plain name and %C3%BC in
  // filename*, while the space stays in the first and turns into %20 in the second. A percent sign
  // is replaced as well and brings a filename* with %25. Quotes, slashes and control characters
  // alone become underscores without adding a filename*.
  struct Case {
    const char* name;
    const char* disposition;
  } cases[] = {
      {"Pelkar.exe", "attachment; filename=\"Pelkar.exe\""},
      {"", "attachment; filename=\"\""},
      {"a\"; filename=\"b.exe", "attachment; filename=\"a_; filename=_b.exe\""},
      {"a\\\"b", "attachment; filename=\"a__b\""},
      {"x\r\nSet-Cookie: a=1", "attachment; filename=\"x__Set-Cookie: a=1\""},
      {"../../etc/passwd", "attachment; filename=\".._.._etc_passwd\""},
      {"tab\there\x7F", "attachment; filename=\"tab_here_\""},
      {"50%.txt", "attachment; filename=\"50_.txt\"; filename*=UTF-8''50%25.txt"},
      {"Prüfung 1.pdf",
       "attachment; filename=\"Pr_fung 1.pdf\"; filename*=UTF-8''Pr%C3%BCfung%201.pdf"},
      // NEL, the line separator and broken UTF-8 are no characters for a file name either.
      {"a\u0085b\u2028c\xFF", "attachment; filename=\"a_b_c_\"; filename*=UTF-8''a_b_c%EF%BF%BD"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentDisposition(c.name), c.disposition) << c.name;
}

TEST(StaticDownload, ServesBlobAndDiskFileUnderDownloadName) {
  {
    Headers h;
    h.set("Range", "bytes=1-2");
    Request r("GET", "/download/helper", h);
    ResponseRecorder w;
    // The body is plain text, yet the type expected below is application/octet-stream. Bytes 1-2
    // of "abcdef" are "bc".
    serveDownload(w, r, "Hilfe \"neu\".exe", "abcdef", kModTime);
    EXPECT_EQ(w.code(), 206);
    EXPECT_EQ(w.body(), "bc");
    EXPECT_EQ(w.headers().get("Content-Disposition"), "attachment; filename=\"Hilfe _neu_.exe\"");
    EXPECT_EQ(w.headers().get("Content-Type"), "application/octet-stream");
  }

  pelkar::testing::TempDir dir;
  // Larger than one piece of the streamed read, so the range crosses piece borders.
  std::string content;
  for (int i = 0; i < 700000; ++i) content += static_cast<char>('a' + i % 26);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is served.
  std::ofstream(dir.file("agent")) << content;

  struct Case {
    const char* method;
    const char* range;
    int status;
    size_t offset, length;
  };
  // Offset and length cut the expected body out of the content: 200000-600000 includes both ends,
  // hence 400001 bytes. HEAD expects no body, but with status 200 it still has to announce the
  // full 700000 bytes.
  const Case cases[] = {
      {"GET", nullptr, 200, 0, content.size()},
      {"GET", "bytes=200000-600000", 206, 200000, 400001},
      {"HEAD", nullptr, 200, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + (c.range ? c.range : ""));
    Headers h;
    if (c.range) h.set("Range", c.range);
    Request r(c.method, "/download/agent", h);
    ResponseRecorder w;
    serveFileDownload(w, r, dir.file("agent"), "Pelkar.exe");
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body(), content.substr(c.offset, c.length));
    EXPECT_EQ(w.headers().get("Content-Disposition"), "attachment; filename=\"Pelkar.exe\"");
    EXPECT_TRUE(w.headers().has("Last-Modified"));
    if (c.status == 200) {
      EXPECT_EQ(w.headers().get("Content-Length"), std::to_string(content.size()));
    }
  }

  Request r("GET", "/download/agent");
  ResponseRecorder w;
  // Written as try and catch because EXPECT_THROW would not let the test ask the error whether it
  // means "not found".
  try {
    serveFileDownload(w, r, dir.file("missing"), "Pelkar.exe");
    FAIL() << "no error for a missing file";
  } catch (const Error& e) {
    EXPECT_TRUE(e.notFound());
  }
  // A status of 0 means the caller can still send an error answer of its own. The next line relies
  // on it too, using the same recorder for a path that is a folder.
  EXPECT_EQ(w.status(), 0);  // nothing answered yet
  EXPECT_THROW(serveFileDownload(w, r, dir.path(), "Pelkar.exe"), Error);
}

}  // namespace
}  // namespace pelkar
