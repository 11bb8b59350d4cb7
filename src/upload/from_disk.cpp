#include "upload/from_disk.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include "drops/file_identity.h"
#include "base/runtime.h"
#include "upload/upload.h"
#include "upload/uploads.h"

namespace orvanta {
namespace {

void record(const UploadContext& app, const std::string& id, std::string text) {
  app.uploads->record_failure(id, std::move(text), app.clock->monotonic_now());
}

// What went wrong reading a chunk, if anything.
struct ReadChunk {
  std::optional<std::string> failure;  // "read failed: ..." or kFileChanged
  bool changed = false;
};

asio::awaitable<void> upload_from_disk_task(UploadContext app, std::string id, DropEntry entry,
                                            std::uint64_t size) {
  auto open = [path = entry.path, identity = entry.identity] {
    return open_dropped(path, identity);
  };
  OpenedDrop opened = co_await run_blocking(*app.runtime, open);
  if (!opened.reader) {
    if (opened.failure.kind == DroppedFileReader::OpenError::changed) {
      record(app, id, std::string(kFileChanged));
      co_await cancel_upload(app, id);
    } else {
      record(app, id, "can't open the file: " + opened.failure.message);
    }
    co_return;
  }
  const std::shared_ptr<DroppedFileReader> reader = opened.reader;
  const std::uint64_t chunk_size = app.uploads->options().chunk_size;

  std::uint64_t offset = 0;
  do {
    const std::uint64_t length = std::min(size - offset, chunk_size);
    const bool last = offset + length == size;
    // Read straight into one of the job's chunk buffers, once one is free.
    std::shared_ptr<ChunkBuffer> buffer;
    if (length > 0) {
      const std::shared_ptr<UploadJob> job = app.uploads->find(id);
      if (!job) {
        record(app, id, "unknown or expired upload");
        co_return;
      }
      buffer = co_await take_chunk_buffer(*job, static_cast<std::size_t>(length));
    }
    const std::span<char> into = buffer ? buffer->bytes.chars() : std::span<char>();
    auto read = [reader, offset, into, last, keep = buffer] {
      ReadChunk out;
      if (Status s = reader->read_exact(offset, into); !s) {
        out.failure = "read failed: " + s.error();
      } else if (last) {
        // After the last read: the file must still be the one dropped, untouched, so that the
        // digest covers one version of it.
        if (Status same = reader->check_unchanged(); !same) {
          out.failure = std::string(kFileChanged);
          out.changed = true;
        }
      }
      return out;
    };
    ReadChunk chunk = co_await run_blocking(*app.runtime, read);
    if (chunk.failure) {
      // Recorded first, so the page's next status read finds the reason, not a missing job.
      record(app, id, *chunk.failure);
      co_await cancel_upload(app, id);
      co_return;
    }
    if (length == 0) break;                    // an empty file: checked, nothing to send
    PlainChunk filled{{}, std::move(buffer)};  // named: see the g++ 12 note in ARCHITECTURE.md
    Reply reply = co_await upload_chunk(app, id, offset, std::move(filled));
    if (reply.status != 204) {
      const nlohmann::json body = body_json(reply.body);
      if (body.is_object() && body.contains("error") && body["error"].is_string()) {
        record(app, id, body["error"].get<std::string>());
      } else {
        record(app, id, fmt::format("upload stopped ({})", reply.status));
      }
      co_return;
    }
    offset += length;
  } while (offset < size);
}

// A reader that failed in an unforeseen way still tells the page and ends the job.
// The context is the task's own copy: the request that started it is long gone.
asio::awaitable<void> guarded_upload_from_disk(UploadContext app, std::string id, DropEntry entry,
                                               std::uint64_t size) {
  std::optional<std::string> failure;
  try {
    co_await upload_from_disk_task(app, id, std::move(entry), size);
  } catch (const std::exception& e) {
    failure = std::string("read failed: ") + e.what();
  }
  if (failure) {
    record(app, id, *failure);
    co_await cancel_upload(app, id);
  }
}

}  // namespace

void start_upload_from_disk(const UploadContext& app, std::string id, DropEntry entry,
                            std::uint64_t size) {
  asio::co_spawn(app.runtime->executor(),
                 guarded_upload_from_disk(app, std::move(id), std::move(entry), size),
                 [](const std::exception_ptr&) noexcept {});
}

}  // namespace orvanta
