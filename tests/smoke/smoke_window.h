// Finding the app's windows and reading scripts' answers, for the smoke programs that drive
// the real window: the web view inside a window, a mapped toplevel by widget name or the main
// window (role "main"), and the text of an evaluated script's result.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace orvanta::smoke {

inline WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) found = find_view(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

// A mapped toplevel by widget name, or (nullptr) the one with role "main".
inline GtkWidget* find_toplevel(const char* name) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l && !found; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    const char* role = gtk_window_get_role(GTK_WINDOW(w));
    if (name == nullptr ? (role && std::string_view(role) == "main")
                        : g_strcmp0(gtk_widget_get_name(w), name) == 0) {
      if (gtk_widget_get_mapped(w)) found = w;
    }
  }
  g_list_free(all);
  return found;
}

// The result of webkit_web_view_evaluate_javascript as text; empty when the script failed.
inline std::string evaluated_text(GObject* view, GAsyncResult* result) {
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  std::string text;
  if (value) {
    gchar* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
    g_object_unref(value);
  }
  return text;
}

}  // namespace orvanta::smoke
