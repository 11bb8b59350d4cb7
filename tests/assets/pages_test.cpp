/*
 * Checks how the page routes answer: which paths map to which stored files, the two kinds of 404
 * reply, the exact content security policy, and the preferences seed script. It also checks how a
 * page is rewritten to carry one nonce-tagged element of shim, seed and bridge, and how its bare
 * script tags get the nonce. The helpers read nonces back from tags and from the policy header,
 * and element() rebuilds the expected injected element, so each reply is compared with the same
 * functions that made it. Replies are also checked for a fresh 16-byte nonce each time and for the
 * lock page's content.
 */
#include "assets/pages.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <vector>

#include "base/ids.h"

namespace orvanta {
namespace {

// Builds a request with only the method and path set; the method defaults to GET.
Request get(std::string path, std::string method = "GET") {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  return request;
}

// A prefs source that yields no preferences, for tests that don't count its calls.
const UiPrefsSource kNoPrefs = [] { return UiPrefs{}; };

// The nonces of every "<script nonce=...>" tag, in order.
std::vector<std::string> tag_nonces(const std::string& body) {
  // Matches only an opening tag whose sole attribute is the nonce, so tags left untouched with
  // other attributes are not counted.
  static const std::regex tag(R"re(<script nonce="([^"]*)">)re");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), tag); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// Empty when the reply has no policy header or the header holds no nonce.
std::string csp_nonce(const Reply& reply) {
  static const std::regex nonce(R"re('nonce-([^']*)')re");
  std::smatch match;
  const std::string csp(find_header(reply.headers, "content-security-policy").value_or(""));
  return std::regex_search(csp, match, nonce) ? match[1].str() : "";
}

// The element the host injects: the shim, a newline, the seed for ui, a newline, then the bridge,
// all in one script tag with the given nonce.
std::string element(std::string_view nonce, const UiPrefs& ui) {
  return "<script nonce=\"" + std::string(nonce) + "\">" + std::string(page_shim_text()) + "\n" +
         prefs_seed(ui) + "\n" + std::string(page_bridge_text()) + "</script>";
}

TEST(Pages, RouteToKey) {
  const std::vector<std::pair<std::string_view, std::optional<std::string_view>>> cases = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/mfa", "mfa.html"},
      {"/recover", "recover.html"},
      {"/security", "security.html"},
      {"/licenses", "licenses.html"},
      {"/world-map.js", "world-map.js"},
      {"/orvanta-client.js", "orvanta-client.js"},
      {"/vendor/pdfjs/pdf.min.mjs", "vendor/pdfjs/pdf.min.mjs"},
      {"/vendor/pdfjs/pdf.worker.min.mjs", "vendor/pdfjs/pdf.worker.min.mjs"},
      {"/index.html", std::nullopt},
      {"/MFA", std::nullopt},
      {"mfa.html", std::nullopt},
      {"/mfa.html", std::nullopt},
      {"/mfa/", std::nullopt},
      {"//", std::nullopt},
      {"/vendor/pdfjs/LICENSE", std::nullopt},
      {"/locked", std::nullopt},
      {"/__prefs", std::nullopt},
  };
  // Only the extensionless page routes and the script paths map; the .html names, a trailing slash
  // and the license file have no route.
  for (const auto& [path, key] : cases) EXPECT_EQ(asset_key_for_path(path), key) << path;
}

TEST(Pages, UnknownPathsAre404NotFoundInPlainText) {
  for (std::string_view path :
       {"/index.html", "/MFA", "mfa.html", "/vendor/pdfjs/LICENSE", "/nope", "/Locked"}) {
    // Paths with no route answer "not found", unlike a routed file that the table lacks.
    const Reply reply = serve_asset(get(std::string(path)), FileTable(), kNoPrefs);
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body, "not found") << path;
    EXPECT_EQ(reply.headers, (Headers{{"content-type", "text/plain; charset=utf-8"}})) << path;
  }
}

TEST(Pages, AFileTheTableLacksIsAssetMissingFromBundle) {
  // A table over no files, so every routed path is routed but missing.
  const FileTable empty(std::span<const embedded::Blob>{});
  for (std::string_view path : {"/", "/world-map.js"}) {
    const Reply reply = serve_asset(get(std::string(path)), empty, kNoPrefs);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "asset missing from bundle");
    EXPECT_EQ(reply.headers, (Headers{{"content-type", "text/plain; charset=utf-8"}}));
  }
}

TEST(Pages, ContentSecurityPolicyIsExact) {
  // The nonce goes into script-src only; every other directive is fixed text.
  EXPECT_EQ(content_security_policy("AAAAAAAAAAAAAAAAAAAAAA=="),
            "default-src 'self'; script-src 'self' 'nonce-AAAAAAAAAAAAAAAAAAAAAA=='; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self'; "
            "connect-src 'self'; media-src 'self' blob:; frame-src 'self' blob:; "
            "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'");
}

TEST(Pages, PrefsSeed) {
  const std::string head =
      "(p=>{try{for(const k in p)if(localStorage.getItem(k)===null)localStorage.setItem(k,p[k]);}"
      "catch(_e){}})(";
  // An empty map still gives a call with an empty object.
  EXPECT_EQ(prefs_seed({}), head + "{});");
  // Keys come out sorted, orv-layout before orv-theme, not in the order given.
  EXPECT_EQ(prefs_seed({{"orv-theme", "dark"}, {"orv-layout", "grid"}}),
            head + R"({"orv-layout":"grid","orv-theme":"dark"});)");
  // No saved value can close the script element it sits in.
  EXPECT_EQ(prefs_seed({{"orv-side", "</script><b>\"x\""}}),
            head + R"({"orv-side":"\u003c/script>\u003cb>\"x\""});)");
  // Text that cannot be written as JSON seeds nothing.
  EXPECT_EQ(prefs_seed({{"orv-theme", "bad \xff byte"}}), head + "{});");
}

TEST(Pages, InjectPageScripts) {
  const std::string n = "bm9uY2Vub25jZW5vbmNlMQ==";
  const UiPrefs ui{{"orv-theme", "light"}};
  const std::string tag = "<script nonce=\"" + n + "\">";
  const std::string el = element(n, ui);
  struct Case {
    std::string page;
    std::string expected;
  };
  // A tag counts as bare only when written exactly as lowercase <script> with nothing before the
  // closing bracket, so "<script >" and "<SCRIPT>" stay untouched.
  const std::vector<Case> cases = {
      // Bare tags get the nonce; tags with attributes, any case, are left as they are.
      {"<html><head><title>t</title></head><body><script>a()</script>"
       "<script src=\"/x.js\"></script><script type=\"module\">b()</script>"
       "<SCRIPT>c()</SCRIPT><script >d()</script><script>e()</script></body></html>",
       "<html><head>" + el + "<title>t</title></head><body>" + tag +
           "a()</script>"
           "<script src=\"/x.js\"></script><script type=\"module\">b()</script>"
           "<SCRIPT>c()</SCRIPT><script >d()</script>" +
           tag + "e()</script></body></html>"},
      // Only the first bare <head> takes the element.
      {"<head><head>", "<head>" + el + "<head>"},
      // No bare <head>: the element comes first of all.
      {"<p>hi</p><script>x()</script>", el + "<p>hi</p>" + tag + "x()</script>"},
      {"<HEAD lang=\"en\"></HEAD>", el + "<HEAD lang=\"en\"></HEAD>"},
      {"", el},
  };
  for (const auto& c : cases) EXPECT_EQ(inject_page_scripts(c.page, n, ui), c.expected) << c.page;
}

TEST(Pages, InjectedElementHoldsShimSeedAndBridgeInOrder) {
  const std::string out = inject_page_scripts("<head>", "N", {{"orv-theme", "</script>"}});
  ASSERT_TRUE(out.starts_with("<head><script nonce=\"N\">"));
  ASSERT_TRUE(out.ends_with("</script>"));
  // 24 is the length of <head><script nonce="N"> (6 + 18) and 9 is the length of </script>, so
  // inner is what the element holds.
  const std::string inner = out.substr(24, out.size() - 24 - 9);
  EXPECT_EQ(inner, std::string(page_shim_text()) + "\n" + prefs_seed({{"orv-theme", "</script>"}}) +
                       "\n" + std::string(page_bridge_text()));
  // The one closing tag is the element's own.
  EXPECT_EQ(out.find("</script"), out.size() - 9);
  // The bridge ends with no newline, so the closing tag follows its last character directly.
  EXPECT_FALSE(page_bridge_text().ends_with('\n'));
}

TEST(Pages, PageReplyHeadersAndBody) {
  int copies = 0;
  const UiPrefsSource prefs = [&] {
    ++copies;
    return UiPrefs{{"orv-theme", "dark"}};
  };
  for (std::string_view path : {"/", "/mfa", "/recover", "/security", "/licenses"}) {
    const Reply reply = serve_asset(get(std::string(path)), FileTable(), prefs);
    ASSERT_EQ(reply.status, 200) << path;
    const std::string nonce = csp_nonce(reply);
    EXPECT_EQ(reply.headers, (Headers{{"cache-control", "no-store"},
                                      {"x-content-type-options", "nosniff"},
                                      {"referrer-policy", "no-referrer"},
                                      {"content-type", "text/html; charset=utf-8"},
                                      {"content-security-policy", content_security_policy(nonce)}}))
        << path;
    const std::string page = *FileTable().lookup(*asset_key_for_path(path));
    EXPECT_EQ(reply.body, inject_page_scripts(page, nonce, {{"orv-theme", "dark"}})) << path;
  }
  // Each of the five page replies reads the preferences exactly once.
  EXPECT_EQ(copies, 5);
}

TEST(Pages, ScriptReplyIsTheFileUnchangedWithoutPolicy) {
  int copies = 0;
  const UiPrefsSource prefs = [&] {
    ++copies;
    return UiPrefs{};
  };
  for (std::string_view path : {"/world-map.js", "/orvanta-client.js", "/vendor/pdfjs/pdf.min.mjs",
                                "/vendor/pdfjs/pdf.worker.min.mjs"}) {
    const Reply reply = serve_asset(get(std::string(path)), FileTable(), prefs);
    ASSERT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.headers, (Headers{{"cache-control", "no-store"},
                                      {"x-content-type-options", "nosniff"},
                                      {"referrer-policy", "no-referrer"},
                                      {"content-type", "application/javascript; charset=utf-8"}}))
        << path;
    EXPECT_TRUE(reply.body == *FileTable().lookup(*asset_key_for_path(path))) << path;
  }
  // Script replies never read the preferences.
  EXPECT_EQ(copies, 0);
}

TEST(Pages, EveryReplyDrawsANewNonce) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    const Reply page = serve_asset(get("/"), FileTable(), kNoPrefs);
    const Reply lock = lock_page();
    for (const Reply* reply : {&page, &lock}) {
      const std::string nonce = csp_nonce(*reply);
      // 16 random bytes encode to 24 base64 characters: five full groups of three bytes make 20,
      // and the last byte makes 4 with two padding signs.
      EXPECT_EQ(nonce.size(), 24u);
      const auto raw = base64_decode(nonce);
      ASSERT_TRUE(raw);
      EXPECT_EQ(raw->size(), 16u);
      // The policy and every rewritten tag of one reply carry the same nonce.
      const std::vector<std::string> tags = tag_nonces(reply->body);
      ASSERT_FALSE(tags.empty());
      for (const auto& tag : tags) EXPECT_EQ(tag, nonce);
      seen.insert(nonce);
    }
  }
  // Four rounds of two replies each: all 8 nonces differ.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(Pages, LockPage) {
  // The lock page is the same whether built directly or reached by POST to /locked, which is
  // served even with an empty prefs source.
  for (const Reply& reply : {lock_page(), serve_asset(get("/locked", "POST"), FileTable(), {})}) {
    ASSERT_EQ(reply.status, 200);
    const std::string nonce = csp_nonce(reply);
    // Unlike the other pages, the lock reply carries no referrer-policy header.
    EXPECT_EQ(reply.headers,
              (Headers{{"cache-control", "no-store"},
                       {"x-content-type-options", "nosniff"},
                       {"content-type", "text/html; charset=utf-8"},
                       {"content-security-policy", content_security_policy(nonce)}}));
    // The injected element, seeded with no preferences, then the page's own one script.
    EXPECT_NE(reply.body.find("<head>" + element(nonce, {})), std::string::npos);
    EXPECT_EQ(tag_nonces(reply.body).size(), 2u);
    for (std::string_view part :
         {"<title>Orvanta is locked</title>", "<h1>Orvanta is locked</h1>",
          "Unlock with your computer's login password to carry on where you left off.", "id=\"go\"",
          "id=\"msg\"", "id=\"out\"", ">Not you? Sign out<", "\"/__unlock\"", "\"/__forget\""}) {
      EXPECT_NE(reply.body.find(part), std::string::npos) << part;
    }
  }
}

TEST(Pages, AnyMethodIsServed) {
  // The method doesn't matter: POST to a page is served, and DELETE to an unknown path is still a
  // 404.
  EXPECT_EQ(serve_asset(get("/mfa", "POST"), FileTable(), kNoPrefs).status, 200);
  EXPECT_EQ(serve_asset(get("/nope", "DELETE"), FileTable(), kNoPrefs).status, 404);
}

}  // namespace
}  // namespace orvanta
