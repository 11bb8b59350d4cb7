// The disk reader of an upload from a dropped file: reads the file in chunks on the blocking
// pool and hands each to the chunk operation, as the page would. It cannot answer the page, so
// it records a failure for the next status request. It never finishes the upload: the page
// does, once the status shows every byte sent.
#pragma once

#include <cstdint>
#include <string>

#include "drops/drops.h"
#include "upload/uploads.h"

namespace orvanta {

// Spawns the reader of entry for upload id on the run time.
void start_upload_from_disk(const UploadContext& app, std::string id, DropEntry entry,
                            std::uint64_t size);

}  // namespace orvanta
