// Stores for the benchmarks: a fresh store in a temporary directory, the
// corpus of bench_corpus.h inserted into one through the real insert and
// published as views, and the corpus store on disk as the store handle
// writes it.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/open_store.h"
#include "api/teardown.h"
#include "api/write_methods.h"
#include "bench_corpus.h"
#include "common/file.h"
#include "index/core_index.h"
#include "index/data_files.h"
#include "index/insert_delete.h"
#include "index/published_view.h"
#include "index/republish.h"

namespace brindlex::bench {

// Directories made by make_bench_dir that are still present at exit; the
// stores a benchmark keeps for its whole run are removed then (a corpus store
// is over 100 MB, so leaked ones soon fill the disk).
inline std::vector<std::string>& bench_dirs_left() {
  static std::vector<std::string>* dirs = new std::vector<std::string>();
  return *dirs;
}

// A new empty directory under /tmp, removed at exit unless
// remove_bench_dir removes it first. Aborts on failure.
inline std::string make_bench_dir() {
  static const bool registered = std::atexit([] {
                                   for (const std::string& dir : bench_dirs_left()) (void)remove_dir_all(dir);
                                 }) == 0;
  (void)registered;
  char tmpl[] = "/tmp/brindlex-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  bench_dirs_left().push_back(tmpl);
  return tmpl;
}

inline void remove_bench_dir(const std::string& dir) {
  (void)remove_dir_all(dir);
  std::erase(bench_dirs_left(), dir);
}

// A temporary directory holding a new, empty store; removed on destruction
// or at exit. Any failure aborts: a benchmark has nothing to measure without
// its store.
class TempStoreDir {
 public:
  TempStoreDir() : path_(make_bench_dir()) {
    if (!open_data_files(path_, nullptr).ok()) std::abort();
  }
  TempStoreDir(const TempStoreDir&) = delete;
  TempStoreDir& operator=(const TempStoreDir&) = delete;
  ~TempStoreDir() { remove_bench_dir(path_); }

  const std::string& path() const { return path_; }

  // The store's CoreIndex, opened writable.
  CoreIndex open_core() const {
    Result<CoreIndex> core = open_core_index(path_, false);
    if (!core.ok()) std::abort();
    return std::move(core).value();
  }

 private:
  std::string path_;
};

// Which parts of a corpus document are inserted: everything, or the id and
// metadata alone for benchmarks that read only metadata.
enum class CorpusFields { All, MetadataOnly };

inline void insert_corpus_doc(CoreIndex& core, const CorpusDoc& d, CorpusFields fields, bool check_limits = false) {
  const DocumentInput input = fields == CorpusFields::All ? DocumentInput{d.id, d.content, d.title, d.metadata, nullptr}
                                                          : DocumentInput{d.id, "", std::nullopt, d.metadata, nullptr};
  if (!insert_document(core, input, check_limits).ok()) std::abort();
}

// The corpus in a handle over a store of its own, removed at exit; nothing
// when the corpus has fewer than 1000 documents. All but the last
// `delta_docs` documents are folded into the base (`folded_view`); those and
// as many deletes spread over the base then sit in the delta of `mixed_view`.
class CorpusHandle {
 public:
  struct Options {
    CorpusFields fields = CorpusFields::All;
    bool tf_postings = true;  // CoreIndex::tf_postings_complete
    size_t delta_docs = 200;  // 0: everything folded, no mixed view
  };

  explicit CorpusHandle(Options options) {
    const std::vector<CorpusDoc>& docs = corpus_docs();
    if (docs.size() < 1000) return;
    dir_.emplace();
    CoreIndex core = dir_->open_core();
    core.tf_postings_complete = options.tf_postings;
    handle_ = open_index_handle_parts(std::move(core), 1000.0, 1'000'000);
    const size_t folded = docs.size() - options.delta_docs;
    for (size_t i = 0; i < folded; ++i) insert_corpus_doc(handle_->core, docs[i], options.fields);
    fold_and_publish(*handle_);
    folded_view_ = handle_->published_view_cell.load();
    if (options.delta_docs == 0) return;
    for (size_t i = folded; i < docs.size(); ++i) insert_corpus_doc(handle_->core, docs[i], options.fields);
    const size_t stride = folded / options.delta_docs;
    for (size_t i = 0; i < options.delta_docs; ++i) delete_by_external_id(handle_->core, docs[i * stride].id);
    republish(*handle_);
    mixed_view_ = handle_->published_view_cell.load();
    if (mixed_view_->delta->valid.empty()) std::abort();  // the delta must not have been folded away
  }

  bool loaded() const { return handle_ != nullptr; }
  IndexHandleParts& handle() const { return *handle_; }
  const CoreIndex& core() const { return handle_->core; }
  const PublishedView& folded_view() const { return *folded_view_; }
  const PublishedView& mixed_view() const { return *mixed_view_; }

 private:
  // Declared first so that the directory goes after the handle.
  std::optional<TempStoreDir> dir_;
  std::shared_ptr<IndexHandleParts> handle_;
  Shared<PublishedView> folded_view_;
  Shared<PublishedView> mixed_view_;
};

// Adds docs[first, last) to the store through `handle` with add_batch, in
// batches of 10,000, each id followed by `id_suffix`. Any failure aborts.
inline void add_corpus_docs(const Brindlex& handle, const std::vector<CorpusDoc>& docs, size_t first, size_t last,
                            std::string_view id_suffix = {}) {
  constexpr size_t kBatch = 10'000;
  for (size_t begin = first; begin < last; begin += kBatch) {
    std::vector<std::string> id_texts;
    std::vector<std::string_view> ids, contents, metadatas;
    std::vector<std::optional<std::string_view>> titles;
    for (size_t i = begin; i < last && i < begin + kBatch; ++i) id_texts.push_back(docs[i].id + std::string(id_suffix));
    for (size_t i = begin; i < last && i < begin + kBatch; ++i) {
      ids.push_back(id_texts[i - begin]);
      contents.push_back(docs[i].content);
      titles.emplace_back(docs[i].title);
      metadatas.push_back(docs[i].metadata);
    }
    if (!add_batch_core(handle, ids, contents, titles, metadatas, std::nullopt).ok()) std::abort();
  }
}

// Writes the corpus as a store in `dir` through the store handle, as a user
// builds one: every document added with add_batch, then persisted, so that
// everything lies in snapshot.bin. Aborts on failure.
inline void write_corpus_store(const std::string& dir) {
  const std::vector<CorpusDoc>& docs = corpus_docs();
  Result<Brindlex, PendingException> opened = open_store(dir, BrindlexOptions{.auto_persist_wal = false});
  if (!opened.ok()) std::abort();
  Brindlex handle = std::move(opened).value();
  add_corpus_docs(handle, docs, 0, docs.size());
  if (!persist_store(handle).ok()) std::abort();
  close_handle(std::move(handle));
}

// The corpus store on disk (write_corpus_store): its directory, removed at
// exit, or "" when the corpus has fewer than 1000 documents.
inline std::string build_corpus_store() {
  if (corpus_docs().size() < 1000) return {};
  std::string dir = make_bench_dir();
  write_corpus_store(dir);
  return dir;
}

}  // namespace brindlex::bench
