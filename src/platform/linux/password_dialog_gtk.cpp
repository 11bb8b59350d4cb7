#include "platform/linux/password_dialog_gtk.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace orvanta::platform::linux_shell {
namespace {

// The answer the waiting thread gets: once, whoever gives it first.
struct Answer {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::optional<WipedString> value;

  void give(std::optional<WipedString> v) {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      value = std::move(v);
    }
    cv.notify_all();
  }
  std::optional<WipedString> wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
    return std::move(value);
  }
};

// Answers "cancelled" when it goes unanswered: the dialog destroyed, or the closure never run.
struct CancelOnDestroy {
  explicit CancelOnDestroy(std::shared_ptr<Answer> a) : answer(std::move(a)) {}
  CancelOnDestroy(const CancelOnDestroy&) = delete;
  CancelOnDestroy& operator=(const CancelOnDestroy&) = delete;
  ~CancelOnDestroy() { answer->give(std::nullopt); }
  std::shared_ptr<Answer> answer;
};

struct DialogData {
  std::shared_ptr<CancelOnDestroy> pending;
  GtkEntry* entry = nullptr;
};

// The main window (or any shown window of ours) to sit over.
GtkWindow* parent_window() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* parent = nullptr;
  for (GList* it = all; it != nullptr; it = it->next) {
    auto* w = GTK_WINDOW(it->data);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && !GTK_IS_DIALOG(w) &&
        gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL) {
      parent = w;
      break;
    }
  }
  g_list_free(all);
  return parent;
}

void on_response(GtkDialog* dialog, gint response, gpointer user) noexcept {
  auto* data = static_cast<DialogData*>(user);
  if (response == GTK_RESPONSE_OK && data->entry != nullptr) {
    const char* text = gtk_entry_get_text(data->entry);
    data->pending->answer->give(WipedString(std::string_view(text != nullptr ? text : "")));
    // Leave as little of the secret in the widget as GTK lets us.
    gtk_entry_set_text(data->entry, "");
  } else {
    data->pending->answer->give(std::nullopt);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void free_dialog_data(gpointer user, GClosure*) noexcept {
  delete static_cast<DialogData*>(user);
}

void show_password_dialog(const std::string& reason, const std::string& prompt, bool echo,
                          std::shared_ptr<CancelOnDestroy> pending) {
  GtkWindow* parent = parent_window();
  GtkWidget* dialog = gtk_dialog_new_with_buttons(
      "Orvanta", parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      "_Cancel", GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
  gtk_widget_set_name(dialog, "orvanta-password-dialog");
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  if (parent == nullptr) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);

  GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(box), 14);
  gtk_box_set_spacing(GTK_BOX(box), 8);
  const std::string heading =
      reason.empty() ? std::string("Authenticate to continue.") : "Authenticate to " + reason + ".";
  GtkWidget* title = gtk_label_new(heading.c_str());
  gtk_label_set_xalign(GTK_LABEL(title), 0);
  GtkWidget* label = gtk_label_new(prompt.empty() ? "Password:" : prompt.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  GtkWidget* entry = gtk_entry_new();
  gtk_widget_set_name(entry, "orvanta-password-entry");
  gtk_entry_set_visibility(GTK_ENTRY(entry), echo ? TRUE : FALSE);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_entry_set_input_purpose(GTK_ENTRY(entry), echo ? GTK_INPUT_PURPOSE_FREE_FORM
                                                     : GTK_INPUT_PURPOSE_PASSWORD);
  gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);

  auto* data = new DialogData{std::move(pending), GTK_ENTRY(entry)};
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), data, &free_dialog_data,
                        static_cast<GConnectFlags>(0));
  gtk_widget_show_all(dialog);
  gtk_widget_grab_focus(entry);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

struct GtkPasswordConversation::Shown {
  GtkWidget* message = nullptr;  // main thread only

  void close() {
    if (message != nullptr) {
      gtk_widget_destroy(message);
      message = nullptr;
    }
  }
};

GtkPasswordConversation::GtkPasswordConversation(std::shared_ptr<MainThread> main)
    : main_(std::move(main)), shown_(std::make_shared<Shown>()) {}

GtkPasswordConversation::~GtkPasswordConversation() {
  main_->post([shown = shown_] { shown->close(); });
}

void GtkPasswordConversation::begin(std::string_view reason) {
  reason_ = std::string(reason);
}

std::optional<WipedString> GtkPasswordConversation::ask(std::string_view prompt, bool echo) {
  auto answer = std::make_shared<Answer>();
  auto pending = std::make_shared<CancelOnDestroy>(answer);
  const bool posted = main_->post([reason = reason_, prompt = std::string(prompt), echo,
                                   shown = shown_, pending = std::move(pending)]() mutable {
    shown->close();  // a question replaces whatever was told before
    show_password_dialog(reason, prompt, echo, std::move(pending));
  });
  if (!posted) return std::nullopt;
  return answer->wait();
}

void GtkPasswordConversation::tell(std::string_view text, bool error) {
  main_->post([text = std::string(text), error, shown = shown_] {
    shown->close();
    GtkWidget* message = gtk_message_dialog_new(
        parent_window(), GTK_DIALOG_DESTROY_WITH_PARENT, error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
        GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_widget_set_name(message, "orvanta-auth-message");
    gtk_window_set_title(GTK_WINDOW(message), "Orvanta");
    gtk_widget_show_all(message);
    shown->message = message;
  });
}

void GtkPasswordConversation::end() {
  main_->post([shown = shown_] { shown->close(); });
}

}  // namespace orvanta::platform::linux_shell
