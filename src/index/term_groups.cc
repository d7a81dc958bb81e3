#include "index/term_groups.h"

#include <memory>
#include <string_view>
#include <type_traits>

namespace brindlex {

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
  std::vector<uint32_t> row_next(rows_at_.begin(), rows_at_.end() - 1);
  std::vector<uint32_t> frequency_next(frequencies_at_.begin(), frequencies_at_.end() - 1);
  for (const Note& n : notes_) {
    rows_[row_next[n.group]++] = n.row;
    if (n.with_tf) frequencies_[frequency_next[n.group]++] = n.frequency;
  }
}

template <class Text>
void post_term_groups(const TermGroups& g, std::span<const Text> texts, std::vector<SharedText>* keys,
                      PostingMap& postings, TfPostingMap& tf) {
  constexpr size_t kBatch = 32;
  const bool with_tf = g.has_frequencies();
  std::array<PostingMap::value_type*, kBatch> rows_at;
  std::array<TfPostingMap::value_type*, kBatch> tf_at;
  const size_t n = texts.size();
  for (size_t first = 0; first < n; first += kBatch) {
    const size_t m = std::min(kBatch, n - first);
    const Text* text = texts.data() + first;
    auto has_tf = [&](size_t i) { return with_tf && !g.frequencies_of(first + i).empty(); };
    for (size_t i = 0; i < m; ++i) {
      postings.prefetch(text[i]);
      if (has_tf(i)) tf.prefetch(text[i]);
    }
    for (size_t i = 0; i < m; ++i) {
      auto it = postings.find(text[i]);
      rows_at[i] = it != postings.end() ? &*it : nullptr;
      if (rows_at[i] != nullptr) __builtin_prefetch(it->second.get());
      tf_at[i] = nullptr;
      if (!has_tf(i)) continue;
      auto in_tf = tf.find(text[i]);
      if (in_tf != tf.end()) {
        tf_at[i] = &*in_tf;
        __builtin_prefetch(in_tf->second.get());
      }
    }
    for (int level = 0; level < 4; ++level) {
      for (size_t i = 0; i < m; ++i) {
        if (rows_at[i] != nullptr) prefetch_append(rows_at[i]->second, level);
        if (tf_at[i] != nullptr) prefetch_append(tf_at[i]->second, level);
      }
    }
    for (size_t i = 0; i < m; ++i) {
      if (rows_at[i] != nullptr) {
        if (keys != nullptr) (*keys)[first + i] = rows_at[i]->first;
        RowSet& rows = make_mut(rows_at[i]->second);
        for (Row r : g.rows_of(first + i)) rows.add(r);
      }
      if (tf_at[i] != nullptr) append_to_list(tf_at[i]->second, g.frequencies_of(first + i));
    }
    // Inserts may move the entries found above, so they come last.
    for (size_t i = 0; i < m; ++i) {
      if (rows_at[i] != nullptr && (tf_at[i] != nullptr || !has_tf(i))) continue;
      SharedText key;
      if constexpr (std::is_same_v<Text, SharedText>) {
        key = text[i];
      } else if (rows_at[i] != nullptr) {
        key = (*keys)[first + i];  // set above, before any insert moved the entry
      } else {
        key = make_shared_text(text[i]);
        (*keys)[first + i] = key;
      }
      if (rows_at[i] == nullptr) {
        std::span<const Row> rows = g.rows_of(first + i);
        postings.emplace(key, std::make_shared<RowSet>(RowSet::from_sorted(rows.data(), rows.size())));
      }
      if (tf_at[i] == nullptr && has_tf(i)) {
        std::span<const uint16_t> f = g.frequencies_of(first + i);
        tf.emplace(std::move(key), std::make_shared<TfList>(f.begin(), f.end()));
      }
    }
  }
}

template void post_term_groups<std::string_view>(const TermGroups&, std::span<const std::string_view>,
                                                  std::vector<SharedText>*, PostingMap&, TfPostingMap&);
template void post_term_groups<SharedText>(const TermGroups&, std::span<const SharedText>,
                                           std::vector<SharedText>*, PostingMap&, TfPostingMap&);

void add_groups(const UnpostedField& field, PostingMap& postings, TfPostingMap& tf) {
  post_term_groups(field.groups, std::span<const SharedText>(field.keys), nullptr, postings, tf);
}

void append_to_list(Shared<TfList>& list, std::span<const uint16_t> frequencies) {
  if (list.use_count() > 1) {
    auto copy = std::make_shared<TfList>();
    const size_t n = list->size() + frequencies.size();
    copy->reserve(n + n / 2 + 1);
    copy->assign(list->begin(), list->end());
    copy->insert(copy->end(), frequencies.begin(), frequencies.end());
    list = std::move(copy);
  } else {
    TfList& into = make_mut(list);
    into.insert(into.end(), frequencies.begin(), frequencies.end());
  }
}

}  // namespace brindlex
