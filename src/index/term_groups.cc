/*
 * Sorts noted rows and frequencies into one run per group, adds such groups to the posting maps,
 * and keeps used field buffers for the next run. Spares belong to the thread that recycled them,
 * so they need no lock. Frequency lists grow in place while they have a single holder and are
 * copied once they are shared.
 */
#include "index/term_groups.h"

#include <cstring>
#include <memory>

#include "index/stored_terms.h"

namespace brindlex {

// A counting sort: counts go one place up, and the running sums turn them into starts. Notes of
// groups 1, 0, 1 give counts 0, 1, 2 and starts 0, 1, 3, so group 1 has rows [1, 3), in note
// order. Each note's group must be below `groups`.
void TermGroups::place(size_t groups) {
  rows_at_.assign(groups + 1, 0);
  frequencies_at_.assign(groups + 1, 0);
  for (const Note& n : notes_) {
    ++rows_at_[n.group + 1];
    if (n.with_tf) ++frequencies_at_[n.group + 1];
  }
  for (size_t g = 1; g <= groups; ++g) {
    rows_at_[g] += rows_at_[g - 1];
    frequencies_at_[g] += frequencies_at_[g - 1];
  }
  rows_.resize(rows_at_.back());
  frequencies_.resize(frequencies_at_.back());
  // The cursors are copies, because rows_at_ and frequencies_at_ must keep the starts of the
  // groups.
  std::vector<uint32_t> row_next(rows_at_.begin(), rows_at_.end() - 1);
  std::vector<uint32_t> frequency_next(frequencies_at_.begin(), frequencies_at_.end() - 1);
  for (const Note& n : notes_) {
    rows_[row_next[n.group]++] = n.row;
    if (n.with_tf) frequencies_[frequency_next[n.group]++] = n.frequency;
  }
}

namespace {

// A run fills two fields; a few spares cover the runs of one fold.
constexpr size_t kMaxSpareFields = 4;

std::vector<UnpostedField>& spare_fields() {
  thread_local std::vector<UnpostedField> spares;
  return spares;
}

void keep_spare(UnpostedField&& field) {
  std::vector<UnpostedField>& spares = spare_fields();
  // A field over the limit is not moved from; it stays with the caller and is freed there.
  if (spares.size() >= kMaxSpareFields) return;
  field.keys.clear();
  field.hashes.clear();
  field.groups.clear();
  spares.push_back(std::move(field));
}

}  // namespace

void recycle_unposted(std::vector<UnpostedTerms>& unposted) {
  for (UnpostedTerms& terms : unposted) {
    for (TextField f : kTextFields) keep_spare(std::move(terms[f]));
  }
  unposted.clear();
}

UnpostedField recycled_unposted_field() {
  std::vector<UnpostedField>& spares = spare_fields();
  if (spares.empty()) return UnpostedField();
  UnpostedField field = std::move(spares.back());
  spares.pop_back();
  return field;
}

void add_groups(const UnpostedField& field, PostingMap& postings, TfPostingMap& tf) {
  GroupParts<SharedText> parts{field.groups, field.keys, field.hashes};
  post_parts(parts, nullptr, postings, &tf);
}

// writable must get the same parts that are posted: it brings in their stored values, and a term
// posted without that would hide its stored rows.
void add_groups(const UnpostedField& field, StoredPostings& postings, StoredTfPostings& tf) {
  GroupParts<SharedText> parts{field.groups, field.keys, field.hashes};
  post_parts(parts, nullptr, postings.writable(parts), &tf.writable(parts));
}

void append_to_list(Shared<TfList>& list, std::span<const uint16_t> frequencies) {
  // Other holders keep the list they have, and the new values go into a copy with room for half as
  // many again: 8 values and 2 more reserve 16.
  if (list.use_count() > 1) {
    auto copy = make_pooled<TfList>();
    const size_t n = list->size() + frequencies.size();
    copy->reserve(n + n / 2 + 1);
    copy->assign(list->begin(), list->end());
    copy->insert(copy->end(), frequencies.begin(), frequencies.end());
    list = std::move(copy);
    return;
  }
  TfList& into = make_mut(list);
  if (frequencies.size() == 1) {
    into.push_back(frequencies[0]);
    return;
  }
  // The general insert costs more than growing and copying the counts in.
  const size_t n = into.size();
  // Growing may move the storage, so data() is read afterwards, and `frequencies` must not point
  // into this list.
  into.resize(n + frequencies.size());
  std::memcpy(into.data() + n, frequencies.data(), frequencies.size() * sizeof(uint16_t));
}

}  // namespace brindlex
