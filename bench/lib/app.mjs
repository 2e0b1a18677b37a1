// What the benchmarks of the real application share: its memory and that of its helper processes, a traced
// start measured to its first page call and until it settles, the member signed in through the form with the
// first-run guide counted as done, and search keystrokes timed in its web view.
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';
import { SOURCE_DIR, waitFor } from '../../tests/e2e/lib/app.mjs';
import { ACCOUNTS } from '../../tests/e2e/lib/devserver.mjs';
import { signInThroughForm, stored, storePreferences } from '../../tests/e2e/lib/page.mjs';
import { descendants, launch, ms, now, stop } from './processes.mjs';

// A bearer token of zoe's from the development server on localhost:8080.
export async function memberToken() {
  const answer = await fetch('http://127.0.0.1:8080/api/auth/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'zoe', password: ACCOUNTS.zoe }),
  });
  return (await answer.json()).token;
}

// How long a start must go without a new page call to count as settled.
export const QUIET_MS = 2000;
const run = promisify(execFile);

function kib(pid, file, field) {
  try {
    const text = readFileSync(`/proc/${pid}/${file}`, 'utf8');
    return Number(new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? 0);
  } catch {
    return 0;
  }
}

// Resident memory of a process and of its helpers (WebKit's web and network processes), in KiB; `pss` adds up
// the proportional set sizes of them all, which counts shared pages once.
export function memory(pid) {
  const m = { native: kib(pid, 'status', 'VmRSS'), web: 0, network: 0, other: 0, pss: kib(pid, 'smaps_rollup', 'Pss') };
  for (const child of descendants(pid)) {
    let comm = '';
    try {
      comm = readFileSync(`/proc/${child}/comm`, 'utf8').trim();
    } catch {
      continue;
    }
    const rss = kib(child, 'status', 'VmRSS');
    if (comm.startsWith('WebKitWebProces')) m.web += rss;
    else if (comm.startsWith('WebKitNetworkPr')) m.network += rss;
    else m.other += rss;
    m.pss += kib(child, 'smaps_rollup', 'Pss');
  }
  return m;
}

// The largest resident mappings of a process (KiB), anonymous memory counted as one: where its memory goes.
function largest(pid, count = 5) {
  const by = new Map();
  let name = '';
  let text = '';
  try {
    text = readFileSync(`/proc/${pid}/smaps`, 'utf8');
  } catch {
    return [];
  }
  for (const line of text.split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      name = (head[1] || 'anonymous').replace(/.*\//, '');
      continue;
    }
    const rss = /^Rss:\s+(\d+)/.exec(line);
    if (rss) by.set(name, (by.get(name) ?? 0) + Number(rss[1]));
  }
  return [...by].sort((a, b) => b[1] - a[1]).slice(0, count);
}

// One start: exec → first bridge call; then `ready(calls)` is awaited, then QUIET_MS without a new call, and the
// memory is read.
// QB_BENCH_SCREENSHOT=<file.png>: the screen at that moment of the last run with 5,000 sounds (to check by eye).
export async function measureStart(binary, env, ready = () => true, label = binary, screenshot = '') {
  const p = launch(binary, env);
  try {
    await waitFor(`the first bridge call of ${label}`, () => p.calls.length > 0 || p.child.exitCode !== null, 60000, 5);
    if (!p.calls.length) throw new Error(`${label} ended before its page called: ${p.stderr()}`);
    const startup = ms(p.calls[0].at - p.started);
    await waitFor(`${label} to load its page's data`, () => ready(p.calls), 120000, 50).catch((e) => {
      // What the page did call, and what the application said, make the failure readable.
      const counts = {};
      for (const c of p.calls) counts[c.command] = (counts[c.command] ?? 0) + 1;
      throw new Error(`${e.message}; calls made: ${JSON.stringify(counts)}; its standard error: ${p.stderr().slice(-2000)}`);
    });
    await waitFor(`${label} to settle`, () => {
      const last = p.calls[p.calls.length - 1].at;
      return ms(now() - last) >= QUIET_MS;
    }, 60000, 100);
    const m = memory(p.pid);
    const web = descendants(p.pid).find((pid) => {
      try {
        return readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProces');
      } catch {
        return false;
      }
    });
    m.largest = { native: largest(p.pid), web: web ? largest(web) : [] };
    if (screenshot) await run('import', ['-window', 'root', screenshot]);
    return { startup, memory: m, calls: p.calls.length };
  } finally {
    await stop(p);
  }
}


// Signs the member in through the form (under WebDriver, which it needs), the first-run guide and the release
// notes counted as done, so that nothing covers the grid.
export async function signInOnboarded(session) {
  const version = readFileSync(join(SOURCE_DIR, 'VERSION'), 'utf8').trim();
  await session.execute((v) => localStorage.setItem('quillbarrow.seen-release', v), version);
  // The page's own start-up writes (autostart reconciliation) may land over the stored preferences just
  // before the reload: store them until they hold.
  const preferences = { onboarded: true, closeToTray: false, autoStart: false };
  await waitFor('the stored preferences', async () => {
    await storePreferences(session, preferences);
    await sleep(1000);
    return (await stored(session))?.preferences?.onboarded === true;
  }, 60000);
  await signInThroughForm(session, 'zoe', ACCOUNTS.zoe);
}

const BACKSPACE = '\uE003';
const SEARCH_KEYS = ['c', 'l', 'o', BACKSPACE, BACKSPACE, BACKSPACE, 'g', BACKSPACE, '1', '2', BACKSPACE, BACKSPACE];

// Search keystrokes in the application's own web view with `count` sounds listed: key down → the next drawn
// frame, typed through WebDriver (12 keys, typing and erasing), each split into the page's own work (the input
// handled and the list rendered, which the page settles in a microtask after the event) and the wait for the next
// frame. Answers one {total, handled, frameStart} per key, in milliseconds, once the full list shows again.
export async function searchKeystrokes(session, count) {
  await waitFor(`${count} sounds listed`, () => session.execute((t) => document.querySelector('.library-count')?.textContent === t, `${count} sons`), 600000);
  await sleep(2000); // the caching's last store updates and writes
  await session.execute(() => {
    window.__keys = [];
    const input = document.querySelector('.search input');
    input.addEventListener('keydown', () => {
      const start = performance.now();
      let handled = 0;
      let frameStart = 0;
      addEventListener('input', () => queueMicrotask(() => (handled = performance.now() - start)), { once: true });
      requestAnimationFrame(() => {
        frameStart = performance.now() - start;
        setTimeout(() => window.__keys.push({ total: performance.now() - start, handled, frameStart }), 0);
      });
    });
    input.focus();
  });
  for (let i = 0; i < SEARCH_KEYS.length; i++) {
    await session.pressKeys(SEARCH_KEYS[i]);
    await waitFor('the frame after a keystroke', () => session.execute((n) => window.__keys.length >= n, i + 1), 20000, 5);
    await sleep(60);
  }
  const split = await session.execute(() => window.__keys);
  await waitFor('the full list again', () => session.execute((t) => document.querySelector('.library-count')?.textContent === t, `${count} sons`), 60000);
  return split;
}
