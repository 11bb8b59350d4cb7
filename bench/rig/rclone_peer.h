// The peer of the transfer benchmarks: Debian's rclone (installed by scripts/setup.sh for the
// benchmarks only) with a crypt remote over a WebDAV remote on the rig's nginx, moving the same
// file up and down as the product does, so that the product's speed and CPU are read beside a
// general-purpose encrypting tool's on the same server and disk. nginx's dav module moves the
// bytes; the listing (PROPFIND) comes from webdav_meta.py over the same root. Stopped when the
// object goes. Single-threaded.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "rig/nginx_storage.h"
#include "rig/process.h"

namespace orvanta::bench {

class RclonePeer {
 public:
  // Fails (with the reason, e.g. rclone missing) when the peer cannot be set up; its files go
  // in dir.
  static Result<std::unique_ptr<RclonePeer>> start(const NginxStorage& nginx,
                                                   const std::filesystem::path& dir);
  ~RclonePeer();
  RclonePeer(const RclonePeer&) = delete;
  RclonePeer& operator=(const RclonePeer&) = delete;

  // rclone copying file to the crypt remote as name (one PUT, as rclone sends a file): its
  // wall time, CPU and peak memory.
  Result<ProcessCost> upload(const std::filesystem::path& file, std::string_view name);
  // rclone copying name back from the crypt remote into file with `streams` ranged streams,
  // then one sync of the file (its time added, as the product syncs before it moves a download).
  Result<ProcessCost> download(std::string_view name, const std::filesystem::path& file,
                               int streams);
  // "rclone v1.60.1-DEV"
  std::string version() const;

 private:
  RclonePeer() = default;
  Result<ProcessCost> run(std::vector<std::string> args);
  std::filesystem::path config_;
  pid_t meta_pid_ = -1;
};

}  // namespace orvanta::bench
