// The open-files routes under /__open. So far only the check-in's id is checked; the open
// files themselves come with this module, and until then its requests get the page server's
// 404.
#pragma once

#include <string_view>

#include "base/replies.h"

namespace orvanta {

// The check-in row: "/__open/" + 32 characters + "/checkin", matched on its two ends.
bool is_checkin_path(std::string_view path);

// POST /__open/{id}/checkin: 400 "bad session id" unless the path is 48 bytes and the id 32
// hexadecimal digits (either case).
Reply handle_checkin(const Request& request);

}  // namespace orvanta
