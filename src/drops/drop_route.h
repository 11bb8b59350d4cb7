// POST /__drop: the files of the last drop on the window, by the names the page saw. The
// router has checked the method. The drop itself comes with this module; until then a request
// that names its items gets the page server's 404.
#pragma once

#include "base/replies.h"

namespace orvanta {

// 400 "no dropped items named" unless the JSON body's "names" holds 1 to 1000 texts (other
// elements are ignored; a body that is not JSON names nothing).
Reply handle_drop(const Request& request);

}  // namespace orvanta
