/*
 * Hands out MemoryKeyStore views onto one shared map held in MemoryKeyStores, keyed by service and
 * account. Every store opened for the same item therefore sees the same bytes. All reads and
 * writes take the factory's mutex. A store holds a reference to its factory, so the factory must
 * outlive it.
 */
#include "fakes/memory_key_store.h"

#include "base/text.h"

namespace orvanta::testing {

class MemoryKeyStore final : public KeyStore {
 public:
  MemoryKeyStore(MemoryKeyStores& all, KeychainItem item) : all_(all), item_(std::move(item)) {}

  std::optional<WipedString> load() override {
    auto bytes = all_.get(item_);
    // Missing bytes and bytes that are not valid UTF-8 both load as nothing. put() accepts any
    // bytes, so a test can plant invalid ones to check this.
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return WipedString(std::string_view(*bytes));
  }
  Status save(std::string_view bytes) override {
    std::lock_guard lock(all_.mutex_);
    // While fail_saves holds a message, every save fails with that message and the stored bytes
    // stay unchanged.
    if (all_.save_error_) return fail(*all_.save_error_);
    all_.items_[{item_.service, item_.account}] = std::string(bytes);
    return {};
  }
  void remove() override {
    std::lock_guard lock(all_.mutex_);
    all_.items_.erase({item_.service, item_.account});
  }
  bool enabled() const override { return true; }

 private:
  MemoryKeyStores& all_;
  KeychainItem item_;
};

std::unique_ptr<KeyStore> MemoryKeyStores::open(KeychainItem item) {
  return std::make_unique<MemoryKeyStore>(*this, std::move(item));
}

std::optional<std::string> MemoryKeyStores::get(const KeychainItem& item) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find({item.service, item.account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryKeyStores::put(const KeychainItem& item, std::string bytes) {
  std::lock_guard lock(mutex_);
  items_[{item.service, item.account}] = std::move(bytes);
}

std::size_t MemoryKeyStores::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void MemoryKeyStores::fail_saves(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  save_error_ = std::move(message);
}

}  // namespace orvanta::testing
