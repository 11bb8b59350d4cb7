// The preview list on the main thread and show_preview's hand-over: the answer, the 10 s
// time-out on the injected clock (an abandoned request is dropped and its copy deleted), a
// refused post, the tick's reaping, closing every preview, office documents through the
// converter, and looks.noindex made afresh at start.
#include "quicklook/previews.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "fakes/bounded_wait.h"
#include "fakes/manual_clock.h"
#include "fakes/temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Queues posts; the test thread plays the main thread and runs them when it chooses.
class QueuedMainThread final : public platform::MainThread {
 public:
  // refuse is read under the lock, and the waiters are notified only after the lock is released.
  // Returning false lets a test act as a main thread that has stopped.
  bool post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      if (refuse) return false;
      queue_.push_back(std::move(task));
    }
    cv_.notify_all();
    return true;
  }
  // main_id starts as the thread that built this object, the test thread. A test can set it to a
  // default id, which no running thread has.
  bool is_main_thread() const override { return std::this_thread::get_id() == main_id; }

  // Waits for n queued tasks.
  void wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The wait is bounded, and on time-out it reports how many tasks were queued.
    testing::wait_within(
        cv_, lock, [&] { return queue_.size() >= n; },
        std::to_string(n) + " tasks queued for the main thread",
        [&] { return std::to_string(queue_.size()) + " queued"; });
  }
  void run_all() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      // The queue is swapped out under the lock and run without it, so a task that posts again
      // does not deadlock, and its post waits for the next run_all.
      tasks.swap(queue_);
    }
    for (auto& task : tasks) task();
  }
  std::size_t queued() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  std::thread::id main_id = std::this_thread::get_id();
  bool refuse = false;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// Shared between the fake window and the test, so the test can flip visibility after Previews owns
// the window, and can see its destruction afterwards.
struct WindowState {
  bool visible = true;
  bool minimised = false;
  bool closed = false;
  bool destroyed = false;
};

class FakePreviewWindow final : public platform::PreviewWindow {
 public:
  explicit FakePreviewWindow(std::shared_ptr<WindowState> s) : state_(std::move(s)) {}
  // Marks destruction, which tells the test that Previews released the window object and did not
  // just close it.
  ~FakePreviewWindow() override { state_->destroyed = true; }
  bool visible_or_minimised() override { return state_->visible || state_->minimised; }
  void close() override {
    state_->closed = true;
    state_->visible = false;
  }

 private:
  std::shared_ptr<WindowState> state_;
};

class FakePreviewWindows final : public platform::PreviewWindows {
 public:
  Result<std::unique_ptr<platform::PreviewWindow>> open(const fs::path& file,
                                                        const std::string& title,
                                                        bool no_capture) override {
    // Every call is recorded, refused ones included, so a test can tell that no open was attempted
    // at all.
    opened.push_back(file);
    titles.push_back(title);
    EXPECT_TRUE(no_capture);
    if (refuse) return fail("no view");
    // A state is added only for a window actually made, so states[i] follows the i-th successful
    // open.
    states.push_back(std::make_shared<WindowState>());
    return std::unique_ptr<platform::PreviewWindow>(
        std::make_unique<FakePreviewWindow>(states.back()));
  }
  std::vector<fs::path> opened;
  std::vector<std::string> titles;
  std::vector<std::shared_ptr<WindowState>> states;
  bool refuse = false;
};

// Writes a stand-in PDF beside the document and records the calls.
class ConverterDouble final : public platform::DocumentConverter {
 public:
  Result<fs::path> to_pdf(const fs::path& document, const fs::path& out_folder) override {
    calls.push_back(document);
    if (refuse) return fail("broken document");
    // The PDF goes into out_folder under the document's name with its extension replaced, so
    // Budget.XLSX becomes Budget.pdf.
    const fs::path pdf = out_folder / document.filename().replace_extension(".pdf");
    testing::write_file(pdf, "%PDF-1.4\n");
    return pdf;
  }
  std::vector<fs::path> calls;
  bool refuse = false;
};

struct PreviewsTest : ::testing::Test {
  PreviewsTest() {
    // The work guard keeps io.run() from returning while the queue is empty. The destructor resets
    // it first and then joins.
    io_thread = std::thread([this] { io.run(); });
    host.main = main;
    host.previews = previews;
    host.timer = &clock;
    host.executor = io.get_executor();
    host.converter = &converter;
  }

  // A copy in a preview folder of its own, as the download finish makes it.
  std::pair<fs::path, std::shared_ptr<PreviewCopyGuard>> copy(const std::string& name) {
    // Each copy gets its own numbered folder, and the guard owns that folder, so deleting the copy
    // means deleting the whole folder.
    const fs::path folder = dir / ("look-" + std::to_string(++made));
    testing::write_file(folder / name, "bytes");
    return {folder / name, std::make_shared<PreviewCopyGuard>(folder)};
  }

  // show_preview on a blocking-pool stand-in; the test thread stays the main thread.
  std::future<Status> show(const fs::path& file, std::shared_ptr<PreviewCopyGuard> guard) {
    // show_preview blocks until the main thread answers, so it runs on another thread while the
    // test thread runs the queued tasks.
    return std::async(std::launch::async, [this, file, guard = std::move(guard)]() mutable {
      return show_preview(host, file, "Report", std::move(guard));
    });
  }

  ~PreviewsTest() override {
    work.reset();
    io_thread.join();
  }

  TempDir dir;
  int made = 0;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      io.get_executor()};
  std::thread io_thread;
  testing::ManualClock clock;
  std::shared_ptr<QueuedMainThread> main = std::make_shared<QueuedMainThread>();
  FakePreviewWindows windows;
  std::shared_ptr<Previews> previews = std::make_shared<Previews>(main, windows);
  ConverterDouble converter;
  PreviewHost host;
};

TEST_F(PreviewsTest, OpensTheWindowAndKeepsTheCopyUntilTheTickFindsItClosed) {
  auto [file, guard] = copy("scan.pdf");
  const fs::path folder = guard->folder();
  auto shown = show(file, std::move(guard));
  // show_preview posts one task. Running it opens the window and answers, which lets shown.get()
  // return.
  main->wait_for(1);
  main->run_all();
  const Status status = shown.get();
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(windows.opened, std::vector<fs::path>{file});
  EXPECT_EQ(windows.titles, std::vector<std::string>{"Report"});
  EXPECT_TRUE(converter.calls.empty());  // a PDF is drawn as it is
  EXPECT_EQ(clock.armed(), 0u);          // the deadline went with the answer

  // Minimised keeps the copy; closed by the person, the next tick deletes it.
  windows.states[0]->visible = false;
  windows.states[0]->minimised = true;
  // Minimised counts as still open, so this first reap must keep the copy.
  previews->reap_closed_previews();
  EXPECT_TRUE(fs::exists(file));
  windows.states[0]->minimised = false;
  previews->reap_closed_previews();
  // Once neither visible nor minimised, the preview is reaped: the window is destroyed and the
  // guard deletes the whole folder.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(windows.states[0]->destroyed);
  EXPECT_EQ(previews->open_count(), 0u);
}

TEST_F(PreviewsTest, NoAnswerIn10SecondsAbandonsTheRequestAndItsCopy) {
  auto [file, guard] = copy("scan.pdf");
  const fs::path folder = guard->folder();
  auto shown = show(file, std::move(guard));
  main->wait_for(1);
  while (clock.armed() == 0) std::this_thread::yield();
  // 9,999 ms is still short of the limit. One more millisecond reaches 10,000 ms and abandons the
  // request.
  clock.advance_ms(9'999);
  EXPECT_EQ(shown.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.advance_ms(1);
  const Status status = shown.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Preview didn't respond");
  EXPECT_TRUE(fs::exists(folder));  // still the queued request's
  main->run_all();                  // the late request is dropped, not shown
  EXPECT_TRUE(windows.opened.empty());
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(PreviewsTest, AnswersInTimeOnTheSystemTimer) {
  // The same flow on the real timer, which passes only if the answer comes before that timer
  // fires.
  host.timer = &system_timer();
  auto [file, guard] = copy("scan.pdf");
  auto shown = show(file, std::move(guard));
  main->wait_for(1);
  main->run_all();
  EXPECT_TRUE(shown.get());
  EXPECT_EQ(previews->open_count(), 1u);
}

TEST_F(PreviewsTest, RefusedPostDeletesTheCopy) {
  main->refuse = true;
  auto [file, guard] = copy("scan.pdf");
  const fs::path folder = guard->folder();
  // The post is refused, so show_preview fails at once without waiting, and dropping the guard
  // deletes the folder.
  const Status status = show(file, std::move(guard)).get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "the main thread isn't running");
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(PreviewsTest, MainThreadBodyRefusals) {
  struct Case {
    const char* name;
    std::string path;
    bool off_main;
    bool view_fails;
    std::string error;
  };
  const Case cases[] = {
      {"off the main thread", "", true, false, "not on the main thread"},
      {"path not UTF-8", std::string("bad-\xff.pdf"), false, false, "unreadable file path"},
      {"no view", "", false, true, "Preview isn't available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [file, guard] = copy("a.pdf");
    const fs::path folder = guard->folder();
    windows.refuse = c.view_fails;
    // A default thread id matches no thread, which makes is_main_thread false. The other cases
    // restore it to the test thread.
    main->main_id = c.off_main ? std::thread::id() : std::this_thread::get_id();
    auto reply = std::make_shared<PreviewReply>();
    // Calls the main-thread body directly on the test thread. A non-empty path names a file in the
    // copy's folder, such as the one holding the 0xff byte, which is not valid UTF-8.
    previews->open_preview_window({c.path.empty() ? file.string() : (folder / c.path).string(), "t",
                                   std::move(guard), true, reply});
    const std::optional<Status> answer = reply->wait();
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error(), c.error);
    // Every refusal must drop the guard, so each case's folder is gone.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(previews->open_count(), 0u);
  }
}

TEST_F(PreviewsTest, CloseAllClosesEveryWindowAndDeletesEveryCopy) {
  std::vector<fs::path> folders;
  for (int i = 0; i < 3; ++i) {
    auto [file, guard] = copy("p.pdf");
    folders.push_back(guard->folder());
    auto reply = std::make_shared<PreviewReply>();
    previews->open_preview_window({file.string(), "t", std::move(guard), true, reply});
  }
  // The middle preview is minimised, yet closing everything must still close it and delete its
  // copy.
  windows.states[1]->visible = false;
  windows.states[1]->minimised = true;
  ASSERT_EQ(previews->open_count(), 3u);
  close_all_previews(host);  // only posts
  EXPECT_EQ(previews->open_count(), 3u);
  main->run_all();
  EXPECT_EQ(previews->open_count(), 0u);
  for (const auto& state : windows.states) EXPECT_TRUE(state->closed && state->destroyed);
  for (const fs::path& folder : folders) EXPECT_FALSE(fs::exists(folder));
}

TEST_F(PreviewsTest, OfficeDocumentsAreConvertedBesideTheCopy) {
  auto [file, guard] = copy("Budget.XLSX");
  const fs::path folder = guard->folder();
  auto shown = show(file, std::move(guard));
  main->wait_for(1);
  main->run_all();
  ASSERT_TRUE(shown.get());
  // The converter gets the copy itself, and the window opens the PDF made in the same folder with
  // a lower-case ".pdf".
  EXPECT_EQ(converter.calls, std::vector<fs::path>{file});
  EXPECT_EQ(windows.opened, std::vector<fs::path>{folder / "Budget.pdf"});
}

TEST_F(PreviewsTest, WithoutAConverterOfficeDocumentsAreUnavailable) {
  for (bool no_converter : {true, false}) {
    // The first pass has no converter at all; the second has one that refuses. Both must give the
    // same error.
    host.converter = no_converter ? nullptr : &converter;
    converter.refuse = !no_converter;
    auto [file, guard] = copy("notes.docx");
    const fs::path folder = guard->folder();
    const Status status = show(file, std::move(guard)).get();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Preview isn't available");
    EXPECT_FALSE(fs::exists(folder));
    // An office document that cannot be converted fails before anything is posted to the main
    // thread.
    EXPECT_EQ(main->queued(), 0u);
  }
}

TEST_F(PreviewsTest, TheTickPostsReaping) {
  auto [file, guard] = copy("p.pdf");
  const fs::path folder = guard->folder();
  previews->open_preview_window(
      {file.string(), "t", std::move(guard), true, std::make_shared<PreviewReply>()});
  // Hidden and not minimised, so the reaper treats this window as closed.
  windows.states[0]->visible = false;
  {
    // A 1 ms tick. It lives only in this scope and is destroyed once it has queued one task,
    // before run_all runs the reaping.
    PreviewTick tick(main, previews, std::chrono::milliseconds(1));
    main->wait_for(1);
  }
  main->run_all();
  EXPECT_FALSE(fs::exists(folder));
}

TEST(InitLooks, WipesALeftoverFolderAndMakesItPrivate) {
  TempDir dir;
  const fs::path looks = dir / "looks.noindex";
  // A leftover nested folder and file stand for an earlier run. init_looks must leave the folder
  // empty.
  testing::write_file(looks / "0123" / "old.docx", "left over");
  auto made = init_looks(looks);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(fs::is_empty(looks));
  struct stat st {};
  ASSERT_EQ(::stat(looks.c_str(), &st), 0);
  // The mask keeps only the permission bits, and 0700 gives read, write and search to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace orvanta
