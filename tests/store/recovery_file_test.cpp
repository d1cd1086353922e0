// The recovery file read by an outside reader that knows only its documented format.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/encoding.h"
#include "store/crypt.h"
#include "store/data_dir.h"
#include "store/recovery.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar::testing {
namespace {

std::string runCheck(const std::string& file, const std::string& code) {
  const std::string cmd = "/usr/bin/python3 " PELKAR_SOURCE_DIR "/tests/store/recovery_check.py '" +
                          file + "' '" + code + "'";
  return testing::runTool(cmd).out;
}

TEST(RecoveryFileOutside, PythonOpensItWithTheCodeAndFindsTheStoresKeys) {
  TempDir t;
  DataDir dir(t.file("daten"), MasterKeys{t.file("m"), t.file("u")});
  // The key the store itself opens the directory with, read back from its key file.
  prepareDataDir(dir);
  const std::string dataKey = readKeyFile(dir, DataDir::kDataKey);
  const std::string vaultKey(32, '\x5a');
  const std::string code = createRecovery(dir, dataKey, vaultKey);
  const std::string file = dir.file(kRecoveryFile);
  const std::string head = "1 600000 " + code.substr(24) + "\n";
  EXPECT_EQ(runCheck(file, code), head + hexEncode(dataKey) + "\n" + hexEncode(vaultKey) + "\n");
  // Typed in lower case with blanks around, as the command accepts it.
  std::string lower = code;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(runCheck(file, "  " + lower + " "),
            head + hexEncode(dataKey) + "\n" + hexEncode(vaultKey) + "\n");
  // Without a vault key the sealed document holds an empty one.
  const std::string alone = createRecovery(dir, dataKey, "");
  EXPECT_EQ(runCheck(file, alone),
            "1 600000 " + alone.substr(24) + "\n" + hexEncode(dataKey) + "\n\n");
  EXPECT_NE(runCheck(file, code).find("InvalidTag"), std::string::npos)
      << "the old code no longer opens it";
}

}  // namespace
}  // namespace pelkar::testing
