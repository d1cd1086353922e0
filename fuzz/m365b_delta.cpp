// Any bytes as a delta page through the item rules into a drive state, which must then write
// and read back to the same stored form: an error or a state, never a crash. The state starts
// with a stored file and a shared one, so the rules for earlier records are reached too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "m365backup/files/backup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Json page;
  try {
    page = parseJson(in);
  } catch (const std::exception&) {
    return 0;
  }
  mbDriveState st;
  st.Drive.ID = "d";
  mbItem a;
  a.ID = "a";
  a.Name = "a.txt";
  a.CTag = "t";
  a.Size = 3;
  a.Chunks = {"c"};
  mbItem s = a;
  s.ID = "s";
  s.Shared = true;
  s.Perms = "p";
  st.Items = {{"a", a}, {"s", s}};
  st.Resync = size % 2 == 1;
  mbDeltaResult res;
  mbApplyDelta(st, page, true, res);
  const std::string text = mbDriveStateJSON(st);
  if (mbDriveStateJSON(mbReadDriveState(parseJson(text))) != text) std::abort();
  return 0;
}
