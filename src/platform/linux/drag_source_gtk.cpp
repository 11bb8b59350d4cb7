/*
 * Turns GTK's drag signals on the web view into one shared drop record. drag-data-received reports
 * a drag's local file paths, drag-drop commits them to the record, and a file chooser's choice can
 * replace them. Each drag is identified by its GdkDragContext, which is held with a GObject
 * reference in pending_drag or dropped_drag. All fields sit in a mutex-guarded State that posted
 * readers share.
 */
#include "platform/linux/drag_source_gtk.h"

#include <gtk/gtk.h>

#include <utility>

#include "base/guarded.h"
#include "platform/linux/glib_holders.h"

namespace orvanta::platform::linux_shell {
namespace {

// Keeps only the URIs that g_filename_from_uri turns into a local path, in their order. A non-file
// or malformed URI yields null and is skipped, so the result may be shorter than the input or
// empty.
std::vector<std::string> local_paths(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    if (const GCharPtr path{g_filename_from_uri(uri.c_str(), nullptr, nullptr)}) {
      paths.emplace_back(path.get());
    }
  }
  return paths;
}

void on_drag_data_received(GtkWidget*, GdkDragContext* drag, gint, gint,
                           GtkSelectionData* selection, guint, guint, gpointer data) noexcept {
  const GStrvPtr uris{gtk_selection_data_get_uris(selection)};
  if (!uris) return;
  // guarded keeps an exception from copying or recording the strings from leaving this noexcept
  // GTK callback.
  guarded("reading the dragged files", [&] {
    std::vector<std::string> list;
    for (gchar** uri = uris.get(); *uri; ++uri) list.emplace_back(*uri);
    static_cast<GtkDragSource*>(data)->note_uris(drag, list);
  });
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* drag, gint, gint, guint, gpointer data) noexcept {
  guarded("recording the drop", [&] { static_cast<GtkDragSource*>(data)->note_drop(drag); });
  return FALSE;  // WebKit's own handler delivers the drop to the page
}

// Replaces a remembered drag, moving the reference.
void remember(void*& slot, void* drag) {
  // For the same drag, the reference already held stands, so nothing changes.
  if (slot == drag) return;
  if (drag) g_object_ref(drag);
  if (slot) g_object_unref(slot);
  slot = drag;
}

}  // namespace

// Releases both held references, so the drag contexts aren't kept alive past the state.
GtkDragSource::State::~State() {
  remember(pending_drag, nullptr);
  remember(dropped_drag, nullptr);
}

GtkDragSource::GtkDragSource(std::shared_ptr<MainThread> main) : main_(std::move(main)) {}

void GtkDragSource::attach(GtkWidget* view) {
  g_signal_connect(view, "drag-data-received", G_CALLBACK(&on_drag_data_received), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(&on_drag_drop), this);
}

bool GtkDragSource::read_last_drop(std::function<void(DropRecord)> reply) {
  // Captures the shared state rather than this, so the posted task still finds it if the source
  // goes away first. The record is copied under the lock, and reply runs after the lock is
  // released.
  return main_->post([state = state_, reply = std::move(reply)] {
    DropRecord record;
    {
      std::lock_guard lock(state->mutex);
      record = state->record;
    }
    reply(std::move(record));
  });
}

DropRecord GtkDragSource::last_drop() const {
  std::lock_guard lock(state_->mutex);
  return state_->record;
}

void GtkDragSource::note_uris(void* drag, const std::vector<std::string>& uris) {
  std::vector<std::string> paths = local_paths(uris);
  std::lock_guard lock(state_->mutex);
  // GTK's data request at the drop arrives after note_drop has moved the drag to dropped_drag. Its
  // paths therefore fill the record without counting the drop again.
  if (drag == state_->dropped_drag) {
    // The drop's own request for the data, after the drop was counted.
    state_->record.paths = std::move(paths);
    return;
  }
  remember(state_->pending_drag, drag);
  state_->pending_paths = std::move(paths);
}

void GtkDragSource::note_drop(void* drag) {
  std::lock_guard lock(state_->mutex);
  // The count rises once per drop: three motion-time note_uris calls followed by one drop add 1.
  // Paths are cleared first, so a drop from a drag that sent no data yet records none until its
  // data comes.
  ++state_->record.change_count;
  state_->record.paths.clear();
  if (state_->pending_drag == drag) state_->record.paths = std::move(state_->pending_paths);
  remember(state_->dropped_drag, drag);
  // The pending drag is released whether or not it matched, so the next drag starts from nothing.
  remember(state_->pending_drag, nullptr);
  state_->pending_paths.clear();
}

void GtkDragSource::note_chosen(std::vector<std::string> paths) {
  std::lock_guard lock(state_->mutex);
  ++state_->record.change_count;
  state_->record.paths = std::move(paths);
  // A late answer of the drop before must not replace the choice.
  remember(state_->dropped_drag, nullptr);
}

}  // namespace orvanta::platform::linux_shell
