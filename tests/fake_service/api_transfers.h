// The main page's transfer calls as the service answers them: the grant check
// (/api/verify/{id}), new folders (/api/folder, 409 with a suggestion unless Keep both), the
// regions, /api/ensure-folders (the tree made and the files already there), the staging upload
// (/api/upload-url presigns a PUT to the fake storage; /api/finalize-upload reads the stored
// object, computes its SHA-256 and adds the node, with a silent " (n)" suffix on a clash),
// /api/erase, and the check-out lock POST/DELETE /api/files/{id}/edit (a foreign lock is
// scripted with a fixed reply). Finalised files can be downloaded back.
#pragma once

#include <vector>

#include "fake_service/api_service.h"

namespace orvanta::testing {

class FakeDownloads;

std::vector<ApiRoute> transfer_routes(FakeDownloads& downloads);

}  // namespace orvanta::testing
