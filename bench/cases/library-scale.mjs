// The real application (test build) with libraries of 500, 5,000 and 50,000 sounds (QB_BENCH_SCALE_SIZES) from
// the development server on localhost:8080; for each size:
//   1. first sync: on a fresh data folder, the whole library's delta (what a new computer's first sync receives)
//      sent as the page sends it (JSON text in pieces of 1 MiB) and applied by `apply_sync_delta`, timed in the
//      page from the first piece to the answer;
//   2. the member signs in on another fresh data folder and the page caches every file (WAV files of 50 ms, so
//      that 50,000 fit on the disk), then stores its library (in the stored record, or in the cache database
//      past local storage's quota); search keystrokes to the next frame (bench/lib/app.mjs);
//   3. start-up (exec → the page's first call) and memory once the start has settled (the full load's
//      `cache_sound` calls made, 2 s without a call), signed in with the server up, QB_BENCH_ROUNDS starts
//      (default 3) after a warm-up, against bench/minimal_webview measured alike;
//   4. a restart with the server gone: the library on screen ("N sons"), every sound of it cached, and the
//      moment the stored library was in the page's store (its performance mark, from the page's start).
//
//   QB_APP=<build>/quillbarrow QB_MINIMAL_WEBVIEW=<build>/bench/minimal_webview node bench/cases/library-scale.mjs
// Runs inside scripts/test-env (display, sound server, session bus); QB_TEST_NETNS=1 keeps port 8080 private.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { createDevServer } from '../../tools/dev-server/lib/app.mjs';
import { alive, APP, privateEnv, waitFor } from '../../tests/e2e/lib/app.mjs';
import { openApp, stored } from '../../tests/e2e/lib/page.mjs';
import { measureStart, memberToken, searchKeystrokes, signInOnboarded } from '../lib/app.mjs';
import { grow } from '../lib/library.mjs';

const SIZES = (process.env.QB_BENCH_SCALE_SIZES ?? '500,5000,50000').split(',').map(Number);
const ROUNDS = Number(process.env.QB_BENCH_ROUNDS ?? 3);
const BASELINE = process.env.QB_MINIMAL_WEBVIEW;
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const mib = (kib) => kib / 1024;
const TITLE = '## Library of 500 to 50,000 sounds';

// Quits a WebDriver session and waits for the application to end.
async function quit(session) {
  let pid = null;
  try {
    pid = session.browserPid();
  } catch {
    // the application has ended already
  }
  await session.quit();
  if (pid) await waitFor('the application to end', () => !alive(pid), 15000).catch(() => process.kill(pid, 'SIGKILL'));
}

// 1. The whole library's delta applied as the page sends it, timed in the page (ms).
async function firstSync(delta) {
  const env = privateEnv();
  const session = await openApp(env);
  try {
    const r = await session.executeAsync(async (text) => {
      const bytes = new TextEncoder().encode(text);
      const PIECE = 1 << 20;
      const pieces = Math.ceil(bytes.byteLength / PIECE);
      const start = performance.now();
      const deltaId = `scale-${Date.now()}`;
      for (let piece = 0; piece < pieces; piece++) {
        const body = bytes.subarray(piece * PIECE, (piece + 1) * PIECE);
        await window.__QB__.invoke('apply_sync_delta', pieces > 1 ? { piece, pieces, deltaId } : {}, { body });
      }
      return { ms: performance.now() - start, bytes: bytes.byteLength };
    }, delta);
    if (r.rejected !== undefined) throw new Error(`apply_sync_delta: ${JSON.stringify(r.rejected)}`);
    return r.value;
  } finally {
    await quit(session);
    env.cleanup();
  }
}

// The library the page stored, summed up in the page: in the record, or in the cache database.
async function storedLibrary(session) {
  const state = await stored(session);
  if (state?.sounds?.length) return { where: 'record', count: state.sounds.length, cached: state.sounds.filter((s) => s.localPath).length };
  const r = await session.executeAsync(async () => {
    const bytes = await window.__QB__.invoke('load_library', {}, { body: new Uint8Array(0) });
    if (!bytes) return null;
    const { sounds } = JSON.parse(new TextDecoder().decode(bytes));
    return { where: 'database', count: sounds.length, cached: sounds.filter((s) => typeof s.localPath === 'string').length };
  });
  if (r.rejected !== undefined) throw new Error(`load_library: ${JSON.stringify(r.rejected)}`);
  return r.value ?? { where: 'nowhere', count: 0, cached: 0 };
}

// 2. Sign-in, the first caching, the stored library, search keystrokes.
async function signInAndCache(env, dev, total) {
  const session = await openApp(env);
  try {
    await signInOnboarded(session);
    const audioDir = join(env.dataDir, 'cache', 'audio');
    // Each file's name is known: the poll looks for the names still missing from both ends of the list.
    const missing = dev.state.sounds.map((s) => join(audioDir, `${s.id}-${s.checksum}.audio`));
    const start = Date.now();
    await waitFor(`${total} files in the cache folder`, () => {
      while (missing.length > 0 && existsSync(missing[0])) missing.shift();
      while (missing.length > 0 && existsSync(missing[missing.length - 1])) missing.pop();
      return missing.length === 0;
    }, 1800000, 50);
    const caching = (Date.now() - start) / 1000;
    const library = await waitFor('the cached library stored', async () => {
      const found = await storedLibrary(session);
      return found.cached === total && found;
    }, 600000, 1000);
    const keys = await searchKeystrokes(session, total);
    // A favourite toggled, then what waits written at once, as when the page hides: the record, and past local
    // storage's quota the changed entry in the cache database (the exit's own wait, `__QB_BEFORE_EXIT__`).
    const writes = [];
    for (let i = 0; i < 5; i++) {
      const r = await session.executeAsync(async () => {
        document.querySelector('.sound-card button.favorite').click();
        const start = performance.now();
        dispatchEvent(new Event('pagehide'));
        await window.__QB_BEFORE_EXIT__?.();
        return performance.now() - start;
      });
      if (r.rejected !== undefined) throw new Error(`favourite: ${JSON.stringify(r.rejected)}`);
      writes.push(r.value);
    }
    return { caching, library, search: median(keys.map((k) => k.total)), write: median(writes) };
  } finally {
    await quit(session);
  }
}

// 4. A restart with the server gone.
async function offlineRestart(env, total) {
  const session = await openApp(env);
  try {
    await waitFor('the library on screen', () =>
      session.execute((t) => document.querySelector('.library-count')?.textContent === t, `${total} sons`), 600000, 50);
    const mark = await session.execute(() => performance.getEntriesByName('quillbarrow:stored-library')[0]?.startTime ?? null);
    const state = await session.execute(() => document.querySelector('.sync-state')?.textContent);
    const library = await storedLibrary(session);
    return { shown: total, mark, state, library };
  } finally {
    await quit(session);
  }
}

async function sizeRun(total) {
  const dev = createDevServer({ seed: 'demo' });
  await dev.listen(8080, '127.0.0.1');
  const env = privateEnv();
  try {
    grow(dev, total, { tiny: true });
    const token = await memberToken();
    const delta = await (await fetch('http://127.0.0.1:8080/api/sync?cursor=0', { headers: { Authorization: `Bearer ${token}` } })).text();
    const sync = await firstSync(delta);
    const first = await signInAndCache(env, dev, total);
    const starts = [];
    for (let round = 0; round <= ROUNDS; round++) {
      const start = await measureStart(APP, env.env, (calls) => calls.filter((c) => c.command === 'cache_sound').length >= total, `the application (${total} sounds)`);
      if (round > 0) starts.push(start);
    }
    await dev.close();
    const offline = await offlineRestart(env, total);
    return { total, sync, first, starts, offline };
  } finally {
    env.cleanup();
    await dev.close().catch(() => undefined);
  }
}

let failed = false;
try {
  const probe = createDevServer({ seed: 'empty' });
  try {
    await probe.listen(8080, '127.0.0.1');
  } catch (e) {
    console.log(`${TITLE}\n\nSkipped: port 8080 is taken (${e.code}); run with QB_TEST_NETNS=1.\n`);
    process.exit(0);
  }
  await probe.close();
  const baseline = [];
  for (let round = 0; round <= ROUNDS; round++) {
    const env = privateEnv();
    try {
      const start = await measureStart(BASELINE, env.env, () => true, 'the minimal web view');
      if (round > 0) baseline.push(start);
    } finally {
      env.cleanup();
    }
  }
  const base = {
    startup: median(baseline.map((r) => r.startup)),
    native: mib(median(baseline.map((r) => r.memory.native))),
    pss: mib(median(baseline.map((r) => r.memory.pss))),
  };
  const runs = [];
  for (const total of SIZES) {
    console.error(`library-scale: ${total} sounds`);
    runs.push(await sizeRun(total));
  }
  const row = (r) => {
    const startup = median(r.starts.map((s) => s.startup));
    const native = mib(median(r.starts.map((s) => s.memory.native)));
    const web = mib(median(r.starts.map((s) => s.memory.web)));
    const pss = mib(median(r.starts.map((s) => s.memory.pss)));
    return { startup, native, web, pss };
  };
  console.log(`${TITLE}\n`);
  console.log(
    'Test build under scripts/test-env (Xvfb), the development server on localhost:8080 with the demo library grown to ' +
      'each size (the new sounds hold WAV files of 50 ms). First sync: on a fresh data folder, the whole library\'s ' +
      'delta (the answer to `/sync?cursor=0`) sent as the page sends it, JSON text in pieces of 1 MiB, timed in the ' +
      'page from the first piece to the answer. First caching: sign-in on another fresh data folder → every file ' +
      'verified in the cache folder. Search: a key in the search field → the next drawn frame (median of 12). ' +
      'A favourite stored: a favourite toggled, then what waits written at once as when the page hides (the record, and ' +
      'past local storage\'s quota the changed entry in the cache database), median of 5. ' +
      `Start-up: exec → the page's first call; memory once the start has settled (the full load's calls made, 2 s ` +
      `without a call), median of ${ROUNDS} starts signed in with the server up, against \`bench/minimal_webview\` ` +
      `(${base.startup.toFixed(0)} ms, native ${base.native.toFixed(0)} MiB, PSS ${base.pss.toFixed(0)} MiB). Offline ` +
      'restart: the server gone, the application started again: the sounds on screen ("N sons"), the stored library ' +
      'read (every sound with its cached file), and when it was in the page\'s store, from the page\'s start.\n',
  );
  console.log('| sounds | first sync | first caching | stored in | search | a favourite stored | start-up | native RSS | web RSS | PSS | offline restart: sounds shown / cached | stored library in the store |');
  console.log('|---|---|---|---|---|---|---|---|---|---|---|---|');
  for (const r of runs) {
    const x = row(r);
    console.log(
      `| ${r.total.toLocaleString('en')} | ${r.sync.ms.toFixed(0)} ms (${(r.sync.bytes / 1048576).toFixed(1)} MiB) | ${r.first.caching.toFixed(1)} s | ` +
        `the ${r.first.library.where} | ${r.first.search.toFixed(1)} ms | ${r.first.write.toFixed(1)} ms | ${x.startup.toFixed(0)} ms (${(x.startup / base.startup).toFixed(2)}x) | ` +
        `${x.native.toFixed(0)} MiB | ${x.web.toFixed(0)} MiB | ${x.pss.toFixed(0)} MiB | ` +
        `${r.offline.shown} / ${r.offline.library.cached} (${r.offline.state}) | ${r.offline.mark === null ? '–' : `${r.offline.mark.toFixed(0)} ms`} |`,
    );
  }
  console.log('');
  for (const r of runs) {
    const x = row(r);
    const id = (what) => `scale-${what}-${r.total}`;
    console.log(`<!-- qb-figure ${id('startup')} ${x.startup.toFixed(2)} ${base.startup.toFixed(2)} -->`);
    console.log(`<!-- qb-figure ${id('rss')} ${x.native.toFixed(2)} ${base.native.toFixed(2)} -->`);
    console.log(`<!-- qb-figure ${id('pss')} ${x.pss.toFixed(2)} ${base.pss.toFixed(2)} -->`);
    console.log(`<!-- qb-figure ${id('search')} ${r.first.search.toFixed(2)} -->`);
    console.log(`<!-- qb-figure ${id('sync')} ${r.sync.ms.toFixed(2)} -->`);
    console.log(`<!-- qb-figure ${id('offline')} ${Math.min(r.offline.shown, r.offline.library.cached)} ${r.total} -->`);
  }
} catch (e) {
  failed = true;
  console.log(`${TITLE}\n\nFailed: ${String(e.message ?? e).split('\n')[0]}\n`);
  console.error(e.stack ?? e);
}
process.exit(failed ? 1 : 0);
