/* Page shim: runs first in every built-in page. The app's own origin fails the storage
   buckets' cross-origin rules, so storage traffic goes through the host's /__s3 proxy; and
   new windows become top-level navigations, which the host opens in the system browser when
   they leave the app. Nothing else is changed. */
(() => {
  "use strict";
  const STORAGE_URL = /^https:\/\/[a-z0-9.-]+\.amazonaws\.com\//i;

  const reroutedText = (text) => "/__s3?u=" + encodeURIComponent(text);

  // A text or URL object that names storage, rerouted; anything else as it came.
  const reroute = (url) => {
    try {
      const text = typeof url === "string" ? url : url instanceof URL ? url.href : null;
      if (text !== null && STORAGE_URL.test(text)) return reroutedText(text);
    } catch (_e) {
      /* pass it on unchanged */
    }
    return url;
  };

  // Scheme, host and port compared by hand: URL.origin is "null" for the app's own scheme.
  // Text that cannot be parsed counts as same-origin, so it is never sent out of the app.
  const sameOrigin = (url) => {
    try {
      const u = new URL(String(url), location.href);
      return u.protocol === location.protocol && u.host === location.host;
    } catch (_e) {
      return true;
    }
  };

  const pageFetch = window.fetch;
  if (typeof pageFetch === "function") {
    window.fetch = function (input, init) {
      let arg = input;
      try {
        if (typeof Request === "function" && input instanceof Request) {
          if (STORAGE_URL.test(input.url)) {
            const url = reroutedText(input.url);
            if (input.method === "GET" || input.method === "HEAD" || input.body === null) {
              arg = new Request(url, input);
            } else {
              // A body held as a stream cannot be copied as it is; buffer it first.
              return input
                .clone()
                .arrayBuffer()
                .then(
                  (body) =>
                    pageFetch.call(
                      this,
                      new Request(url, {
                        method: input.method,
                        headers: input.headers,
                        body,
                        credentials: input.credentials,
                        cache: input.cache,
                        redirect: input.redirect,
                        referrer: input.referrer,
                        referrerPolicy: input.referrerPolicy,
                        integrity: input.integrity,
                        keepalive: input.keepalive,
                        signal: input.signal,
                      }),
                      init,
                    ),
                  () => pageFetch.call(this, input, init),
                );
            }
          }
        } else {
          arg = reroute(input);
        }
      } catch (_e) {
        arg = input;
      }
      return pageFetch.call(this, arg, init);
    };
  }

  if (typeof XMLHttpRequest === "function") {
    const open = XMLHttpRequest.prototype.open;
    XMLHttpRequest.prototype.open = function (method, url) {
      const args = Array.prototype.slice.call(arguments);
      if (args.length > 1) args[1] = reroute(url);
      return open.apply(this, args);
    };
  }

  window.open = function (url) {
    if (url !== undefined && url !== null && !sameOrigin(url)) {
      try {
        location.href = new URL(String(url), location.href).href;
      } catch (_e) {
        /* not a URL after all: nothing to open */
      }
    }
    return null;
  };

  document.addEventListener(
    "click",
    (e) => {
      const target = e.target;
      const link =
        target && typeof target.closest === "function" ? target.closest("a, area") : null;
      if (!link || link.getAttribute("target") !== "_blank" || link.hasAttribute("download"))
        return;
      const href = link.getAttribute("href");
      if (!href || sameOrigin(link.href)) return;
      e.preventDefault();
      location.href = link.href;
    },
    true,
  );
})();
