// Serving the built-in pages and scripts, and the lock page. Every page reply carries its own
// content security policy with a fresh script nonce, and is rewritten so that its bare inline
// scripts carry that nonce and one host-made script (page shim, prefs seed, bridge) runs first.
// Any number of requests may be served at once from any thread; nothing is kept between them.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "assets/file_table.h"
#include "base/replies.h"
#include "base/result.h"

namespace orvanta {

// The saved interface preferences: the settings file's `ui` map, local-storage key to value.
using UiPrefs = std::map<std::string, std::string>;
// Returns a copy of the saved preferences, taken under their lock. Called once per page reply
// (never for scripts), from the request's thread.
using UiPrefsSource = std::function<UiPrefs()>;

inline constexpr std::string_view kPageType = "text/html; charset=utf-8";
inline constexpr std::string_view kScriptType = "application/javascript; charset=utf-8";

// The table file that a request path names ("/" and "" give "index.html", "/mfa" gives
// "mfa.html", "/world-map.js" gives "world-map.js", ...), or nothing: "/locked" (the lock page)
// and every other path. Exact, case-sensitive match.
std::optional<std::string_view> asset_key_for_path(std::string_view path);

// 16 bytes from the secure random source in standard Base64 (24 characters).
Result<std::string> new_script_nonce();

// The content-security-policy header value for a page with this nonce.
std::string content_security_policy(std::string_view nonce);

// The script that copies the saved preferences into the page's local storage where the page
// has no value of its own. Every '<' of the JSON is written \u003c; a map that cannot be
// written as JSON (text that is not UTF-8) seeds "{}".
std::string prefs_seed(const UiPrefs& ui);

// The host's fixed texts that the injected script element holds, around the prefs seed.
std::string_view page_shim_text();
std::string_view page_bridge_text();

// The page with the nonce in every bare "<script>" tag, and one script element carrying the
// nonce (shim, "\n", prefs seed, "\n", bridge) right after the first "<head>", or in front of
// the whole page when it has none. Tags with attributes are left alone.
std::string inject_page_scripts(std::string_view page, std::string_view nonce, const UiPrefs& ui);

// Any request that the router leaves to the page server, whatever its method: a page or
// script of the table (200), the lock page at "/locked", else plain-text 404 "not found"
// ("asset missing from bundle" when the table lacks the file or it does not decode).
Reply serve_asset(const Request& request, const FileTable& files, const UiPrefsSource& ui_prefs);

// The page server's answer to a path that names nothing: plain-text 404 "not found".
Reply not_found();

// The lock page, with its own nonce and the injected scripts seeded with no preferences. Used
// for "/locked" and by the router's lock gate.
Reply lock_page();

}  // namespace orvanta
