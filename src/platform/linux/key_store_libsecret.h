// The secret store on the Secret Service (GNOME Keyring, KWallet, ...) through libsecret: one
// item per service name and account, under the schema "com.orvanta.desktop.KeyStore" with the
// attributes "service" and "account". Blocking; any thread but the GTK main thread.
#pragma once

#include "platform/key_store.h"

namespace orvanta::platform::linux_shell {

class LibsecretKeyStores final : public KeyStoreFactory {
 public:
  std::unique_ptr<KeyStore> open(KeychainItem item) override;
};

}  // namespace orvanta::platform::linux_shell
