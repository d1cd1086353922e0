#pragma once
// The small maps inside every object (properties, relations): a sorted vector of
// (name, value) pairs under shared names.
//
// Key: a name. The names of a database are a few dozen texts repeated in every object, so
// the process keeps each once and every Key holding it points to that one copy; two such
// Keys are equal exactly when they point to the same copy. The shared copies are never
// freed and are safe to reach from any thread. So that outside input cannot grow the shared
// set without bound, a long name, or any new name once the set is full, is copied into the
// Key that holds it instead; such a Key compares by its text.
//
// KeyMap: the part of std::map's interface the program uses (find, operator[], at, emplace,
// insert_or_assign, erase, in-order iteration) over one contiguous vector in ascending byte
// order of the names. Iterators and references are invalidated by every insertion and
// erasure, as for a vector. Not thread-safe beyond what a const std::map allows.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelkar {

class Key {
 public:
  Key() = default;
  // Looks the name up among the shared ones, adding it while there is room.
  Key(std::string_view name);  // NOLINT: names are written as texts everywhere
  Key(const char* name) : Key(std::string_view(name)) {}
  Key(const std::string& name) : Key(std::string_view(name)) {}
  Key(const Key& o) : rep_(o.rep_ && !o.rep_->shared ? copy(o.rep_) : o.rep_) {}
  Key(Key&& o) noexcept : rep_(std::exchange(o.rep_, nullptr)) {}
  Key& operator=(const Key& o) {
    if (this != &o) {
      Key t(o);
      std::swap(rep_, t.rep_);
    }
    return *this;
  }
  Key& operator=(Key&& o) noexcept {
    std::swap(rep_, o.rep_);
    return *this;
  }
  ~Key() {
    if (rep_ && !rep_->shared) release(rep_);
  }

  std::string_view view() const { return rep_ ? std::string_view(rep_->text) : std::string_view(); }
  operator std::string_view() const { return view(); }  // NOLINT
  const std::string& str() const;
  bool empty() const { return !rep_ || rep_->text.empty(); }
  size_t size() const { return rep_ ? rep_->text.size() : 0; }
  // True when the name is one of the shared copies.
  bool shared() const { return !rep_ || rep_->shared; }

  friend bool operator==(const Key& a, const Key& b) {
    if (a.rep_ == b.rep_) return true;
    if (a.shared() && b.shared()) return false;
    return a.view() == b.view();
  }
  friend bool operator==(const Key& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Key& a, const char* b) { return a.view() == b; }
  friend bool operator==(const Key& a, const std::string& b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Key& a, const Key& b) {
    return a.rep_ == b.rep_ ? std::strong_ordering::equal : a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const Key& a, std::string_view b) {
    return a.view() <=> b;
  }
  friend std::ostream& operator<<(std::ostream& os, const Key& k);

  // How many names are shared, for the tests and the benchmarks.
  static size_t sharedCount();

 private:
  struct Rep {
    std::string text;
    bool shared;
  };
  static const Rep* copy(const Rep* r);
  static void release(const Rep* r);
  const Rep* rep_ = nullptr;  // null: the empty name, unshared
};

template <typename V>
class KeyMap {
 public:
  using key_type = Key;
  using mapped_type = V;
  using value_type = std::pair<Key, V>;
  using Items = std::vector<value_type>;
  using iterator = typename Items::iterator;
  using const_iterator = typename Items::const_iterator;
  using size_type = size_t;

  KeyMap() = default;
  // Later duplicates give way to earlier ones, as std::map's list constructor does.
  KeyMap(std::initializer_list<value_type> init) {
    items_.reserve(init.size());
    for (const value_type& e : init) emplace(e.first, e.second);
  }
  template <typename It>
  KeyMap(It first, It last) {
    for (; first != last; ++first) emplace(first->first, first->second);
  }
  // Any map of names to values (a JSON object, for one).
  template <typename M>
  requires requires(const M& m) {
    m.begin()->first;
    m.begin()->second;
  } &&(!std::is_same_v<std::decay_t<M>, KeyMap>)explicit(false) KeyMap(const M& m) {
    items_.reserve(m.size());
    for (const auto& [k, v] : m) emplace(std::string_view(k), V(v));
  }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  const_iterator cbegin() const { return items_.begin(); }
  const_iterator cend() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  void reserve(size_t n) { items_.reserve(n); }
  void shrink_to_fit() { items_.shrink_to_fit(); }

  iterator find(std::string_view k) {
    // An exact match needs no order: a name of another length, or of another first byte,
    // is passed over without a call of memcmp, and most names differ in one of the two.
    if (items_.size() <= kScanMax) {
      for (auto it = items_.begin(); it != items_.end(); ++it) {
        const std::string_view v = it->first.view();
        if (v.size() == k.size() && (k.empty() || (v[0] == k[0] && v == k))) return it;
      }
      return items_.end();
    }
    auto it = lower(k);
    return it != items_.end() && it->first == k ? it : items_.end();
  }
  const_iterator find(std::string_view k) const { return const_cast<KeyMap*>(this)->find(k); }
  bool contains(std::string_view k) const { return find(k) != end(); }
  size_t count(std::string_view k) const { return contains(k) ? 1 : 0; }
  V& at(std::string_view k) {
    auto it = find(k);
    if (it == end()) throw std::out_of_range("KeyMap::at");
    return it->second;
  }
  const V& at(std::string_view k) const { return const_cast<KeyMap*>(this)->at(k); }

  V& operator[](const Key& k) {
    return slot(k, [&] { return k; });
  }
  V& operator[](Key&& k) {
    return slot(k, [&] { return std::move(k); });
  }
  V& operator[](std::string_view k) {
    return slot(k, [&] { return Key(k); });
  }
  V& operator[](const char* k) { return (*this)[std::string_view(k)]; }
  V& operator[](const std::string& k) { return (*this)[std::string_view(k)]; }

  template <typename... A>
  std::pair<iterator, bool> emplace(Key k, A&&... args) {
    auto it = lower(k);
    if (it != items_.end() && it->first == k) return {it, false};
    return {items_.emplace(it, std::piecewise_construct, std::forward_as_tuple(std::move(k)),
                           std::forward_as_tuple(std::forward<A>(args)...)),
            true};
  }
  template <typename... A>
  std::pair<iterator, bool> try_emplace(Key k, A&&... args) {
    return emplace(std::move(k), std::forward<A>(args)...);
  }
  std::pair<iterator, bool> insert(value_type e) {
    return emplace(std::move(e.first), std::move(e.second));
  }
  template <typename T>
  std::pair<iterator, bool> insert_or_assign(Key k, T&& v) {
    auto it = lower(k);
    if (it != items_.end() && it->first == k) {
      it->second = std::forward<T>(v);
      return {it, false};
    }
    return {items_.emplace(it, std::move(k), std::forward<T>(v)), true};
  }
  // Appends where the name sorts after every present one (the usual case when reading a
  // stored document), else inserts or replaces in place.
  void put(Key k, V v) {
    if (items_.empty() || items_.back().first < k)
      items_.emplace_back(std::move(k), std::move(v));
    else
      insert_or_assign(std::move(k), std::move(v));
  }

  iterator erase(const_iterator it) { return items_.erase(it); }
  size_t erase(std::string_view k) {
    auto it = find(k);
    if (it == end()) return 0;
    items_.erase(it);
    return 1;
  }

  friend bool operator==(const KeyMap& a, const KeyMap& b) { return a.items_ == b.items_; }

 private:
  iterator lower(std::string_view k) {
    // The maps hold a handful to a few dozen names: a scan of the first bytes beats a
    // binary search's branch misses up to about a cache line of entries.
    if (items_.size() <= 8) {
      auto it = items_.begin();
      while (it != items_.end() && it->first.view() < k) ++it;
      return it;
    }
    return std::lower_bound(
        items_.begin(), items_.end(), k,
        [](const value_type& e, std::string_view x) { return e.first.view() < x; });
  }
  template <typename F>
  V& slot(std::string_view k, F&& makeKey) {
    auto it = lower(k);
    if (it == items_.end() || it->first != k) it = items_.emplace(it, makeKey(), V{});
    return it->second;
  }

  // Up to this many names an exact lookup scans them all: objects hold a handful to a few
  // dozen properties, and a scan without calls stays ahead of a binary search's compares.
  static constexpr size_t kScanMax = 24;
  Items items_;
};

}  // namespace pelkar
