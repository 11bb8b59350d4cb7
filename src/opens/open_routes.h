// The open-files routes under /__open: the list of this user's check-outs with this machine's
// name, close-all, close one (DELETE, with discard=1), show one again (POST …/show), and the
// check-in row's id check. The work runs as one task on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "base/replies.h"
#include "base/result.h"
#include "base/runtime.h"
#include "device/computer_name.h"
#include "opens/sessions.h"

namespace orvanta {

// The check-in row: "/__open/" + 32 characters + "/checkin", matched on its two ends.
bool is_checkin_path(std::string_view path);

// POST /__open/{id}/checkin: the id when the path is 48 bytes and the id 32 hexadecimal
// digits (either case); else the 400 "bad session id" reply.
std::expected<std::string, Reply> checkin_session_id(const Request& request);

// What the open-files route reads (the router passes the application's own).
struct OpenContext {
  std::shared_ptr<Sessions> sessions;
  std::shared_ptr<ComputerName> computer_name;
  Runtime* runtime = nullptr;
};

// Every other request under /__open; blocking (file work, the opener).
Reply open_files_reply(Sessions& sessions, ComputerName& computer_name, const Request& request);

// open_files_reply on the blocking pool.
boost::asio::awaitable<Reply> handle_open(OpenContext context, const Request& request);

}  // namespace orvanta
