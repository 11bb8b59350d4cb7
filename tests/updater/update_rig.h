// The updater against the fake feed: a signer made now, the feed on loopback TLS, a client
// that trusts only the fake's CA, and helpers that publish a signed (or spoiled) update.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "fake_service/update_feed.h"
#include "fakes/eventually.h"
#include "fakes/temp_dir.h"
#include "http/curl/curl_client.h"
#include "updater/feed.h"

namespace orvanta::testing {

inline constexpr std::string_view kFeedPath = "/desktop/stable/latest.json";
inline constexpr std::string_view kPackagePath = "/desktop/packages/orvanta-desktop";

// What one published update is made of; each field can be spoiled on its own.
struct Published {
  std::string feed_version = "1.0.5";
  std::optional<std::string> signed_version = "1.0.5";
  std::optional<std::string> signed_platform = std::string(updater::kPlatform);
  std::string platform = std::string(updater::kPlatform);  // the feed's entry
  std::string notes = "Faster uploads.";
  std::string url;  // empty: the fake's package address
  std::string package = "the new program";
  std::string served;                                              // empty: the package itself
  std::function<std::string(const std::string& signature)> spoil;  // changes the signature
  const TestSigner* signer = nullptr;                              // none: the rig's signer
};

struct UpdateRig {
  TempDir dir;
  UpdateFeed feed{dir.path()};
  TestSigner signer;

  std::string package_url() const {
    return feed.base() + std::string(kPackagePath.substr(std::string_view("/desktop").size()));
  }

  std::shared_ptr<http::HttpClient> client() const {
    http::ClientOptions options;
    options.transport = {feed.ca_file().string(), feed.connect_to()};
    return http::make_curl_client(options).value();
  }

  void publish(const Published& p) {
    const TestSigner& by = p.signer ? *p.signer : signer;
    std::string signature =
        by.sign(p.package, trusted_comment(p.signed_version, p.signed_platform));
    if (p.spoil) signature = p.spoil(signature);
    const nlohmann::json feed_json{
        {"version", p.feed_version},
        {"notes", p.notes},
        {"pub_date", "2026-12-01T00:00:00Z"},
        {"platforms",
         {{p.platform,
           {{"url", p.url.empty() ? package_url() : p.url}, {"signature", signature}}}}}};
    feed.publish(std::string(kFeedPath), feed_json.dump());
    feed.publish(std::string(kPackagePath), p.served.empty() ? p.package : p.served);
  }
};

}  // namespace orvanta::testing
