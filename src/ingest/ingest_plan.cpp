/*
 * Reads an upload plan from JSON into plain structs, then checks it against the requested file and
 * turns it into the job's fragments with decoded 32-byte keys; it also reads the finish request
 * and checks route segments and file node ids. parse_plan checks only shapes and types. check_plan
 * holds the rules about order, coverage, URLs, sizes and keys, and it wipes each fragment's Base64
 * key text in the plan as it passes it. parse_plan's failures name a field but never quote its
 * value.
 */
#include "ingest/ingest_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/ids.h"
#include "base/text.h"
#include "base/json.h"
#include "crypto/fragment_cipher.h"

namespace orvanta {
namespace {

constexpr std::string_view kIngestRoute = "/__ingest";

// A field by name (object form) or by position (array form).
const SecretJson* field(const SecretJson& value, const char* name, std::size_t index) {
  // An object is looked up by name and an array by position; any other kind gives null, which
  // required() reports as a plan of the wrong shape.
  if (value.is_object()) {
    const auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
  }
  if (value.is_array() && index < value.size()) return &value[index];
  return nullptr;
}

Result<const SecretJson*> required(const SecretJson& value, const char* name, std::size_t index) {
  if (!value.is_object() && !value.is_array()) return fail("a plan must be an object or an array");
  const SecretJson* f = field(value, name, index);
  if (!f) return fail(fmt::format("key '{}' not found", name));
  return f;
}

template <class T>
Result<T> unsigned_field(const SecretJson& value, const char* name, std::size_t index) {
  auto f = required(value, name, index);
  if (!f) return fail(f.error());
  const SecretJson& v = **f;
  // Accepts unsigned numbers and non-negative signed integers only, so -1 or 1.5 fails here.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    return fail(fmt::format("'{}' must be an unsigned integer", name));
  }
  const std::uint64_t n = v.get<std::uint64_t>();
  // Checked against the target type, so a sequence of 4294967296 read as uint32_t is out of range.
  if (n > std::numeric_limits<T>::max()) return fail(fmt::format("'{}' is out of range", name));
  return static_cast<T>(n);
}

Result<const SecretJson*> text_field(const SecretJson& value, const char* name, std::size_t index) {
  auto f = required(value, name, index);
  if (!f) return f;
  if (!(*f)->is_string()) return fail(fmt::format("'{}' must be a string", name));
  return f;
}

Result<UploadPlanFragment> parse_fragment(const SecretJson& value) {
  UploadPlanFragment out;
  // In array form a fragment is [sequence, offset, length, url, key].
  auto sequence = unsigned_field<std::uint32_t>(value, "sequence", 0);
  if (!sequence) return fail(sequence.error());
  auto offset = unsigned_field<std::uint64_t>(value, "offset", 1);
  if (!offset) return fail(offset.error());
  auto length = unsigned_field<std::uint64_t>(value, "length", 2);
  if (!length) return fail(length.error());
  auto url = text_field(value, "url", 3);
  if (!url) return fail(url.error());
  auto key = text_field(value, "key", 4);
  if (!key) return fail(key.error());
  out.sequence = *sequence;
  out.offset = *offset;
  out.length = *length;
  const auto& u = (*url)->get_ref<const SecretJson::string_t&>();
  out.url.assign(u.data(), u.size());
  const auto& k = (*key)->get_ref<const SecretJson::string_t&>();
  out.key.assign(k.data(), k.size());
  return out;
}

// A missing or non-string member gives an empty view; a found one points into value and lives only
// as long as it.
std::string_view text_or_empty(const nlohmann::json& value, const char* name) {
  const auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

Result<UploadPlan> parse_plan(const SecretJson& value) {
  UploadPlan plan;
  // In array form a plan is [file_id, size, fragment_count, aad_version, fragments].
  auto file_id = text_field(value, "file_id", 0);
  if (!file_id) return fail(file_id.error());
  const auto& id = (*file_id)->get_ref<const SecretJson::string_t&>();
  plan.file_id.assign(id.data(), id.size());
  auto size = unsigned_field<std::uint64_t>(value, "size", 1);
  if (!size) return fail(size.error());
  plan.size = *size;
  auto count = unsigned_field<std::uint32_t>(value, "fragment_count", 2);
  if (!count) return fail(count.error());
  plan.fragment_count = *count;
  auto aad = unsigned_field<std::uint32_t>(value, "aad_version", 3);
  if (!aad) return fail(aad.error());
  plan.aad_version = *aad;
  auto fragments = required(value, "fragments", 4);
  if (!fragments) return fail(fragments.error());
  if (!(*fragments)->is_array()) return fail("'fragments' must be an array");
  // The first bad fragment fails the whole plan.
  for (const SecretJson& f : **fragments) {
    auto fragment = parse_fragment(f);
    if (!fragment) return fail(fragment.error());
    plan.fragments.push_back(std::move(*fragment));
  }
  return plan;
}

Result<std::vector<std::unique_ptr<IngestFragment>>> check_plan(
    UploadPlan& plan, std::optional<std::uint64_t> requested,
    const std::function<bool(std::string_view)>& url_check, std::uint64_t max_fragment) {
  // A missing requested size fails at once, as does a fragment list whose length differs from
  // fragment_count.
  if (!requested || plan.size != *requested || plan.fragments.empty() ||
      plan.fragments.size() != plan.fragment_count) {
    return fail("plan doesn't match the file");
  }
  if (!is_hex_id(plan.file_id)) return fail("bad file id in plan");
  // Sorted by sequence through an index, so that the key buffers stay where they are.
  std::vector<std::size_t> order(plan.fragments.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting indices leaves the fragments, and their key buffers, in place. Duplicate sequences
  // keep their list order, but the check below then rejects them because the second cannot equal
  // its position.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return plan.fragments[a].sequence < plan.fragments[b].sequence;
  });
  std::vector<std::unique_ptr<IngestFragment>> out;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    UploadPlanFragment& f = plan.fragments[order[i]];
    // Sequences must run 0, 1, 2 and each offset must equal the lengths before it: lengths 10, 20,
    // 5 need offsets 0, 10, 30.
    if (f.sequence != i || f.offset != running) {
      return fail("plan fragments don't cover the file in order");
    }
    if (!url_check || !url_check(f.url)) return fail("plan contains a non-storage URL");
    // The key text is wiped whether or not it decodes; the decoded bytes are moved into WipedBytes
    // and the plain vector is zeroed before the length check can return.
    std::optional<std::vector<unsigned char>> decoded = base64_decode(f.key.view());
    f.key.wipe();
    if (!decoded) return fail("bad key in plan");
    WipedBytes key(decoded->begin(), decoded->end());
    secure_zero(decoded->data(), decoded->size());
    if (key.size() != 32) return fail("bad key length in plan");
    // Offsets must not wrap, and no fragment may run past the file.
    if (f.length > plan.size - running) {
      return fail("plan fragments don't add up to the file size");
    }
    if (f.length > max_fragment) return fail("plan fragment is too large for this device");
    auto fragment = std::make_unique<IngestFragment>();
    fragment->offset = f.offset;
    fragment->length = f.length;
    fragment->sequence = f.sequence;
    fragment->key = std::move(key);
    fragment->set_url(f.url);
    out.push_back(std::move(fragment));
    running += f.length;
  }
  // Catches plans that stop short, such as fragments summing to 90 of a 100-byte file.
  if (running != plan.size) return fail("plan fragments don't add up to the file size");
  // The associated data is built only to learn whether file_id, count and version are acceptable
  // to the cipher; the value is dropped.
  if (auto aad = crypto::fragment_aad(plan.file_id, 0, plan.fragment_count, plan.aad_version);
      !aad) {
    return fail(aad.error());
  }
  return out;
}

std::optional<FinishReq> parse_finish_request(std::string_view body) {
  const nlohmann::json value = json_or_null(body);
  if (!value.is_object()) return std::nullopt;
  FinishReq req;
  const auto name = value.find("name");
  if (name == value.end() || !name->is_string()) return std::nullopt;
  req.name = name->get<std::string>();
  // Missing or null leaves the field empty; any other non-string rejects the whole body.
  for (auto [key, out] : {std::pair{"parent", &req.parent}, std::pair{"path", &req.path}}) {
    const auto it = value.find(key);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  const auto version = value.find("version");
  // A version needs string node_id and base_sha256; device and session fall back to empty.
  if (version != value.end() && !version->is_null()) {
    if (!version->is_object()) return std::nullopt;
    const auto node = version->find("node_id");
    const auto base = version->find("base_sha256");
    if (node == version->end() || !node->is_string() || base == version->end() ||
        !base->is_string()) {
      return std::nullopt;
    }
    VersionTarget target;
    target.node_id = node->get<std::string>();
    target.base_sha256 = base->get<std::string>();
    target.device = std::string(text_or_empty(*version, "device"));
    target.session = std::string(text_or_empty(*version, "session"));
    req.version = std::move(target);
  }
  return req;
}

std::vector<std::string_view> ingest_segments(std::string_view path) {
  return segments_below(path, kIngestRoute);
}

bool is_file_node_id(std::string_view id) {
  // The check after the prefix is over an empty range for "fil_" alone, so that id passes.
  if (!id.starts_with("fil_")) return false;
  return std::all_of(id.begin() + 4, id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

}  // namespace orvanta
