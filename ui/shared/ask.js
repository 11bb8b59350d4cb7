/* Shared by the main page and the security page: the confirm and message boxes. In the desktop
   app the bridge draws them in the page (the web view shows none of its own); in a browser they
   are the browser's. BRIDGE is the page's own. */

// opts: ok and cancel (the buttons' words), danger (the ok button in the warning colour).
async function askConfirm(message, opts) {
  const o = opts || {};
  if (BRIDGE)
    return (
      (await BRIDGE.confirm(message, { ok: o.ok, cancel: o.cancel, danger: o.danger === true })) ===
      true
    );
  return window.confirm(message);
}

async function tell(message) {
  if (BRIDGE) return BRIDGE.alert(message);
  window.alert(message);
}
