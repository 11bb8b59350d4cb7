/* Shared by the pages' head scripts (the build puts it in place of each one's include line):
   the theme is the saved choice ("light" or "dark", local storage
   "orv-theme") or, without one, the computer's. It is painted before the body renders, so the
   first paint has the page's colours; the page scripts use these same names. */

const themeMedia = window.matchMedia ? window.matchMedia("(prefers-color-scheme: light)") : null;
const computerTheme = () => (themeMedia && themeMedia.matches ? "light" : "dark");

// The saved choice, or null while the page follows the computer.
function savedTheme() {
  try {
    const value = localStorage.getItem("orv-theme");
    return value === "light" || value === "dark" ? value : null;
  } catch (_e) {
    return null; // no storage
  }
}

// Saves a choice; null follows the computer again.
function saveTheme(choice) {
  try {
    if (choice === null) localStorage.removeItem("orv-theme");
    else localStorage.setItem("orv-theme", choice);
  } catch (_e) {
    // no storage: this page only
  }
}

function paintTheme(theme = savedTheme() || computerTheme()) {
  document.documentElement.setAttribute("data-theme", theme);
}

// Calls changed() when the computer's theme changes while the page follows it.
function onComputerTheme(changed) {
  if (!themeMedia) return;
  themeMedia.addEventListener("change", () => {
    if (savedTheme() === null) changed();
  });
}

paintTheme();
