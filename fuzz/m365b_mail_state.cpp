// Any bytes as a decrypted mail state and as a message delta page applied to a state that
// already holds a stored message and a pending one: an error or a state, never a crash, and
// every state writes and reads back to the same stored form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "m365backup/mail/model.h"

namespace {

void roundTrip(const pelkar::mbMailState& st) {
  using namespace pelkar;
  const std::string once = mbMailStateJSON(st);
  const std::string twice = mbMailStateJSON(mbReadMailState(parseJson(once)));
  if (once != twice) std::abort();
  (void)mbMailTreeJSON(mbReadMailTree(parseJson(once)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkar;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Json v;
  try {
    v = parseJson(in);
  } catch (const std::exception&) {
    return 0;
  }
  try {
    roundTrip(mbReadMailState(v));
  } catch (const std::exception&) {
    // Refused as a state; it may still be a page.
  }
  mbMailState st;
  st.Folders["f"] = mbMailFolder{"f", "Posteingang", "", "Posteingang", "inbox", "", 1};
  mbMailItem a;
  a.ID = "a";
  a.Folder = "f";
  a.SHA = "00";
  a.Chunks = {"c"};
  a.Parts = {mbMimePart{1, 2, 76, false, {"p"}}};
  st.Items["a"] = a;
  mbMailItem b;
  b.ID = "b";
  b.Folder = "g";
  b.Pending = true;
  b.Draft = true;
  st.Items["b"] = b;
  std::set<std::string> seen;
  mbMailDeltaResult out;
  mbApplyMailDelta(st, "f", v, seen, out);
  for (const std::string& id : out.fetch) {
    if (const auto it = st.Items.find(id); it != st.Items.end() && !it->second.Pending)
      std::abort();
  }
  roundTrip(st);
  return 0;
}
