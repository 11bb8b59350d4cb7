/*
 * Checks that a method or header is fit to put on the wire before it is sent.
 */
#include "http/client.h"

#include <algorithm>

namespace orvanta::http {
namespace {

// RFC 9110 tchar.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  // An empty name is not a token.
  return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

}  // namespace

bool is_valid_method(std::string_view method) {
  return is_token(method);
}

bool is_valid_header(std::string_view name, std::string_view value) {
  return is_token(name) && std::none_of(value.begin(), value.end(), [](char c) {
           const auto u = static_cast<unsigned char>(c);
           // Rejects every control byte except tab, and also DEL, so CR, LF and NUL cannot split
           // or cut a header.
           return (u < 0x20 && u != '\t') || u == 0x7f;
         });
}

}  // namespace orvanta::http
