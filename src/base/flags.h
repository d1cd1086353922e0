#pragma once
// Command-line flags in the convention of Go's flag package: "-name value", "-name=value",
// one or two leading dashes alike; a bool flag takes no separate value ("-demo",
// "-demo=false"); parsing stops at the first argument that is no flag, or after "--".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelkar {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void stringVar(std::string* target, const std::string& name, std::string def, std::string usage);
  void boolVar(bool* target, const std::string& name, bool def, std::string usage);
  void intVar(int64_t* target, const std::string& name, int64_t def, std::string usage);
  // A floating-point value as strconv.ParseFloat reads it ("0.5", "1e3", "-2", "inf").
  void floatVar(double* target, const std::string& name, double def, std::string usage);

  // Throws Error with a German message for an unknown flag, a missing or bad value;
  // throws HelpRequested for "-h" / "-help" when no such flag was defined.
  void parse(const std::vector<std::string>& args);
  const std::vector<std::string>& args() const { return rest_; }
  bool isSet(const std::string& name) const;
  std::string usage() const;  // one line per flag, sorted by name

  struct HelpRequested {};

 private:
  struct Flag {
    enum Kind { kString, kBool, kInt, kFloat } kind;
    void* target;
    std::string def, usage;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, bool> set_;
  std::vector<std::string> rest_;
};

// Parses a command's flags as every command does: on an error the message and the flag
// summary ("Verwendung von <command>:") go to standard error and the result is exit code 2;
// "-h" prints the summary and gives 0. Nothing when parsing succeeded and the command goes on.
std::optional<int> parseCommandFlags(FlagSet& flags, std::string_view command,
                                     const std::vector<std::string>& args);

}  // namespace pelkar
