// In-page reassembly: rebuilds a file from its retrieval plan in a browser that has no desktop
// host. Fragments come straight from storage through their presigned URLs, are opened with
// AES-GCM (Web Crypto) and checked against the whole file's SHA-256, so the plaintext never
// passes through the service. Defines one global, OrvantaClient.
//
// Presigned URLs are credentials: no URL, key or nonce ever goes into an error, the trail of
// events or the console.
(function (root) {
  "use strict";

  const STALL_MS = 60000; // no byte for this long fails the attempt
  const MAX_CONCURRENCY = 16;
  const MAX_RETRIES = 10;
  const NOT_A_PLAN = "unreadable plan: not a download plan";
  const COVERAGE = "unreadable plan: its fragments are not the sequences 0 to fragment_count - 1";
  const STALLED = "the connection stalled: no bytes for 60 s";
  const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

  // ---- SHA-256, fed fragment by fragment: Web Crypto only hashes one whole buffer, and the
  // whole file must not be held twice just to be hashed.
  const K = new Int32Array([
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
  ]);

  function Sha256() {
    this.h = new Int32Array([
      0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab,
      0x5be0cd19,
    ]);
    this.w = new Int32Array(64);
    this.block = new Uint8Array(64);
    this.fill = 0;
    this.length = 0;
  }

  Sha256.prototype.blocks = function (b, at, end) {
    const w = this.w,
      h = this.h;
    let h0 = h[0],
      h1 = h[1],
      h2 = h[2],
      h3 = h[3],
      h4 = h[4],
      h5 = h[5],
      h6 = h[6],
      h7 = h[7];
    for (; at + 64 <= end; at += 64) {
      for (let i = 0; i < 16; i++) {
        const j = at + i * 4;
        w[i] = (b[j] << 24) | (b[j + 1] << 16) | (b[j + 2] << 8) | b[j + 3];
      }
      for (let i = 16; i < 64; i++) {
        const x = w[i - 15],
          y = w[i - 2];
        const s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
        const s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
        w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
      }
      let a = h0,
        bb = h1,
        c = h2,
        d = h3,
        e = h4,
        f = h5,
        g = h6,
        hh = h7;
      for (let i = 0; i < 64; i++) {
        const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
        const t1 = (hh + S1 + ((e & f) ^ (~e & g)) + K[i] + w[i]) | 0;
        const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
        const t2 = (S0 + ((a & bb) ^ (a & c) ^ (bb & c))) | 0;
        hh = g;
        g = f;
        f = e;
        e = (d + t1) | 0;
        d = c;
        c = bb;
        bb = a;
        a = (t1 + t2) | 0;
      }
      h0 = (h0 + a) | 0;
      h1 = (h1 + bb) | 0;
      h2 = (h2 + c) | 0;
      h3 = (h3 + d) | 0;
      h4 = (h4 + e) | 0;
      h5 = (h5 + f) | 0;
      h6 = (h6 + g) | 0;
      h7 = (h7 + hh) | 0;
    }
    h[0] = h0;
    h[1] = h1;
    h[2] = h2;
    h[3] = h3;
    h[4] = h4;
    h[5] = h5;
    h[6] = h6;
    h[7] = h7;
    return at;
  };

  Sha256.prototype.update = function (bytes) {
    let at = 0;
    this.length += bytes.length;
    if (this.fill > 0) {
      const take = Math.min(64 - this.fill, bytes.length);
      this.block.set(bytes.subarray(0, take), this.fill);
      this.fill += take;
      at = take;
      if (this.fill < 64) return;
      this.blocks(this.block, 0, 64);
      this.fill = 0;
    }
    // Short runs: the compiler optimises a function called often sooner than one long loop.
    while (bytes.length - at >= 64) at = this.blocks(bytes, at, Math.min(bytes.length, at + 16384));
    this.block.set(bytes.subarray(at), 0);
    this.fill = bytes.length - at;
  };

  Sha256.prototype.hex = function () {
    const bits = this.length * 8;
    const pad = new Uint8Array(((this.fill + 9 + 63) & ~63) - this.fill);
    pad[0] = 0x80;
    const view = new DataView(pad.buffer);
    view.setUint32(pad.length - 8, Math.floor(bits / 0x100000000));
    view.setUint32(pad.length - 4, bits >>> 0);
    this.update(pad);
    let out = "";
    for (let i = 0; i < 8; i++) out += (this.h[i] >>> 0).toString(16).padStart(8, "0");
    return out;
  };

  // ---- Small helpers

  function failure(message, events) {
    const e = new Error(message);
    e.orvantaEvents = events;
    return e;
  }

  // A failure's own text, never empty, with anything that looks like a URL taken out.
  function textOf(e) {
    const raw = e && typeof e.message === "string" ? e.message : String(e || "");
    const text = raw.replace(/[a-z][a-z0-9+.-]*:\/\/\S*/gi, "(url)").trim();
    return text || "network error";
  }

  function decode(text) {
    if (typeof text !== "string" || !BASE64.test(text)) return null;
    const bin = atob(text);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  // Lets go of a buffer's memory now rather than at the next garbage collection: the file's
  // bytes are large, and a collection may come late.
  function release(view) {
    try {
      if (view && view.buffer && typeof view.buffer.transfer === "function")
        view.buffer.transfer(0);
    } catch (_e) {
      /* not transferable: the collector takes it */
    }
  }

  function isCount(v) {
    return Number.isSafeInteger(v) && v >= 0;
  }

  function clamp(v, low, high, otherwise) {
    return typeof v === "number" && Number.isFinite(v)
      ? Math.min(high, Math.max(low, Math.floor(v)))
      : otherwise;
  }

  function call(fn, ...args) {
    if (typeof fn !== "function") return;
    try {
      fn(...args);
    } catch (e) {
      console.warn("orvanta: reassembly callback failed", textOf(e));
    }
  }

  // The associated data of version 1: "1|" + file_id + "|" + sequence and count as unsigned
  // 32-bit big-endian numbers, the bytes that the host seals with.
  function aadV1(fileId, sequence, count) {
    const id = new TextEncoder().encode(fileId);
    const out = new Uint8Array(id.length + 11);
    out[0] = 0x31;
    out[1] = 0x7c;
    out.set(id, 2);
    out[id.length + 2] = 0x7c;
    const view = new DataView(out.buffer);
    view.setUint32(id.length + 3, sequence);
    view.setUint32(id.length + 7, count);
    return out;
  }

  // Reads the plan strictly: a file missing or repeating a fragment must never come out
  // reordered or cut short, even without a digest to catch it.
  function readPlan(plan, events) {
    if (!plan || typeof plan !== "object" || !Array.isArray(plan.fragments)) {
      throw failure(NOT_A_PLAN, events);
    }
    const sha = plan.sha256 === undefined || plan.sha256 === null ? "" : plan.sha256;
    if (typeof sha !== "string") throw failure(NOT_A_PLAN, events);
    const size = plan.size === undefined || plan.size === null ? 0 : plan.size;
    if (!isCount(size)) throw failure(NOT_A_PLAN, events);
    const fragments = plan.fragments.slice();
    for (const f of fragments) {
      if (!f || typeof f !== "object" || !isCount(f.sequence) || typeof f.url !== "string") {
        throw failure(NOT_A_PLAN, events);
      }
    }
    fragments.sort((a, b) => a.sequence - b.sequence);
    const n = fragments.length;
    const count = plan.fragment_count;
    if (count !== undefined && count !== null && count !== n) throw failure(COVERAGE, events);
    fragments.forEach((f, i) => {
      if (f.sequence !== i) throw failure(COVERAGE, events);
    });
    let needsId = false;
    for (const f of fragments) {
      const v = f.aad_version;
      if (v === 1) needsId = true;
      else if (v !== 0 && v !== undefined && v !== null) {
        throw failure("unknown aad_version: " + String(v), events);
      }
    }
    if (needsId && typeof plan.file_id !== "string") throw failure(NOT_A_PLAN, events);
    const type =
      typeof plan.content_type === "string" && plan.content_type
        ? plan.content_type
        : "application/octet-stream";
    return { fragments, n, size, sha: sha.toLowerCase(), type, fileId: plan.file_id };
  }

  // ---- Reassembly, in steps that share one run: the plan, the options, the trail of events,
  // the stop signal and the first failure.

  function newRun(p, opts, events) {
    const run = {
      p,
      opts,
      events,
      retries: clamp(opts.retries, 0, MAX_RETRIES, 3),
      stop: new AbortController(),
      failed: null,
      received: 0,
      // Buffers made here, which may be let go early; the body stream's own chunks never are,
      // as the stream may still use their memory.
      owned: new WeakSet(),
    };
    run.note = (seq, event, more) =>
      events.push(Object.assign({ seq, t: Math.round(performance.now()), event }, more));
    return run;
  }

  function progress(run, delta) {
    run.received += delta;
    call(run.opts.onProgress, run.received, run.p.size);
  }

  function fail(run, e) {
    if (!run.failed) {
      run.failed = e;
      run.stop.abort();
    }
  }

  function own(run, view) {
    run.owned.add(view);
    return view;
  }

  // Waits ms, or less once the run is stopped.
  function wait(run, ms) {
    const signal = run.stop.signal;
    return new Promise((resolve) => {
      if (signal.aborted) return resolve();
      const timer = setTimeout(done, ms);
      function done() {
        clearTimeout(timer);
        signal.removeEventListener("abort", done);
        resolve();
      }
      signal.addEventListener("abort", done);
    });
  }

  // Plaintexts are hashed and handed to the file object in file order as soon as they can be,
  // and then let go; the positions ahead of the next one wait in `ready`.
  function inOrder(n) {
    const writer = { hash: new Sha256(), parts: [], ready: new Array(n), next: 0 };
    writer.put = (pos, plain) => {
      writer.ready[pos] = plain;
      while (writer.next < n && writer.ready[writer.next]) {
        const bytes = writer.ready[writer.next];
        writer.ready[writer.next] = undefined;
        writer.hash.update(bytes);
        writer.parts.push(new Blob([bytes]));
        release(bytes);
        writer.next++;
      }
    };
    return writer;
  }

  // Where a reply starts against the bytes held (st): null to carry on; else the failure
  // text. A reply from byte 0 when bytes are held starts the fragment again.
  function placeReply(run, f, st, res) {
    let restart = false;
    if (res.status === 206) {
      const m = /^bytes (\d+)-\d+\/(\d+|\*)$/.exec((res.headers.get("content-range") || "").trim());
      const first = m ? Number(m[1]) : null;
      if (st.total === null) st.total = m && m[2] !== "*" ? Number(m[2]) : 0;
      if (st.held > 0 && first === 0) {
        restart = true;
      } else if (first !== st.held) {
        if (res.body) res.body.cancel().catch(() => {});
        const had = st.held;
        drop(run, st);
        return `resumed at byte ${first === null ? "?" : first} instead of ${had}`;
      }
    } else {
      if (st.held > 0) restart = true;
      if (st.total === null) {
        const length = Number(res.headers.get("content-length"));
        st.total = Number.isSafeInteger(length) && length >= 0 ? length : 0;
      }
    }
    if (restart) {
      run.note(f.sequence, "range-ignored", { had: st.held });
      drop(run, st);
    }
    return null;
  }

  // One GET of a fragment's bytes, resuming after the bytes held: null when whole, else the
  // failure text.
  async function attempt(run, f, st) {
    const ctl = new AbortController();
    const cancel = () => ctl.abort();
    run.stop.signal.addEventListener("abort", cancel);
    let stalled = false;
    let timer = 0;
    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        stalled = true;
        ctl.abort();
      }, STALL_MS);
    };
    try {
      arm();
      const headers = st.held > 0 ? { Range: `bytes=${st.held}-` } : {};
      let res;
      try {
        res = await fetch(f.url, {
          headers,
          signal: ctl.signal,
          credentials: "omit",
          cache: "no-store",
          referrerPolicy: "no-referrer",
        });
      } catch (e) {
        return stalled ? STALLED : textOf(e);
      }
      if (res.status < 200 || res.status > 299) {
        if (res.body) res.body.cancel().catch(() => {});
        return `fragment GET ${res.status}`;
      }
      const misplaced = placeReply(run, f, st, res);
      if (misplaced !== null) return misplaced;
      if (res.body) {
        const reader = res.body.getReader();
        try {
          for (;;) {
            const { done, value } = await reader.read();
            if (done) break;
            arm();
            keep(run, st, value);
            progress(run, value.length);
          }
        } catch (e) {
          // Cut after the last byte: the fragment is whole all the same.
          if (!(st.total > 0 && st.held === st.total)) return stalled ? STALLED : textOf(e);
        }
      }
      if (st.total > 0 && st.held < st.total) return `short read: ${st.held}/${st.total} bytes`;
      return null;
    } finally {
      clearTimeout(timer);
      run.stop.signal.removeEventListener("abort", cancel);
    }
  }

  // Bytes go straight into one buffer of the announced size (a fragment can never be more
  // than the whole file and its tag), so no second copy is made to join them.
  function keep(run, st, value) {
    if (!st.buf && st.chunks.length === 0 && st.total > 0 && st.total <= run.p.size + 16) {
      st.buf = new Uint8Array(st.total);
    }
    if (st.buf && st.held + value.length <= st.buf.length) {
      st.buf.set(value, st.held);
    } else {
      if (st.buf) st.chunks.push(st.buf.subarray(0, st.held));
      st.buf = null;
      st.chunks.push(value);
    }
    st.held += value.length;
  }

  function drop(run, st) {
    if (st.held > 0) progress(run, -st.held);
    st.chunks = [];
    st.held = 0;
  }

  // The fragment's sealed bytes, after up to retries + 1 attempts; null once stopped.
  async function fetchSealed(run, f) {
    const st = { buf: null, chunks: [], held: 0, total: null };
    for (let tries = 1; ; tries++) {
      const error = await attempt(run, f, st);
      if (run.stop.signal.aborted) return null;
      if (error === null) break;
      run.note(f.sequence, "retry", {
        attempt: tries,
        got: st.held,
        expected: st.total || 0,
        error,
      });
      if (tries > run.retries) throw failure(error, run.events);
      console.debug("orvanta: fragment retry", tries, error);
      await wait(run, Math.min(8000, 400 * 2 ** (tries - 1)) + Math.random() * 300);
      if (run.stop.signal.aborted) return null;
    }
    if (st.buf) return own(run, st.buf.subarray(0, st.held));
    if (st.chunks.length === 1) return st.chunks[0];
    const sealed = new Uint8Array(st.held);
    let at = 0;
    for (const c of st.chunks) {
      sealed.set(c, at);
      at += c.length;
    }
    st.chunks = [];
    return own(run, sealed);
  }

  async function openFragment(run, f, sealed) {
    const events = run.events;
    const key = decode(f.key);
    const iv = decode(f.nonce);
    if (!key || !iv) throw failure("bad base64 in plan", events);
    try {
      if (iv.length !== 12) throw failure(`unexpected nonce length ${iv.length}`, events);
      if (key.length !== 16 && key.length !== 32) {
        throw failure(`unexpected key length ${key.length}`, events);
      }
      const cryptoKey = await crypto.subtle.importKey("raw", key, "AES-GCM", false, ["decrypt"]);
      // Without associated data the field is left out (the same as empty for AES-GCM).
      const algorithm = { name: "AES-GCM", iv, tagLength: 128 };
      if (f.aad_version === 1) algorithm.additionalData = aadV1(run.p.fileId, f.sequence, run.p.n);
      try {
        return new Uint8Array(await crypto.subtle.decrypt(algorithm, cryptoKey, sealed));
      } catch (_e) {
        throw failure(`fragment ${f.sequence}: decryption failed (GCM tag mismatch)`, events);
      }
    } finally {
      key.fill(0);
    }
  }

  // Fetches and opens every fragment, `concurrency` at a time, each taking the next position;
  // the first failure stops them all.
  async function fetchAll(run, writer, concurrency) {
    const n = run.p.n;
    let taken = 0;
    async function worker() {
      while (!run.failed && taken < n) {
        const pos = taken++;
        const f = run.p.fragments[pos];
        try {
          const sealed = await fetchSealed(run, f);
          if (sealed === null || run.failed) return;
          call(run.opts.onStage, "decrypt", `Decrypting fragment ${f.sequence + 1}/${n}\u2026`);
          const plain = await openFragment(run, f, sealed);
          if (run.owned.has(sealed)) release(sealed);
          if (run.failed) return;
          writer.put(pos, plain);
        } catch (e) {
          fail(run, e && e.orvantaEvents ? e : failure(textOf(e), run.events));
          return;
        }
      }
    }
    const workers = [];
    for (let i = 0; i < Math.min(concurrency, n); i++) workers.push(worker());
    await Promise.all(workers);
  }

  async function reassemble(plan, options) {
    const opts = options || {};
    const events = [];
    const p = readPlan(plan, events);
    const run = newRun(p, opts, events);
    call(opts.onStage, "fetch", `Fetching ${p.n} fragments in parallel\u2026`);
    const writer = inOrder(p.n);
    await fetchAll(run, writer, clamp(opts.concurrency, 1, MAX_CONCURRENCY, 4));
    if (run.failed) throw run.failed;

    call(opts.onStage, "verify", "Verifying whole-file SHA-256\u2026");
    const sha256 = writer.hash.hex();
    if (p.sha && p.sha !== sha256) {
      throw failure("reassembled file failed SHA-256 verification", events);
    }
    const blob = new Blob(writer.parts, { type: p.type });
    return { blob, sha256, verified: p.sha !== "" };
  }

  const client = Object.freeze({ reassemble });
  const scope = typeof window !== "undefined" ? window : root;
  scope.OrvantaClient = client;
})(typeof globalThis !== "undefined" ? globalThis : this);
