/*
 * Keeps one secret per KeychainItem in the desktop secret service through libsecret's synchronous
 * password calls. Items are matched by the "service" and "account" attributes of a fixed schema.
 * Each call blocks until the service answers, and open only builds the store without contacting
 * the service.
 */
#include "platform/linux/key_store_libsecret.h"

#include <libsecret/secret.h>

#include <cstring>

#include "base/text.h"
#include "platform/linux/glib_holders.h"

namespace orvanta::platform::linux_shell {
namespace {

const SecretSchema* schema() {
  // SECRET_SCHEMA_DONT_MATCH_NAME makes lookups match on the attributes alone, not on the schema
  // name stored with the item. The entry with a null name ends the attribute list.
  static const SecretSchema s = {"com.orvanta.desktop.KeyStore",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// A password returned by libsecret; secret_password_free zeroes it before freeing.
struct SecretFree {
  void operator()(gchar* p) const noexcept { secret_password_free(p); }
};
using SecretText = std::unique_ptr<gchar, SecretFree>;

class LibsecretKeyStore final : public KeyStore {
 public:
  explicit LibsecretKeyStore(KeychainItem item) : item_(std::move(item)) {}

  // A failed call, a missing item, or a stored value that isn't valid UTF-8 all come back as
  // nothing; the error slot frees any error unreported.
  std::optional<WipedString> load() override {
    ErrorSlot error;
    SecretText text(secret_password_lookup_sync(schema(), nullptr, error.out(), "service",
                                                item_.service.c_str(), "account",
                                                item_.account.c_str(), nullptr));
    if (!text) return std::nullopt;
    // The password comes back NUL-terminated, so its length is measured up to the first NUL.
    const std::string_view bytes(text.get(), std::strlen(text.get()));
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return WipedString(bytes);
  }

  Status save(std::string_view bytes) override {
    // libsecret takes a NUL-terminated text; keep the copy in a wiping buffer.
    const WipedString secret(bytes);
    ErrorSlot error;
    // The label shown for the item: service "mail" and account "main" give "mail (main)".
    const std::string label = item_.service + " (" + item_.account + ")";
    // With the same attributes in the default collection, libsecret updates the existing item
    // instead of adding a second one.
    if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                    secret.c_str(), nullptr, error.out(), "service",
                                    item_.service.c_str(), "account", item_.account.c_str(),
                                    nullptr)) {
      return fail("the secret store refused the item: " + error_text(error.take().get()));
    }
    return {};
  }

  // Failures and a missing item are both ignored, so removing twice has no further effect.
  void remove() override {
    ErrorSlot error;
    secret_password_clear_sync(schema(), nullptr, error.out(), "service", item_.service.c_str(),
                               "account", item_.account.c_str(), nullptr);
  }

  // Reports itself usable without probing the service.
  bool enabled() const override { return true; }

 private:
  KeychainItem item_;
};

}  // namespace

std::unique_ptr<KeyStore> LibsecretKeyStores::open(KeychainItem item) {
  return std::make_unique<LibsecretKeyStore>(std::move(item));
}

}  // namespace orvanta::platform::linux_shell
