// The secret store behind the session cookie, the device record and the listing-cache key:
// one item per service name and account. Implemented by the shell (libsecret on Linux) and by
// the tests' doubles.
// Blocking: callers run it on the blocking pool or during the setup step. A store keeps no copy
// of the secret; every load goes to the system's store. Each owner serialises its own use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/wiped.h"

namespace orvanta {

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored text, or nothing: a missing item, any failure and bytes that are not UTF-8
  // all read as nothing stored.
  virtual std::optional<WipedString> load() = 0;
  // Stores the bytes, replacing what was there; an error text readable by a person.
  virtual Status save(std::string_view bytes) = 0;
  // Removes the item; a missing item is not an error, and failures are ignored.
  virtual void remove() = 0;
  // Whether the store may be used at all.
  virtual bool enabled() const = 0;
};

// Which item a store reads and writes.
struct KeychainItem {
  std::string service;
  std::string account;
  bool operator==(const KeychainItem&) const = default;
};

// Makes the platform's store for one item.
class KeyStoreFactory {
 public:
  virtual ~KeyStoreFactory() = default;
  virtual std::unique_ptr<KeyStore> open(KeychainItem item) = 0;
};

}  // namespace orvanta
