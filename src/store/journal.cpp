// The undo journal's work (store/journal.h): recording a key of a map section or a list
// section before its first change, undoing the entries back to a mark (the whole transaction
// when its Write throws, a part of it when a savepoint's function throws), and the work a
// committed transaction leaves for after the store's lock.
#include "store/journal.h"

#include <exception>
#include <iterator>
#include <memory>
#include <type_traits>

#include "base/log.h"

namespace pelkar {

Tx::Journal& Tx::journal() {
  if (!j_) j_ = std::make_unique<Journal>();
  return *j_;
}

namespace {

std::string keyTag(const void* map, std::string_view key) {
  std::string tag(reinterpret_cast<const char*>(&map), sizeof map);
  tag += key;
  return tag;
}

}  // namespace

void Tx::noteKey(TextMap<std::string>& map, std::string_view key) {
  Journal& j = journal();
  auto it = map.find(key);
  s_.keepSecret(key, it == map.end() ? nullptr : &it->second);
  if (!j.seenKeys.insert(keyTag(&map, key)).second) return;
  j.entries.emplace_back(Journal::KeyState<std::string>{
      &map, std::string(key),
      it == map.end() ? std::nullopt : std::optional<std::string>(it->second)});
}

void Tx::noteKey(TextMap<Json>& map, std::string_view key) {
  Journal& j = journal();
  auto it = map.find(key);
  s_.keepEntry(map, key, it == map.end() ? nullptr : &it->second);
  if (&map == &s_.D_.Settings) j.settingsChanged = true;
  if (!j.seenKeys.insert(keyTag(&map, key)).second) return;
  j.entries.emplace_back(Journal::KeyState<Json>{
      &map, std::string(key), it == map.end() ? std::nullopt : std::optional<Json>(it->second)});
}

void Tx::noteKey(TextMap<PerfList>& map, std::string_view key) {
  Journal& j = journal();
  auto it = map.find(key);
  s_.keepPerf(key, it == map.end() ? nullptr : &it->second);
  if (!j.seenKeys.insert(keyTag(&map, key)).second) return;
  j.entries.emplace_back(Journal::KeyState<PerfList>{
      &map, std::string(key),
      it == map.end() ? std::nullopt : std::optional<PerfList>(it->second)});
}

Json& Tx::wholeValue(Json& v) {
  Journal& j = journal();
  s_.keepValue(v);
  if (j.seen.insert(&v).second) j.entries.emplace_back(Journal::ValueState{&v, v});
  return v;
}

void Tx::rollback() noexcept {
  if (!j_) return;
  rollbackTo(0);
  refreshTextIndexes();
  refreshRelIndex();
  refreshDeleted();
  j_.reset();
}

void Tx::rollbackTo(size_t mark) noexcept {
  Data& d = s_.D_;
  auto& entries = j_->entries;
  for (auto it = entries.rbegin(); it != entries.rend() - std::ptrdiff_t(mark); ++it) {
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, Journal::ObjState>) {
            // Removed and put back since, the object may have left relsEntered.
            j_->relsEntered.try_emplace(e.target, e.target->Rel);
            *e.target = std::move(e.prior);
            s_.touchClass(e.target->Class);
          } else if constexpr (std::is_same_v<E, Journal::ObjAdded>) {
            if (auto cur = d.Objects.find(e.id); cur != d.Objects.end()) {
              unindexObj(cur->first, cur->second);
              d.Objects.erase(cur);
            }
            if (e.replaced) {
              auto res = d.Objects.insert(std::move(*e.replaced));
              indexObj(res.position->first, &res.position->second);
            }
          } else if constexpr (std::is_same_v<E, Journal::ObjRemoved>) {
            auto res = d.Objects.insert(std::move(e.node));
            indexObj(res.position->first, &res.position->second);
          } else if constexpr (std::is_same_v<E, Journal::SeqState>) {
            d.Seq = e.prior;
          } else if constexpr (std::is_same_v<E, Journal::ValueState>) {
            *e.target = std::move(e.prior);
          } else if constexpr (std::is_same_v<E, Journal::OutboxState>) {
            d.Outbox = std::move(e.prior);
          } else if constexpr (std::is_same_v<E, Journal::OutboxStep>) {
            std::vector<OutboxRecord>& list = d.Outbox.records();
            if (e.kind == Journal::OutboxStep::kAppended) {
              list.erase(list.end() - std::ptrdiff_t(e.appended), list.end());
            } else if (e.kind == Journal::OutboxStep::kChanged) {
              list[e.prior.front().first] = std::move(e.prior.front().second);
            } else {
              for (auto& [at, r] : e.prior)
                list.insert(list.begin() + std::ptrdiff_t(at), std::move(r));
            }
          } else if constexpr (std::is_same_v<E, Journal::PerfStep>) {
            std::vector<PerfSample>& list = d.Perf.find(e.id)->second.samples();
            if (e.kind == Journal::PerfStep::kAppended) {
              list.pop_back();
            } else if (e.kind == Journal::PerfStep::kReplaced) {
              list.back() = std::move(e.prior.front());
            } else {
              list.insert(list.begin(), std::make_move_iterator(e.prior.begin()),
                          std::make_move_iterator(e.prior.end()));
            }
          } else {
            if (e.prior) {
              e.map->insert_or_assign(std::move(e.key), std::move(*e.prior));
            } else {
              e.map->erase(e.key);
            }
          }
        },
        *it);
  }
  entries.erase(entries.begin() + std::ptrdiff_t(mark), entries.end());
}

void Tx::AfterCommit(std::function<void()> fn) {
  afterCommit_.push_back(std::move(fn));
}

void AfterCommitRun::take(Tx& tx) {
  fns = std::move(tx.afterCommit_);
  tx.spent_ = &journal;
}

AfterCommitRun::~AfterCommitRun() {
  for (auto& fn : fns) {
    try {
      fn();
    } catch (const std::exception& e) {
      logf("Nach dem Speichern: {}", e.what());
    }
  }
}

void Tx::Savepoint(const std::function<void()>& fn) {
  Journal& j = journal();
  const size_t mark = j.entries.size();
  // Inside, every first change is recorded afresh, also of what the enclosing level has
  // recorded already: undoing must return to the state at the mark, not at the start. The
  // enclosing level's bookkeeping waits aside; it alone is right again after an undo,
  // since what fn added is gone and its addresses may be reused.
  auto seen = std::exchange(j.seen, {});
  auto seenKeys = std::exchange(j.seenKeys, {});
  const bool seenSeq = std::exchange(j.seenSeq, false);
  const bool seenOutbox = std::exchange(j.seenOutbox, false);
  const size_t floor = std::exchange(j.floor, mark);
  const size_t afterMark = afterCommit_.size();
  try {
    fn();
  } catch (...) {
    j.floor = floor;
    rollbackTo(mark);
    afterCommit_.resize(afterMark);
    j.seen = std::move(seen);
    j.seenKeys = std::move(seenKeys);
    j.seenSeq = seenSeq;
    j.seenOutbox = seenOutbox;
    throw;
  }
  // Kept: what fn recorded counts as recorded for the enclosing level too.
  j.floor = floor;
  j.seen.merge(seen);
  j.seenKeys.merge(seenKeys);
  j.seenSeq = j.seenSeq || seenSeq;
  // Left as fn left it: a step fn took must still make the next whole access record anew.
}

}  // namespace pelkar
