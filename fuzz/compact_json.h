// A strict reader for the reports' compact JSON: objects whose keys are strings and whose
// values are numbers or objects, with no white space anywhere. Anything else, including
// text after the closing brace, is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace blobscope::fuzz {

struct JsonValue {
    bool isObject = false;
    std::string number;  // the number's text, when not an object
    std::vector<std::pair<std::string, JsonValue>> members;

    // The member `key` as a whole number; nullopt when missing or not an integer.
    std::optional<long long> integer(std::string_view key) const;
    const JsonValue* member(std::string_view key) const;
};

// The parsed text, or nullopt with `error` saying where it went wrong.
std::optional<JsonValue> parseCompactJson(std::string_view text, std::string& error);

}  // namespace blobscope::fuzz
