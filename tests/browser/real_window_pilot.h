// What the programs that drive the product's real window share: the script helpers every pilot
// starts with, the page reply with a pilot added under the page's nonce, a script the host runs
// in the main window's view (which counts as the person's action, as a click does), and the
// setup step's window request with the file chooser answered by the program. Main thread,
// except pilot_helpers, script_literal and with_pilot (any thread).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/headers.h"
#include "base/replies.h"
#include "platform/linux/shell.h"
#include "platform/shell.h"
#include "smoke/smoke_window.h"

namespace orvanta::real_window {

// The route a pilot reports its outcome to.
inline constexpr std::string_view kDonePath = "/__window/done";

// JSON text that can sit inside a script element.
inline std::string script_literal(std::string_view text) {
  std::string out = nlohmann::json(std::string(text)).dump();
  for (std::size_t at = out.find('<'); at != std::string::npos; at = out.find('<', at)) {
    out.replace(at, 1, "\\u003c");
  }
  return out;
}

// How long each wait of a pilot's script may take: generous, for a loaded machine.
inline constexpr unsigned kWaitSeconds = 300;

// What every pilot starts with: $, post, report (to the done route), until (polls test every
// 100 ms for up to kWaitSeconds by the clock and gives its value) and submitSignIn (fills and
// submits the sign-in form).
inline std::string pilot_helpers(std::string_view email, std::string_view password) {
  return R"JS(const $ = (id) => document.getElementById(id);
  const post = (path, body) => fetch(path, {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
  });
  const report = (ok, detail) => post(")JS" +
         std::string(kDonePath) + R"JS(", { ok, detail, url: location.href });
  const until = async (test, what) => {
    const deadline = Date.now() + )JS" +
         std::to_string(kWaitSeconds * 1000) + R"JS(;
    for (;;) {
      const got = test();
      if (got) return got;
      if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  };
  const submitSignIn = () => {
    $("u").value = )JS" +
         script_literal(email) + R"JS(;
    $("p").value = )JS" +
         script_literal(password) + R"JS(;
    $("login-form").requestSubmit();
  };)JS";
}

// The page's nonce, from its content security policy.
inline std::string nonce_of(const Reply& reply) {
  const auto policy = find_header(reply.headers, "content-security-policy");
  if (!policy) return {};
  const std::string_view text = *policy;
  const auto start = text.find("'nonce-");
  if (start == std::string_view::npos) return {};
  const auto end = text.find('\'', start + 7);
  return std::string(text.substr(start + 7, end - start - 7));
}

// The main page's reply with the pilot added before </body>, under the page's own nonce.
inline void with_pilot(Reply& reply, const std::string& pilot) {
  if (reply.status != 200) return;
  const std::string tag = "<script nonce=\"" + nonce_of(reply) + "\">" + pilot + "</script>";
  const auto end = reply.body.rfind("</body>");
  if (end != std::string::npos) reply.body.insert(end, tag);
}

// Runs script in the main window's view as the host does; false when there is no view.
inline bool run_in_view(const char* script) {
  WebKitWebView* view = smoke::find_view(smoke::find_toplevel(nullptr));
  if (view == nullptr) return false;
  webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  return true;
}

// The setup step's window request, with the file chooser answered by the program: the
// chosen paths, once, when the page asks for several files (or, with folder, for a folder);
// any other ask is cancelled.
class ChoosingWindowOpener final : public platform::Shell {
 public:
  ChoosingWindowOpener(platform::linux_shell::Shell& gtk, std::vector<std::string> paths,
                       bool folder = false)
      : gtk_(gtk), paths_(std::move(paths)), folder_(folder) {}
  Status open_main_window(platform::MainWindowSpec spec) override {
    spec.choose_files =
        [this](const platform::FileChoice& ask) -> std::optional<std::vector<std::string>> {
      ++asked_;
      if (ask.folder) ++asked_for_folder_;
      if (ask.folder != folder_ || (!folder_ && !ask.multiple)) return std::nullopt;
      if (asked_ == 1) return paths_;
      const auto later = static_cast<std::size_t>(asked_ - 2);
      if (later < later_.size()) return later_[later];
      return std::nullopt;
    };
    return gtk_.create_main_window(std::move(spec));
  }
  int asked() const { return asked_; }
  int asked_for_folder() const { return asked_for_folder_; }
  // The next ask after the first (and those given before) is answered with paths. Before the
  // window opens.
  void answer_later(std::vector<std::string> paths) { later_.push_back(std::move(paths)); }

 private:
  platform::linux_shell::Shell& gtk_;
  std::vector<std::string> paths_;
  bool folder_;
  std::vector<std::vector<std::string>> later_;
  int asked_ = 0;             // main thread
  int asked_for_folder_ = 0;  // main thread
};

}  // namespace orvanta::real_window
