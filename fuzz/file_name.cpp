// safe_file_name: any bytes in, a name fit for the disk out, and the same name again when
// cleaned twice.
#include "base/file_names.h"
#include "base/text.h"
#include "fuzz.h"

namespace orvanta {
namespace {

bool control(char32_t cp) {
  return cp < 32 || (cp >= 127 && cp <= 159);
}

}  // namespace
}  // namespace orvanta

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta;
  const std::string name = safe_file_name(fuzz::text_of(data, size));

  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(name.size() <= kMaxFileNameBytes);
  FUZZ_CHECK(name != "." && name != "..");
  FUZZ_CHECK(name.front() != '.');
  FUZZ_CHECK(is_valid_utf8(name));
  FUZZ_CHECK(trim_unicode(name) == name);
  std::size_t pos = 0;
  while (pos < name.size()) {
    const char32_t cp = next_code_point(name, pos);
    FUZZ_CHECK(cp != '/' && cp != '\\');
    FUZZ_CHECK(!control(cp));
  }
  FUZZ_CHECK(safe_file_name(name) == name);
  return 0;
}
