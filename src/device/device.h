// The device record: ties this machine's device key to the service's device id. Enrolment
// after every full sign-in, the pause after a sign-out, and forgetting a key that is dead.
//
// Shared by reference. The record lives in memory behind a short lock and, as JSON, in the
// secret store; store, pause and forget do blocking work (the secret store): run them on the
// blocking pool. sign_in_lock is held for the whole of an enrolment or a device sign-in, so at
// most one of them runs at a time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "device/enclave_keys.h"
#include "base/semaphore.h"
#include "base/runtime.h"
#include "proxy/upstream.h"
#include "session/key_store.h"

namespace orvanta {

struct DeviceRecord {
  std::string device_id;
  std::string handle;      // standard Base64 of the sealed key
  std::string public_key;  // standard Base64 of the 65-byte public key
  bool paused = false;     // after a sign-out: not offered until the next full sign-in
  bool operator==(const DeviceRecord&) const = default;
};

// The record's JSON, fields in order; nothing unless device_id, handle and public_key are
// texts (paused defaults to false).
std::optional<DeviceRecord> parse_device_record(std::string_view json);
WipedString device_record_json(const DeviceRecord& record);

class Device {
 public:
  // Reads the record from store; any failure gives none, silently. store may be absent (no
  // secret store: nothing survives a restart). keys defaults to the module's.
  Device(std::string name, std::string app_version, std::unique_ptr<KeyStore> store = nullptr,
         std::shared_ptr<const EnclaveKeys> keys = nullptr);

  // A record that is not paused, and the module is available.
  bool sign_in_ready() const;
  std::optional<DeviceRecord> record() const;

  // Writes the record (or deletes the item for none), then puts it in memory whether or not
  // the write worked.
  void store_device_record(std::optional<DeviceRecord> record);
  // Sign-out: marks the record paused. Does nothing without a record or when already paused.
  void pause_device_sign_in();
  // The key is dead: the record goes everywhere.
  void forget_device_key();

  Semaphore& sign_in_lock() { return sign_in_lock_; }
  const EnclaveKeys& keys() const { return *keys_; }
  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }

 private:
  void write_store(const std::optional<DeviceRecord>& record);

  std::string name_;
  std::string version_;
  std::unique_ptr<KeyStore> store_;
  std::shared_ptr<const EnclaveKeys> keys_;
  // Serialises writers so the store and memory change together; never held with record_mutex_
  // across a store call.
  std::mutex write_mutex_;
  mutable std::mutex record_mutex_;
  std::optional<DeviceRecord> record_;
  Semaphore sign_in_lock_{1};
};

// Enrols this machine: makes a key when there is none, registers its public half, stores the
// answer; one retry with a new key on a 409 "Make a new one". Stops quietly on every failure
// (logged where it says so). Runs on the run time; blocking steps go to the blocking pool.
boost::asio::awaitable<void> enrol_device(Upstream up, std::shared_ptr<Device> device,
                                          Runtime& runtime);

// What the device side of the API observers does with a proxied reply.
enum class DeviceReaction { none, pause, enrol };
DeviceReaction device_reaction(std::string_view path, int status, std::string_view body);

}  // namespace orvanta
