/*
 * Runs closures on the thread that built the dispatcher by wrapping each one in a GLib idle source
 * on the default main context, and keeps every pending task in a set under a mutex. post creates
 * the Task, registers it and attaches its source. The main loop calls run_task, and destroying the
 * source then calls drop_task, which unregisters and frees it. close sets closed_ and destroys the
 * remaining sources, so their closures are freed without running. MainThreadRef uses post to carry
 * a GObject unref over to the main thread.
 */
#include "platform/linux/main_thread_glib.h"

#include <glib-object.h>

#include <exception>
#include <vector>

#include "base/guarded.h"
#include "base/log.h"

namespace orvanta::platform::linux_shell {

struct GlibMainThread::Task {
  GlibMainThread* owner;
  std::function<void()> fn;
  GSource* source = nullptr;  // owned by the context once attached
};

GlibMainThread::GlibMainThread() : main_id_(std::this_thread::get_id()) {}

GlibMainThread::~GlibMainThread() {
  close();
}

bool GlibMainThread::is_main_thread() const {
  return std::this_thread::get_id() == main_id_;
}

bool GlibMainThread::post(std::function<void()> task) {
  if (!task) return false;
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    task = nullptr;  // destroyed here, outside the lock
    return false;
  }
  // The Task is freed only by drop_task, the source's destroy notify, whether or not run_task ever
  // ran.
  auto* t = new Task{this, std::move(task)};
  t->source = g_idle_source_new();
  g_source_set_priority(t->source, G_PRIORITY_DEFAULT);
  g_source_set_callback(t->source, &GlibMainThread::run_task, t, &GlibMainThread::drop_task);
  // Registered before it is attached, and under the lock, so drop_task on the main thread
  // always finds it.
  queued_.insert(t);
  g_source_attach(t->source, nullptr);
  g_source_unref(t->source);
  return true;
}

gboolean GlibMainThread::run_task(gpointer data) noexcept {
  auto* t = static_cast<Task*>(data);
  guarded("main thread task", t->fn);
  // G_SOURCE_REMOVE makes each idle source fire once; its removal then calls drop_task.
  return G_SOURCE_REMOVE;
}

void GlibMainThread::drop_task(gpointer data) noexcept {
  auto* t = static_cast<Task*>(data);
  guarded("main thread task release", [t] {
    std::lock_guard lock(t->owner->mutex_);
    t->owner->queued_.erase(t);
  });
  delete t;
}

void GlibMainThread::close() {
  std::vector<GSource*> queued;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    // Each source gets an extra ref so it stays valid after the lock is released. The destroys
    // must run outside the lock because drop_task takes the same mutex.
    for (Task* t : queued_) queued.push_back(g_source_ref(t->source));
  }
  // Each destroy runs drop_task, which frees the closure unrun.
  for (GSource* source : queued) {
    g_source_destroy(source);
    g_source_unref(source);
  }
}

void MainThreadRef::reset() noexcept {
  gpointer object = std::exchange(object_, nullptr);
  if (!object) return;
  auto main = std::move(main_);
  // With no dispatcher, or on the main thread already, the unref happens here. Otherwise it is
  // posted, and a refused post just drops the closure that holds the pointer.
  if (!main || main->is_main_thread()) {
    g_object_unref(object);
    return;
  }
  guarded("main thread release", [&] { main->post([object] { g_object_unref(object); }); });
}

}  // namespace orvanta::platform::linux_shell
