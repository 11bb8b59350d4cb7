// An in-memory secret store shared by every store it opens, keyed like the real one by
// service and account. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/key_store.h"

namespace orvanta::testing {

class MemoryKeyStores final : public KeyStoreFactory {
 public:
  std::unique_ptr<KeyStore> open(KeychainItem item) override;

  std::optional<std::string> get(const KeychainItem& item) const;
  void put(const KeychainItem& item, std::string bytes);
  std::size_t size() const;
  // Makes saves fail with this text.
  void fail_saves(std::optional<std::string> message);

 private:
  friend class MemoryKeyStore;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<std::string> save_error_;
};

}  // namespace orvanta::testing
