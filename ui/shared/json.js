// Page helper shared by the pages that join it (the main page and the two-factor page).

// A reply's JSON object; {} for anything else (no body, not JSON, not an object).
async function readJson(res) {
  try {
    const value = await res.json();
    return value !== null && typeof value === "object" ? value : {};
  } catch (_e) {
    return {};
  }
}
