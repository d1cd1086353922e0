#pragma once
// A fresh store in a temporary folder whose clock stands still at a given instant, in the
// Berlin zone: for rules that read "now" and local dates.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "base/timeutil.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace pelkar::testing {

inline std::unique_ptr<Store> openClockedStore(TempDir& tmp, Time now) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  setenv("PELKAR_MACHINE_KEY_FILE", tmp.file("mk").c_str(), 1);
  setenv("PELKAR_USER_KEY_FILE", tmp.file("uk").c_str(), 1);
  auto store = OpenStore(DataDir(tmp.file("daten"), MasterKeys{tmp.file("mk"), tmp.file("uk")}));
  store->setClock([now] { return now; });
  return store;
}

}  // namespace pelkar::testing
