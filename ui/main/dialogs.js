/* Main page section: dialogs. In the desktop app the bridge draws them in the page (the web
   view shows none of its own); in a browser they are the browser's. */

async function askConfirm(message, opts) {
  const o = opts || {};
  if (BRIDGE) return (await BRIDGE.confirm(message, { ok: o.ok, cancel: o.cancel, danger: o.danger === true })) === true;
  return window.confirm(message);
}

async function askText(message, value) {
  if (BRIDGE) return BRIDGE.prompt(message, value === undefined ? "" : value);
  return window.prompt(message, value === undefined ? "" : value);
}

async function tell(message) {
  if (BRIDGE) return BRIDGE.alert(message);
  window.alert(message);
}

// Whether one of the page's own dialogs is open (an automatic refresh waits for it).
BUSY.push(() => document.querySelector("[role=alertdialog]") !== null);
