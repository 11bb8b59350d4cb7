// A real object store for the transfer benchmarks: Debian's nginx-light started on 127.0.0.1
// with TLS 1.3 (HTTP/1.1, as S3 speaks) and a certificate from the test CA for the storage host
// names, accepting PUT through its dav module and serving GET, with Range, from a temporary
// root. Clients keep the presigned host names and port 443 and reach it through the test CA
// and a connect-to entry, exactly as they reach the fake storage. Stopped, and its folder
// removed, when the object goes. Single-threaded owner; clients on any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/client.h"

namespace orvanta::bench {

class NginxStorage {
 public:
  // Starts nginx in a fresh folder under parent and waits until it accepts connections. Run
  // as root, nginx's workers are nobody: parent must let others pass (mode o+x).
  static Result<std::unique_ptr<NginxStorage>> start(const std::filesystem::path& parent);
  ~NginxStorage();  // stops nginx, waits for it, removes the folder
  NginxStorage(const NginxStorage&) = delete;
  NginxStorage& operator=(const NginxStorage&) = delete;

  std::uint16_t port() const { return port_; }
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  // ":443:127.0.0.1:PORT"
  std::vector<std::string> connect_to() const;
  http::TransportOptions transport() const;
  // A presigned-looking URL of the object: https://BUCKET.s3.us-east-1.amazonaws.com/KEY?...
  std::string url(std::string_view bucket, std::string_view key) const;
  // Where the object's bytes lie on disk (to seed downloads or check uploads). Every bucket
  // shares one root folder, so keys should be flat names; keys under "slow/" are served at
  // 16 MiB/s (one slow object among fast ones).
  std::filesystem::path object_file(std::string_view bucket, std::string_view key) const;
  // Where nginx hands a PROPFIND (WebDAV's listing, which its dav module lacks): a Unix socket
  // for a listing server over the same root (bench/rig/webdav_meta.py, RclonePeer).
  std::filesystem::path webdav_meta_socket() const { return dir_ / "meta.sock"; }
  std::filesystem::path root() const { return dir_ / "root"; }
  // "nginx/1.22.1"
  std::string version() const;

 private:
  NginxStorage() = default;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace orvanta::bench
