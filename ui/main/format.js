/* Main page section: the formats every later section shows things in. Counts (in the grouping
   of the viewer's locale, the noun singular for one), sizes, dates, file types and their
   labels, extensions and download names, the file families with their icons, and which types
   the viewer can show. */

// Counts in the grouping of the viewer's locale ("1,204", "1.204", "1 204").
const COUNT_FORMAT = new Intl.NumberFormat();

// A count the service sent: its number, or null when it sent none (a header's text counts
// when it is a plain decimal number).
function serviceCount(value) {
  if (typeof value === "number") return Number.isInteger(value) && value >= 0 ? value : null;
  const text = typeof value === "string" ? value.trim() : "";
  return /^\+?\d{1,15}$/.test(text) ? Number(text) : null;
}

// "1,204": a count on its own ("1,204 selected", "3 of 1,204").
function fmtNum(n) {
  return typeof n === "number" && Number.isFinite(n) ? COUNT_FORMAT.format(n) : "?";
}

// "1 file", "1,204 files": every count shown with its noun goes through here, the noun singular
// for one; without a count (null, a text) "an unknown number of files".
function fmtCount(n, singular, plural) {
  const many = plural || singular + "s";
  if (typeof n !== "number" || !Number.isFinite(n) || n < 0) return "an unknown number of " + many;
  return COUNT_FORMAT.format(n) + " " + (n === 1 ? singular : many);
}

const MIME_EXT = new Map([
  ["application/pdf", "pdf"],
  ["application/msword", "doc"],
  ["application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"],
  ["application/vnd.ms-powerpoint", "ppt"],
  ["application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"],
  ["application/vnd.ms-excel", "xls"],
  ["application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"],
  ["image/png", "png"],
  ["image/jpeg", "jpg"],
  ["image/gif", "gif"],
  ["image/webp", "webp"],
  ["image/tiff", "tif"],
  ["image/svg+xml", "svg"],
  ["video/mp4", "mp4"],
  ["video/quicktime", "mov"],
  ["video/x-msvideo", "avi"],
  ["video/webm", "webm"],
  ["audio/mpeg", "mp3"],
  ["audio/wav", "wav"],
  ["text/plain", "txt"],
  ["text/csv", "csv"],
  ["application/json", "json"],
  ["application/zip", "zip"],
  ["application/gzip", "gz"],
]);

// The extension recorded by the file's stored type; a rename cannot change it.
function trueExt(type) {
  const key = textOf(type).split(";")[0].trim().toLowerCase();
  return MIME_EXT.get(key) || "";
}

const typeLabel = (type) => trueExt(type).toUpperCase();

// The name a copy is saved under: the stored type's extension, whatever the name claims.
function dlName(name, type) {
  const text = textOf(name);
  const ext = trueExt(type);
  if (ext === "" || text.toLowerCase().endsWith("." + ext)) return text;
  return text.replace(/\.[A-Za-z0-9]{1,6}$/, "") + "." + ext;
}

const MASTER_EXT = [
  "mov",
  "mxf",
  "braw",
  "r3d",
  "ari",
  "dpx",
  "exr",
  "dng",
  "cr2",
  "cr3",
  "nef",
  "arw",
  "tif",
  "tiff",
  "wav",
  "aif",
  "aiff",
];
const MASTER_RE = new RegExp("^.+\\.(?:" + MASTER_EXT.join("|") + ")$", "i");
const isMasterFile = (node) =>
  !!node && node.type !== "folder" && MASTER_RE.test(textOf(node.name));

function fmtSize(bytes) {
  if (bytes === undefined || bytes === null || bytes === "" || !Number.isFinite(Number(bytes)))
    return "";
  let n = Number(bytes);
  const units = ["B", "KB", "MB", "GB"];
  let u = 0;
  while (n >= 1024 && u < units.length - 1) {
    n /= 1024;
    u += 1;
  }
  return (u > 0 && n < 10 ? n.toFixed(1) : String(Math.round(n))) + " " + units[u];
}

const toDate = (value) => {
  if (value === undefined || value === null || value === "") return null;
  const d =
    typeof value === "number" ? new Date(value < 1e12 ? value * 1000 : value) : new Date(value);
  return Number.isNaN(d.getTime()) ? null : d;
};
const DATE_FORMAT = new Intl.DateTimeFormat(undefined, {
  year: "numeric",
  month: "short",
  day: "numeric",
});
const TIME_FORMAT = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });

function fmtDate(value) {
  const d = toDate(value);
  return d ? DATE_FORMAT.format(d) : "—";
}

function fmtOpened(value) {
  const d = toDate(value);
  if (!d) return "—";
  const day = (x) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const today = day(new Date());
  const time = TIME_FORMAT.format(d);
  if (day(d) === today) return "Today " + time;
  const yesterday = new Date();
  yesterday.setDate(yesterday.getDate() - 1);
  if (day(d) === day(yesterday)) return "Yesterday " + time;
  const opts = { month: "short", day: "numeric" };
  if (d.getFullYear() !== new Date().getFullYear()) opts.year = "numeric";
  return d.toLocaleDateString(undefined, opts) + " " + time;
}

const FAMILIES = [
  ["doc", ["doc", "docx", "txt"], "#4c8dff"],
  ["sheet", ["xls", "xlsx", "csv"], "#2fb67c"],
  ["slides", ["ppt", "pptx"], "#f08a24"],
  ["pdf", ["pdf"], "#e5484d"],
  ["image", ["png", "jpg", "gif", "webp", "tif", "svg"], "#b45cf0"],
  ["video", ["mp4", "mov", "avi", "webm"], "#f0508c"],
  ["audio", ["mp3", "wav"], "#20b8c8"],
  ["archive", ["zip", "gz"], "#a08a5a"],
];
function fileFamily(node) {
  if (node.type === "folder") return { name: "folder", colour: "#6d4dff", mark: "" };
  const ext = trueExt(node.content_type);
  for (const [name, exts, colour] of FAMILIES)
    if (exts.includes(ext)) return { name, colour, mark: name[0].toUpperCase() };
  return { name: "file", colour: "#8a86a8", mark: "" };
}

// A kind's icon: a folder, or a page with the family's letter, drawn in the family's colour.
const KIND_ICONS = new Map();
function kindIcon(fam) {
  const key = fam.name;
  let proto = KIND_ICONS.get(key);
  if (!proto) {
    proto = icon(fam.name === "folder" ? "folder" : "file");
    if (fam.name === "folder") proto.setAttribute("fill", "currentColor");
    if (fam.mark !== "") {
      const letter = document.createElementNS(SVG_NS, "text");
      for (const [k, v] of Object.entries({
        x: "12",
        y: "18",
        "text-anchor": "middle",
        "font-size": "9",
        "font-weight": "700",
        fill: "currentColor",
        stroke: "none",
        "font-family": "sans-serif",
      }))
        letter.setAttribute(k, v);
      letter.textContent = fam.mark;
      proto.append(letter);
    }
    KIND_ICONS.set(key, proto);
  }
  return proto.cloneNode(true);
}

// A button's face: one of the page's icons by name, else the text itself.
const buttonFace = (face) => (Object.hasOwn(ICON_PATHS, face) ? icon(face) : face);

// The kind of a stored type: what the viewer (a later section) shows it in, or "none".
function previewKind(type) {
  const t = textOf(type).split(";")[0].trim().toLowerCase();
  if (t.startsWith("image/")) return "img";
  if (t.startsWith("video/")) return "video";
  if (t.startsWith("audio/")) return "audio";
  if (t === "application/pdf") return "pdf";
  if (TEXT_TYPES.has(t)) return "text";
  return "none";
}
const TEXT_TYPES = new Set([
  "text/plain",
  "text/csv",
  "text/markdown",
  "application/json",
  "text/html",
  "application/xml",
  "text/xml",
]);

// A file the viewer shows, not only its details.
const canPreview = (node) =>
  !!node && node.type !== "folder" && previewKind(node.content_type) !== "none";
