/* Data-path bridge (window.__ORVANTA_DESKTOP__). Not written yet. */
