#pragma once
// The program's one CSV writer, for every download that spreadsheet programs open: UTF-8
// with a byte-order mark, ";" between fields, CR LF (or LF) after every line including the last,
// numbers with a decimal comma and points in time in the server's local zone
// (base/local_time.h).
//
// Text cells are guarded against formula injection: a text that begins with "=", "+", "-",
// "@", a tab or a CR gets a leading "'", so a spreadsheet shows it as text instead of
// running it. Numbers and times that the writer formats itself are not guarded ("-1,50"
// stays a number). A writer is one document on one thread; it keeps no shared state.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"

namespace pelkar {

// One field of a ";"-separated file: unchanged unless it holds ";", '"', LF or CR, else
// enclosed in double quotes with every inner double quote doubled. No formula guard: use
// CsvWriter::text for values that came from users.
std::string csvCell(std::string_view s);

// Whether `s` is a number as the program prints one: an optional "-", digits, optionally
// "." and digits, optionally "e", a sign and digits ("-2", "2048.5", "-1.5e+06").
bool csvNumeral(std::string_view s);

struct CsvColumn {
  std::string_view label;
  // Every cell of the column is put in double quotes, needed or not (the header label
  // is quoted only when it must be).
  bool alwaysQuoted = false;
};

// How every line of a document ends. CR LF is what spreadsheet programs expect; a few
// exports whose readers split on LF alone end their lines with it.
enum class CsvLineEnd { CRLF, LF };

// When a field is put in double quotes. Minimal: it holds ";", '"', LF or CR. Go: also a
// field that begins with white space (Unicode) and the field that is exactly "\.", as the
// files that tools of that ecosystem read back expect.
enum class CsvQuoting { Minimal, Go };

struct CsvFormat {
  CsvLineEnd lineEnd = CsvLineEnd::CRLF;
  CsvQuoting quoting = CsvQuoting::Minimal;
  // A line of one field written between the byte-order mark and the header, with the
  // formula guard of a text cell; nothing when empty.
  std::string_view titleLine;
};

class CsvWriter {
 public:
  // Starts the document: the byte-order mark and the header line of the labels.
  explicit CsvWriter(std::initializer_list<CsvColumn> columns,
                     CsvLineEnd lineEnd = CsvLineEnd::CRLF);
  explicit CsvWriter(std::vector<CsvColumn> columns, CsvLineEnd lineEnd = CsvLineEnd::CRLF);
  CsvWriter(std::vector<CsvColumn> columns, const CsvFormat& format);

  // The cells of the current row, left to right. A row with fewer cells than columns is
  // filled with empty cells by endRow; one more cell than there are columns throws
  // std::logic_error.
  CsvWriter& text(std::string_view s);  // guarded, then quoted as needed
  CsvWriter& integer(int64_t v);        // plain decimal
  CsvWriter& number(double v);          // two decimals, decimal comma: 1234.5 -> "1234,50"
  // A number formatted elsewhere, written as it is (no formula guard: a number is none).
  // Anything that is not csvNumeral throws std::invalid_argument.
  CsvWriter& numeral(std::string_view s);
  CsvWriter& minutes(const Time& t);  // local "31.03.2026 14:05"; zero time: empty
  CsvWriter& seconds(const Time& t);  // local "31.03.2026 14:05:09"; zero time: empty
  CsvWriter& empty();
  void endRow();  // ends the line with the document's line end

  // The document so far; call after the last endRow.
  const std::string& data() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void put(std::string_view formatted, bool userText);
  bool needsQuotes(std::string_view s) const;
  void putField(std::string_view s, bool always);

  std::vector<CsvColumn> cols_;
  std::string_view eol_;
  CsvQuoting quoting_ = CsvQuoting::Minimal;
  std::string out_;
  size_t col_ = 0;
};

// The records of a ";"-separated file (any separator byte), read leniently as spreadsheet
// exports need it: CR LF and LF both end a record, empty lines are skipped, records may
// have any number of fields, and a quote that neither opens a field nor closes one is kept
// as text (a field quoted to the end of the input just ends there). No input fails. A
// leading byte-order mark is not removed: the caller knows whether one belongs there.
std::vector<std::vector<std::string>> csvRecords(std::string_view data, char sep = ';');

}  // namespace pelkar
