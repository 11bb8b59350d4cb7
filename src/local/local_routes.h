// The small local routes /__log and /__progress. They run in the request's task; the router
// has checked the method.
#pragma once

#include <memory>
#include <string_view>

#include "base/replies.h"
#include "base/app_lock.h"
#include "platform/platform.h"

namespace orvanta {

// POST /__log: the page's warning into the log as "page: {}". Always 204.
Reply handle_log(const Request& request);

// POST /__progress: the launcher progress and the end-of-job notification. Always 204.
Reply handle_progress(const Platform& platform, const Lock& lock, const Request& request);

}  // namespace orvanta
