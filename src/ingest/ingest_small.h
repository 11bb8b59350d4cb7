// POST /__ingest/small: the bytes and the finish of several small planned files in one request,
// so a folder of many small files costs the page a request per batch, not two per file. The
// body is the length of a JSON manifest in decimal digits, a newline, the manifest
// {files: [{id, size, finish}]} (finish as the finish route takes it), then every file's bytes
// in the manifest's order. Each file is sent and finished as by its own routes, all at once;
// the reply lists, in order, {step: "bytes" or "finish", status, body} of each.
//
// POST /__ingest/from-disk: the same for small dropped files that the host reads itself. The
// body is JSON {files: [{id, source, finish}]}, source the file's drop id; each file is read,
// sealed, sent and finished as by its from-disk and finish routes (the same drop lookup and
// checks), all at once, and the reply is as above, the reading's refusal under "bytes".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/replies.h"
#include "ingest/ingest.h"
#include "ingest/ingest_plan.h"

namespace orvanta {

struct SmallFile {
  std::string id;
  std::uint64_t size = 0;
  FinishReq finish;
};

struct SmallBatch {
  std::vector<SmallFile> files;
  std::string_view bytes;  // into the body read: every file's bytes, in order
};

// Nothing when the body is not such a batch: a bad length line or manifest, 0 or more than
// 100 files, an id that is not a job id, a bad finish, or sizes that don't add up to the bytes.
std::optional<SmallBatch> parse_small_batch(std::string_view body);

struct DiskSmallFile {
  std::string id;
  std::string source;
  FinishReq finish;
};

// Nothing when the body is not such a batch: not JSON, 0 or more than 100 files, an id that is
// not a job id, a source that is not text, or a bad finish.
std::optional<std::vector<DiskSmallFile>> parse_disk_batch(std::string_view body);

boost::asio::awaitable<Reply> ingest_small_from_disk(const IngestContext& ctx,
                                                     std::string_view body);

// Takes the request's body: each file's bytes are cut from it in place.
boost::asio::awaitable<Reply> ingest_small_files(const IngestContext& ctx, Request& request);

}  // namespace orvanta
