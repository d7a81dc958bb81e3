/*
 * Turns a VacuumJournal into JSON text and back, and replaces or deletes the files that make a
 * vacuum's progress durable. Writing goes from record to text to a temporary that is renamed over
 * the target; reading goes from file to parsed JSON to a decoder that checks each field.
 * Enumerations travel as names, looked up in tables indexed by the enumerator's value. Stage
 * changes go through one routine that updates the caller's record, writes it and only then lets an
 * injected failure fire. The functions keep no state between calls, so the caller supplies the
 * locking and the order of the steps.
 */
#include "vacuum/journal.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <system_error>
#include <utility>

#include "common/file.h"
#include "common/json.h"
#include "common/store_files.h"
#include "index/settings.h"

namespace brindlex {
namespace {

// Indexed by the value of VacuumMode in both directions, so the order must match the enumerators.
// The strings are stored on disk: renaming one makes journals already written undecodable.
constexpr std::array<std::string_view, 2> kModeNames = {"Rewrite", "InPlace"};

// Position is the VacuumStage value, as with the modes: "WalReset" at index 8 decodes to stage 8.
// A new stage needs an entry at the same index here and in the failpoint names.
constexpr std::array<std::string_view, 9> kStageNames = {
    "Preparing",           "ReplacingFiles",   "SlotsCompacted", "CommitIntentWritten", "FilesReplaced", "CommitReady",
    "SnapshotTempWritten", "SnapshotReplaced", "WalReset",
};

constexpr std::array<std::string_view, 9> kFailpointNames = {
    "preparing",    "replacing-files",       "post-slot-compaction", "post-intent-write", "post-file-replace",
    "commit-ready", "snapshot-temp-written", "snapshot-replaced",    "wal-reset",
};

// The record's fields in declared order: the journal's member order and the
// element order of the array form.
constexpr std::array<std::string_view, 5> kFieldNames = {
    "mode", "stage", "created_at_epoch_ms", "original_capacity", "desired_capacity",
};

// A fault of the record's decoding, before its position is added.
template <class T>
using Decoded = Result<T, std::string>;

// Renders a value for an error message: scalars with their content, a number by its source text,
// and containers by kind alone.
std::string describe(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonKind::Number: return "number `" + std::string(value.number_text()) + "`";
    case JsonKind::String: {
      std::string out = "string ";
      append_json_string(out, value.as_string());
      return out;
    }
    case JsonKind::Array: return "sequence";
    case JsonKind::Object: return "map";
  }
  return {};
}

std::string invalid_type(const JsonValue& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

// A value of an enumeration: its name as a string, or an object whose one
// key is the name and whose value is null.
template <class E, size_t N>
Decoded<E> decode_variant(const JsonValue& value, const std::array<std::string_view, N>& names,
                          std::string_view type_name) {
  const std::string* name;
  if (value.is_string()) {
    name = &value.as_string();
  } else if (value.is_object()) {
    const JsonObject& object = value.as_object();
    // Checked before the key is read, which also keeps object[0] valid for an empty object.
    if (object.size() != 1) {
      return "invalid length " + std::to_string(object.size()) + ", expected map with a single key";
    }
    name = &object[0].key;
  } else {
    return invalid_type(value, "enum " + std::string(type_name));
  }
  for (size_t i = 0; i < N; ++i) {
    if (*name != names[i]) continue;
    // Reached only once the name has matched, so an unknown name is reported as such whatever its
    // value. {"Preparing":null} passes, {"Preparing":1} is an invalid type.
    if (value.is_object() && !value.as_object()[0].value.is_null()) {
      return invalid_type(value.as_object()[0].value, "unit variant");
    }
    // The table index is the enumerator's value; this cast is why the tables' order matters.
    return static_cast<E>(i);
  }
  std::string message = "unknown variant `" + *name + "`, expected one of ";
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) message += ", ";
    message += "`" + std::string(names[i]) + "`";
  }
  return message;
}

Decoded<uint64_t> decode_u64(const JsonValue& value) {
  if (!value.is_number()) return invalid_type(value, "u64");
  const std::string_view text = value.number_text();
  uint64_t n = 0;
  // Unsigned from_chars takes digits only, so a sign, fraction or exponent
  // stops it short of the end.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The error code catches overflow: 18446744073709551615 is accepted, one more is out of range.
  // The end check catches a partial match: "1.5" yields 1 but stops at the dot.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return "invalid value: number `" + std::string(text) + "`, expected u64";
  }
  return n;
}

// Brings both accepted forms to one array of pointers in declared order, then decodes each slot.
// The pointers refer into `value`, which must outlive the call. An absent key is reported before a
// bad value in an earlier field, because all the keys are looked up first.
Decoded<VacuumJournal> decode_journal(const JsonValue& value) {
  std::array<const JsonValue*, kFieldNames.size()> fields;
  if (value.is_object()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      fields[i] = value.find(kFieldNames[i]);
      if (fields[i] == nullptr) return "missing field `" + std::string(kFieldNames[i]) + "`";
    }
  } else if (value.is_array()) {
    const JsonArray& elements = value.as_array();
    if (elements.size() < fields.size()) {
      return "invalid length " + std::to_string(elements.size()) + ", expected struct VacuumJournal with 5 elements";
    }
    if (elements.size() > fields.size()) return std::string("trailing characters");
    for (size_t i = 0; i < fields.size(); ++i) fields[i] = &elements[i];
  } else {
    return invalid_type(value, "struct VacuumJournal");
  }
  VacuumJournal journal;
  BX_ASSIGN_OR_RETURN(journal.mode, decode_variant<VacuumMode>(*fields[0], kModeNames, "VacuumMode"));
  BX_ASSIGN_OR_RETURN(journal.stage, decode_variant<VacuumStage>(*fields[1], kStageNames, "VacuumStage"));
  BX_ASSIGN_OR_RETURN(journal.created_at_epoch_ms, decode_u64(*fields[2]));
  BX_ASSIGN_OR_RETURN(journal.original_capacity, decode_u64(*fields[3]));
  BX_ASSIGN_OR_RETURN(journal.desired_capacity, decode_u64(*fields[4]));
  return journal;
}

// An empty `out` means that no member has been written yet: the first call yields {"mode": and the
// next ,"stage":. The caller must start from an empty string and add the closing brace itself.
void append_member(std::string& out, std::string_view key) {
  out += out.empty() ? '{' : ',';
  append_json_string(out, key);
  out += ':';
}

// Deletes the file when it exists; the directory sync makes the deletion
// durable before the caller's next step (the intent must be gone for good
// before the journal goes, or a power cut could leave an intent alone).
Status remove_if_exists(const std::string& dir, std::string_view name) {
  const std::string path = store_file_path(dir, name);
  if (!vacuum_file_exists(path)) return {};
  BX_TRY(remove_file(path));
  return sync_dir(dir);
}

}  // namespace

// This and the two lookups below index without a range check, so the argument must be a declared
// enumerator.
std::string_view vacuum_mode_name(VacuumMode mode) { return kModeNames[static_cast<size_t>(mode)]; }

std::string_view vacuum_stage_name(VacuumStage stage) { return kStageNames[static_cast<size_t>(stage)]; }

std::string_view vacuum_failpoint_name(VacuumStage stage) { return kFailpointNames[static_cast<size_t>(stage)]; }

bool vacuum_file_exists(const std::string& path) { return metadata(path).ok(); }

// The slash search keeps a dot in a directory name from counting as an extension.
// "s.d/vacuum.intent.v2" gives "s.d/vacuum.intent.tmp", while "s.d/log" has its only dot before
// the name and gets the suffix appended. Paths that differ only in their extension share one
// temporary, so they must not be replaced at the same time.
std::string replace_tmp_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  if (dot != std::string::npos && dot > name_start) return path.substr(0, dot + 1) + "tmp";
  return path + std::string(kTmpSuffix);
}

Status replace_file_via_tmp(const std::string& path, std::string_view bytes) {
  return replace_file(path, replace_tmp_path(path), bytes);
}

std::string vacuum_journal_json(const VacuumJournal& journal) {
  std::string out;
  append_member(out, kFieldNames[0]);
  append_json_string(out, vacuum_mode_name(journal.mode));
  append_member(out, kFieldNames[1]);
  append_json_string(out, vacuum_stage_name(journal.stage));
  append_member(out, kFieldNames[2]);
  out += std::to_string(journal.created_at_epoch_ms);
  append_member(out, kFieldNames[3]);
  out += std::to_string(journal.original_capacity);
  append_member(out, kFieldNames[4]);
  out += std::to_string(journal.desired_capacity);
  out += '}';
  return out;
}

Result<VacuumJournal> parse_vacuum_journal(std::string_view text) {
  Result<JsonValue, JsonError> value = parse_json(text);
  if (!value.ok()) return IoError(IoErrorKind::InvalidData, value.error().to_string());
  Decoded<VacuumJournal> journal = decode_journal(*value);
  if (!journal.ok()) {
    // The text parsed, so it holds a value and only white space after it.
    const size_t last = text.find_last_not_of(" \t\n\r");
    // Decoding faults carry no position of their own, so they get that of the last non-space
    // character: for "{}" and a newline, the closing brace at offset 1.
    return IoError(IoErrorKind::InvalidData, json_error_at(text, last, std::move(journal).error()).to_string());
  }
  return *journal;
}

Status write_vacuum_journal(const std::string& dir, const VacuumJournal& journal) {
  return replace_file_via_tmp(store_file_path(dir, kVacuumJournalFile), vacuum_journal_json(journal));
}

Result<std::optional<VacuumJournal>> read_vacuum_journal(const std::string& dir) {
  const std::string path = store_file_path(dir, kVacuumJournalFile);
  // Testing first keeps absence apart from failure: no file gives an empty optional, while a file
  // that vanishes before the read gives the read's error.
  if (!vacuum_file_exists(path)) return std::optional<VacuumJournal>();
  BX_ASSIGN_OR_RETURN(std::string text, read_file(path));
  BX_ASSIGN_OR_RETURN(VacuumJournal journal, parse_vacuum_journal(text));
  return std::optional<VacuumJournal>(journal);
}

Result<bool> vacuum_journal_present(const std::string& dir) {
  // Decodes the whole record, so a corrupt journal is an error here, not `true`.
  BX_ASSIGN_OR_RETURN(const std::optional<VacuumJournal> journal, read_vacuum_journal(dir));
  return journal.has_value();
}

Status write_vacuum_intent(const std::string& dir) {
  return replace_file_via_tmp(store_file_path(dir, kVacuumIntentFile), kVacuumIntentContent);
}

Status remove_vacuum_intent(const std::string& dir) { return remove_if_exists(dir, kVacuumIntentFile); }

Status remove_vacuum_journal(const std::string& dir) { return remove_if_exists(dir, kVacuumJournalFile); }

Status vacuum_failpoint(VacuumStage stage) {
  const std::string_view name = vacuum_failpoint_name(stage);
  const std::optional<std::string_view> setting = setting_text(kVacuumFailStageSetting);
  // The failpoint names must stay lower case, since only the setting's case is ignored.
  if (!setting || !equals_ascii_lower(*setting, name)) return {};
  return IoError(IoErrorKind::Interrupted, "Injected vacuum failpoint at " + std::string(name));
}

Status mark_vacuum_stage(const std::string& dir, VacuumJournal& journal, VacuumStage stage) {
  journal.stage = stage;
  // A failed write returns here, before the failpoint, so an injected error implies that the stage
  // was recorded.
  BX_TRY(write_vacuum_journal(dir, journal));
  return vacuum_failpoint(stage);
}

}  // namespace brindlex
