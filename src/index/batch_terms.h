// The terms of a batch of documents, counted before the insert and on
// several threads: tokenising and counting is most of an insert's work, and
// it reads nothing of the index, so it runs before the index lock is taken
// (and with the interpreter lock released). The insert then only looks up
// each distinct term of a document once, in the same order as if it had
// tokenised the document itself, so the index and every file it writes are
// the same for every thread count.
//
// Pure: no lock needed; the counted terms view blocks the BatchTerms owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "index/insert_delete.h"

namespace brindlex {

// Term texts in blocks that never move, so that views of them stay valid
// while more are copied. The first block is kept across clear(): a single
// add would otherwise allocate and free one each time.
class TermArena {
 public:
  std::string_view copy(std::string_view text);
  void clear();

 private:
  static constexpr size_t kBlock = size_t{1} << 16;
  struct Block {
    std::unique_ptr<char[]> bytes;
    size_t size;
  };
  std::vector<Block> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

// One distinct term of a text and its number of occurrences there,
// saturating at 65,535.
struct CountedTerm {
  std::string_view term;
  uint16_t count;
};

// A document's terms: those of the content, then those of the title (none
// for an empty or missing title), each text's in the order of their first
// occurrence, and the document's length, the terms of both counted with
// repeats, saturating.
struct DocumentTerms {
  std::span<const CountedTerm> body;
  std::span<const CountedTerm> title;
  uint32_t length = 0;
};

// Where counted terms go: the terms and the blocks of their texts.
struct TermCountBuffer {
  TermArena arena;
  std::vector<CountedTerm> terms;

  void clear() {
    arena.clear();
    terms.clear();
  }
};

// Counts the terms of one document into `out`, appending to its terms; the
// answer's spans view out.terms, valid until it next grows or is cleared.
DocumentTerms count_document_terms(const DocumentInput& doc, TermCountBuffer& out);

// The counted terms of every document of a batch, in batch order.
class BatchTerms {
 public:
  // Counts on up to `threads` threads (the calling one among them), each
  // taking a run of adjacent documents of about equal text size; a small
  // batch takes fewer threads. The answer does not depend on `threads`.
  static BatchTerms count(std::span<const DocumentInput> docs, unsigned threads);

  size_t size() const { return docs_.size(); }
  const DocumentTerms& operator[](size_t i) const { return docs_[i]; }

 private:
  std::vector<std::unique_ptr<TermCountBuffer>> buffers_;
  std::vector<DocumentTerms> docs_;
};

}  // namespace brindlex
