// The prefs.json reader. Promises: what it accepts is a JSON object, and what it accepts
// survives being written and read again unchanged.
#include <nlohmann/json.hpp>

#include "fuzz.h"
#include "session/prefs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  const std::string_view text = fuzz::text_of(data, size);
  const std::optional<Prefs> prefs = parse_prefs(text);
  if (!prefs) return 0;

  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(!doc.is_discarded() && doc.is_object());

  const std::string written = serialize_prefs(*prefs);
  const std::optional<Prefs> again = parse_prefs(written);
  FUZZ_CHECK(again && *again == *prefs);
  FUZZ_CHECK(serialize_prefs(*again) == written);
  return 0;
}
