// A secret store in a folder, one file (mode 0600) per service and account, so that a test
// program restarted over the same folder finds what the last run stored. Test-only: it keeps
// secrets in plain files. One process at a time.
#pragma once

#include <filesystem>

#include "platform/key_store.h"

namespace orvanta::testing {

class FileKeyStores final : public KeyStoreFactory {
 public:
  explicit FileKeyStores(std::filesystem::path folder);
  std::unique_ptr<KeyStore> open(KeychainItem item) override;

 private:
  std::filesystem::path folder_;
};

}  // namespace orvanta::testing
