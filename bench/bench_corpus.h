// The benchmark corpus: JSON lines with id, title, content and metadata, read
// from BENCH_CORPUS (default /tmp/bench-corpus/debian.jsonl) once per process.
// Empty when the file is absent; benchmarks that need it skip then.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/json.h"

namespace brindlex::bench {

struct CorpusDoc {
  std::string id;
  std::string title;
  std::string metadata;  // the metadata object as compact JSON text
  std::string content;
};

inline const std::vector<CorpusDoc>& corpus_docs() {
  static const std::vector<CorpusDoc>* docs = [] {
    auto* out = new std::vector<CorpusDoc>();
    const char* path = std::getenv("BENCH_CORPUS");
    std::ifstream in(path != nullptr ? path : "/tmp/bench-corpus/debian.jsonl");
    std::string line;
    JsonReader reader;
    while (std::getline(in, line)) {
      Result<JsonValue, JsonError> v = reader.parse(line);
      if (!v.ok() || !v->is_object()) continue;
      const JsonValue* id = v->find("id");
      const JsonValue* title = v->find("title");
      const JsonValue* content = v->find("content");
      const JsonValue* metadata = v->find("metadata");
      if (id == nullptr || !id->is_string()) continue;
      out->push_back({id->as_string(), title != nullptr && title->is_string() ? title->as_string() : "",
                      metadata != nullptr ? to_json(*metadata) : "{}",
                      content != nullptr && content->is_string() ? content->as_string() : ""});
    }
    return out;
  }();
  return *docs;
}

}  // namespace brindlex::bench
