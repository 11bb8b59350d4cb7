/* Main page section: dialogs. The text prompt (the confirm and message boxes are shared with the
   security page, ui/shared/ask.js): in the desktop app the bridge draws it in the page (the web
   view shows none of its own); in a browser it is the browser's. And the overlay stack. */

async function askText(message, value) {
  if (BRIDGE) return BRIDGE.prompt(message, value === undefined ? "" : value);
  return window.prompt(message, value === undefined ? "" : value);
}

// Whether one of the page's own dialogs is open (an automatic refresh waits for it).
BUSY.push(() => document.querySelector("[role=alertdialog]") !== null);

// ---- the overlay stack

// The page's own layered dialogs (the share dialog, a menu's dialog over a listing, ...).
// Escape and Enter go to the top layer only, and a press on the dim area beside a layer closes
// that layer only. The bridge's boxes listen in the capture phase and stop the key there, so a
// box drawn over a layer keeps its keys; this listener runs in the bubble phase.
const LAYERS = [];

// Opens a layer holding `box`. opts: label (the dialog's name), onEnter (called for an Enter
// that nothing inside handled), onClose (called once, after the layer went). Returns
// {box, close(), isOpen()}.
function openLayer(box, opts) {
  const o = opts || {};
  const back = el("div", { class: "layer", role: "presentation" });
  box.setAttribute("role", "dialog");
  box.setAttribute("aria-modal", "true");
  if (o.label) box.setAttribute("aria-label", o.label);
  box.classList.add("layer-box");
  back.append(box);
  const returnFocus = document.activeElement;
  let open = true;
  const layer = {
    box,
    isOpen: () => open,
    onEnter: o.onEnter || null,
    close() {
      if (!open) return;
      open = false;
      const at = LAYERS.indexOf(layer);
      if (at >= 0) LAYERS.splice(at, 1);
      back.remove();
      if (
        returnFocus &&
        typeof returnFocus.focus === "function" &&
        document.contains(returnFocus)
      ) {
        try {
          returnFocus.focus();
        } catch (_e) {
          /* gone */
        }
      }
      if (o.onClose) o.onClose();
    },
  };
  back.addEventListener("mousedown", (e) => {
    if (e.target !== back) return;
    e.preventDefault();
    layer.close();
  });
  LAYERS.push(layer);
  document.body.append(back);
  return layer;
}

const topLayer = () => (LAYERS.length > 0 ? LAYERS[LAYERS.length - 1] : null);

document.addEventListener("keydown", (e) => {
  const top = topLayer();
  if (!top || e.defaultPrevented || document.querySelector("[role=alertdialog]")) return;
  if (e.key === "Escape") {
    e.preventDefault();
    e.stopPropagation();
    top.close();
  } else if (
    e.key === "Enter" &&
    top.onEnter &&
    !(e.target instanceof Element && e.target.closest("button, textarea, a"))
  ) {
    e.preventDefault();
    e.stopPropagation();
    top.onEnter();
  }
});

BUSY.push(() => LAYERS.length > 0);
