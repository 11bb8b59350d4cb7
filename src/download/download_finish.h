// Where a verified download lands: saved into the Downloads folder under the first free name,
// opened as a working copy in a new check-out folder, or shown in a preview window. Ends the
// job in "done" or "error". Blocking file work (and, when opening, the wait for the opener):
// run it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "download/download_task.h"
#include "download/downloads.h"
#include "download/server_copy.h"

namespace orvanta {

inline constexpr unsigned kMaxNameTries = 1000;

// The n-th name tried: the name itself, then "stem (n).ext" (or "name (n)" without an
// extension; a name whose only dot leads has none).
std::string candidate_file_name(std::string_view name, unsigned n);

// The system calls a move makes that tests replace to play other filesystems.
struct MoveSystem {
  // link(2) of the source to a candidate; -1 with errno on failure.
  std::function<int(const char* from, const char* to)> link_source;
  // Copies every byte of in (at its start) into out; the system's text on failure.
  std::function<Status(int in, int out)> copy;
};
Status copy_file_bytes(int in, int out);

struct Moved {
  std::filesystem::path path;
  std::optional<std::string> warning;  // the file landed, but the source could not be removed
};

// A hard link under the first free name, then the source removed. Where the folder is on
// another volume or its filesystem has no hard links, the bytes go into a hidden private
// temporary file in the folder, synced, linked (or renamed without replacing) to the first
// free name: a failure leaves nothing behind in the folder.
Result<Moved> move_into_folder(const std::filesystem::path& source,
                               const std::filesystem::path& folder, std::string_view name,
                               const MoveSystem& system = {});

// "0081;" + Unix seconds in lower-case hex (8 digits at least) + ";Orvanta;".
std::string quarantine_value(std::uint64_t unix_now);
// Marks a downloaded file; a failure (a filesystem without user attributes) is logged only.
void set_quarantine(const std::filesystem::path& path, const Clock& clock);

struct FinishInput {
  std::string id;
  std::filesystem::path staging;
  std::string safe_name;
  const StartReq* request = nullptr;  // its open, look, node_id and base_sha256
  std::string how;                    // "client" or "server"
  DeliveredFile file;
};

void finish_download(const DownloadContext& context, DownloadJob& job, const FinishInput& input,
                     const MoveSystem& system = {});

}  // namespace orvanta
