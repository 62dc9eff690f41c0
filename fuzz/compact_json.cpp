/*
 * Parses a report by recursive descent, with one character of lookahead and no backtracking, into
 * a tree that member() and integer() then search. value() picks object() or number() by the next
 * character, and object() calls value() again for each member. A step that fails returns false,
 * its callers pass that up at once, and parseCompactJson hands out the message the reader kept.
 * Numbers stay as text until integer() converts them.
 */
#include "compact_json.h"

#include <cctype>
#include <cstdlib>

namespace blobscope::fuzz {
namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool value(JsonValue& out, int depth) {
        // The root is depth 0, so a value nine levels down is refused, even a plain number. This
        // bounds the recursion.
        if (depth > 8) return fail("nested too deeply");
        if (peek() == '{') return object(out, depth);
        return number(out.number);
    }

    bool atEnd() const { return at_ == text_.size(); }
    bool fail(const std::string& what) {
        if (error_.empty()) error_ = what + " at offset " + std::to_string(at_);
        return false;
    }
    const std::string& error() const { return error_; }

private:
    // The end of the text reads as '\0', which no take() asks for, so callers need no end check of
    // their own.
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    bool take(char c) {
        if (peek() != c) return false;
        ++at_;
        return true;
    }

    bool object(JsonValue& out, int depth) {
        out.isObject = true;
        take('{');
        // An empty object ends here. After a comma the loop demands another key, so {"a":1,} is
        // refused.
        if (take('}')) return true;
        do {
            std::string key;
            if (!string(key)) return false;
            if (!take(':')) return fail("expected ':'");
            JsonValue member;
            if (!value(member, depth + 1)) return false;
            out.members.emplace_back(std::move(key), std::move(member));
        } while (take(','));
        return take('}') || fail("expected ',' or '}'");
    }

    // Keys of these reports never need escapes; a backslash or control character is refused.
    bool string(std::string& out) {
        if (!take('"')) return fail("expected a key");
        while (at_ < text_.size() && text_[at_] != '"') {
            const unsigned char c = static_cast<unsigned char>(text_[at_]);
            if (c < 0x20 || c == '\\' || c > 0x7e) return fail("unexpected character in key");
            out += char(c);
            ++at_;
        }
        return take('"') || fail("unterminated key");
    }

    bool digits() {
        const size_t start = at_;
        while (std::isdigit(static_cast<unsigned char>(peek()))) ++at_;
        return at_ > start;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number(std::string& out) {
        const size_t start = at_;
        take('-');
        if (take('0')) {
            if (std::isdigit(static_cast<unsigned char>(peek()))) return fail("leading zero");
        } else if (!digits()) {
            return fail("expected a number or '{'");
        }
        if (take('.') && !digits()) return fail("expected digits after '.'");
        if (take('e') || take('E')) {
            if (!take('+')) take('-');
            if (!digits()) return fail("expected exponent digits");
        }
        out.assign(text_.substr(start, at_ - start));
        return true;
    }

    std::string_view text_;
    size_t at_ = 0;
    std::string error_;
};

}  // namespace

const JsonValue* JsonValue::member(std::string_view key) const {
    // With a repeated key the first one wins.
    for (const auto& [name, value] : members) {
        if (name == key) return &value;
    }
    return nullptr;
}

std::optional<long long> JsonValue::integer(std::string_view key) const {
    const JsonValue* value = member(key);
    if (value == nullptr || value->isObject || value->number.empty()) return std::nullopt;
    // Only digits and a minus sign pass, so 1.5 and 1e3 both give nullopt. A value beyond long
    // long is clamped by strtoll to the nearest limit.
    for (char c : value->number) {
        if (c != '-' && !std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return std::strtoll(value->number.c_str(), nullptr, 10);
}

std::optional<JsonValue> parseCompactJson(std::string_view text, std::string& error) {
    Reader reader(text);
    JsonValue root;
    // value() would take a bare number as the root, so that is refused first. Empty text goes on
    // and fails in number().
    if (!text.empty() && text[0] != '{') {
        error = "a report must be an object";
        return std::nullopt;
    }
    if (!reader.value(root, 0) || (!reader.atEnd() && !reader.fail("text after the object"))) {
        error = reader.error();
        return std::nullopt;
    }
    return root;
}

}  // namespace blobscope::fuzz
