#include "index/republish.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "common/abandon.h"
#include "common/dcheck.h"
#include "common/table_copy.h"
#include "index/index_invariants.h"
#include "index/insert_delete.h"
#include "index/reclaim.h"
#include "index/settings.h"
#include "index/stored_terms.h"
#include "index/term_groups.h"

namespace brindlex {
namespace {

using Clock = std::chrono::steady_clock;

// Whole microseconds since start, 0 if the clock reads earlier.
uint64_t elapsed_us(Clock::time_point start) {
  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  return elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
}

// A delta starting after `rows` rows of the index. Rows number at most
// 2^32 - 1 (kMaxRows), so the count fits the 32-bit row_base. Its term maps
// get room for as many terms as the CoreIndex's live delta holds: the next
// delta mostly grows as far, and growing step by step rehashes every term
// several times.
DeltaSegment empty_delta_after(uint64_t rows, const CoreIndex& core) {
  DeltaSegment delta = new_empty_delta_segment();
  delta.row_base = static_cast<Row>(rows);
  delta.typed_value_keys = core.typed_value_keys;
  delta.field_names = core.field_names;
  for (TextField f : kTextFields) {
    reserve_empty_table(delta.text[f].postings, core.delta.text[f].postings.size());
    reserve_empty_table(delta.text[f].tf_postings, core.delta.text[f].tf_postings.size());
  }
  reserve_empty_table(delta.ext_to_int, core.delta.ext_to_int.size());
  return delta;
}

DeltaSegment empty_delta_at_next_row(const CoreIndex& core) { return empty_delta_after(core.doc_offsets.size(), core); }

// Whether p holds the only reference to its object, so that the caller may
// take the object over. The copy increments the count with acquire-release
// order: every earlier holder's release of its reference (and so each of its
// reads) happens before whatever the caller then writes. A relaxed look at
// the count would not order them.
template <class T>
bool held_only_here(const Shared<T>& p) {
  Shared<T> probe = p;
  return probe.use_count() == 2;
}

// Write access to an object that held_only_here found unshared. Every shared
// part is created non-const (make_pooled<T>).
template <class T>
T& taken_over(const Shared<T>& p) {
  return const_cast<T&>(*p);
}

bool fold_is_due(const IndexHandleParts& handle, const PublishedView& current) {
  const CoreIndex& core = handle.core;
  if (fold_due_by_size(core)) return true;
  if (current.base->side->field_name_generation != core.field_name_generation) return true;
  uint64_t added = core.delta.doc_offsets.size();
  double budget = static_cast<double>(handle.last_fold_cost_us.load(std::memory_order_relaxed)) * handle.fold_balance;
  uint64_t threshold = saturating_f64_to_u64(std::floor(budget));
  return handle.publish_cost_since_fold_us.load(std::memory_order_relaxed) >= threshold &&
         added >= handle.fold_min_delta;
}

// The live delta that follows a publication of `published` (the live delta
// given away): the delta of the replaced view, with the journal's changes done
// to it again, when nothing else holds it any more; else a copy of
// `published`, sharing its row sets and lists.
DeltaSegment next_live_delta(const DeltaJournal& journal, const Shared<PublishedView>& replaced,
                             const DeltaSegment& published) {
  if (journal.complete && replaced->delta.get() == journal.published && held_only_here(replaced) &&
      held_only_here(replaced->delta)) {
    DeltaSegment next = std::move(taken_over(replaced->delta));
    try {
      replay_delta_changes(journal, published, next);
    } catch (const std::bad_alloc&) {
      abandon(next);
      throw;
    }
    return next;
  }
  return copy_delta_segment(published);
}

void publish_delta(IndexHandleParts& handle, Shared<PublishedView> current) {
  Clock::time_point start = Clock::now();
  CoreIndex& core = handle.core;
  // Terms are let go only while a fold is due, and a due fold stays due.
  BX_DCHECK(!core.delta_journal.unposted_dropped);
  post_unposted_terms(core);
  auto view = std::make_shared<PublishedView>();
  view->base = current->base;
  current.reset();
  auto published = std::make_shared<DeltaSegment>(std::move(core.delta));
  view->delta = published;
  // The previous view lives on while a reader pins it; its delta goes with
  // it unless it takes over as the live delta.
  Shared<PublishedView> replaced = handle.published_view_cell.exchange(std::move(view));
  core.delta = next_live_delta(core.delta_journal, replaced, *published);
  core.delta_journal.restart(published.get());
  replaced.reset();
  handle.publish_cost_since_fold_us.fetch_add(elapsed_us(start), std::memory_order_relaxed);
  BX_DCHECK(index_invariants_hold(core, InvariantScope::kChangesSinceFold));
}

// The structures of a CoreIndex that a fold hands to the new base instead of
// copying them, and takes back afterwards.
using FoldedStructures = IndexStructures<SharedMap>;

FoldedStructures take_structures(FoldedStructures& from) { return std::move(from); }

void put_structures(FoldedStructures&& s, FoldedStructures& into) { into = std::move(s); }

// The structures of a CoreIndex or a base, their maps shared (the first
// change of a shared map copies it) and the lists copied.
FoldedStructures copy_structures(const FoldedStructures& from) { return from; }

// The entries of a retiring delta's map, and of its frequency map when
// given, as parts to post (post_parts) to a map that is being brought up to
// date with the new base's map (`now`, which holds them already). A text the
// posted map lacks takes the new base's row set and list, so that the two
// maps hold one copy of each new term (the CoreIndex's first change of it
// copies it), unless the new base's set holds rows beyond the delta's, which
// are posted after these parts (the journal's unposted terms); then, as
// where there is no new base, it takes the delta's own, which the delta no
// longer needs. The delta's rows all lie beyond the map's: adding them one
// by one appends to the last container, where a union would merge whole
// containers.
class DeltaParts {
 public:
  DeltaParts(PostingMap& rows, TfPostingMap* tf, const PostingMap* now_rows, const TfPostingMap* now_tf)
      : now_rows_(now_rows), now_tf_(now_tf) {
    entries_.reserve(rows.size());
    for (auto& [text, set] : rows) {
      Shared<TfList>* list = nullptr;
      if (tf != nullptr) {
        auto it = tf->find(text);
        if (it != tf->end()) list = &it->second;
      }
      entries_.push_back({&text, &set, list});
    }
  }
  size_t size() const { return entries_.size(); }
  HashedShared key(size_t i) const { return {entries_[i].text, SharedTextHash{}(*entries_[i].text)}; }
  void add_rows(size_t i, RowSet& into) const {
    (*entries_[i].rows)->for_each([&](Row r) { into.add(r); });
  }
  Shared<RowSet> take_rows(size_t i) const {
    if (const Shared<RowSet>* now = shared_rows(i)) return *now;
    return std::move(*entries_[i].rows);
  }
  bool has_frequencies(size_t i) const { return entries_[i].list != nullptr; }
  void add_frequencies(size_t i, Shared<TfList>& into) const {
    const TfList& list = **entries_[i].list;
    append_to_list(into, std::span<const uint16_t>(list.data(), list.size()));
  }
  Shared<TfList> take_frequencies(size_t i) const {
    if (now_tf_ != nullptr && shared_rows(i) != nullptr) {
      auto it = now_tf_->find(key(i));
      if (it != now_tf_->end()) return it->second;
    }
    return std::move(*entries_[i].list);
  }

 private:
  // The new base's set of part i when it holds the same rows as the
  // delta's: the map lacks the text, so those are all of them. Never once
  // take_rows has taken the delta's own set instead.
  const Shared<RowSet>* shared_rows(size_t i) const {
    const Shared<RowSet>& own = *entries_[i].rows;
    if (now_rows_ == nullptr || own == nullptr) return nullptr;
    auto it = now_rows_->find(key(i));
    if (it == now_rows_->end() || it->second->max() != own->max()) return nullptr;
    return &it->second;
  }

  struct Entry {
    const SharedText* text;
    Shared<RowSet>* rows;
    Shared<TfList>* list;  // null: none kept
  };
  std::vector<Entry> entries_;
  const PostingMap* now_rows_;  // null: no new base to share with
  const TfPostingMap* now_tf_;
};

void add_delta_entries(PostingMap& map, PostingMap& delta_rows, TfPostingMap* tf, TfPostingMap* delta_tf,
                       const PostingMap* now_rows, const TfPostingMap* now_tf) {
  DeltaParts parts(delta_rows, delta_tf, now_rows, now_tf);
  post_parts(parts, nullptr, map, tf);
}

// The same for one text field of the folded structures: only the terms the
// delta holds are brought into the changed maps, their stored entries first.
void add_delta_entries(TextFieldIndex<SharedMap>& field, TextFieldIndex<Owned>& delta,
                       const TextFieldIndex<SharedMap>& now) {
  DeltaParts parts(delta.postings, &delta.tf_postings, &now.postings.changed(), &now.tf_postings.changed());
  post_parts(parts, nullptr, field.postings.writable(parts), &field.tf_postings.writable(parts));
}

template <class T>
bool append_tail(std::vector<T>& into, const std::vector<T>& whole) {
  if (into.size() > whole.size()) return false;
  into.insert(into.end(), whole.begin() + static_cast<ptrdiff_t>(into.size()), whole.end());
  return true;
}

// Brings `s`, the structures of the CoreIndex as of the fold that started the
// retiring `delta`, up to date with the changes since, after which it equals
// `now` (the new base's). Every term, value key and id hash that changed since
// that fold is a key of the delta's maps, a term of the journal's unposted
// terms (rows after the delta's) or among `erased_ids`. Answers false
// when the journal let terms go, or when the result does not have the shape
// of `now`: the CoreIndex was then changed by other means, and `s` is of no
// use.
bool catch_up(FoldedStructures& s, DeltaSegment& delta, const DeltaJournal& journal,
              const std::vector<uint64_t>& erased_ids, const BaseSegment& now) {
  if (journal.unposted_dropped) return false;
  if (s.doc_offsets.size() != delta.row_base || !append_tail(s.doc_offsets, now.doc_offsets) ||
      !append_tail(s.doc_lengths, now.doc_lengths)) {
    return false;
  }
  for (TextField f : kTextFields) add_delta_entries(s.text[f], delta.text[f], now.text[f]);
  // The unposted terms follow every row of the delta's postings.
  for (const UnpostedTerms& terms : journal.unposted) {
    for (TextField f : kTextFields) add_groups(terms[f], s.text[f].postings, s.text[f].tf_postings);
  }
  FieldValueMap& field_values = s.field_values.mut();
  for (auto& [field, keys] : delta.field_values) {
    auto it = field_values.find(field);
    if (it == field_values.end()) {
      field_values.emplace(field, std::move(keys));
    } else {
      auto in_now = now.field_values.get().find(field);
      add_delta_entries(it->second, keys, nullptr, nullptr,
                        in_now != now.field_values.get().end() ? &in_now->second : nullptr, nullptr);
    }
  }
  ExtToIntMap& ext_to_int = s.ext_to_int.mut();
  auto sync_id = [&](uint64_t h) {
    auto it = now.ext_to_int.find(h);
    if (it == now.ext_to_int.end()) {
      ext_to_int.erase(h);
    } else {
      ext_to_int.insert_or_assign(h, it->second);
    }
  };
  for (const auto& [h, row] : delta.ext_to_int) sync_id(h);
  for (uint64_t h : erased_ids) sync_id(h);

  bool same_shape = s.doc_offsets.size() == now.doc_offsets.size() && s.doc_lengths.size() == now.doc_lengths.size() &&
                    s.ext_to_int.size() == now.ext_to_int.size() && s.field_values.size() == now.field_values.size();
  for (TextField f : kTextFields) {
    same_shape = same_shape && s.text[f].postings.size() == now.text[f].postings.size() &&
                 s.text[f].tf_postings.size() == now.text[f].tf_postings.size();
  }
  for (const auto& [field, keys] : now.field_values) {
    if (!same_shape) break;
    auto it = s.field_values.find(field);
    same_shape = it != s.field_values.end() && it->second.size() == keys.size();
  }
  return same_shape;
}

// A view of a new base holding `structures` and the rest of the CoreIndex
// copied, with a new empty delta starting after the base's rows. The tables
// are copied in the form that an allocation failure part way leaves
// destructible (table_copy.h), so that a failure here, before anything is
// published, reaches the caller.
Shared<PublishedView> view_of_index(const CoreIndex& core, FoldedStructures structures) {
  auto base = std::make_shared<BaseSegment>();
  base->valid = core.valid;
  base->deleted = core.deleted;
  put_structures(std::move(structures), *base);
  base->field_bsi = copy_table(core.field_bsi);
  base->side = std::make_unique<BaseSideRecord>(BaseSideRecord{copy_table(core.other_values), core.field_presence,
                                                               core.field_name_generation, core.typed_value_keys});
  base->doc_length_sum = core.doc_length_sum;
  base->next_doc_offset = core.next_doc_offset;
  base->doc_lengths_complete = core.doc_lengths_complete;
  base->tf_postings_complete = core.tf_postings_complete;

  auto view = std::make_shared<PublishedView>();
  view->base = std::move(base);
  view->delta = std::make_shared<DeltaSegment>(empty_delta_after(view->base->doc_offsets.size(), core));
  return view;
}

// Where a fold takes the new base's structures from.
enum class FoldSource {
  // Copies of the CoreIndex's, sharing row sets and lists: right whatever
  // changed the index.
  kCopy,
  // The CoreIndex's own, which the CoreIndex takes back from the replaced
  // base brought up to date, or else copies from the new base. Right only
  // when every change since the last fold came through insert_document and
  // delete_by_external_id.
  kHandOver,
};

void fold(IndexHandleParts& handle, FoldSource source) {
  Clock::time_point start = Clock::now();
  CoreIndex& core = handle.core;
  // Allocated before anything is published, so that a failure leaves the
  // previous view in place.
  DeltaSegment next_delta = empty_delta_at_next_row(core);
  Shared<PublishedView> view =
      source == FoldSource::kHandOver ? view_of_index(core, take_structures(core)) : build_full_view(core);
  Shared<BaseSegment> base = view->base;
  const DeltaSegment* published = view->delta.get();
  Shared<PublishedView> previous = handle.published_view_cell.exchange(std::move(view));
  if (source == FoldSource::kHandOver) {
    std::optional<FoldedStructures> back;
    if (held_only_here(previous) && held_only_here(previous->base)) {
      back = take_structures(taken_over(previous->base));
      try {
        if (!catch_up(*back, core.delta, core.delta_journal, core.ids_erased_since_fold, *base)) back.reset();
      } catch (const std::bad_alloc&) {
        abandon(*back);
        throw;
      }
    }
    put_structures(back ? std::move(*back) : copy_structures(*base), core);
  }
  retire_view(std::move(previous));
  handle.last_fold_cost_us.store(std::max<uint64_t>(1, elapsed_us(start)), std::memory_order_relaxed);
  handle.publish_cost_since_fold_us.store(0, std::memory_order_relaxed);
  DeltaSegment retired = std::exchange(core.delta, std::move(next_delta));
  core.delta_journal.restart(published);
  core.ids_erased_since_fold.clear();
  retire_view(std::move(retired));
  BX_DCHECK(index_invariants_hold(core, InvariantScope::kWhole));
}

}  // namespace

bool fold_due_by_size(const CoreIndex& core) {
  core.lock.assert_held_exclusive();
  uint64_t rows = core.doc_offsets.size();
  uint64_t t = std::max<uint64_t>(256, saturating_f64_to_u64(std::floor(std::sqrt(static_cast<double>(rows)))));
  return core.delta.doc_offsets.size() >= t || core.delta.deleted_since_fold.cardinality() >= t;
}

Shared<PublishedView> build_full_view(const CoreIndex& core) {
  core.lock.assert_held_exclusive();
  return view_of_index(core, copy_structures(core));
}

std::shared_ptr<IndexHandleParts> open_index_handle_parts(CoreIndex core, double fold_balance,
                                                          uint64_t fold_min_delta) {
  Shared<PublishedView> first = build_full_view(core);
  core.delta = empty_delta_at_next_row(core);
  core.delta_journal.restart(first->delta.get());
  core.ids_erased_since_fold.clear();
  return std::make_shared<IndexHandleParts>(std::move(core), std::move(first), fold_balance, fold_min_delta);
}

void republish(IndexHandleParts& handle) {
  handle.core.lock.assert_held_exclusive();
  Shared<PublishedView> current = handle.published_view_cell.load();
  if (fold_is_due(handle, *current)) {
    current.reset();
    fold(handle, FoldSource::kHandOver);
  } else {
    publish_delta(handle, std::move(current));
  }
}

void fold_and_publish(IndexHandleParts& handle) {
  handle.core.lock.assert_held_exclusive();
  fold(handle, FoldSource::kCopy);
}

}  // namespace brindlex
