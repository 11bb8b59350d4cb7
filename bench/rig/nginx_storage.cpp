/*
 * Starts a private nginx server that stands in for the object store, and stops it again. start()
 * builds a folder named after this process's id, writes the test CA's certificate, key and a
 * generated config into it, picks a loopback port, spawns nginx through start_process, then polls
 * the port until it accepts or the child exits. The accessors turn dir_ and port_ into what
 * clients need: a CA file, a connect-to entry that sends port 443 to the chosen port, and the URLs
 * and on-disk paths of objects. The destructor sends SIGTERM, reaps the child and deletes the
 * folder.
 */
#include "rig/nginx_storage.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fake_service/test_ca.h"
#include "rig/process.h"

namespace orvanta::bench {
namespace {

// The certificate's names and every URL both use this host. server_name's leading dot matches the
// host and any subdomain of it, so BUCKET.host reaches the same server block.
constexpr std::string_view kStorageDomain = "s3.us-east-1.amazonaws.com";

// A port that was free a moment ago (nginx binds it next).
Result<std::uint16_t> free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the kernel pick a free loopback port, which getsockname then reads back
  // into addr; the socket is closed at once so that nginx can bind the port.
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  close(fd);
  if (!ok) return fail("no free port");
  return ntohs(addr.sin_port);
}

// Only a plain TCP connect is tried, with no TLS handshake, so true means nginx is listening, not
// that it serves requests.
bool accepts(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Each {name} is filled from fmt's named arguments, and doubled braces come out as nginx's single
// braces. The user line is empty unless as_root, so the workers switch to nobody only then. Every
// temp and log path sits under dir, so nginx writes nothing outside the rig's folder.
std::string config(const std::filesystem::path& dir, std::uint16_t port, bool as_root) {
  const std::string d = dir.string();
  return fmt::format(R"(daemon off;
master_process on;
worker_processes 4;
{user}
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 256; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  server {{
    listen 127.0.0.1:{port} ssl;
    server_name .{domain};
    ssl_certificate {d}/server.pem;
    ssl_certificate_key {d}/server.key;
    ssl_protocols TLSv1.3;
    keepalive_requests 100000;
    client_max_body_size 0;
    client_body_buffer_size 1m;
    location / {{
      root {d}/root;
      dav_methods PUT DELETE MKCOL MOVE;
      create_full_put_path on;
      dav_access user:rw;
      # The WebDAV listing, for a peer tool's WebDAV remote (see webdav_meta.py).
      if ($request_method = PROPFIND) {{
        proxy_pass http://unix:{d}/meta.sock:;
      }}
    }}
    # Objects under slow/ trickle out, for the head-of-line cases.
    location /slow/ {{
      root {d}/root;
      limit_rate 16m;
    }}
  }}
}}
)",
                     fmt::arg("d", d), fmt::arg("port", port), fmt::arg("domain", kStorageDomain),
                     fmt::arg("user", as_root ? "user nobody nogroup;" : ""));
}

Status write_file(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // The stream is tested after the write, so a failed open and a failed write both return the
  // error.
  return out ? Status{} : fail("cannot write " + file.string());
}

}  // namespace

Result<std::unique_ptr<NginxStorage>> NginxStorage::start(const std::filesystem::path& parent) {
  std::unique_ptr<NginxStorage> rig(new NginxStorage());
  std::error_code ec;
  // The pid in the name keeps two benchmark processes under one parent apart. A leftover folder
  // with the same name is removed first, and any error from that removal is ignored through ec.
  rig->dir_ = parent / fmt::format("nginx-{}", getpid());
  std::filesystem::remove_all(rig->dir_, ec);
  for (const char* sub : {"root", "body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    std::filesystem::create_directories(rig->dir_ / sub, ec);
    if (ec) return fail("cannot make " + (rig->dir_ / sub).string() + ": " + ec.message());
  }
  // Covers the bare storage host, any one-label subdomain of it (the bucket hosts), and 127.0.0.1.
  Result<testing::TestCa> ca = testing::make_test_ca(
      {.dns_names = {"*." + std::string(kStorageDomain), std::string(kStorageDomain)},
       .ip_addresses = {"127.0.0.1"}});
  if (!ca) return fail("test CA: " + ca.error());
  if (Status s = write_file(rig->ca_file(), ca->ca_pem); !s) return fail(s.error());
  if (Status s = write_file(rig->dir_ / "server.pem", ca->server_cert_pem); !s) {
    return fail(s.error());
  }
  if (Status s = write_file(rig->dir_ / "server.key", ca->server_key_pem); !s) {
    return fail(s.error());
  }
  // Unlike the calls above, this overload takes no error_code, so a failure throws
  // filesystem_error instead of returning a Result.
  std::filesystem::permissions(rig->dir_ / "server.key", std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write);

  // As root, nginx's workers run as nobody: they must be able to write the root and the body
  // buffers. Nothing here is secret but the key, which only the master reads.
  const bool as_root = geteuid() == 0;
  if (as_root) {
    // With no nobody account the chown step is skipped, yet the config still gets the user line.
    if (const passwd* nobody = getpwnam("nobody")) {
      for (const char* sub : {"root", "body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        if (chown((rig->dir_ / sub).c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
          return fail("cannot hand the nginx folders to nobody");
        }
      }
    }
  }

  Result<std::uint16_t> port = free_port();
  if (!port) return fail(port.error());
  rig->port_ = *port;
  const std::filesystem::path conf = rig->dir_ / "nginx.conf";
  if (Status s = write_file(conf, config(rig->dir_, rig->port_, as_root)); !s) {
    return fail(s.error());
  }
  // The config says daemon off, so pid_ is the master itself, which the destructor can signal and
  // reap. -p sets nginx's prefix, and -e sends errors raised before the config is read to the same
  // log.
  rig->pid_ = start_process({"nginx", "-p", rig->dir_.string(), "-c", conf.string(), "-e",
                             (rig->dir_ / "error.log").string()},
                            (rig->dir_ / "console.log").string());
  // start_process gives -1 when posix_spawnp fails, for instance when nginx is not on PATH.
  if (rig->pid_ < 0) return fail("cannot start nginx (is nginx-light installed?)");
  // Polls every 20 ms for up to 10 s. If waitpid with WNOHANG returns the pid, nginx has already
  // exited: its error log becomes the reason, and pid_ is cleared so the destructor does not
  // signal a reaped process. On any failure return, rig is destroyed, which stops nginx and
  // removes the folder.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepts(rig->port_)) {
    int status = 0;
    if (waitpid(rig->pid_, &status, WNOHANG) == rig->pid_) {
      rig->pid_ = -1;
      std::ifstream log(rig->dir_ / "error.log");
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      return fail("nginx stopped at start: " + text);
    }
    if (std::chrono::steady_clock::now() > until) return fail("nginx did not start listening");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return rig;
}

NginxStorage::~NginxStorage() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);  // fast shutdown: the master stops its workers and exits
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> NginxStorage::connect_to() const {
  return {fmt::format(":443:127.0.0.1:{}", port_)};
}

http::TransportOptions NginxStorage::transport() const {
  return {.ca_file = ca_file().string(), .connect_to = connect_to()};
}

std::string NginxStorage::url(std::string_view bucket, std::string_view key) const {
  // The signature is never checked here; it only makes the URL look like the service's.
  return fmt::format("https://{}.{}/{}?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=bench",
                     bucket, kStorageDomain, key);
}

std::filesystem::path NginxStorage::object_file(std::string_view bucket,
                                                std::string_view key) const {
  (void)bucket;  // every bucket shares the one root
  // key is joined as a relative path, so a key with slashes lands in subfolders, which is where
  // nginx's root plus the URL path puts a PUT's body.
  return dir_ / "root" / key;
}

std::string NginxStorage::version() const {
  // "nginx version: nginx/1.22.1" on standard error
  Finished v = run_process({"sh", "-c", "nginx -v 2>&1"});
  // nginx -v prints to standard error, hence the shell's 2>&1, because run_process captures only
  // stdout. Output without "nginx/" falls back to the bare name, and trailing newlines are cut.
  const auto slash = v.output.find("nginx/");
  if (slash == std::string::npos) return "nginx";
  std::string out = v.output.substr(slash);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace orvanta::bench
