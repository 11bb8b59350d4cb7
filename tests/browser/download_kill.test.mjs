// A download cut by a crash: orvanta-test-host against orvanta-fake-service, a download begun
// with one fragment held by the storage, the host killed with SIGKILL while the others are
// written. Nothing may be left in the Downloads folder; the only trace is the job's staging
// file in the app's own staging folder, which the next start removes. No browser is needed:
// the test speaks to the host's routes as the page would.
import assert from "node:assert/strict";
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { callHost as call, logIn, startFake, startHost, waitFor } from "./rig.mjs";

const FRAGMENT = 256 * 1024;
const FRAGMENTS = 6;
const STALLED = 4; // this fragment's GET is never answered

let fake;
before(async () => {
  fake = await startFake();
});
after(async () => {
  await fake?.stop();
});

test("kill -9 during a download leaves no file in Downloads and a staging file the next start removes", async () => {
  const user = { email: "crash@orvanta.test", password: "a-long-password-1", name: "Cay Rash" };
  await fake.control("POST", "/users", user);
  const bytes = Buffer.alloc(FRAGMENT * FRAGMENTS);
  for (let i = 0; i < bytes.length; ++i) bytes[i] = (i * 131 + (i >> 12)) & 0xff;
  await fake.control("POST", "/downloads", {
    node: "n-crash",
    bytes: bytes.toString("base64"),
    fragment_size: FRAGMENT,
  });
  const goodBytes = bytes.subarray(0, FRAGMENT + 5);
  await fake.control("POST", "/downloads", {
    node: "n-good",
    bytes: goodBytes.toString("base64"),
    fragment_size: FRAGMENT,
  });
  await fake.control("POST", "/faults", {
    storage: true,
    key: `fragments/n-crash/${STALLED}`,
    stall: true,
  });

  const home = mkdtempSync(join(tmpdir(), "orvanta-crash-"));
  const downloads = join(home, "Downloads");
  const staging = join(home, ".cache", "com.orvanta.desktop", "downloads.noindex");
  mkdirSync(downloads);
  let host = await startHost({ service: fake, home });
  try {
    await logIn(host, user);
    // An unhindered download lands in this Downloads folder with its bytes: the folder the
    // checks below look in is the one the host uses.
    const good = await (
      await call(
        host,
        "POST",
        "/__download",
        JSON.stringify({ node_id: "n-good", name: "good.bin", size: goodBytes.length }),
      )
    ).json();
    const status = await waitFor(
      "the download to end",
      async () => (await call(host, "GET", `/__download/${good.id}`)).json(),
      { done: (s) => s.state !== "running" },
    );
    assert.equal(status.state, "done", JSON.stringify(status));
    assert.ok(
      readFileSync(join(downloads, "good.bin")).equals(goodBytes),
      "the bytes that were sealed",
    );
    rmSync(join(downloads, "good.bin"));

    const started = await call(
      host,
      "POST",
      "/__download",
      JSON.stringify({ node_id: "n-crash", name: "crash.bin", size: bytes.length }),
    );
    assert.equal(started.status, 200, await started.clone().text());
    const { id } = await started.json();

    // Every fragment before the held one is written into the staging file; the job is running.
    const before = STALLED * FRAGMENT;
    const part = join(staging, `${id}.part`);
    await waitFor(
      `${before} bytes in the staging file`,
      async () => {
        const status = await (await call(host, "GET", `/__download/${id}`)).json();
        assert.equal(status.state, "running", JSON.stringify(status));
        return existsSync(part) ? statSync(part).size : "no file";
      },
      { done: (size) => size === before, stepMs: 5 },
    );

    await host.crash();
    assert.deepEqual(readdirSync(downloads), [], "nothing lands in Downloads");
    assert.deepEqual(readdirSync(staging), [`${id}.part`]);

    host = await startHost({ service: fake, home });
    assert.deepEqual(readdirSync(staging), [], "the next start sweeps the staging file");
    assert.deepEqual(readdirSync(downloads), []);
  } catch (e) {
    e.message += `\n--- test host log ---\n${host.log()}`;
    throw e;
  } finally {
    await host.stop();
    await fake.control("POST", "/faults/clear");
    rmSync(home, { recursive: true, force: true });
  }
});
