// The fast path of contains_phrase (text.h) over plain ASCII texts. Internal
// to the text units.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex::text_internal {

// contains_phrase decided in one pass over the bytes without copying, when
// that is certain from them alone: the phrase's terms are plain words
// (phrase_of_plain_words) and the text is plain ASCII (is_plain_ascii).
// Nothing otherwise.
std::optional<bool> ascii_contains_phrase(std::string_view text, const std::vector<std::string>& phrase);

}  // namespace brindlex::text_internal
