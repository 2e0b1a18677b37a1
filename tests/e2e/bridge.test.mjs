// The real application under WebKitWebDriver: the embedded page under its security policy, the command
// bridge (both channels), events, and what the page must not be able to do.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { APP, alive, closeWindow, privateEnv, visibleWindows, waitFor } from './lib/app.mjs';
import { startSession } from './lib/webdriver.mjs';

const DIST = process.env.QB_WEB_DIST;
const ORIGIN = 'quillbarrow://localhost';
let env;
let session;

before(async () => {
  env = privateEnv();
  session = await startSession({ binary: APP, env: env.env });
  // The page has mounted (the root element holds the application) and the bridge is in place.
  const end = Date.now() + 60000;
  for (;;) {
    const ready = await session.execute(
      () => typeof window.__QB__?.invoke === 'function' && (document.getElementById('root')?.childElementCount ?? 0) > 0,
    );
    if (ready) break;
    if (Date.now() > end) throw new Error('the page did not start');
    await sleep(100);
  }
});

after(async () => {
  await session?.quit();
  env?.cleanup();
});

// The policy the application must send: the configured directives, with the hashes of the embedded scripts.
function expectedPolicy() {
  const scripts = [];
  const walk = (dir, rel) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      if (e.isDirectory()) walk(join(dir, e.name), `${rel}/${e.name}`);
      else if (e.name.endsWith('.js')) scripts.push([`${rel}/${e.name}`, join(dir, e.name)]);
    }
  };
  walk(DIST, '');
  scripts.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  const hashes = scripts.map(([, f]) => `'sha256-${createHash('sha256').update(readFileSync(f)).digest('base64')}'`);
  return [
    "default-src 'self'",
    ["script-src 'self' 'wasm-unsafe-eval'", ...hashes].join(' '),
    "connect-src 'self' data: qb-ipc: http://qb-ipc.localhost https: http:",
    "img-src 'self' qb-asset: http://qb-asset.localhost data: blob:",
    "media-src 'self' qb-asset: http://qb-asset.localhost https: http: blob:",
    "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com",
    'font-src https://fonts.gstatic.com',
  ].join('; ');
}

test('the embedded page is served from the application scheme with its policy', async () => {
  assert.equal(await session.url(), `${ORIGIN}/index.html`);
  assert.equal(await session.execute(() => document.title), 'QuillBarrow');
  const r = await session.executeAsync(async () => {
    const res = await fetch('/index.html');
    const h = (n) => res.headers.get(n);
    const missing = await fetch('/assets/missing.js');
    return {
      csp: h('content-security-policy'),
      type: h('content-type'),
      nosniff: h('x-content-type-options'),
      missing: missing.status,
      secure: window.isSecureContext,
    };
  });
  assert.deepEqual(r.value, {
    csp: expectedPolicy(),
    type: 'text/html; charset=utf-8',
    nosniff: 'nosniff',
    missing: 404,
    secure: true,
  });
});

test('a command round trip answers its JSON value', async () => {
  const r = await session.executeAsync(() => window.__QB__.invoke('remote_status'));
  assert.equal(typeof r.value.url, 'string');
  assert.equal(r.value.enabled, false);
});

test('rejections reach the page as plain strings', async () => {
  const cases = [
    // [command, args, text the rejection must contain]
    ['stop_sound', { soundId: '12' }, "'soundId'"],
    ['Stop_all', {}, 'command Stop_all not found'],
    ['no_such_command', {}, 'command no_such_command not found'],
    ['window:set_size', { width: 10 }, 'not allowed'],
    ['fs:remove', { path: '/tmp/x' }, 'not allowed'],
  ];
  for (const [command, args, text] of cases) {
    const r = await session.executeAsync((c, a) => window.__QB__.invoke(c, a), command, args);
    assert.equal(typeof r.rejected, 'string', `${command}: ${JSON.stringify(r)}`);
    assert.ok(r.rejected.includes(text), `${command}: ${r.rejected}`);
  }
});

test('answers from other threads reach their own calls, in any order, exactly once', async () => {
  const r = await session.executeAsync(async () => {
    const calls = [];
    for (let i = 0; i < 50; i++) {
      calls.push(window.__QB__.invoke('__qb_test:later', { ms: (i * 37) % 120, value: { i } }));
    }
    const bytes = window.__QB__.invoke('__qb_test:later', { ms: 10, value: 'through the byte channel' }, { body: new Uint8Array(0) });
    let dropped;
    try {
      await window.__QB__.invoke('__qb_test:drop');
    } catch (e) {
      dropped = e;
    }
    return { values: (await Promise.all(calls)).map((v) => v.i), bytes: await bytes, dropped };
  });
  assert.deepEqual(r.value.values, Array.from({ length: 50 }, (_, i) => i));
  assert.equal(r.value.bytes, 'through the byte channel');
  assert.equal(r.value.dropped, 'command __qb_test:drop ended without an answer');
});

test('arguments that cannot travel as JSON are refused at once in the page', async () => {
  const r = await session.executeAsync(() => {
    const cyclic = {};
    cyclic.self = cyclic;
    const calls = [
      window.__QB__.invoke('stop_all', { callback() {} }),
      window.__QB__.invoke('stop_all', { nested: [1, { fn: () => 1 }] }),
      window.__QB__.invoke('stop_all', { cyclic }),
      window.__QB__.invoke('stop_all', { big: 1n }),
    ];
    return Promise.all(calls.map((p) => p.then((v) => ({ resolved: v }), (e) => ({ rejected: e }))));
  });
  assert.equal(r.value.length, 4);
  for (const outcome of r.value) {
    assert.equal(typeof outcome.rejected, 'string', JSON.stringify(outcome));
    assert.match(outcome.rejected, /invalid argument/);
  }
});

test('a call nested too deeply or too large is refused, and the next call is answered', async () => {
  // Posted straight to the message handler and the byte channel, as any script in the page could.
  const r = await session.executeAsync(async () => {
    const post = (text) => window.webkit.messageHandlers.qb.postMessage(text);
    const nested = (n) => '['.repeat(n) + ']'.repeat(n);
    const depth = (v) => {
      let d = 0;
      while (Array.isArray(v)) {
        d += 1;
        v = v[0];
      }
      return d;
    };
    const outcomes = [];
    const next = async () => (await window.__QB__.invoke('remote_status')).enabled;
    for (const text of [
      '['.repeat(200 * 1024),
      `{"cmd":"__qb_test:echo","args":{"a":${nested(100000)}}}`,
      `{"cmd":"__qb_test:echo","args":{"s":"${'x'.repeat(16 * 1024 * 1024)}"}}`,
    ]) {
      outcomes.push({ answer: await post(text), next: await next() });
    }
    const viaBytes = await fetch(
      `qb-ipc://localhost/__qb_test:echo?args=${encodeURIComponent(`{"a":${nested(50000)}}`)}`,
      { method: 'POST', body: new Uint8Array(0) },
    );
    outcomes.push({ answer: await viaBytes.json(), next: await next() });
    // At the bound (the call's own object and the arguments' object hold 126 more levels) a call still works.
    const deepest = JSON.parse(nested(126));
    const echoed = await window.__QB__.invoke('__qb_test:echo', { a: deepest });
    let pastBound;
    try {
      await window.__QB__.invoke('__qb_test:echo', { a: [deepest] });
    } catch (e) {
      pastBound = e;
    }
    return { outcomes, echoedDepth: depth(echoed.a), pastBound };
  });
  const nestedText = 'nested deeper than 128 levels';
  assert.deepEqual(r.value.outcomes, [
    { answer: { ok: false, error: `invalid call: ${nestedText}` }, next: false },
    { answer: { ok: false, error: `command __qb_test:echo: invalid argument 'args': ${nestedText}` }, next: false },
    { answer: { ok: false, error: "command __qb_test:echo: invalid argument 'args': larger than 16 MiB" }, next: false },
    { answer: { ok: false, error: `command __qb_test:echo: invalid argument 'args': ${nestedText}` }, next: false },
  ]);
  assert.equal(r.value.echoedDepth, 126);
  assert.equal(r.value.pastBound, `command __qb_test:echo: invalid argument 'args': ${nestedText}`);
  assert.equal(alive(session.browserPid()), true);
});

test('native events reach the listeners, as data, until they stop listening', async () => {
  const payload = { text: "</script><b>'\"`${x}`", n: 42, list: [1, null, true], nested: { é: 'ü' } };
  const r = await session.executeAsync(async (p) => {
    const got = [];
    const id = await window.__QB__.listen('qb-test', (v) => got.push(v));
    await window.__QB__.invoke('__qb_test:emit', { event: 'qb-test', payload: p });
    await window.__QB__.invoke('__qb_test:emit', { event: 'other-event', payload: 1 });
    await new Promise((res) => setTimeout(res, 200));
    window.__QB__.unlisten('qb-test', id);
    await window.__QB__.invoke('__qb_test:emit', { event: 'qb-test', payload: 'late' });
    await new Promise((res) => setTimeout(res, 200));
    return got;
  }, payload);
  assert.deepEqual(r.value, [payload]);
});

test('calls with a body travel through the byte channel and may answer bytes', async () => {
  const r = await session.executeAsync(async () => {
    const bytes = new Uint8Array(300000);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) & 255;
    const echoed = await window.__QB__.invoke('__qb_test:echo', { a: 'é' }, { body: bytes });
    const back = new Uint8Array(echoed);
    let same = back.length === bytes.length;
    for (let i = 0; same && i < bytes.length; i++) same = back[i] === bytes[i];
    const json = await window.__QB__.invoke('__qb_test:echo', { a: 'é', n: [1, 2] });
    let refused;
    try {
      await window.__QB__.invoke('fs:remove', {}, { body: new Uint8Array([1]) });
    } catch (e) {
      refused = e;
    }
    return { isBuffer: echoed instanceof ArrayBuffer, same, json, refused };
  });
  assert.equal(r.value.isBuffer, true);
  assert.equal(r.value.same, true);
  assert.deepEqual(r.value.json, { a: 'é', n: [1, 2] });
  assert.equal(typeof r.value.refused, 'string');
  assert.match(r.value.refused, /not allowed/);
});

test('every kind of body reaches the native side as its bytes, a Blob included', async () => {
  // A Blob posted as such reached the native side as a reference it cannot read, and the program went down.
  const r = await session.executeAsync(async () => {
    const pattern = (n, k) => Uint8Array.from({ length: n }, (_, i) => (i * k + (i >> 8)) & 255);
    const big = pattern(3 * 1024 * 1024, 13);
    const words = new Uint16Array(pattern(64, 5).buffer);
    const cases = [
      { name: 'ArrayBuffer', body: pattern(1000, 3).buffer, want: pattern(1000, 3) },
      { name: 'typed array view with an offset', body: words.subarray(4, 20), want: pattern(64, 5).subarray(8, 40) },
      { name: 'Blob of several parts', body: new Blob([big.subarray(0, 1000), big.subarray(1000)]), want: big },
      { name: 'File', body: new File([pattern(5000, 7)], 'son.mp3', { type: 'audio/mpeg' }), want: pattern(5000, 7) },
      { name: 'empty Blob', body: new Blob([]), want: new Uint8Array(0) },
    ];
    const out = [];
    for (const c of cases) {
      try {
        const back = new Uint8Array(await window.__QB__.invoke('__qb_test:echo', {}, { body: c.body }));
        out.push([c.name, back.length === c.want.length && back.every((b, i) => b === c.want[i]) ? 'same' : `${back.length} bytes differ`]);
      } catch (e) {
        out.push([c.name, `refused: ${e}`]);
      }
    }
    return out;
  });
  assert.deepEqual(r.value, [
    ['ArrayBuffer', 'same'],
    ['typed array view with an offset', 'same'],
    ['Blob of several parts', 'same'],
    ['File', 'same'],
    ['empty Blob', 'same'],
  ]);
});

test('an inline script is blocked by the policy', async () => {
  const r = await session.executeAsync(async () => {
    let violation = null;
    document.addEventListener('securitypolicyviolation', (e) => (violation = e.violatedDirective), { once: true });
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(s);
    await new Promise((res) => setTimeout(res, 200));
    return { ran: window.__inlineRan === true, violation };
  });
  assert.equal(r.value.ran, false);
  assert.match(String(r.value.violation), /script-src/);
});

test('navigating away from the application page is refused', async () => {
  await session.execute(() => {
    window.__stillHere = true;
    window.location.href = 'http://127.0.0.1:9/elsewhere';
  });
  await sleep(500);
  await session.execute(() => window.open('https://example.invalid/', '_blank'));
  await sleep(300);
  assert.equal(await session.url(), `${ORIGIN}/index.html`);
  assert.equal(await session.execute(() => window.__stillHere === true), true);
});

// Last: it ends the application. With close-to-tray off, closing the window ends the process.
test('with close-to-tray off, closing the window ends the application', async () => {
  const r = await session.executeAsync(() => window.__QB__.invoke('configure_close_behavior', { closeToTray: false }));
  assert.deepEqual(r, { value: null });
  const pid = session.browserPid();
  const [id] = await visibleWindows(pid);
  assert.ok(id, 'the window is visible');
  await closeWindow(id);
  await waitFor('the application to end', () => !alive(pid));
});
