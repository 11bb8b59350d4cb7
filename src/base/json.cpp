/*
 * Turns JSON text into plain or wiped-memory documents, reads typed members leniently and wipes a
 * document's strings. Each parse first rejects blank text, then runs the linear json_too_deep
 * scan, and only then hands the text to the library's recursive parser, so that parser never meets
 * a document deeper than kMaxJsonDepth. Library exceptions end as failure values or null and never
 * leave these functions.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <vector>

namespace orvanta {
namespace {

template <class Json>
Result<Json> parse_as(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return fail("empty JSON document");
  }
  if (json_too_deep(text)) return fail("JSON nested too deeply");
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The library's message quotes what it last read; this one never does.
    return fail(fmt::format("invalid JSON at byte {}", e.byte));
  } catch (const std::exception&) {
    return fail("invalid JSON");
  }
}

// Walks the document with a stack of its own, so no depth reaches the thread's stack.
template <class Json>
void wipe_all(Json& document) noexcept {
  std::vector<Json*> pending{&document};
  while (!pending.empty()) {
    Json& value = *pending.back();
    pending.pop_back();
    if (value.is_string()) {
      auto& text = value.template get_ref<typename Json::string_t&>();
      // The whole capacity is zeroed, not just the size, since bytes of longer earlier contents
      // may still sit past the end.
      secure_zero(text.data(), text.capacity());
      text.clear();
    } else if (value.is_object() || value.is_array()) {
      // Iterating an object visits its values only, which is why object keys are left as they are.
      for (auto& child : value) pending.push_back(&child);
    }
  }
}

template <class T>
std::optional<T> member(const nlohmann::json& value, std::string_view key,
                        bool (nlohmann::json::*has_type)() const noexcept) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  // The type is checked before get<T>, so get never throws: for u64_member a value of -1 or 1.5
  // gives nothing.
  if (it == value.end() || !((*it).*has_type)()) return std::nullopt;
  return it->get<T>();
}

}  // namespace

bool json_too_deep(std::string_view text) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Example: [{"a":"}}"}] reaches depth 2; the braces inside the string change nothing.
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

namespace detail {
std::string json_error_text(const std::exception& e) {
  std::string_view text = e.what();
  // E.g. "[json.exception.type_error.302] type must be string" becomes "type must be string"; a
  // message without "] " is kept whole.
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}
}  // namespace detail

Result<nlohmann::json> parse_json(std::string_view text) {
  return parse_as<nlohmann::json>(text);
}

Result<SecretJson> parse_secret_json(std::string_view text) {
  return parse_as<SecretJson>(text);
}

nlohmann::json json_or_null(std::string_view text) noexcept {
  if (json_too_deep(text)) return nullptr;
  // With exceptions off, the library returns a discarded value on bad input, which is turned into
  // null below.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return nullptr;
  return value;
}

std::optional<std::string> string_member(const nlohmann::json& value, std::string_view key) {
  return member<std::string>(value, key, &nlohmann::json::is_string);
}

std::optional<std::uint64_t> u64_member(const nlohmann::json& value, std::string_view key) {
  return member<std::uint64_t>(value, key, &nlohmann::json::is_number_unsigned);
}

std::optional<bool> bool_member(const nlohmann::json& value, std::string_view key) {
  return member<bool>(value, key, &nlohmann::json::is_boolean);
}

void wipe_strings(nlohmann::json& document) noexcept {
  wipe_all(document);
}

void wipe_strings(SecretJson& document) noexcept {
  wipe_all(document);
}

}  // namespace orvanta
