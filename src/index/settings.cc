/*
 * Turns environment text into typed, bounded settings. A named reader at the bottom, such as
 * content_limit, hands its setting to env_bool, env_u64 or env_f64. These get trimmed text from
 * setting_text, which looks in the thread's innermost snapshot or, without one, in the live
 * environment. Malformed numbers fall back to the default without an error, and the named readers
 * then apply their own floors and caps. State that outlives a call is the thread's snapshot
 * pointer, the "C" locale and the defer-reclaim flag.
 */
#include "index/settings.h"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/unicode.h"
#include "common/utf8.h"

extern char** environ;

namespace brindlex {
namespace {

// Head of this thread's stack of snapshots, linked through previous_. Being thread-local, a
// snapshot does not cover other threads: their reads still go to getenv.
thread_local const EnvironmentSnapshot* t_snapshot = nullptr;

// The variable's value: from the thread's snapshot when it has one.
const char* environment_value(const char* name) {
  return t_snapshot != nullptr ? t_snapshot->value(name) : std::getenv(name);
}

}  // namespace

// Scans environ itself even when nested, so an inner snapshot sees the environment as it is now,
// not the outer snapshot's list.
EnvironmentSnapshot::EnvironmentSnapshot() : previous_(t_snapshot) {
  constexpr std::string_view prefix = kSettingPrefix;
  size_t n = 0;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // The first byte, compared inline, passes over almost every other
    // variable without a call.
    const char* text = *entry;
    if (text[0] != prefix[0] || std::strncmp(text, prefix.data(), prefix.size()) != 0) continue;
    if (n < kInline) {
      inline_[n] = text;
    } else {
      // The 17th entry moves the list: the first 16 are copied over so that spill_ alone holds all
      // of them, in order.
      if (n == kInline) spill_.assign(inline_, inline_ + kInline);
      spill_.push_back(text);
    }
    ++n;
  }
  // Set only after the loop, since push_back may reallocate spill_. The pointer may lead into this
  // very object, so a memberwise copy would point at the original's array.
  entries_ = n <= kInline ? inline_ : spill_.data();
  count_ = n;
  t_snapshot = this;
}

// Destroyed out of order, a snapshot would put back a pointer to one that is already gone.
EnvironmentSnapshot::~EnvironmentSnapshot() { t_snapshot = previous_; }

const char* EnvironmentSnapshot::value(const char* name) const {
  const size_t length = std::strlen(name);
  for (size_t i = 0; i < count_; ++i) {
    const char* entry = entries_[i];
    // The "=" test keeps a name from matching a longer one that begins with it. Equal prefixes
    // mean the entry has at least `length` characters, so entry[length] is readable. With
    // duplicates the first entry wins.
    if (std::strncmp(entry, name, length) == 0 && entry[length] == '=') return entry + length + 1;
  }
  return nullptr;
}

std::optional<std::string_view> setting_text(const char* name) {
  const char* raw = environment_value(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view s(raw);
  if (!is_valid_utf8(s)) return std::nullopt;
  return trim_white_space(s);
}

bool equals_ascii_lower(std::string_view s, std::string_view lower) {
  // The size test comes first because std::equal takes its length from s alone and would otherwise
  // run past `lower`.
  return s.size() == lower.size() && std::equal(s.begin(), s.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `s` is digits with an optional point (at least one digit in all)
// and an optional exponent of one or more digits after "e"/"E" and a sign.
bool is_decimal_number(std::string_view s) {
  size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // Accepts "5." and ".5" but not "." alone.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == exp_start) return false;
  }
  // Trailing text must be refused here, because parse_decimal does not check where from_chars
  // stopped.
  return i == s.size();
}

// The nearest double to a text that is_decimal_number accepted, with an
// optional leading "-". from_chars is exact but reports overflow and
// underflow without a value; strtod_l in the "C" locale (never plain strtod,
// whose decimal point follows the process locale) then gives the rounded
// infinity, zero or subnormal.
double parse_decimal(std::string_view s) {
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec == std::errc()) return value;
  // Created once on first use and kept for the life of the process.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // strtod_l needs a terminated string, which a view does not promise. "1e999" comes this way and
  // gives infinity.
  const std::string text(s);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

bool env_bool(const char* name, bool default_value) {
  std::optional<std::string_view> text = setting_text(name);
  if (!text) return default_value;
  for (std::string_view word : {"1", "on", "yes", "true"}) {
    if (equals_ascii_lower(*text, word)) return true;
  }
  return false;
}

uint64_t env_u64(const char* name, uint64_t default_value) {
  std::optional<std::string_view> text = setting_text(name);
  if (!text) return default_value;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // For an unsigned type from_chars takes digits only: a further sign, an
  // empty text and an overflow all fail.
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The pointer test refuses a partly numeric text: "12abc" parses as 12 but stops early, so the
  // default is returned.
  if (ec != std::errc() || ptr != s.data() + s.size()) return default_value;
  return value;
}

double env_f64(const char* name, double default_value) {
  std::optional<std::string_view> text = setting_text(name);
  if (!text) return default_value;
  std::string_view s = *text;
  bool negative = false;
  // Takes off one sign only; "+-5" leaves "-5", which is_decimal_number refuses. The removed "-"
  // still sits just before s in the same buffer, so the view can be widened by one to take it
  // back.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ascii_lower(s, "inf") || equals_ascii_lower(s, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  // copysign sets the sign bit directly, since the sign of a NaN after multiplication is not
  // dependable.
  if (equals_ascii_lower(s, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  if (!is_decimal_number(s)) return default_value;
  // from_chars reads the minus sign itself but refuses a plus.
  if (negative) s = std::string_view(s.data() - 1, s.size() + 1);
  return parse_decimal(s);
}

uint64_t saturating_f64_to_u64(double value) {
  if (!(value >= 1.0)) return 0;  // NaN too
  // Must precede the cast, which is undefined for values that do not fit. The largest double below
  // 2^64 is 2^64 - 2048, so whatever passes converts exactly after truncation.
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

bool env_bool(const Setting<bool>& setting) { return env_bool(setting.name, setting.default_value); }

uint64_t env_u64(const Setting<uint64_t>& setting) { return env_u64(setting.name, setting.default_value); }

double env_f64(const Setting<double>& setting) { return env_f64(setting.name, setting.default_value); }

// A setting of 200000000 gives 100000000, while 0 is kept and gives a limit of 0.
uint64_t content_limit() { return std::min(env_u64(kMaxContentBytesSetting), kMaxContentBytes); }

uint64_t field_limit() { return std::min(env_u64(kMaxFieldBytesSetting), kMaxFieldBytes); }

double capacity_growth() {
  double growth = env_f64(kCapacityGrowthSetting);
  // NaN needs its own test because NaN < 1.05 is false. There is no upper bound, so infinity
  // passes through.
  return std::isnan(growth) || growth < 1.05 ? 1.05 : growth;
}

uint64_t reverse_reuse_max_capacity() { return env_u64(kReverseReuseMaxCapacitySetting); }

uint64_t max_docs_file_bytes() { return env_u64(kMaxDocsFileBytesSetting); }

uint64_t max_side_file_bytes() { return env_u64(kMaxSideFileBytesSetting); }

uint64_t max_offset_slots() { return env_u64(kMaxOffsetSlotsSetting); }

Status check_size_limit(std::string_view file, uint64_t size, uint64_t limit) {
  // The limit is inclusive: a file of exactly `limit` bytes passes.
  if (size <= limit) return {};
  return IoError(IoErrorKind::InvalidData, std::string(file) + " exceeds sane limit: " + std::to_string(size) +
                                               " bytes > " + std::to_string(limit) + " bytes");
}

double fold_balance() {
  double balance = env_f64(kFoldBalanceSetting);
  // Returned before the clamp, whose ordering has no place for NaN. Otherwise 0 becomes 0.05 and
  // infinity becomes 1000.
  if (std::isnan(balance)) return balance;
  return std::clamp(balance, 0.05, 1000.0);
}

uint64_t fold_min_delta() { return std::max<uint64_t>(env_u64(kFoldMinDeltaSetting), 1); }

bool defer_reclaim_enabled() {
  // Concurrent first callers wait for one initialization. The value comes from the first caller's
  // snapshot if it has one, and later changes to the variable have no effect.
  static const bool enabled = env_bool(kDeferReclaimSetting);
  return enabled;
}

bool enable_wand() { return env_bool(kEnableWandSetting); }

bool disable_tf_postings() { return env_bool(kDisableTfPostingsSetting); }

bool disable_phrase_rerank() { return env_bool(kDisablePhraseRerankSetting); }

uint64_t phrase_rerank_mult() { return env_u64(kPhraseRerankMultSetting); }

uint64_t deferred_phrase_pool(uint64_t rerank_pool) {
  // The floor of 1 applies to the derived default only: unset with a pool of 0 gives 1, but a
  // variable set to 0 gives 0.
  return env_u64(kDeferredPhrasePoolSetting, std::max<uint64_t>(rerank_pool, 1));
}

}  // namespace brindlex
