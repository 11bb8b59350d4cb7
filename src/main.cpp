// orvanta-desktop: the process's spine. Settles the service base URL, builds the HTTP clients,
// the shell and the run time, builds the configuration on a thread with an 8 MiB stack, runs
// the setup step and then the GTK main loop until the window closes or SIGTERM arrives.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "assets/app_config.h"
#include "device/enclave_keys.h"
#include "base/data_dirs.h"
#include "base/env.h"
#include "base/log.h"
#include "base/runtime.h"
#include "http/curl/curl_client.h"
#include "lib/app.h"
#include "lib/scheme.h"
#include "lib/service_base.h"
#include "lib/setup.h"
#include "lib/stack_thread.h"
#include "platform/linux/disk_encryption_sysfs.h"
#include "platform/linux/dock_progress_unity.h"
#include "platform/linux/exec_installer.h"
#include "platform/linux/idle_time_linux.h"
#include "platform/linux/key_store_libsecret.h"
#include "platform/linux/notifier_libnotify.h"
#include "platform/linux/opener_gio.h"
#include "platform/linux/owner_auth_pam.h"
#include "platform/linux/password_dialog_gtk.h"
#include "platform/linux/power_logind.h"
#include "platform/linux/preview_windows_gtk.h"
#include "platform/linux/shell.h"
#include "platform/linux/soffice_converter.h"
#include "platform/linux/window_opener.h"
#include "proxy/upstream.h"

namespace {

using namespace orvanta;
namespace shell = orvanta::platform::linux_shell;

int stop(const std::string& why) {
  log::error(log::Target::root, "error while running Orvanta Desktop: {}", why);
  std::fprintf(stderr, "error while running Orvanta Desktop: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const EnvLookup env = process_environment();
  const Result<AppDirs> dirs = app_dirs(env);
  if (!dirs) return stop(dirs.error());
  // The log first, so that even the base URL's warning lands in it.
  if (auto logging = log::install_file_sink(dirs->log); !logging) {
    std::fprintf(stderr, "Orvanta Desktop: %s\n", logging.error().c_str());
  }

  const Url base = service_base_url(env);
  Result<Upstream> upstream = make_upstream(base, http::make_curl_client, system_clock());
  if (!upstream) return stop(upstream.error());

  Result<std::unique_ptr<shell::Shell>> gtk = shell::Shell::create();
  if (!gtk) return stop(gtk.error());

  shell::LibnotifyNotifier notifier;
  shell::UnityDockProgress dock(std::string(kAppIdentifier) + ".desktop");
  shell::LogindInhibitor inhibitor;
  shell::SysfsDiskEncryptionProbe disk;
  shell::LibsecretKeyStores key_stores;
  shell::WindowOpener shell_adapter(**gtk);
  shell::GioOpener opener((*gtk)->main_thread());
  // The owner's authentication: PAM with a password dialog over the main window. It is also
  // the device key's presence check.
  shell::GtkPasswordConversation conversation((*gtk)->main_thread());
  shell::PamOwnerAuth owner_auth(conversation);
  EnclavePlatform enclave(owner_auth, key_stores);
  shell::GtkPreviewWindows previews;
  // Without LibreOffice, office documents can't be previewed. Its profile lives with the
  // previews, so every start begins with a fresh one.
  std::unique_ptr<shell::SofficeConverter> converter =
      shell::SofficeConverter::find(dirs->data / "looks.noindex" / "office-profile");
  Runtime runtime;
  // The restart runs the same path with the same arguments; the path is read now, as a rename
  // over the program later leaves /proc/self/exe naming the old, deleted one.
  std::unique_ptr<shell::ExecInstaller> installer;
  if (auto exe = shell::running_executable(); exe) {
    installer =
        std::make_unique<shell::ExecInstaller>(*exe, std::vector<std::string>(argv, argv + argc));
  } else {
    log::warn(log::Target::updater, "updates can't be installed: {}", exe.error());
  }
  Result<std::shared_ptr<http::HttpClient>> update_client =
      http::make_curl_client(storage_client_options({}));
  if (!update_client) return stop(update_client.error());

  App app;
  app.platform.notifier = &notifier;
  app.platform.dock = &dock;
  app.platform.windows = &(*gtk)->windows();
  app.platform.shell = &shell_adapter;
  app.platform.power = &inhibitor;
  app.platform.disk = &disk;
  app.platform.drag_source = &(*gtk)->drag_source();
  app.platform.key_stores = &key_stores;
  app.platform.owner_auth = &owner_auth;
  app.platform.opener = &opener;
  app.platform.main_thread = (*gtk)->main_thread();
  app.platform.previews = &previews;
  app.platform.converter = converter.get();
  const std::uint64_t idle_minutes = idle_lock_minutes(env);
  app.platform.idle_time = shell::session_idle_time(idle_minutes);
  app.platform.installer = installer.get();
  app.update_client = std::move(*update_client);
  app.runtime = &runtime;
  app.upstream = std::move(*upstream);
  app.lock = std::make_shared<Lock>(idle_minutes);

  (*gtk)->set_request_handler([&app](Request request, std::function<void(Reply)> done) {
    handle_scheme_request(app, std::move(request), std::move(done));
  });

  std::shared_ptr<const AppConfig> config;
  const Status built = run_on_stack(kConfigStackBytes, [&config]() -> Status {
    auto made = make_app_config();
    if (!made) return fail(made.error());
    config = std::make_shared<const AppConfig>(std::move(*made));
    return {};
  });
  if (!built) return stop(built.error());
  app.config = config;

  const SetupInputs inputs{*dirs, config->version, config->updater.pubkey, ""};
  if (auto ready = setup_app(app, inputs); !ready) return stop(ready.error());

  (*gtk)->run();
  runtime.stop();
  log::flush();
  return 0;
}
