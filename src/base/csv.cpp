/*
 * Builds a separated-value document in one growing string and splits such text back into records.
 * The constructors write everything up to the header line; after that each cell method formats its
 * value and hands it to put, which checks the column, writes the separator and adds the formula
 * guard, while putField decides on quotes. col_ counts the cells of the open row: put advances it
 * and endRow resets it, so endRow has to come between two rows. csvRecords works on its own and
 * leaves a guard's "'" in the field.
 */
#include "base/csv.h"

#include <date/date.h>
#include <fmt/format.h>

#include <charconv>
#include <iterator>
#include <stdexcept>

#include "base/local_time.h"
#include "base/text.h"

namespace pelkar {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Encloses the text and doubles inner quotes: a"b becomes "a""b".
void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Spreadsheet programs read a cell that starts with one of these as a formula (tab and CR
// because some of them skip leading white space before looking).
bool looksLikeFormula(std::string_view s) {
  if (s.empty()) return false;
  switch (s.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return true;
    default:
      return false;
  }
}

// The zero test comes first so that an unset time gives an empty cell and never reaches the
// conversion.
std::string localText(const Time& t, bool withSeconds) {
  if (t.isZero()) return {};
  if (!withSeconds) return localMinuteDE(t);
  return date::format("%d.%m.%Y %H:%M:%S", toLocal(t));
}

}  // namespace

std::string csvCell(std::string_view s) {
  if (s.find_first_of(";\"\n\r") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

CsvWriter::CsvWriter(std::initializer_list<CsvColumn> columns, CsvLineEnd lineEnd)
    : CsvWriter(std::vector<CsvColumn>(columns), lineEnd) {}

CsvWriter::CsvWriter(std::vector<CsvColumn> columns, CsvLineEnd lineEnd)
    : CsvWriter(std::move(columns), CsvFormat{lineEnd, CsvQuoting::Minimal, {}}) {}

CsvWriter::CsvWriter(std::vector<CsvColumn> columns, const CsvFormat& format)
    : cols_(std::move(columns)),
      eol_(format.lineEnd == CsvLineEnd::LF ? "\n" : "\r\n"),
      quoting_(format.quoting) {
  out_ += kBOM;
  if (!format.titleLine.empty()) {
    // Guarded before quoting, as in put, so that the "'" ends up inside any quotes.
    std::string guarded;
    if (looksLikeFormula(format.titleLine)) guarded = "'";
    guarded += format.titleLine;
    putField(guarded, false);
    out_ += eol_;
  }
  for (size_t i = 0; i < cols_.size(); ++i) {
    if (i > 0) out_ += ';';
    putField(cols_[i].label, false);
  }
  out_ += eol_;
}

bool CsvWriter::needsQuotes(std::string_view s) const {
  if (s.find_first_of(";\"\n\r") != std::string_view::npos) return true;
  // An empty field stays bare in both styles, and decodeRune below always has at least one byte to
  // read.
  if (quoting_ != CsvQuoting::Go || s.empty()) return false;
  if (s == "\\.") return true;
  return isSpaceRune(decodeRune(s).first);
}

void CsvWriter::putField(std::string_view s, bool always) {
  if (always || needsQuotes(s)) {
    appendQuoted(out_, s);
  } else {
    out_ += s;
  }
}

void CsvWriter::put(std::string_view formatted, bool userText) {
  // Checked before anything is appended, so a surplus cell leaves the document and col_ as they
  // were.
  if (col_ >= cols_.size()) throw std::logic_error("CSV: mehr Felder als Spalten");
  if (col_ > 0) out_ += ';';
  // Declared outside the branch because formatted may become a view into it and must stay valid
  // until putField. The text =1;2 turns into '=1;2 here and is then written as "'=1;2" because of
  // the separator.
  std::string guarded;
  if (userText && looksLikeFormula(formatted)) {
    guarded.reserve(formatted.size() + 1);
    guarded += '\'';
    guarded += formatted;
    formatted = guarded;
  }
  putField(formatted, cols_[col_].alwaysQuoted);
  ++col_;
}

CsvWriter& CsvWriter::text(std::string_view s) {
  put(s, true);
  return *this;
}

CsvWriter& CsvWriter::integer(int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room and its error code needs no look.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  put(std::string_view(buf, size_t(res.ptr - buf)), false);
  return *this;
}

bool csvNumeral(std::string_view s) {
  size_t i = 0;
  // Advances i over a run of digits and tells whether there was at least one, which is what
  // refuses "-", "1." and "2e+".
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && s[i] == 'e') {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // Something left over means no number: "12x" stops at index 2 of 3.
  return i == s.size();
}

CsvWriter& CsvWriter::numeral(std::string_view s) {
  // Refused before put, so a bad numeral uses up no column.
  if (!csvNumeral(s)) throw std::invalid_argument("CSV: keine Zahl");
  put(s, false);
  return *this;
}

CsvWriter& CsvWriter::number(double v) {
  fmt::memory_buffer buf;
  // This format never groups thousands, so the only "." is the decimal point and swapping it is
  // enough.
  fmt::format_to(std::back_inserter(buf), "{:.2f}", v);
  for (char& c : buf) {
    if (c == '.') c = ',';
  }
  put(std::string_view(buf.data(), buf.size()), false);
  return *this;
}

CsvWriter& CsvWriter::minutes(const Time& t) {
  put(localText(t, false), false);
  return *this;
}

CsvWriter& CsvWriter::seconds(const Time& t) {
  put(localText(t, true), false);
  return *this;
}

CsvWriter& CsvWriter::empty() {
  put({}, false);
  return *this;
}

// Pads through put so that separators and always-quoted columns come out as usual: one cell "a" in
// three plain columns gives a;; before the line end.
void CsvWriter::endRow() {
  while (col_ < cols_.size()) put({}, false);
  out_ += eol_;
  col_ = 0;
}

std::vector<std::vector<std::string>> csvRecords(std::string_view in, char sep) {
  // Every CR LF ends a line, so turning them into LF up front reads the same as doing it at
  // each line end, inside quoted fields too.
  const std::string data = replaceAll(in, "\r\n", "\n");
  // find_first_of takes this as a C string, hence the closing zero.
  const char stops[] = {sep, '\n', 0};
  const size_t n = data.size();
  std::vector<std::vector<std::string>> records;
  size_t i = 0;
  while (i < n) {
    // Only reached between records, so a line holding just "" still counts as a record with one
    // empty field.
    if (data[i] == '\n') {
      ++i;
      continue;
    }
    std::vector<std::string> record;
    // Stays true after a separator even at the end of the input, so "a;" gives two fields, the
    // second one empty.
    bool more = true;  // another field follows in this record
    while (more) {
      std::string field;
      if (i < n && data[i] == '"') {
        ++i;
        while (true) {
          const size_t q = data.find('"', i);
          // No closing quote: the rest of the input, line ends and separators included, belongs to
          // this field.
          if (q == std::string::npos) {
            field.append(data, i);
            i = n;
            more = false;
            break;
          }
          field.append(data, i, q - i);
          i = q + 1;
          if (i < n && data[i] == '"') {
            field += '"';
            ++i;
          } else if (i < n && data[i] == sep) {
            ++i;
            break;
          } else if (i >= n || data[i] == '\n') {
            if (i < n) ++i;
            more = false;
            break;
          } else {
            // A quote followed by ordinary text is kept and the field stays open: "a"b";c reads as
            // a"b and then c.
            field += '"';
          }
        }
      } else {
        // Quotes inside a field that did not open with one are plain text here.
        const size_t e = data.find_first_of(stops, i);
        if (e == std::string::npos) {
          field.assign(data, i);
          i = n;
          more = false;
        } else {
          field.assign(data, i, e - i);
          more = data[e] == sep;
          i = e + 1;
        }
      }
      record.push_back(std::move(field));
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace pelkar
