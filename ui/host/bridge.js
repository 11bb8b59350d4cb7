/* Data-path bridge: window.__ORVANTA_DESKTOP__, the pages' one channel to the host. File bytes
   move through it in chunks (the web view sends no file body to a custom scheme), downloads
   are polled, seven display preferences are mirrored to the settings file, and the boxes that
   the web view lacks (confirm, prompt, alert), the update bar and the About box are drawn in
   the page. Every promise handed out settles, whatever the host answers.

   The body is joined at build time from the sections in ui/host/bridge/ (base, transfers, host,
   boxes; cmake/EmbedUi.cmake), all inside this one function scope. */
(() => {
  "use strict";

  /* @sections */

  Object.defineProperty(window, "__ORVANTA_DESKTOP__", {
    value: Object.freeze({
      shell: SHELL,
      version: 2,
      upload,
      download,
      ingest,
      claimDrop,
      progress,
      log,
      lastEmail,
      rememberEmail,
      cached,
      openFiles,
      showOpen,
      closeOpen,
      closeAllOpen,
      checkIn,
      deviceName,
      confirm,
      prompt,
      alert,
      quickLook: QUICK_LOOK,
      updateStatus,
      restartToUpdate,
      about,
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });

  let top = false;
  try {
    top = window.top === window;
  } catch (_e) {
    top = false;
  }
  if (top) {
    if (document.readyState === "loading") {
      document.addEventListener(
        "DOMContentLoaded",
        () => {
          watchUpdates();
        },
        { once: true },
      );
    } else {
      watchUpdates();
    }
  }
})();
