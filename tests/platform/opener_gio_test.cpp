// The GIO opener for real: a private XDG_DATA_HOME with a desktop file whose command copies
// the opened file into a FIFO, made the default for text files by a mimeapps.list.
#include "platform/linux/opener_gio.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "fakes/temp_dir.h"
#include "platform/linux/main_thread_glib.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;
using platform::linux_shell::GioOpener;
using platform::linux_shell::GlibMainThread;

// GIO resolves note.txt to text/plain and finds the private desktop file as its default. It then
// launches cp, which copies the file's bytes into the FIFO.
TEST(GioOpener, OpensAFileWithTheDefaultApplicationAndReportsGiosError) {
  TempDir dir;
  const fs::path fifo = dir / "opened.fifo";
  // Writing to a FIFO lets the test poll for the application's output instead of sleeping.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_file(dir / "data/applications/orvanta-test-viewer.desktop",
             "[Desktop Entry]\nType=Application\nName=Test viewer\nMimeType=text/plain;\n"
             "Exec=/bin/cp %f " +
                 fifo.string() + "\n");
  // The defaults are written under both the config and the data directory, so GIO finds them
  // wherever it looks.
  const std::string defaults = "[Default Applications]\ntext/plain=orvanta-test-viewer.desktop\n";
  write_file(dir / "config/mimeapps.list", defaults);
  write_file(dir / "data/applications/mimeapps.list", defaults);
  // Before GLib reads them for the first time in this process.
  g_setenv("XDG_DATA_HOME", (dir / "data").c_str(), TRUE);
  g_setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), TRUE);
  write_file(dir / "note.txt", "opened by the default app\n");

  // Opened before the launch, and non-blocking so the open does not wait for a writer; with a
  // reader already present, cp's open of the FIFO for writing can go ahead.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  GioOpener opener(std::make_shared<GlibMainThread>());
  ASSERT_TRUE(opener.open_with_default_app(dir / "note.txt"));

  std::string got;
  pollfd pfd{reader, POLLIN, 0};
  // 26 is the length of "opened by the default app\n"; each poll waits at most 30 s.
  while (got.size() < 26 && ::poll(&pfd, 1, 30000) > 0) {
    char buffer[64];
    const ssize_t n = ::read(reader, buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    // An end of file before any bytes is ignored, so the loop keeps waiting for cp to open the
    // FIFO; an end of file after bytes means cp has finished.
    if (n == 0 && !got.empty()) break;
  }
  ::close(reader);
  EXPECT_EQ(got, "opened by the default app\n");

  // A missing file fails and carries a non-empty message from GIO.
  const Status missing = opener.open_with_default_app(dir / "absent.txt");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
}

// Reads one line from the FIFO, waiting at most 30 s. The test holds a writer open itself, so
// the read end never sees an end of file between two handlers.
std::string read_line(int fd) {
  std::string got;
  pollfd pfd{fd, POLLIN, 0};
  // Reads one byte at a time, so it stops exactly at the newline.
  while (got.find('\n') == std::string::npos && ::poll(&pfd, 1, 30000) > 0) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1) got += c;
  }
  return got;
}

TEST(GioOpener, HandsAWebOrMailAddressToItsSchemeHandlerAsItIs) {
  TempDir dir;
  const fs::path fifo = dir / "uri.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The handler prints its first argument and a newline into the FIFO, so the address arrives
  // exactly as GIO passed it.
  write_file(dir / "handler.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" > " + fifo.string() + "\n");
  ASSERT_EQ(::chmod((dir / "handler.sh").c_str(), 0700), 0);
  write_file(dir / "data/applications/orvanta-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Test browser\n"
             "MimeType=x-scheme-handler/https;x-scheme-handler/mailto;\nExec=" +
                 (dir / "handler.sh").string() + " %u\n");
  const std::string defaults =
      "[Default Applications]\nx-scheme-handler/https=orvanta-test-browser.desktop\n"
      "x-scheme-handler/mailto=orvanta-test-browser.desktop\n";
  write_file(dir / "config/mimeapps.list", defaults);
  write_file(dir / "data/applications/mimeapps.list", defaults);
  g_setenv("XDG_DATA_HOME", (dir / "data").c_str(), TRUE);
  g_setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), TRUE);

  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // A non-blocking open for writing succeeds only because a reader is already open, so the order
  // of these two opens matters.
  const int keep_open = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(keep_open, 0);
  GioOpener opener(std::make_shared<GlibMainThread>());
  // The query, the escaped space and the fragment must all reach the handler unchanged.
  const std::string web = "https://files.example.com/admin?x=1&y=%20z#frag";
  ASSERT_TRUE(opener.open_uri(web));
  EXPECT_EQ(read_line(reader), web + "\n");
  const std::string mail = "mailto:a@example.org?subject=Hi%20there&cc=b@example.org";
  ASSERT_TRUE(opener.open_uri(mail));
  EXPECT_EQ(read_line(reader), mail + "\n");
  ::close(keep_open);
  ::close(reader);

  // A scheme with no registered handler makes open_uri fail.
  EXPECT_FALSE(opener.open_uri("orvanta-nothing-handles-this:x"));
}

}  // namespace
}  // namespace orvanta::testing
