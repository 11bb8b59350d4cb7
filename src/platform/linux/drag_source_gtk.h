// The drag record of the main window's web view on GTK 3. WebKitGTK asks for a drag's
// text/uri-list while the pointer moves over the view, and again at the drop; this keeps the
// local paths of the latest drag and makes them the record when the drop happens, so the
// change count grows once per drop, never per motion. A choice in the view's file chooser
// becomes the record as well (note_chosen), so the host reads chosen files from disk as it
// does dropped ones. read_last_drop hops to the main thread.
//
// Threads: attach, note_uris, note_drop and note_chosen on the main thread (GTK's signals);
// read_last_drop and last_drop from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/drag_source.h"
#include "platform/main_thread.h"

struct _GtkWidget;

namespace orvanta::platform::linux_shell {

class GtkDragSource final : public DragSource {
 public:
  explicit GtkDragSource(std::shared_ptr<MainThread> main);

  // Follows the drags over this widget (the web view) for as long as it lives. Drops stay the
  // widget's: WebKit hands them to the page.
  void attach(_GtkWidget* view);

  bool read_last_drop(std::function<void(DropRecord)> reply) override;
  DropRecord last_drop() const;

  // What the signals report, by drag: a GObject (the GdkDragContext), held with a reference
  // while it is remembered so that a later drag cannot take its address. URIs that are not
  // local files are left out.
  void note_uris(void* drag, const std::vector<std::string>& uris);
  void note_drop(void* drag);
  // The absolute paths the person chose in the file chooser, before the page is given them.
  void note_chosen(std::vector<std::string> paths);

 private:
  struct State {
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State();
    mutable std::mutex mutex;
    DropRecord record;
    void* pending_drag = nullptr;  // referenced
    std::vector<std::string> pending_paths;
    void* dropped_drag = nullptr;  // referenced: the record's drag, whose data may still come
  };
  std::shared_ptr<MainThread> main_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orvanta::platform::linux_shell
