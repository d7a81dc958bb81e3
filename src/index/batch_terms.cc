#include "index/batch_terms.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "common/hash.h"
#include "index/text.h"

namespace brindlex {
namespace {

// Below this many text bytes per thread a batch takes fewer threads: a
// thread's start costs about what tokenising this much text does.
constexpr uint64_t kMinBytesPerThread = uint64_t{256} << 10;

uint64_t text_bytes(const DocumentInput& doc) { return doc.content.size() + (doc.title ? doc.title->size() : 0); }

}  // namespace

std::string_view TermArena::copy(std::string_view text) {
  if (text.size() > left_) {
    const size_t size = std::max(kBlock, text.size());
    blocks_.push_back({std::make_unique<char[]>(size), size});
    next_ = blocks_.back().bytes.get();
    left_ = size;
  }
  std::memcpy(next_, text.data(), text.size());
  std::string_view copied(next_, text.size());
  next_ += text.size();
  left_ -= text.size();
  return copied;
}

void TermArena::clear() {
  if (!blocks_.empty() && blocks_.front().size != kBlock) blocks_.clear();
  if (blocks_.size() > 1) blocks_.resize(1);
  next_ = blocks_.empty() ? nullptr : blocks_.front().bytes.get();
  left_ = blocks_.empty() ? 0 : kBlock;
}

namespace {

// Where one document's counted terms lie in a buffer's terms.
struct Placement {
  size_t body_at = 0, body_n = 0, title_at = 0, title_n = 0;
  uint32_t length = 0;
};

Placement count_into(const DocumentInput& doc, TermCountBuffer& out) {
  thread_local absl::flat_hash_map<std::string_view, uint32_t, FxStringHash, SameBytes> seen;
  Placement placed;
  // Counts one text's terms; answers where they start in out.terms.
  auto count_text = [&](std::string_view text) {
    seen.clear();
    const size_t first = out.terms.size();
    for_each_term(text, [&](std::string_view term) {
      if (placed.length != UINT32_MAX) ++placed.length;
      auto it = seen.lazy_emplace(term, [&](const auto& ctor) {
        const std::string_view kept = out.arena.copy(term);
        ctor(kept, static_cast<uint32_t>(out.terms.size() - first));
        out.terms.push_back({kept, 0});
      });
      uint16_t& count = out.terms[first + it->second].count;
      if (count != UINT16_MAX) ++count;
    });
    return first;
  };
  placed.body_at = count_text(doc.content);
  placed.body_n = out.terms.size() - placed.body_at;
  placed.title_at = out.terms.size();
  if (doc.title && !doc.title->empty()) count_text(*doc.title);
  placed.title_n = out.terms.size() - placed.title_at;
  return placed;
}

DocumentTerms terms_at(const TermCountBuffer& buffer, const Placement& p) {
  const std::span<const CountedTerm> all(buffer.terms);
  return {all.subspan(p.body_at, p.body_n), all.subspan(p.title_at, p.title_n), p.length};
}

}  // namespace

DocumentTerms count_document_terms(const DocumentInput& doc, TermCountBuffer& out) {
  return terms_at(out, count_into(doc, out));
}

BatchTerms BatchTerms::count(std::span<const DocumentInput> docs, unsigned threads) {
  BatchTerms out;
  out.docs_.resize(docs.size());
  uint64_t total = 0;
  for (const DocumentInput& doc : docs) total += text_bytes(doc);
  const uint64_t by_size = std::max<uint64_t>(1, total / kMinBytesPerThread);
  const size_t runs = static_cast<size_t>(std::min<uint64_t>({uint64_t{std::max(1u, threads)}, by_size, docs.size()}));
  // Run r ends before the first document at which (r + 1) / runs of the
  // bytes lie behind.
  std::vector<size_t> ends;
  ends.reserve(runs + 1);
  uint64_t behind = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    behind += text_bytes(docs[i]);
    while (ends.size() + 1 < runs && behind * runs >= total * (ends.size() + 1)) ends.push_back(i + 1);
  }
  ends.push_back(docs.size());
  for (size_t r = 0; r < ends.size(); ++r) out.buffers_.push_back(std::make_unique<TermCountBuffer>());
  // A run's documents view its buffer once the buffer stops growing.
  auto count_run = [&](size_t r) {
    TermCountBuffer& buffer = *out.buffers_[r];
    const size_t first = r == 0 ? 0 : ends[r - 1];
    std::vector<Placement> placed;
    placed.reserve(ends[r] - first);
    for (size_t i = first; i < ends[r]; ++i) placed.push_back(count_into(docs[i], buffer));
    for (size_t i = first; i < ends[r]; ++i) out.docs_[i] = terms_at(buffer, placed[i - first]);
  };
  std::vector<std::thread> workers;
  workers.reserve(ends.size() - 1);
  size_t started = 1;
  for (; started < ends.size(); ++started) {
    try {
      workers.emplace_back(count_run, started);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the calling thread counts the rest
    }
  }
  count_run(0);
  for (size_t r = started; r < ends.size(); ++r) count_run(r);
  for (std::thread& w : workers) w.join();
  return out;
}

}  // namespace brindlex
