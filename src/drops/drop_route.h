// POST /__drop: the page names what it saw dropped; the host takes the files of the latest drop
// from the shell's drag record, walks the named items and registers every file for upload from
// disk. Runs in the request's task: the record is read on the main thread, the walk on the
// blocking pool. The router has checked the method.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/replies.h"
#include "base/runtime.h"
#include "drops/drops.h"
#include "platform/drag_source.h"

namespace orvanta {

// What the drop route reads of the application.
struct DropContext {
  platform::DragSource* drag_source;  // none: no drop can be read
  std::shared_ptr<Drops> drops;
  Runtime* runtime;
  // The sign-in the drop is registered for; none: no sign-in (rigs, tests).
  std::shared_ptr<Account> account = nullptr;
};

// The texts under "names" when there are 1 to 1000 of them (other elements ignored).
std::optional<std::vector<std::string>> dropped_names(std::string_view body);

boost::asio::awaitable<Reply> handle_drop(const DropContext& context, const Request& request);

}  // namespace orvanta
