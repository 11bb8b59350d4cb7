/*
 * Reads a retrieval plan from JSON held in wiped memory, taking each field only when it has the
 * exact type and range, then sorts the fragments and requires them to be the sequences 0 to
 * fragment_count - 1, each once. fetch_limit derives a fetch count from the plan's size and
 * fragment count.
 */
#include "download/plan.h"

#include "base/json.h"

#include <algorithm>
#include <limits>
#include <string>

namespace orvanta {
namespace {

using Doc = SecretJson;

constexpr std::string_view kNotAPlan = "unreadable plan: not a download plan";
constexpr std::string_view kCoverage =
    "unreadable plan: its fragments are not the sequences 0 to fragment_count - 1";

// Accepts a non-negative integer stored signed or unsigned; an absent key, a float, a string or a
// negative value returns false before out is written.
bool read_u64(const Doc& object, const char* key, std::uint64_t& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    out = it->get<std::uint64_t>();
    return true;
  }
  const auto v = it->get<std::int64_t>();
  if (v < 0) return false;
  out = static_cast<std::uint64_t>(v);
  return true;
}

// Refuses anything above 4294967295, so a value of 2^32 fails instead of wrapping to 0.
bool read_u32(const Doc& object, const char* key, std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!read_u64(object, key, v) || v > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

template <class Text>
bool read_text(const Doc& object, const char* key, Text& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  // The text is read as the document's wiped string type and copied into out straight from its
  // data and size.
  const auto& text = it->template get_ref<const WipedBase&>();
  out.assign(text.data(), text.size());
  return true;
}

}  // namespace

Result<Plan> parse_plan(std::string_view body) {
  // The document holds the fragment keys: every text of it lives in zeroed memory, and a
  // failure names no part of it.
  Result<Doc> parsed = parse_secret_json(body);
  if (!parsed || !parsed->is_object()) return fail(std::string(kNotAPlan));
  const Doc& doc = *parsed;

  Plan plan;
  if (!read_u64(doc, "size", plan.size) || !read_text(doc, "file_id", plan.file_id) ||
      !read_u32(doc, "fragment_count", plan.fragment_count)) {
    return fail(std::string(kNotAPlan));
  }
  // Absent keeps the empty default (no whole-file check); present but not a string fails.
  if (doc.contains("sha256") && !read_text(doc, "sha256", plan.sha256)) {
    return fail(std::string(kNotAPlan));
  }
  const auto fragments = doc.find("fragments");
  if (fragments == doc.end() || !fragments->is_array()) return fail(std::string(kNotAPlan));

  plan.fragments.reserve(fragments->size());
  for (const Doc& entry : *fragments) {
    if (!entry.is_object()) return fail(std::string(kNotAPlan));
    PlanFragment f;
    if (!read_u32(entry, "sequence", f.sequence) || !read_text(entry, "url", f.url) ||
        !read_text(entry, "key", f.key) || !read_text(entry, "nonce", f.nonce)) {
      return fail(std::string(kNotAPlan));
    }
    // Optional as well; stays 0 when absent.
    if (entry.contains("aad_version") && !read_u32(entry, "aad_version", f.aad_version)) {
      return fail(std::string(kNotAPlan));
    }
    plan.fragments.push_back(std::move(f));
  }

  // Sorting first lets fragments arrive in any order. With sequences 0, 1, 1 and fragment_count 3,
  // the sizes match, but index 2 holds sequence 1 and the loop below fails.
  std::stable_sort(
      plan.fragments.begin(), plan.fragments.end(),
      [](const PlanFragment& a, const PlanFragment& b) { return a.sequence < b.sequence; });
  // A file missing or repeating a fragment must never pass, even without a whole-file digest.
  if (plan.fragments.size() != plan.fragment_count) return fail(std::string(kCoverage));
  for (std::size_t i = 0; i < plan.fragments.size(); ++i) {
    if (plan.fragments[i].sequence != i) return fail(std::string(kCoverage));
  }
  return plan;
}

// Example: 1 GiB in 64 fragments gives an average of 16 MiB, a budget of 16, and a limit of 16. 4
// GiB in 8 fragments gives a budget of 0, raised to 4, so the limit is 4. Size 0 makes the average
// 1, so the limit is min(16, fragments).
std::size_t fetch_limit(std::uint64_t size, std::size_t fragments) {
  if (fragments == 0) return 1;
  const std::uint64_t average = std::max<std::uint64_t>(1, size / fragments);
  const std::uint64_t budget = (std::uint64_t{256} << 20) / average;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>({16, fragments, std::max<std::uint64_t>(4, budget)}));
}

}  // namespace orvanta
