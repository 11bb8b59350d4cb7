/*
 * Handles the two batch routes for small files. Each parser checks the whole manifest first and
 * gives nothing if any entry is bad. Each file then gets its own detached task on the run time,
 * which sends or reads its bytes and then finishes it as the single-file routes would. Each task
 * reports one JSON outcome through a result slot, and gather waits on the slots in manifest order,
 * so the reply follows request order while the files run at once.
 */
#include "ingest/ingest_small.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <charconv>
#include <exception>
#include <utility>

#include "base/ids.h"
#include "base/json.h"
#include "base/result_slot.h"
#include "ingest/ingest_route.h"

namespace orvanta {
namespace {

// Caps the length line: a newline past index 8 is refused, so a manifest is at most 99,999,999
// bytes.
constexpr std::size_t kMaxManifestDigits = 8;

// The per-file entry of the reply; a reply body that is not JSON becomes null.
nlohmann::json outcome(std::string_view step, const Reply& reply) {
  return {{"step", step}, {"status", reply.status}, {"body", json_or_null(reply.body)}};
}

// Takes ctx by value so the detached task keeps its own copy after the request handler returns. An
// empty file skips the chunk and goes straight to finish; a refused chunk is reported under
// "bytes" and no finish is tried.
asio::awaitable<void> send_and_finish(IngestContext ctx, SmallFile file, ChunkBytes bytes,
                                      ResultSender<nlohmann::json> out) {
  nlohmann::json result;
  try {
    std::optional<Reply> refused;
    if (!bytes.bytes.empty()) {
      Reply sent = co_await ingest_chunk(ctx, file.id, 0, std::move(bytes));
      if (sent.status != 204) refused = std::move(sent);
    }
    if (refused) {
      result = outcome("bytes", *refused);
    } else {
      result = outcome("finish", co_await finish_ingest(ctx, file.id, std::move(file.finish)));
    }
  } catch (const std::exception& e) {
    // A throw anywhere, the chunk included, is reported under "finish" as a 500, and the slot
    // still gets a result.
    result = outcome("finish", json_error(500, std::string("upload failed: ") + e.what()));
  }
  out.send(std::move(result));
}

asio::awaitable<void> read_and_finish(IngestContext ctx, DiskSmallFile file,
                                      ResultSender<nlohmann::json> out) {
  nlohmann::json result;
  try {
    // A non-204 read ends here under "bytes" with no finish attempted.
    Reply read = co_await read_from_disk(ctx, file.id, file.source);
    if (read.status != 204) {
      result = outcome("bytes", read);
    } else {
      result = outcome("finish", co_await finish_ingest(ctx, file.id, std::move(file.finish)));
    }
  } catch (const std::exception& e) {
    result = outcome("finish", json_error(500, std::string("upload failed: ") + e.what()));
  }
  out.send(std::move(result));
}

// Each file's outcome, in order, once every one has ended.
asio::awaitable<Reply> gather(std::vector<ResultReceiver<nlohmann::json>> results) {
  nlohmann::json out = nlohmann::json::array();
  for (ResultReceiver<nlohmann::json>& r : results) {
    // Waits on each slot in turn; a slot that yields nothing is reported as an "upload stopped"
    // 500, so every file still has an entry.
    std::optional<nlohmann::json> got = co_await r.receive();
    out.push_back(got ? std::move(*got) : outcome("finish", json_error(500, "upload stopped")));
  }
  co_return json_response(200, {{"results", std::move(out)}});
}

}  // namespace

std::optional<SmallBatch> parse_small_batch(std::string_view body) {
  const std::size_t newline = body.find('\n');
  if (newline == std::string_view::npos || newline == 0 || newline > kMaxManifestDigits) {
    return std::nullopt;
  }
  std::size_t length = 0;
  // from_chars must consume every character before the newline, so "12x" or " 12" fails, and the
  // length must fit in what follows: "12\n" with 12 manifest bytes puts the file bytes at offset
  // 15.
  const auto [end, ec] = std::from_chars(body.data(), body.data() + newline, length);
  if (ec != std::errc() || end != body.data() + newline || length > body.size() - newline - 1) {
    return std::nullopt;
  }
  const nlohmann::json manifest = json_or_null(body.substr(newline + 1, length));
  if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_array()) {
    return std::nullopt;
  }
  const nlohmann::json& files = manifest["files"];
  if (files.empty() || files.size() > kMaxIngestFiles) return std::nullopt;
  SmallBatch batch;
  batch.bytes = body.substr(newline + 1 + length);
  std::uint64_t total = 0;
  for (const nlohmann::json& f : files) {
    if (!f.is_object()) return std::nullopt;
    const std::optional<std::string> id = string_member(f, "id");
    const auto size = f.find("size");
    const auto finish = f.find("finish");
    if (!id || !is_hex_id(*id) || size == f.end() || !size->is_number_unsigned() ||
        finish == f.end() || !finish->is_object()) {
      return std::nullopt;
    }
    // The finish object is dumped and parsed again so it gets the same checks as the finish
    // route's body.
    std::optional<FinishReq> req = parse_finish_request(finish->dump());
    if (!req) return std::nullopt;
    const std::uint64_t n = size->get<std::uint64_t>();
    // Compared against the bytes still unclaimed rather than adding total + n, so a huge size
    // cannot overflow; sizes 3 and 5 pass against 8 bytes, while against 9 the final check refuses
    // the extra byte.
    if (n > batch.bytes.size() - total) return std::nullopt;
    total += n;
    batch.files.push_back(SmallFile{*id, n, std::move(*req)});
  }
  if (total != batch.bytes.size()) return std::nullopt;
  return batch;
}

asio::awaitable<Reply> ingest_small_files(const IngestContext& ctx, Request& request) {
  // Moved first: the batch's views point into the body where it then lies.
  const ChunkBytes body = ChunkBytes::whole(std::move(request.body));
  std::optional<SmallBatch> batch = parse_small_batch(body.bytes);
  if (!batch) co_return json_error(400, "bad batch of small files");
  std::vector<ResultReceiver<nlohmann::json>> results;
  std::size_t offset = 0;
  for (SmallFile& file : batch->files) {
    // Each chunk shares the body's owner and views its own slice; the casts cannot truncate
    // because parsing bounded every size by the byte count.
    ChunkBytes bytes{body.owner, batch->bytes.substr(offset, static_cast<std::size_t>(file.size))};
    offset += static_cast<std::size_t>(file.size);
    auto [sender, receiver] = make_result_slot<nlohmann::json>();
    // All at once: the finishes of the batch meet in the host's finalize batches.
    asio::co_spawn(ctx.runtime->executor(),
                   send_and_finish(ctx, std::move(file), std::move(bytes), std::move(sender)),
                   asio::detached);
    results.push_back(std::move(receiver));
  }
  co_return co_await gather(std::move(results));
}

std::optional<std::vector<DiskSmallFile>> parse_disk_batch(std::string_view body) {
  const nlohmann::json manifest = json_or_null(body);
  if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_array()) {
    return std::nullopt;
  }
  const nlohmann::json& files = manifest["files"];
  if (files.empty() || files.size() > kMaxIngestFiles) return std::nullopt;
  std::vector<DiskSmallFile> out;
  for (const nlohmann::json& f : files) {
    if (!f.is_object()) return std::nullopt;
    std::optional<std::string> id = string_member(f, "id");
    std::optional<std::string> source = string_member(f, "source");
    const auto finish = f.find("finish");
    if (!id || !is_hex_id(*id) || !source || finish == f.end() || !finish->is_object()) {
      return std::nullopt;
    }
    std::optional<FinishReq> req = parse_finish_request(finish->dump());
    if (!req) return std::nullopt;
    out.push_back(DiskSmallFile{std::move(*id), std::move(*source), std::move(*req)});
  }
  return out;
}

// Same fan-out as the byte batch, but each task reads its file from its drop source instead of
// taking bytes from the body.
asio::awaitable<Reply> ingest_small_from_disk(const IngestContext& ctx, std::string_view body) {
  std::optional<std::vector<DiskSmallFile>> batch = parse_disk_batch(body);
  if (!batch) co_return json_error(400, "bad batch of dropped files");
  std::vector<ResultReceiver<nlohmann::json>> results;
  for (DiskSmallFile& file : *batch) {
    auto [sender, receiver] = make_result_slot<nlohmann::json>();
    asio::co_spawn(ctx.runtime->executor(),
                   read_and_finish(ctx, std::move(file), std::move(sender)), asio::detached);
    results.push_back(std::move(receiver));
  }
  co_return co_await gather(std::move(results));
}

}  // namespace orvanta
