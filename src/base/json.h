// JSON at the edges: reading the service's replies (and the pages' bodies) without letting the
// JSON library's exceptions out into a route, and documents that held keys, wiped.
//
// Every function here is noexcept or returns a Result: a reply that is not JSON, or JSON of the
// wrong shape, is a failure value with a short text. Texts never quote the document, so a
// failure can be logged even when the document held a key.
//
// Threads: plain functions, callable from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/wiped.h"

namespace orvanta {

// A parsed document whose every text (keys, values and the parser's own scratch) lives in
// memory that is zeroed before it is freed: for plan bodies and other replies that carry keys.
using SecretJson = nlohmann::basic_json<std::map, std::vector, WipedBase, bool, std::int64_t,
                                        std::uint64_t, double, WipingAllocator>;

// The deepest nesting of arrays and objects read: nothing exchanged is deeper than about 6, and
// copying, printing or comparing a document recurses once per level.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Whether the text nests arrays and objects deeper than kMaxJsonDepth (text in strings aside).
// Linear, without recursion, on any bytes.
bool json_too_deep(std::string_view text) noexcept;

// The document, or "invalid JSON at byte N" (for empty input, "empty JSON document"; for one
// nested deeper than kMaxJsonDepth, "JSON nested too deeply").
Result<nlohmann::json> parse_json(std::string_view text);
Result<SecretJson> parse_secret_json(std::string_view text);
// The document, or null when the text is not JSON or nested too deeply ("a body that is not JSON
// counts as null").
nlohmann::json json_or_null(std::string_view text) noexcept;

namespace detail {
// The library's message without its "[json.exception.…] " prefix.
std::string json_error_text(const std::exception& e);
}  // namespace detail

// value converted to T (its from_json), or the reason it does not fit ("type must be string,
// but is number", "key 'url' not found").
template <class T, class Json>
Result<T> json_as(const Json& value) {
  try {
    return value.template get<T>();
  } catch (const std::exception& e) {
    return fail(detail::json_error_text(e));
  }
}

// Members read leniently: the member's value when the value is an object with it and it has the
// type; else nothing.
std::optional<std::string> string_member(const nlohmann::json& value, std::string_view key);
std::optional<std::uint64_t> u64_member(const nlohmann::json& value, std::string_view key);
std::optional<bool> bool_member(const nlohmann::json& value, std::string_view key);

// Zeroes every text in the document, the keys of objects excepted (they are names, not
// secrets), then empties them, at any depth (without recursion). For a plain nlohmann::json that
// held a key.
void wipe_strings(nlohmann::json& document) noexcept;
void wipe_strings(SecretJson& document) noexcept;

}  // namespace orvanta
