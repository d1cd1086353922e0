#pragma once
// The Intune printer inventory shared by the tenant sync and the simulator: the detection
// script that Intune runs on each Windows device, and the record of one printer in its output.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelkar {

// The PowerShell detection script of the script package "Pelkar – Drucker-Inventar"; it
// prints the printers of a Windows device as a compact JSON list of `intunePrinter` records.
extern const std::string_view printerScript;

// One printer in the script's output. Intune keeps at most 2048 characters of output, hence
// the one- and two-letter keys.
struct intunePrinter {
  std::string N;    // "n": name
  std::string D;    // "d": driver
  std::string P;    // "p": port
  std::string IP;   // "ip": the port's host address
  bool S = false;   // "s": shared
  std::string SN;   // "sn": share name
  bool DF = false;  // "df": the Windows default printer
  std::string T;    // "t": "Local" or "Connection"
};

// The record as compact JSON with the keys in the order above, none left out.
void appendIntunePrinter(std::string& out, const intunePrinter& p);
// A list of records as a compact JSON array.
std::string intunePrintersJson(std::span<const intunePrinter> list);
// The script's output read back: a JSON array of records, or one record alone; keys match
// in any letter case, a null value reads as empty or false. Nothing when the text is no such
// JSON (cut off by Intune, a value of the wrong type).
std::optional<std::vector<intunePrinter>> parseIntunePrinters(std::string_view output);

}  // namespace pelkar
