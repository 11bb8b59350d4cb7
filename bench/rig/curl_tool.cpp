/*
 * Runs benchmark HTTP transfers with curl in two ways. curl_upload and curl_download build a
 * command line through common, run curl as a separate process, and judge success by counting the
 * status lines it prints. curl_download_one_file instead drives libcurl in-process. It keeps at
 * most parallel handles busy and writes each object into its own byte range of one shared file,
 * which is synced and then removed. Every path reports its cost and either ok or an error through
 * CurlResult.
 */
#include "rig/curl_tool.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <sstream>

namespace orvanta::bench {
namespace {

// Builds the arguments every run shares. -w prints each transfer's HTTP status on its own line for
// finish to count. The parallel flags appear only when there is more than one transfer, and they
// cap concurrency at parallel.
std::vector<std::string> common(const http::TransportOptions& transport, std::size_t count,
                                int parallel) {
  std::vector<std::string> argv = {"curl",      "-sS", "--no-progress-meter",
                                   "--http1.1", "-w",  "%{http_code}\\n"};
  if (!transport.ca_file.empty()) {
    argv.push_back("--cacert");
    argv.push_back(transport.ca_file);
  }
  for (const auto& entry : transport.connect_to) {
    argv.push_back("--connect-to");
    argv.push_back(entry);
  }
  if (count > 1) {
    argv.push_back("--parallel");
    argv.push_back("--parallel-immediate");
    argv.push_back("--parallel-max");
    argv.push_back(std::to_string(parallel));
  }
  return argv;
}

// Every transfer printed a 2xx status.
CurlResult finish(const Finished& run, std::size_t count) {
  CurlResult result;
  result.cost = run.cost;
  if (run.exit_status != 0) {
    result.error = "curl exited with " + std::to_string(run.exit_status);
    return result;
  }
  std::istringstream lines(run.output);
  std::string line;
  std::size_t good = 0;
  while (std::getline(lines, line)) {
    // Only a three-character line starting with 2 counts, so 204 counts and 404 does not. The
    // total must equal the transfer count exactly.
    if (line.size() == 3 && line[0] == '2') ++good;
  }
  if (good != count) {
    result.error = "curl: " + std::to_string(good) + " of " + std::to_string(count) +
                   " transfers answered 2xx";
    return result;
  }
  result.ok = true;
  return result;
}

// One object's place in the shared file.
struct Placed {
  int fd = -1;
  std::uint64_t at = 0;  // where its next byte goes
  std::uint64_t end = 0;
  bool failed = false;
};

// This is the libcurl write callback. It writes each chunk at the object's current offset with
// pwrite, so all streams can share one descriptor without seeking. Returning 0 makes libcurl abort
// that transfer.
extern "C" std::size_t write_placed(char* data, std::size_t size, std::size_t n, void* user) {
  auto* p = static_cast<Placed*>(user);
  const std::size_t bytes = size * n;
  // A body longer than its declared size would spill into the next object's range, so the transfer
  // is failed instead.
  if (p->at + bytes > p->end) {
    p->failed = true;
    return 0;
  }
  for (std::size_t done = 0; done < bytes;) {
    // pwrite may write only part of the chunk, so the loop continues from where it stopped.
    const ssize_t w = ::pwrite(p->fd, data + done, bytes - done, static_cast<off_t>(p->at));
    if (w <= 0) {
      p->failed = true;
      return 0;
    }
    done += static_cast<std::size_t>(w);
    p->at += static_cast<std::uint64_t>(w);
  }
  return bytes;
}

struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlEasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

CurlResult curl_download_one_file(const http::TransportOptions& transport,
                                  const std::vector<std::string>& urls,
                                  const std::vector<std::uint64_t>& sizes, int parallel,
                                  const std::filesystem::path& file) {
  CurlResult result;
  // A parallel value below 1 is rejected with the same message.
  if (sizes.size() != urls.size() || parallel < 1) {
    result.error = "curl: one size per URL";
    return result;
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    result.error = "cannot make " + file.string();
    return result;
  }
  curl_slist* connect_to = nullptr;
  for (const std::string& entry : transport.connect_to) {
    connect_to = curl_slist_append(connect_to, entry.c_str());
  }
  // The list must outlive the whole run, because every handle points at it through
  // CURLOPT_CONNECT_TO.
  const std::unique_ptr<curl_slist, SlistDeleter> connect_list(connect_to);
  std::vector<Placed> placed(urls.size());
  std::uint64_t offset = 0;
  // Objects are laid back to back in URL order. For example, sizes 3, 5 and 2 give the ranges
  // [0,3), [3,8) and [8,10).
  for (std::size_t i = 0; i < urls.size(); ++i) {
    placed[i] = {fd, offset, offset + sizes[i], false};
    offset += sizes[i];
  }

  const SelfCost cost;
  const std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
  // One handle a stream, each given the next object as it ends (its connection kept).
  std::vector<std::unique_ptr<CURL, CurlEasyDeleter>> streams;
  std::size_t next = 0;
  // The object index itself is stored as CURLOPT_PRIVATE and is read back when the transfer ends.
  auto start = [&](CURL* e, std::size_t i) {
    curl_easy_setopt(e, CURLOPT_URL, urls[i].c_str());
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &placed[i]);
    curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
    curl_multi_add_handle(multi.get(), e);
  };
  // Creates min(parallel, URL count) handles and sets their fixed options once. Later objects
  // reuse these handles through start.
  for (; next < urls.size() && next < static_cast<std::size_t>(parallel); ++next) {
    CURL* e = curl_easy_init();
    streams.emplace_back(e);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    if (!transport.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, transport.ca_file.c_str());
    if (connect_list) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_list.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_placed);
    start(e, next);
  }
  std::size_t good = 0;
  std::string error;
  int running = 0;
  // Each transfer that ends is counted good or sets the error, so the loop ends.
  while (error.empty() && good < urls.size()) {
    const CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      error = std::string("curl: ") + curl_multi_strerror(mc);
      break;
    }
    // What ended is handed its next object before the wait, so no stream stands idle in it.
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* e = msg->easy_handle;
      const CURLcode result_code = msg->data.result;
      char* tag = nullptr;
      curl_easy_getinfo(e, CURLINFO_PRIVATE, &tag);
      const auto i = reinterpret_cast<std::size_t>(tag);
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      // A transfer is good only when curl succeeded, the status is 2xx, and exactly the declared
      // size arrived. A short body leaves at below end and fails the check.
      if (result_code == CURLE_OK && status / 100 == 2 && placed[i].at == placed[i].end) {
        ++good;
      } else if (error.empty()) {
        error = "curl: " + urls[i] + ": " + curl_easy_strerror(result_code) + ", status " +
                std::to_string(status);
      }
      // The handle must leave the multi handle before it can be re-added for its next object.
      curl_multi_remove_handle(multi.get(), e);
      if (next < urls.size()) start(e, next++);
    }
    if (error.empty() && good < urls.size()) {
      // Waits up to 1000 ms for activity; a timeout simply loops back to perform.
      const CURLMcode waited = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      if (waited != CURLM_OK) error = std::string("curl: ") + curl_multi_strerror(waited);
    }
  }
  // Detaches handles that are still added after an error before the handles are cleaned up.
  for (const auto& e : streams) curl_multi_remove_handle(multi.get(), e.get());
  // fsync runs only when every transfer succeeded, so the measured cost includes writing the data
  // to disk. The file is removed either way.
  const bool synced = error.empty() && ::fsync(fd) == 0;
  result.cost = cost.stop();
  ::close(fd);
  std::error_code removed;
  std::filesystem::remove(file, removed);
  if (!error.empty()) {
    result.error = error;
  } else if (!synced) {
    result.error = "cannot sync " + file.string();
  } else {
    result.ok = true;
  }
  return result;
}

CurlResult curl_upload(const http::TransportOptions& transport,
                       const std::vector<std::pair<std::filesystem::path, std::string>>& puts,
                       int parallel) {
  std::vector<std::string> argv = common(transport, puts.size(), parallel);
  argv.push_back("-H");
  // An empty Expect header stops curl from waiting for 100-continue before sending each body.
  argv.push_back("Expect:");
  // Each -T file URL pair uploads that file to the URL and discards the response body.
  for (const auto& [file, url] : puts) {
    argv.push_back("-T");
    argv.push_back(file.string());
    argv.push_back(url);
    argv.push_back("-o");
    argv.push_back("/dev/null");
  }
  return finish(run_process(argv), puts.size());
}

CurlResult curl_download(const http::TransportOptions& transport,
                         const std::vector<std::string>& urls, int parallel,
                         const std::vector<std::filesystem::path>& files) {
  // With an empty file list, every body goes to /dev/null; otherwise each URL needs its own file.
  if (!files.empty() && files.size() != urls.size()) {
    return CurlResult{false, "curl: one file per URL", {}};
  }
  std::vector<std::string> argv = common(transport, urls.size(), parallel);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    argv.push_back("-o");
    argv.push_back(files.empty() ? std::string("/dev/null") : files[i].string());
    argv.push_back(urls[i]);
  }
  return finish(run_process(argv), urls.size());
}

}  // namespace orvanta::bench
