#pragma once
// What the seeding tests share: a store in a temp directory, a small stand-in for the
// default tree, and the document as the store writes it.

#include <memory>
#include <string>
#include <vector>

#include "model/nav.h"
#include "server/server_support.h"
#include "store/document.h"
#include "store/store.h"

namespace pelkar::testing {

class SeedStore {
 public:
  SeedStore() : store_(OpenStore(dir_.data())) {}
  Store& store() { return *store_; }
  // Saves and opens the directory anew, as the next start would.
  void reopen() {
    store_->Save();
    store_.reset();
    store_ = OpenStore(dir_.data());
  }
  const ServerTestDir& dir() const { return dir_; }

 private:
  ServerTestDir dir_;
  std::unique_ptr<Store> store_;
};

// A default tree of three system nodes, numbered as the real one is.
inline std::vector<NavNode> fakeTree() {
  std::vector<NavNode> t(3);
  t[0].ID = "ws.a";
  t[0].Name = "Arbeitsbereich";
  t[0].Kind = "folder";
  t[0].Page = "ov.a";
  t[1].ID = "a.f";
  t[1].Parent = "ws.a";
  t[1].Name = "Ordner";
  t[1].Kind = "folder";
  t[2].ID = "a.v";
  t[2].Parent = "a.f";
  t[2].Name = "Offen";
  t[2].Kind = "view";
  t[2].Class = "Incident";
  t[2].Criteria = {{"status", "ne", "Closed"}};
  t[2].Columns = {"title", "status"};
  for (size_t i = 0; i < t.size(); ++i) {
    t[i].System = true;
    t[i].Order = int64_t(i + 1);
  }
  return t;
}

// The whole document as the store writes it.
inline std::string encoded(const Tx& tx) {
  std::string out;
  encodeData(tx.D(), out);
  return out;
}

}  // namespace pelkar::testing
