/* Main page section: a row of the list and a tile, for every listing (folders, Recent, Shared,
   Shared by me, Trash, search tiles): the item's icon, name, facts and people, and its action
   buttons. The row's parts are built once per shape and cloned; its node and its buttons'
   handlers are kept beside it for the list's one click listener (the selection section). */

// One listener per list finds these (see wireList), instead of listeners on every row.
const ROW_INFO = new WeakMap(); // row -> {node, box}: its node and its selection box, if any
const ROW_ACT = new WeakMap(); // button or people pile in a row -> handler(event, element)

// ---- buttons

function iconBtn(face, title, handler, cls) {
  return el(
    "button",
    {
      type: "button",
      class: "ib" + (cls ? " " + cls : ""),
      title,
      "aria-label": title,
      onclick: (e) => {
        e.stopPropagation();
        handler(e);
      },
    },
    buttonFace(face),
  );
}

// A row's button, cloned from one built per kind; the list's one click listener runs the
// handler.
const ROW_BTNS = new Map();
function rowBtn(face, title, handler, cls) {
  const key = face + "\n" + title + "\n" + (cls || "");
  let proto = ROW_BTNS.get(key);
  if (!proto) {
    proto = el(
      "button",
      { type: "button", class: "ib" + (cls ? " " + cls : ""), title, "aria-label": title },
      buttonFace(face),
    );
    ROW_BTNS.set(key, proto);
  }
  const b = proto.cloneNode(true);
  ROW_ACT.set(b, handler);
  return b;
}

function previewBtn(node) {
  return rowBtn("eye", HOOKS.previewTitle(node), () => HOOKS.openViewer(node), "preview");
}

function people(node) {
  const pile = el("span", { class: "people" });
  const shared = Array.isArray(node.shared_with) ? node.shared_with : [];
  for (const p of shared.slice(0, 4)) {
    if (!p || typeof p !== "object") continue;
    const av = el("span", {
      class: "av",
      title: textOf(p.name),
      text: textOf(p.initials).slice(0, 3),
    });
    const colour = safeColor(p.grad);
    if (colour) av.style.background = colour;
    pile.append(av);
  }
  if (shared.length > 4)
    pile.append(el("span", { class: "av more", text: "+" + (shared.length - 4) }));
  const invited = Array.isArray(node.invited) ? node.invited.length : 0;
  if (invited > 0)
    pile.append(
      el("span", {
        class: "inv",
        title: invited + " invited — waiting for them to join",
        text: "✉" + invited,
      }),
    );
  if (isOwn(node) && LAST_MANAGE && !TRASH_MODE && !TRASH_BROWSE) {
    pile.title = "See who has access";
    pile.classList.add("click");
    ROW_ACT.set(pile, () => HOOKS.share(node));
  }
  return pile;
}

function rowActions(node, manage) {
  const acts = el("span", { class: "acts" });
  if (TRASH_BROWSE) return acts;
  if (TRASH_MODE) {
    HOOKS.trashActions(acts, node);
    return acts;
  }
  const own = isOwn(node);
  const access = accessOf(node);
  if (node.type === "folder") {
    acts.append(
      rowBtn("download", "Download folder as ZIP", () => HOOKS.download(actTargets(node))),
    );
  } else {
    acts.append(previewBtn(node)); // the viewer, or the details of a kind it cannot show
    const openable = !!BRIDGE && access !== "view";
    let act = null;
    if (openable)
      act = rowBtn("open", "Open in its app", () =>
        HOOKS.openInApp(
          actTargets(node).filter((n) => n.type !== "folder" && accessOf(n) !== "view"),
        ),
      );
    else if (access !== "view")
      act = rowBtn("download", "Download", () => HOOKS.download(actTargets(node)));
    if (act) {
      if (!own) act.dataset.grant = "pending"; // waits for the grant check
      acts.append(act);
    }
  }
  if ((own && manage) || (!own && access === "co-owner"))
    acts.append(rowBtn("share", "Share", () => HOOKS.share(node)));
  if ((own && manage) || (BRIDGE && node.type !== "folder" && access !== "view")) {
    acts.append(rowBtn("more", "More actions", (_e, button) => HOOKS.itemMenu(node, button)));
  }
  return acts;
}

function openNode(node) {
  if (node.type === "folder") {
    if (TRASH_MODE || TRASH_BROWSE)
      HOOKS.openTrashFolder(
        node.id,
        TRASH_MODE || !TRASH_ROOT ? { id: node.id, name: node.name } : TRASH_ROOT,
      );
    else HOOKS.openFolder(node.id);
  } else if (canPreview(node)) {
    HOOKS.openViewer(node);
  }
}

// The fixed part of a list row, built once per shape (selection box or not, name as a button
// or not) and cloned: a clone makes its dozen elements in one call.
const ROW_SHAPES = new Map();
function rowShape(selectable, openable) {
  const key = (selectable ? "s" : "-") + (openable ? "o" : "-");
  let shape = ROW_SHAPES.get(key);
  if (!shape) {
    const name = openable
      ? el("button", { type: "button", class: "name open" })
      : el("span", { class: "name" });
    shape = el(
      "div",
      { class: "row", role: "listitem" },
      el(
        "span",
        { class: "c-sel" },
        selectable ? el("input", { type: "checkbox", class: "sel", "aria-label": "Select" }) : null,
      ),
      el(
        "span",
        { class: "c-name" },
        el("span", { class: "ico" }),
        el("span", { class: "nm" }, name, el("span", { class: "sub" })),
      ),
      el("span", { class: "c-type" }),
      el("span", { class: "c-size" }),
      el("span", { class: "c-shared" }),
      el("span", { class: "c-date" }),
    );
    ROW_SHAPES.set(key, shape);
  }
  return shape.cloneNode(true);
}

const setText = (node, text) => {
  if (text !== "") node.textContent = text;
};

function listRow(node, index, manage) {
  const folder = node.type === "folder";
  const fam = fileFamily(node);
  const selectable = !TRASH_MODE && !TRASH_BROWSE;
  const openable = !folder && !!BRIDGE && accessOf(node) !== "view" && selectable;
  const row = rowShape(selectable, openable);
  row.dataset.id = textOf(node.id);
  row.dataset.i = String(index);
  const cSel = row.firstChild;
  const cName = cSel.nextSibling;
  const cType = cName.nextSibling;
  const cSize = cType.nextSibling;
  const cShared = cSize.nextSibling;
  const cDate = cShared.nextSibling;
  ROW_INFO.set(row, { node, box: selectable ? cSel.firstChild : null });
  const ico = cName.firstChild;
  ico.append(kindIcon(fam));
  ico.style.color = fam.colour;
  const name = ico.nextSibling.firstChild;
  const text = textOf(node.name);
  setText(name, text);
  if (openable) {
    name.title = "Open “" + text + "” in its app";
    ROW_ACT.set(name, () => HOOKS.openInApp([node]));
  }
  setText(
    name.nextSibling,
    folder
      ? "Folder" + (isOwn(node) || !node.owner_name ? "" : " · from " + textOf(node.owner_name))
      : "SHA-256 " + textOf(node.sha256).slice(0, 12) + "…",
  );
  setText(cType, folder ? "Folder" : typeLabel(node.content_type) || "—");
  setText(cSize, folder ? "" : fmtSize(node.size));
  cShared.append(people(node));
  setText(
    cDate,
    VIEW === "recent" && !TRASH_MODE ? fmtOpened(node.opened_at) : fmtDate(rowDate(node)),
  );
  row.append(rowActions(node, manage));
  return row;
}

// A tile of the tiles layout (and of the search results drawn as tiles); `index` is its place
// in the order on screen.
function tileOf(node, index, manage, selectable) {
  const fam = fileFamily(node);
  const tile = el("div", {
    class: "row tile",
    role: "listitem",
    dataset: { id: textOf(node.id), i: String(index) },
  });
  const ico = el("span", { class: "ico big" }, kindIcon(fam));
  ico.style.color = fam.colour;
  tile.append(ico, el("span", { class: "name", text: textOf(node.name) }));
  if (node.type !== "folder") {
    const meta = el(
      "span",
      { class: "sub" },
      el(
        "span",
        {
          class: "shield",
          title: "Secured — fragmented · AES-256-GCM · on-chain permissioned · SHA-256 verified",
        },
        icon("shield"),
      ),
      " ",
      el("span", {
        title: "Type recorded when the file was stored — a rename can't change it",
        text: typeLabel(node.content_type) || "—",
      }),
      " · ",
      el("span", {
        title: fmtCount(Number(node.frags) || 0, "fragment"),
        text: fmtSize(node.size),
      }),
    );
    if (TRASH_MODE) meta.append(" · Purges " + fmtDate(node.purge_at || node.deleted_at));
    if (!isOwn(node) && node.owner_name) meta.append(" · from " + textOf(node.owner_name));
    if (!isOwn(node) && accessOf(node) === "view") meta.append(" · view only");
    tile.append(meta);
  } else {
    tile.append(
      el("span", {
        class: "sub",
        text:
          "Folder" + (isOwn(node) || !node.owner_name ? "" : " · from " + textOf(node.owner_name)),
      }),
    );
  }
  tile.append(rowActions(node, manage));
  let box = null;
  if (selectable) {
    box = el("input", { type: "checkbox", class: "sel", "aria-label": "Select" });
    tile.prepend(box);
  }
  ROW_INFO.set(tile, { node, box });
  return tile;
}
