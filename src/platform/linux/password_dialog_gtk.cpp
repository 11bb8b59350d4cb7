/*
 * Carries a PAM conversation between the authenticating thread and the GTK main thread. Each step
 * is posted to the main thread. For a question, `ask` then blocks on an `Answer` until the
 * dialog's response handler, or the `CancelOnDestroy` holding that answer, gives a value. `Shown`
 * holds the widgets and the one pending question. It is shared by the posted closures and by the
 * `ShownRef` each dialog signal owns, so it lives as long as the dialog even after the
 * conversation object is gone. The dialog is built on the first question and reused for later
 * ones. Destroying it clears the widget pointers and drops the pending question, which answers it
 * as cancelled.
 */
#include "platform/linux/password_dialog_gtk.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace orvanta::platform::linux_shell {
namespace {

// The answer the waiting thread gets: once, whoever gives it first.
struct Answer {
  // Guards `done` and `value`; `value` is meaningful only once `done` is true.
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::optional<WipedString> value;

  // The first caller wins and later calls are ignored. So the `nullopt` a `CancelOnDestroy` gives
  // after a real answer changes nothing.
  void give(std::optional<WipedString> v) {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      value = std::move(v);
    }
    // Notified after the lock is released, so the woken thread does not block again on the mutex.
    cv.notify_all();
  }
  // Takes the value out; `ask` calls it once per `Answer`.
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
  // Runs when the last `shared_ptr` owner lets go: the closure if it never reaches `Shown`, or
  // `Shown::pending` when the question is dropped or replaced. After a real answer, `done` is
  // already set and this has no effect.
  ~CancelOnDestroy() { answer->give(std::nullopt); }
  std::shared_ptr<Answer> answer;
};

// The main window (or any shown window of ours) to sit over.
GtkWindow* parent_window() {
  // The list is new and must be freed, but its windows are not referenced, so `parent` is used
  // only as a window pointer.
  GList* all = gtk_window_list_toplevels();
  GtkWindow* parent = nullptr;
  for (GList* it = all; it != nullptr; it = it->next) {
    auto* w = GTK_WINDOW(it->data);
    // Takes the first visible normal top-level that is not a dialog, so our own password dialog or
    // message is never chosen as parent; `nullptr` when none qualifies.
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && !GTK_IS_DIALOG(w) &&
        gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL) {
      parent = w;
      break;
    }
  }
  g_list_free(all);
  return parent;
}

// "unlock Orvanta" as a heading: "Unlock Orvanta".
std::string heading_of(const std::string& reason) {
  // With no reason, the heading is just the application name.
  if (reason.empty()) return "Orvanta";
  std::string heading = reason;
  // Only a lowercase ASCII first byte is raised, e.g. "unlock Orvanta" becomes "Unlock Orvanta"; a
  // UTF-8 lead byte is left as is.
  if (heading[0] >= 'a' && heading[0] <= 'z')
    heading[0] = static_cast<char>(heading[0] - 'a' + 'A');
  return heading;
}

// PAM's usual "Password: " becomes which password it is; any other question (a code, a
// token) is shown as the module asks it.
std::string prompt_of(const std::string& prompt, const std::string& user) {
  // Trailing spaces and colons are trimmed only for the comparison. For example, "Password: "
  // trims to "Password", matches without regard to case, and becomes "Login password for alice:".
  std::string_view trimmed = prompt;
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == ':'))
    trimmed.remove_suffix(1);
  if (trimmed.empty() || g_ascii_strcasecmp(std::string(trimmed).c_str(), "password") == 0) {
    return "Login password for " + user + ":";
  }
  // Any other prompt, such as "Verification code: ", is returned untrimmed.
  return prompt;
}

void set_bold(GtkLabel* label) {
  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  // The label keeps its own reference to the list, so ours is dropped right after.
  gtk_label_set_attributes(label, attrs);
  pango_attr_list_unref(attrs);
}

}  // namespace

struct GtkPasswordConversation::Shown {
  // All main thread only.
  GtkWidget* message = nullptr;
  // Non-null exactly while a dialog exists; `forget_dialog`, run from its "destroy" signal, clears
  // it and the widget pointers below.
  GtkWidget* dialog = nullptr;
  GtkLabel* heading = nullptr;
  GtkLabel* explanation = nullptr;
  GtkLabel* prompt = nullptr;
  GtkLabel* problem = nullptr;
  GtkEntry* entry = nullptr;
  std::shared_ptr<CancelOnDestroy> pending;  // the question the dialog waits to answer
  // Set by `on_response`, reset by the next `begin`; while set, `ask` leaves each question
  // unanswered.
  bool cancelled = false;                    // closed while PAM was checking an answer

  void close_message() {
    if (message != nullptr) {
      gtk_widget_destroy(message);
      message = nullptr;
    }
  }
  void close_dialog() {
    // The pointers are not cleared here but by `on_destroy`, so a second call after destruction
    // sees `nullptr`.
    if (dialog != nullptr) gtk_widget_destroy(dialog);  // "destroy" forgets the widgets
  }
  void forget_dialog() {
    dialog = nullptr;
    heading = explanation = prompt = problem = nullptr;
    entry = nullptr;
    // `Shown` holds the only reference once `ask` has moved it in, so this reset answers the
    // waiting thread with `nullopt`.
    pending.reset();  // an unanswered question is cancelled
  }

  void ask(const std::string& reason, const std::string& user, const std::string& question,
           bool echo, const std::string& trouble, std::shared_ptr<CancelOnDestroy> next);
  void build();
};

namespace {

// The dialog's signals hold the conversation's shown state alive as long as the dialog lives.
struct ShownRef {
  // One per connected signal, each deleted by `free_shown_ref` when its handler is disconnected as
  // the dialog is finalised.
  std::shared_ptr<GtkPasswordConversation::Shown> shown;
};

void free_shown_ref(gpointer data, GClosure*) noexcept {
  delete static_cast<ShownRef*>(data);
}

void on_response(GtkDialog*, gint response, gpointer data) noexcept {
  auto& shown = *static_cast<ShownRef*>(data)->shown;
  // OK with a pending question hands the entry text to the waiting thread. Releasing `pending`
  // afterwards gives nothing more, since the answer is already done.
  if (response == GTK_RESPONSE_OK && shown.pending && shown.entry != nullptr) {
    const char* text = gtk_entry_get_text(shown.entry);
    shown.pending->answer->give(WipedString(std::string_view(text != nullptr ? text : "")));
    shown.pending.reset();
    // Leave as little of the secret in the widget as GTK lets us.
    gtk_entry_set_text(shown.entry, "");
    // PAM checks the answer now; the dialog waits, as it is, for the next question or the end.
    gtk_widget_set_sensitive(GTK_WIDGET(shown.entry), FALSE);
    // Entry and OK stay disabled until `Shown::ask` re-enables them for the next question.
    gtk_dialog_set_response_sensitive(GTK_DIALOG(shown.dialog), GTK_RESPONSE_OK, FALSE);
    gtk_widget_hide(GTK_WIDGET(shown.problem));
    return;
  }
  // An OK with nothing pending changes nothing.
  if (response == GTK_RESPONSE_OK) return;
  // Cancel or closing the window ends the dialog. If a question is pending, destroying the dialog
  // answers it `nullopt`. If not, PAM is still checking the last answer, and the flag makes its
  // next question come back cancelled.
  if (!shown.pending) shown.cancelled = true;  // PAM is checking: its next question is refused
  shown.close_dialog();
}

void on_destroy(GtkWidget*, gpointer data) noexcept {
  // Runs for every destruction: response, `end`, the destructor, or the parent going away.
  static_cast<ShownRef*>(data)->shown->forget_dialog();
}

}  // namespace

void GtkPasswordConversation::Shown::build() {
  GtkWindow* parent = parent_window();
  // Modal over the parent, and destroyed with it, which also cancels any pending question.
  dialog = gtk_dialog_new_with_buttons(
      "Orvanta", parent,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "_Cancel",
      GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
  gtk_widget_set_name(dialog, "orvanta-password-dialog");
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  // Without a parent, centring is the only placement hint.
  if (parent == nullptr) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);

  GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(box), 14);
  gtk_box_set_spacing(GTK_BOX(box), 8);
  // Labels are left-aligned and wrap at about 46 characters. Screen order follows packing:
  // heading, explanation, prompt, entry, problem.
  const auto label = [box](const char* name) {
    GtkWidget* made = gtk_label_new("");
    gtk_widget_set_name(made, name);
    gtk_label_set_xalign(GTK_LABEL(made), 0);
    gtk_label_set_line_wrap(GTK_LABEL(made), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(made), 46);
    gtk_box_pack_start(GTK_BOX(box), made, FALSE, FALSE, 0);
    return GTK_LABEL(made);
  };
  heading = label("orvanta-password-heading");
  set_bold(heading);
  explanation = label("orvanta-password-explanation");
  prompt = label("orvanta-password-prompt");
  GtkWidget* field = gtk_entry_new();
  gtk_widget_set_name(field, "orvanta-password-entry");
  // Enter in the entry triggers the default response, OK.
  gtk_entry_set_activates_default(GTK_ENTRY(field), TRUE);
  gtk_box_pack_start(GTK_BOX(box), field, FALSE, FALSE, 0);
  entry = GTK_ENTRY(field);
  problem = label("orvanta-password-problem");
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(problem));
  // The theme's "error" class styles the problem line.
  gtk_style_context_add_class(style, "error");
}

void GtkPasswordConversation::Shown::ask(const std::string& reason, const std::string& user,
                                         const std::string& question, bool echo,
                                         const std::string& trouble,
                                         std::shared_ptr<CancelOnDestroy> next) {
  // Returning here destroys `next`, and its destructor answers the waiting thread `nullopt`. It
  // also keeps the widget calls below off a dialog that `ask` chose not to build.
  if (cancelled) return;  // next goes unanswered: cancelled
  // Replacing an older pending question would cancel it.
  pending = std::move(next);
  gtk_label_set_text(heading, heading_of(reason).c_str());
  const std::string explained =
      "Enter the password you use to log in to this computer, as the "
      "user \u201c" +
      user + "\u201d.";
  gtk_label_set_text(explanation, explained.c_str());
  gtk_label_set_text(prompt, prompt_of(question, user).c_str());
  gtk_label_set_text(problem, trouble.c_str());
  // Showing all children also shows the problem line, so it is hidden again when there is no
  // trouble text.
  gtk_widget_show_all(dialog);
  if (trouble.empty()) gtk_widget_hide(GTK_WIDGET(problem));
  // When echo is false, typed characters are masked and input methods are told this is a password.
  gtk_entry_set_visibility(entry, echo ? TRUE : FALSE);
  gtk_entry_set_input_purpose(entry,
                              echo ? GTK_INPUT_PURPOSE_FREE_FORM : GTK_INPUT_PURPOSE_PASSWORD);
  // Clears any earlier answer and undoes the disabling done in `on_response`.
  gtk_entry_set_text(entry, "");
  gtk_widget_set_sensitive(GTK_WIDGET(entry), TRUE);
  gtk_dialog_set_response_sensitive(GTK_DIALOG(dialog), GTK_RESPONSE_OK, TRUE);
  gtk_widget_grab_focus(GTK_WIDGET(entry));
  gtk_window_present(GTK_WINDOW(dialog));
}

GtkPasswordConversation::GtkPasswordConversation(std::shared_ptr<MainThread> main)
    : main_(std::move(main)), shown_(std::make_shared<Shown>()) {}

GtkPasswordConversation::~GtkPasswordConversation() {
  // The closure copies `shown_`, so the windows are closed on the main thread after this object is
  // gone.
  main_->post([shown = shown_] {
    shown->close_message();
    shown->close_dialog();
  });
}

void GtkPasswordConversation::begin(std::string_view reason, std::string_view user) {
  reason_ = std::string(reason);
  user_ = std::string(user);
  problem_.clear();
  // `cancelled` is main-thread state, so it is reset by a posted step rather than here; the
  // strings above are touched only by the calling thread.
  main_->post([shown = shown_] { shown->cancelled = false; });
}

std::optional<WipedString> GtkPasswordConversation::ask(std::string_view prompt, bool echo) {
  auto answer = std::make_shared<Answer>();
  // `pending` moves into the closure. If that closure is destroyed without running, the question
  // answers itself `nullopt`.
  auto pending = std::make_shared<CancelOnDestroy>(answer);
  const bool posted = main_->post([reason = reason_, user = user_, prompt = std::string(prompt),
                                   echo, trouble = std::exchange(problem_, {}), shown = shown_,
                                   pending = std::move(pending)]() mutable {
    shown->close_message();  // a question replaces whatever was told before
    // The dialog is built only when absent and not cancelled; otherwise `Shown::ask` drops the
    // question.
    if (shown->dialog == nullptr && !shown->cancelled) {
      shown->build();
      // Each signal gets its own `ShownRef`, freed with that handler.
      g_signal_connect_data(shown->dialog, "response", G_CALLBACK(on_response), new ShownRef{shown},
                            &free_shown_ref, static_cast<GConnectFlags>(0));
      g_signal_connect_data(shown->dialog, "destroy", G_CALLBACK(on_destroy), new ShownRef{shown},
                            &free_shown_ref, static_cast<GConnectFlags>(0));
    }
    shown->ask(reason, user, prompt, echo, trouble, std::move(pending));
  });
  // If nothing could be posted, nothing will answer, so this returns as cancelled instead of
  // waiting.
  if (!posted) return std::nullopt;
  // Blocks until the main thread answers; on the main thread itself this would never return.
  return answer->wait();
}

void GtkPasswordConversation::retry(std::string_view problem) {
  // Nothing is shown now; the text goes with the next `ask`.
  problem_ = std::string(problem);
}

void GtkPasswordConversation::tell(std::string_view text, bool error) {
  main_->post([text = std::string(text), error, shown = shown_] {
    shown->close_message();
    // With no buttons, the message only goes away when something calls `close_message`. It is not
    // modal.
    GtkWidget* message = gtk_message_dialog_new(parent_window(), GTK_DIALOG_DESTROY_WITH_PARENT,
                                                error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                                                GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_widget_set_name(message, "orvanta-auth-message");
    gtk_window_set_title(GTK_WINDOW(message), "Orvanta");
    gtk_widget_show_all(message);
    shown->message = message;
  });
}

void GtkPasswordConversation::end() {
  main_->post([shown = shown_] {
    shown->close_message();
    // Destroying the dialog runs `on_destroy`, which also cancels a question still pending.
    shown->close_dialog();
  });
}

}  // namespace orvanta::platform::linux_shell
