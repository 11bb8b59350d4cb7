/*
 * Answers page-server requests from the embedded table. serve_asset maps the path through
 * kPageRoutes and unpacks the file, then returns scripts unchanged. For HTML it draws a fresh
 * nonce, builds the content-security-policy header from it and reads the preferences. It then
 * rewrites the page with inject_page_scripts, which adds the nonce to bare inline scripts and
 * inserts the host's element (shim, prefs seed, bridge) after "<head>". lock_page follows the same
 * page path with the host's lock.html and no preferences.
 */
#include "assets/pages.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "assets/embedded.h"
#include "base/ids.h"
#include "base/log.h"

namespace orvanta {
namespace {

// A text of ui/host/, without the line break that ends the file: the injected element closes
// right after the bridge.
std::string_view host_text(std::string_view name) {
  // Linear search; a name that is absent gives an empty view, so the injected element then simply
  // lacks that text.
  for (const auto& blob : embedded::host_texts()) {
    if (blob.name != name) continue;
    std::string_view text(reinterpret_cast<const char*>(blob.bytes.data()), blob.bytes.size());
    while (text.ends_with('\n') || text.ends_with('\r')) text.remove_suffix(1);
    return text;
  }
  return {};
}

// Paths must match a route exactly; "" and "/" both give the index page.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kPageRoutes{{
    {"", "index.html"},
    {"/", "index.html"},
    {"/mfa", "mfa.html"},
    {"/recover", "recover.html"},
    {"/security", "security.html"},
    {"/licenses", "licenses.html"},
    {"/world-map.js", "world-map.js"},
    {"/orvanta-client.js", "orvanta-client.js"},
    {"/vendor/pdfjs/pdf.min.mjs", "vendor/pdfjs/pdf.min.mjs"},
    {"/vendor/pdfjs/pdf.worker.min.mjs", "vendor/pdfjs/pdf.worker.min.mjs"},
}};

constexpr std::string_view kLockedPath = "/locked";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Without a nonce no page can be served safely; the random source failing is not expected.
Reply nonce_failure(const std::string& error) {
  log::error(log::Target::root, "page nonce: {}", error);
  return text_response(500, "the secure random source failed");
}

}  // namespace

std::optional<std::string_view> asset_key_for_path(std::string_view path) {
  for (const auto& [route, key] : kPageRoutes) {
    if (route == path) return key;
  }
  return std::nullopt;
}

Result<std::string> new_script_nonce() {
  std::array<unsigned char, 16> raw{};
  // A failure of the random source becomes this result's error; 16 bytes encode to 24 Base64
  // characters.
  if (auto drawn = random_bytes(raw); !drawn) return fail(drawn.error());
  return base64_encode(raw);
}

std::string content_security_policy(std::string_view nonce) {
  return fmt::format(
      "default-src 'self'; script-src 'self' 'nonce-{}'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; font-src 'self'; connect-src 'self'; "
      "media-src 'self' blob:; frame-src 'self' blob:; object-src 'none'; base-uri 'self'; "
      "form-action 'self'; frame-ancestors 'none'",
      nonce);
}

std::string prefs_seed(const UiPrefs& ui) {
  std::string json;
  try {
    // dump throws on text that is not valid UTF-8; the catch then seeds an empty object.
    json = nlohmann::json(ui).dump();
  } catch (const nlohmann::json::exception&) {
    json = "{}";
  }
  replace_all(json, "<", "\\u003c");
  // Only keys that local storage lacks are written, and any storage error is swallowed so the rest
  // of the element still runs.
  return "(p=>{try{for(const k in p)if(localStorage.getItem(k)===null)"
         "localStorage.setItem(k,p[k]);}catch(_e){}})(" +
         json + ");";
}

std::string_view page_shim_text() {
  return host_text("shim.js");
}
std::string_view page_bridge_text() {
  return host_text("bridge.js");
}

std::string inject_page_scripts(std::string_view page, std::string_view nonce, const UiPrefs& ui) {
  const std::string opening = fmt::format("<script nonce=\"{}\">", nonce);
  std::string out(page);
  // The bare tags are rewritten before the element is built, so "<script>" text inside the shim or
  // bridge is not changed.
  replace_all(out, "<script>", opening);

  std::string element = opening;
  element += page_shim_text();
  element += '\n';
  element += prefs_seed(ui);
  element += '\n';
  element += page_bridge_text();
  element += "</script>";

  constexpr std::string_view head = "<head>";
  const std::size_t at = out.find(head);
  // Only the first "<head>" counts; a page without one gets the element at offset 0.
  out.insert(at == std::string::npos ? 0 : at + head.size(), element);
  return out;
}

Reply not_found() {
  return text_response(404, "not found");
}

Reply serve_asset(const Request& request, const FileTable& files, const UiPrefsSource& ui_prefs) {
  // "/locked" is checked first because it is not a table route.
  if (request.path == kLockedPath) return lock_page();
  const std::optional<std::string_view> key = asset_key_for_path(request.path);
  if (!key) return not_found();
  std::optional<std::string> bytes = files.lookup(*key);
  // A distinct body separates a routed file that is absent or undecodable from an unknown path.
  if (!bytes) return text_response(404, "asset missing from bundle");

  Reply reply{200,
              {{"cache-control", "no-store"},
               {"x-content-type-options", "nosniff"},
               {"referrer-policy", "no-referrer"}},
              {}};
  // Non-HTML files are sent as stored, with no nonce or policy header.
  if (!key->ends_with(".html")) {
    reply.headers.emplace_back("content-type", kScriptType);
    reply.body = std::move(*bytes);
    return reply;
  }
  const Result<std::string> nonce = new_script_nonce();
  if (!nonce) return nonce_failure(nonce.error());
  // An empty source function gives no preferences; the source is called only for pages.
  const UiPrefs ui = ui_prefs ? ui_prefs() : UiPrefs{};
  reply.headers.emplace_back("content-type", kPageType);
  reply.headers.emplace_back("content-security-policy", content_security_policy(*nonce));
  reply.body = inject_page_scripts(*bytes, *nonce, ui);
  return reply;
}

Reply lock_page() {
  // Each lock page draws its own nonce, so its policy matches only its own script element.
  const Result<std::string> nonce = new_script_nonce();
  if (!nonce) return nonce_failure(nonce.error());
  return Reply{200,
               {{"cache-control", "no-store"},
                {"x-content-type-options", "nosniff"},
                {"content-type", std::string(kPageType)},
                {"content-security-policy", content_security_policy(*nonce)}},
               inject_page_scripts(host_text("lock.html"), *nonce, {})};
}

}  // namespace orvanta
