// A working copy's life end to end: orvanta-test-host against orvanta-fake-service, a file
// opened through /__download with `open` (the host's opener records the path instead of
// starting an app), edited on disk as an editor does it (a swap file beside the copy, the
// save, the swap file gone when the editor quits), then the host's own watcher, on its real
// two-second cycle, saves the edit as a new version and checks the file in. The test waits
// for what the fake records (its control routes) and for the host's routes, never for time.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync, unlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, dirname, join } from "node:path";
import { after, before, test } from "node:test";

import { callHost as call, logIn, startFake, startHost, waitFor } from "./rig.mjs";

let fake;
before(async () => {
  fake = await startFake();
});
after(async () => {
  await fake?.stop();
});

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

test("an edit saved in another app becomes a new version and quitting the app checks it in", async () => {
  const user = { email: "editor@orvanta.test", password: "a-long-password-1", name: "Ed Itor" };
  const owner = await fake.control("POST", "/users", user);
  const original = Buffer.from("Minutes of the meeting\n\n- nothing decided yet\n");
  const edited = Buffer.from("Minutes of the meeting\n\n- the budget is agreed\n- next: Tuesday\n");
  const {
    ids: [node],
  } = await fake.control("POST", "/nodes", {
    nodes: [
      {
        type: "file",
        name: "minutes.txt",
        owner: owner.id,
        size: original.length,
        content_type: "text/plain",
        sha256: sha256(original),
      },
    ],
  });
  await fake.control("POST", "/downloads", { node, bytes: original.toString("base64") });

  const home = mkdtempSync(join(tmpdir(), "orvanta-copy-"));
  const openerLog = join(home, "opened.log");
  const host = await startHost({ service: fake, home, openerLog });
  try {
    await logIn(host, user);
    // As the page does next: /api/me tells the host whose open files these are.
    const me = await call(host, "GET", "/api/me");
    assert.equal(me.status, 200, await me.text());

    // Open it as the page does: the copy is checked out into a session folder and handed to
    // the default app, which here only writes the path down.
    const started = await call(
      host,
      "POST",
      "/__download",
      JSON.stringify({
        node_id: node,
        name: "minutes.txt",
        size: original.length,
        open: true,
        base_sha256: sha256(original),
      }),
    );
    assert.equal(started.status, 200, await started.clone().text());
    const { id: job } = await started.json();
    const done = await waitFor("the open to finish", async () => {
      const status = await (await call(host, "GET", `/__download/${job}`)).json();
      return status.state === "running" ? undefined : status;
    });
    assert.equal(done.state, "done", JSON.stringify(done));
    const session = done.open_id;
    assert.match(session, /^[0-9a-f]{32}$/);
    // A stuck watcher fails the wait that names the missing step (and the host's log is shown).
    const opened = await waitFor(
      "the copy handed to the default app",
      () =>
        existsSync(openerLog) ? readFileSync(openerLog, "utf8").split("\n").filter(Boolean) : [],
      { done: (lines) => lines.length > 0 },
    );
    assert.equal(opened.length, 1, opened.join("\n"));
    const copy = opened[0];
    assert.equal(basename(copy), "minutes.txt");
    assert.equal(basename(dirname(copy)), session);
    assert.ok(copy.startsWith(home + "/"), `the copy lies below the host's home: ${copy}`);
    assert.ok(readFileSync(copy).equals(original));

    // The watcher's first cycle renews the check-out lock in this session's name.
    const { device } = await (await call(host, "GET", "/__open")).json();
    const lock = await waitFor("the lock renewal", async () => {
      const { locks } = await fake.control("GET", "/checkouts");
      return locks.find((l) => l.node === node && l.session === session);
    });
    assert.equal(lock.user, owner.id);
    assert.equal(lock.device, device);

    // The editor opens the copy (its swap file appears), then saves the edit in place.
    const folder = dirname(copy);
    const marker = join(folder, ".minutes.txt.swp");
    writeFileSync(marker, "swap");
    writeFileSync(copy, edited);

    const versionsPath = `/api/files/${node}/versions`;
    const [saved] = await waitFor("the new version", async () => {
      const got = await fake.requests(versionsPath);
      return got.length > 0 ? got : undefined;
    });
    assert.equal(saved.method, "POST");
    const body = JSON.parse(saved.body);
    assert.equal(body.base_sha256, sha256(original), "the version names the content it edits");
    assert.equal(body.sha256, sha256(edited));
    assert.equal(body.session, session);
    assert.equal(body.device, device);
    const { plaintext } = await fake.control("POST", "/uploads/plaintext", {
      file_id: body.file_id,
    });
    assert.ok(Buffer.from(plaintext, "base64").equals(edited), "the fake decrypted the edit");

    // The page's list shows it saved, the copy still checked out while the editor runs.
    const row = await waitFor("the saved state", async () => {
      const { files } = await (await call(host, "GET", "/__open")).json();
      const file = files.find((f) => f.id === session);
      return file?.save?.state === "saved" ? file : undefined;
    });
    assert.equal(row.changed, false, JSON.stringify(row));
    assert.deepEqual((await fake.control("GET", "/checkouts")).releases, []);

    // The editor quits: its swap file goes. The watcher checks the copy in on its own.
    unlinkSync(marker);
    const { releases } = await waitFor("the check-in", async () => {
      const state = await fake.control("GET", "/checkouts");
      return state.releases.length > 0 ? state : undefined;
    });
    assert.deepEqual(releases, [{ node, query: `session=${session}` }]);
    assert.deepEqual((await fake.control("GET", "/checkouts")).locks, []);
    await host.waitForLog(`open file ${session}: closed in its app, checked in`);
    assert.equal(existsSync(folder), false, "the working copy is gone");
    const { files } = await (await call(host, "GET", "/__open")).json();
    assert.deepEqual(files, []);
    assert.equal((await fake.requests(versionsPath)).length, 1, "one save, none repeated");
    assert.equal(readFileSync(openerLog, "utf8").split("\n").filter(Boolean).length, 1);
  } catch (e) {
    e.message += `\n--- test host log ---\n${host.log()}`;
    throw e;
  } finally {
    await host.stop();
    rmSync(home, { recursive: true, force: true });
  }
});
