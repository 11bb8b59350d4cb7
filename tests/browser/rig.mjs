// The browser rig: starts orvanta-test-host (the host's router over plain HTTP on 127.0.0.1)
// and the system's Chromium through playwright-core. Nothing leaves the loopback interface.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { chromium } from "playwright-core";

const HOST = process.env.ORVANTA_TEST_HOST;
const CHROMIUM = process.env.ORVANTA_CHROMIUM || "/usr/bin/chromium";
const START_LIMIT_MS = 15_000;

// Starts a test host with its own state folder. `prefs` is the saved `ui` map of prefs.json.
export async function startHost({ locked = false, prefs } = {}) {
  if (!HOST) throw new Error("ORVANTA_TEST_HOST names no orvanta-test-host binary");
  const state = mkdtempSync(join(tmpdir(), "orvanta-rig-"));
  if (prefs) {
    mkdirSync(join(state, "config"), { recursive: true, mode: 0o700 });
    writeFileSync(join(state, "config", "prefs.json"),
                  JSON.stringify({ email: null, session_saved: false, ui: prefs }));
  }
  const args = ["--state-dir", state];
  if (locked) args.push("--locked");
  const child = spawn(HOST, args, { stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  child.stderr.on("data", (chunk) => { log += chunk; });

  const origin = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`test host did not start:\n${log}`)),
                             START_LIMIT_MS);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)\//);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`test host exited with ${code}:\n${log}`));
    });
  });

  return {
    origin,
    url: (path = "/") => origin + path,
    log: () => log,
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await once(child, "exit");
      }
      rmSync(state, { recursive: true, force: true });
    },
  };
}

export function launchBrowser() {
  // Root (as in CI) cannot use Chromium's own sandbox.
  return chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox"] });
}
