#include "drops/drop_route.h"

#include <exception>
#include <memory>

#include "base/log.h"
#include "base/result_slot.h"

namespace orvanta {
namespace {

constexpr std::size_t kMaxNames = 1000;

Reply unreadable() {
  return json_error(500, "couldn't read the drop");
}

// The drag record, read on the main thread; nothing when it could not be read there.
asio::awaitable<std::optional<platform::DropRecord>> read_drag_record(platform::DragSource& drag) {
  auto [sender, receiver] = make_result_slot<platform::DropRecord>();
  // Shared, so that the reply can be copied into a std::function; dropping the last copy
  // unsent tells the receiver there will be no record.
  auto shared = std::make_shared<ResultSender<platform::DropRecord>>(std::move(sender));
  auto reply = [shared](platform::DropRecord record) { shared->send(std::move(record)); };
  const bool posted = drag.read_last_drop(std::move(reply));
  shared.reset();
  if (!posted) co_return std::nullopt;
  co_return co_await receiver.receive();
}

}  // namespace

std::optional<std::vector<std::string>> dropped_names(std::string_view body) {
  const nlohmann::json json = body_json(body);
  if (!json.is_object()) return std::nullopt;
  const auto it = json.find("names");
  if (it == json.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& n : *it) {
    if (n.is_string()) names.push_back(n.get<std::string>());
  }
  if (names.empty() || names.size() > kMaxNames) return std::nullopt;
  return names;
}

asio::awaitable<Reply> handle_drop(const DropContext& context, const Request& request) {
  std::optional<std::vector<std::string>> names = dropped_names(request.body);
  if (!names) co_return json_error(400, "no dropped items named");
  // A host built without drops (no drag source, registry or pool) has nothing to read from.
  if (context.drag_source == nullptr || !context.drops || context.runtime == nullptr) {
    co_return json_error(503, "dropped files can't be read here");
  }
  const std::optional<platform::DropRecord> record =
      co_await read_drag_record(*context.drag_source);
  if (!record) co_return unreadable();

  Result<std::vector<DropElement>> registered = fail("");
  try {
    const Account::Ticket ticket = context.account ? context.account->ticket() : Account::Ticket{};
    auto work = [drops = context.drops, record = *record, names = std::move(*names), ticket] {
      return drops->register_drop(record.paths, names, record.change_count, ticket);
    };
    registered = co_await run_blocking(*context.runtime, work);
  } catch (const std::exception&) {
    co_return unreadable();
  }
  if (!registered) co_return json_error(422, registered.error());

  nlohmann::json files = nlohmann::json::array();
  for (const DropElement& e : *registered) {
    files.push_back(
        {{"id", e.id}, {"name", e.name}, {"rel", e.rel}, {"size", e.size}, {"type", e.type}});
  }
  log::info(log::Target::root, "drop: {} files registered for upload from disk",
            registered->size());
  co_return json_response(200, {{"files", std::move(files)}});
}

}  // namespace orvanta
