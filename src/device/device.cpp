/*
 * Keeps the device record in memory and in the secret store, and runs enrolment against the
 * service. Records travel as JSON through parse_device_record and device_record_json. Writers take
 * write_mutex_ first, write the store, then swap the in-memory copy under record_mutex_, so
 * readers never wait on the store. enrol_device holds the sign-in lock across at most two
 * enrol_attempt calls, the second only after a 409 asking for a new key. device_reaction tells the
 * API observers when to pause or enrol after a proxied reply.
 */
#include "device/device.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/ids.h"
#include "base/log.h"
#include "http/service_api.h"
#include "proxy/api_request.h"

namespace orvanta {

std::optional<DeviceRecord> parse_device_record(std::string_view json) {
  const nlohmann::json value = json_or_null(json);
  if (!value.is_object()) return std::nullopt;
  // An absent key and a value that is not a string both count as missing.
  const auto text = [&](const char* key) -> const nlohmann::json* {
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? &*it : nullptr;
  };
  const nlohmann::json* id = text("device_id");
  const nlohmann::json* handle = text("handle");
  const nlohmann::json* pub = text("public_key");
  if (!id || !handle || !pub) return std::nullopt;
  DeviceRecord record{id->get<std::string>(), handle->get<std::string>(), pub->get<std::string>()};
  auto paused = value.find("paused");
  // paused is false when it is absent or not a boolean, so a record saved without it parses as not
  // paused.
  record.paused = paused != value.end() && paused->is_boolean() && paused->get<bool>();
  return record;
}

WipedString device_record_json(const DeviceRecord& r) {
  // Written from the structure, so the fields keep their order.
  nlohmann::ordered_json j;
  j["device_id"] = r.device_id;
  j["handle"] = r.handle;
  j["public_key"] = r.public_key;
  j["paused"] = r.paused;
  std::string text = j.dump();
  WipedString out(text);
  // The dump's plain copy is zeroed once it has been copied into the wiped string.
  secure_zero(text.data(), text.size());
  return out;
}

Device::Device(std::string name, std::string app_version, std::unique_ptr<KeyStore> store,
               std::shared_ptr<const EnclaveKeys> keys)
    : name_(std::move(name)),
      version_(std::move(app_version)),
      store_(std::move(store)),
      keys_(keys ? std::move(keys) : std::make_shared<const EnclaveKeys>()) {
  // Without a store nothing is loaded; an item that is missing or does not parse also leaves the
  // record empty.
  if (!store_) return;
  std::optional<WipedString> text = store_->load();
  if (text) record_ = parse_device_record(text->view());
}

bool Device::sign_in_ready() const {
  {
    std::lock_guard lock(record_mutex_);
    // The record lock is released before the module is asked, so readers of the record don't wait
    // on it.
    if (!record_ || record_->paused) return false;
  }
  return keys_->se_available();
}

std::optional<DeviceRecord> Device::record() const {
  std::lock_guard lock(record_mutex_);
  return record_;
}

void Device::write_store(const std::optional<DeviceRecord>& record) {
  if (!store_) return;
  if (!record) {
    store_->remove();
    return;
  }
  const WipedString json = device_record_json(*record);
  if (auto saved = store_->save(json.view()); !saved) {
    log::warn(log::Target::device, "couldn't save the device key to the secret store: {}",
              saved.error());
  }
}

void Device::store_device_record(std::optional<DeviceRecord> record) {
  // write_mutex_ keeps a second writer from interleaving its store write with this one, so the
  // store and memory end up in the same order.
  std::lock_guard writing(write_mutex_);
  write_store(record);
  // Memory is updated even when the save failed, since write_store only logs.
  std::lock_guard lock(record_mutex_);
  record_ = std::move(record);
}

void Device::pause_device_sign_in() {
  std::lock_guard writing(write_mutex_);
  std::optional<DeviceRecord> copy;
  {
    std::lock_guard lock(record_mutex_);
    if (!record_ || record_->paused) return;
    copy = record_;
  }
  // before is kept so the record is replaced below only if it is still the one the paused copy was
  // made from.
  const DeviceRecord before = *copy;
  copy->paused = true;
  write_store(copy);  // outside the record lock: the store may take its time
  {
    std::lock_guard lock(record_mutex_);
    // Only over the record it was made from: never over one that replaced it meanwhile.
    if (record_ && *record_ == before) record_ = std::move(copy);
  }
  log::info(log::Target::device, "device sign-in paused until the next full sign-in");
}

void Device::forget_device_key() {
  store_device_record(std::nullopt);
  log::info(log::Target::device, "device key forgotten; the next full sign-in sets up a new one");
}

namespace {

struct Attempt {
  std::string handle;
  std::string public_key;
};

enum class Next { stop, retry };

// One enrolment attempt; retry after a first 409 "Make a new one" forgot the old key.
asio::awaitable<Next> enrol_attempt(const Upstream& up, std::shared_ptr<Device> device,
                                    Runtime& runtime, bool first) {
  Attempt use;
  // An existing record's key is reused; only when there is none is a new key made, on the blocking
  // pool.
  if (std::optional<DeviceRecord> record = device->record()) {
    use = {record->handle, record->public_key};
  } else {
    auto create = [device] { return device->keys().se_create_key(); };
    Result<DeviceKey> made = co_await run_blocking(runtime, create);
    if (!made) {
      log::warn(log::Target::device, "device sign-in not set up: {}", made.error());
      co_return Next::stop;
    }
    // The handle and public key are kept and sent as standard Base64.
    use = {base64_encode(std::span<const unsigned char>(made->handle)),
           base64_encode(std::span<const unsigned char>(made->public_key))};
  }

  Result<http::Request> request = api_request(up, "POST", "/api/devices/enroll");
  // A request that can't be built stops without a log line.
  if (!request) co_return Next::stop;
  const nlohmann::json body = {{"app_version", device->version()},
                               {"name", device->name()},
                               {"platform", std::string(kOsName)},
                               {"public_key", use.public_key}};
  http::set_json_body(*request, body);
  Result<http::Response> reply = co_await up.api_client->send(std::move(*request));
  if (!reply) {
    log::info(log::Target::device, "device enrolment: server unreachable");
    co_return Next::stop;
  }
  // The error text is read from the body whatever the status, for the final log line and the 409
  // check.
  const nlohmann::json answer = json_or_null(reply->body);
  std::string error;
  bool has_error = false;
  if (answer.is_object()) {
    auto it = answer.find("error");
    if (it != answer.end() && it->is_string()) {
      error = it->get<std::string>();
      has_error = true;
    }
  }

  if (reply->status == 200) {
    // A 200 without a string device_id stops without storing anything.
    if (!answer.is_object()) co_return Next::stop;
    auto id = answer.find("device_id");
    if (id == answer.end() || !id->is_string()) co_return Next::stop;
    auto renewed_at = answer.find("renewed");
    const bool renewed =
        renewed_at != answer.end() && renewed_at->is_boolean() && renewed_at->get<bool>();
    // The new record starts unpaused, so a successful enrolment clears an earlier pause.
    DeviceRecord record;
    record.device_id = id->get<std::string>();
    record.handle = use.handle;
    record.public_key = use.public_key;
    auto store = [device, record] { device->store_device_record(record); };
    co_await run_blocking(runtime, store);
    log::info(log::Target::device, "device sign-in {}", renewed ? "renewed" : "set up");
    co_return Next::stop;
  }
  // Only the first attempt may forget the key and ask for a retry, so a second 409 ends in the log
  // line below instead of looping.
  if (reply->status == 409 && first && has_error &&
      error.find("Make a new one") != std::string::npos) {
    auto forget = [device] { device->forget_device_key(); };
    co_await run_blocking(runtime, forget);
    co_return Next::retry;
  }
  log::info(log::Target::device, "device enrolment: {} {}", reply->status, error);
  co_return Next::stop;
}

}  // namespace

asio::awaitable<void> enrol_device(Upstream up, std::shared_ptr<Device> device, Runtime& runtime) {
  if (!device || !device->keys().se_available() || !up.api_client) co_return;
  // Held until the coroutine ends, so the retry runs under the same permit and no device sign-in
  // runs alongside.
  Permits held = co_await device->sign_in_lock().acquire();
  if (co_await enrol_attempt(up, device, runtime, true) == Next::retry) {
    co_await enrol_attempt(up, device, runtime, false);
  }
}

DeviceReaction device_reaction(std::string_view path, int status, std::string_view body) {
  // A logout pauses whatever its status.
  if (path == "/api/logout") return DeviceReaction::pause;
  // Only 2xx replies to login or second-factor verification count as a full sign-in.
  if ((path == "/api/login" || path == "/api/account/mfa/verify") && status >= 200 &&
      status <= 299) {
    const nlohmann::json value = json_or_null(body);
    if (value.is_object()) {
      auto mfa = value.find("mfa_required");
      if (mfa != value.end() && mfa->is_boolean() && mfa->get<bool>()) {
        return DeviceReaction::none;  // the second factor is still due
      }
    }
    return DeviceReaction::enrol;
  }
  return DeviceReaction::none;
}

}  // namespace orvanta
