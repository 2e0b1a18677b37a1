// The real application (test build) with a 5,000-sound library from the development server on localhost:8080:
//   1. first full library caching: a member signs in on an empty data folder and the page caches every sound
//      through cache_sound, two at a time; baseline: one curl process fetching the same files, two at a time,
//      then sha256sum checking them;
//   2. start-up: exec of the executable to the first call the page makes over the bridge (the
//      "qb-call <monotonic µs> <command>" line of QB_TEST_TRACE_CALLS=1), with an empty data folder and with
//      the member of step 1 still signed in (5,000 sounds cached); resident memory once the library is loaded
//      and shown; baseline: bench/minimal_webview (a GTK window with one web view whose trivial page posts one
//      message), measured the same way.
//
//   QB_APP=<build>/quillbarrow QB_MINIMAL_WEBVIEW=<build>/bench/minimal_webview node bench/cases/app-library.mjs
// Runs inside scripts/test-env (display, sound server, session bus); QB_TEST_NETNS=1 keeps port 8080 private.
import { spawn, execFile } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';
import { createDevServer } from '../../tools/dev-server/lib/app.mjs';
import { alive, APP, privateEnv, waitFor } from '../../tests/e2e/lib/app.mjs';
import { openApp, STORE_KEY } from '../../tests/e2e/lib/page.mjs';
import { grow } from '../lib/library.mjs';
import { measureStart, memberToken, QUIET_MS, searchKeystrokes, signInOnboarded } from '../lib/app.mjs';
import { launch, ms, now, stop } from '../lib/processes.mjs';

const TOTAL = 5000;
const ROUNDS = Number(process.env.QB_BENCH_ROUNDS ?? 5);
// QB_BENCH_ONLY runs one part (each after the caching that prepares it): first-cache (the first full caching
// against its baseline), interaction (the search keystrokes and the persisted change with 5,000 sounds, without
// the 8-sound baseline), startup (the start-up and memory rounds, without the first frames).
const ONLY = process.env.QB_BENCH_ONLY ?? '';
const CACHE_ONLY = ONLY === 'first-cache';
const WANTED = { small: !ONLY, interaction: !ONLY || ONLY === 'interaction', curl: !ONLY || CACHE_ONLY, startup: !ONLY || ONLY === 'startup', frames: !ONLY };
const BASELINE = process.env.QB_MINIMAL_WEBVIEW;
const run = promisify(execFile);

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const mib = (kib) => kib / 1024;
// "median unit (min–max)" of a list of figures.
const spread = (list, unit) =>
  `${median(list).toFixed(0)} ${unit}` + (list.length > 1 ? ` (${Math.min(...list).toFixed(0)}–${Math.max(...list).toFixed(0)})` : '');

// ---- processes ---------------------------------------------------------------------------------------------

const cacheCalls = (calls) => calls.filter((c) => c.command === 'cache_sound').length;

// ---- the first frames ------------------------------------------------------------------------------------------

const THEME = [0x0d, 0x0e, 0x12]; // the default theme's background, painted natively before the page
const SAMPLE = { w: 64, h: 40 }; // each sampled frame, scaled down (nearest pixel) for counting colours
const hex = (c) => `#${c.map((v) => v.toString(16).padStart(2, '0')).join('')}`;
const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 4);

// The colour covering most of a sampled frame, and its share.
function dominant(frame) {
  const counts = new Map();
  for (let i = 0; i < frame.length; i += 3) {
    const key = (frame[i] << 16) | (frame[i + 1] << 8) | frame[i + 2];
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  let best = 0;
  let n = 0;
  for (const [key, count] of counts) if (count > n) [best, n] = [key, count];
  return { colour: [best >> 16, (best >> 8) & 255, best & 255], share: n / (frame.length / 3) };
}

async function screenSize() {
  const { stdout } = await run('xwininfo', ['-root']);
  return { w: Number(/Width: (\d+)/.exec(stdout)[1]), h: Number(/Height: (\d+)/.exec(stdout)[1]) };
}

// The window's first frames: the screen where the centred 1280x800 window appears is sampled (ffmpeg's x11grab,
// 60 per second, no pointer) from before exec until `settleMs` after the page's first bridge call. The frames
// before the window is mapped show the bare (black) root and are left out; from the map on, a frame whose
// dominant colour is neither the theme's background nor the page's own (the dominant colour of the last frame)
// is counted as off the theme.
async function firstFrames(env, label, settleMs = 3000) {
  const screen = await screenSize();
  const at = `${process.env.DISPLAY}+${Math.max(0, (screen.w - 1280) >> 1)},${Math.max(0, (screen.h - 800) >> 1)}`;
  const grab = spawn('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-draw_mouse', '0', '-framerate', '60', '-video_size', '1280x800',
    '-i', at, '-vf', `scale=${SAMPLE.w}:${SAMPLE.h}:flags=neighbor`, '-fps_mode', 'passthrough', '-f', 'rawvideo', '-pix_fmt', 'rgb24', 'pipe:1'],
  { stdio: ['ignore', 'pipe', 'pipe'] });
  const size = SAMPLE.w * SAMPLE.h * 3;
  const frames = [];
  let pending = Buffer.alloc(0);
  let errors = '';
  grab.stdout.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    while (pending.length >= size) {
      frames.push(pending.subarray(0, size));
      pending = pending.subarray(size);
    }
  });
  grab.stderr.on('data', (d) => (errors += d));
  const grabbed = new Promise((resolve) => grab.on('exit', resolve));
  let p = null;
  try {
    await waitFor('the screen capture to start', () => frames.length > 0 || grab.exitCode !== null, 20000, 5);
    if (!frames.length) throw new Error(`ffmpeg x11grab did not start: ${errors.trim()}`);
    p = launch(APP, env);
    await waitFor(`the first bridge call of ${label}`, () => p.calls.length > 0 || p.child.exitCode !== null, 60000, 5);
    if (!p.calls.length) throw new Error(`${label} ended before its page called: ${p.stderr()}`);
    await sleep(settleMs);
  } finally {
    grab.kill('SIGINT');
    await Promise.race([grabbed, sleep(5000)]);
    if (grab.exitCode === null) grab.kill('SIGKILL');
    if (p) await stop(p);
  }
  const colours = frames.map(dominant);
  const mapped = colours.findIndex((c) => !near(c.colour, [0, 0, 0]));
  if (mapped < 0) throw new Error(`${label}: no window seen in ${frames.length} sampled frames`);
  const page = colours[colours.length - 1].colour;
  const shown = colours.slice(mapped);
  const off = shown.filter((c) => !near(c.colour, THEME) && !near(c.colour, page));
  const last = frames[frames.length - 1];
  const drawn = frames.slice(mapped).findIndex((f) => f.equals(last));
  return {
    sampled: frames.length,
    shown: shown.length,
    drawn,
    page: hex(page),
    off: off.length,
    offColours: [...new Set(off.map((c) => hex(c.colour)))],
  };
}

// ---- first full library caching -----------------------------------------------------------------------------

// Signs the member in on an empty data folder and times the
// page's caching of the whole library: first cache_sound call → the last of the 5,000 verified files in the cache
// folder.
async function cacheThroughApp(env) {
  const session = await openApp({ env: { ...env.env, QB_TEST_TRACE_CALLS: '1' } });
  const pid = session.browserPid();
  try {
    await signInOnboarded(session);
    const audioDir = join(env.dataDir, 'cache', 'audio');
    const files = () => readdirSync(audioDir).filter((f) => f.endsWith('.audio')).length;
    // A file gets its final name once its bytes matched the checksum; its record follows at once. The poll
    // looks for the names still missing from both ends of the list (the page goes through it in one order or
    // the other), a few file checks each time: listing a folder of thousands of files every 20 ms would stall
    // the development server, which runs in this process and serves the downloads being timed.
    const missing = dev.state.sounds.map((s) => join(audioDir, `${s.id}-${s.checksum}.audio`));
    const arrived = () => {
      while (missing.length > 0 && existsSync(missing[0])) missing.shift();
      while (missing.length > 0 && existsSync(missing[missing.length - 1])) missing.pop();
      return missing.length === 0;
    };
    await waitFor('5,000 files in the cache folder', arrived, 600000, 20);
    const named = now();
    // Durable on the disk, as the baseline's files are after its sync: the cache flushes its files per burst, in
    // the background, and removes the mark of the burst (beside its database) once every name given is flushed.
    const mark = join(env.dataDir, 'database', 'audio-unflushed');
    await waitFor('the burst flushed', () => !existsSync(mark), 600000, 20);
    const end = now();
    const interaction = WANTED.interaction ? await interact(session, TOTAL) : null;
    const calls = [...session.driver.log().matchAll(/^qb-call (\d+) (\S+)$/gm)]
      .map((m) => ({ at: BigInt(m[1]) * 1000n, command: m[2] }))
      .filter((c) => c.at <= end);
    const first = calls.find((c) => c.command === 'cache_sound');
    if (!first) throw new Error('no cache_sound call traced (is this a test build?)');
    return {
      seconds: ms(end - first.at) / 1000,
      flushWait: ms(end - named) / 1000,
      files: files(),
      calls: cacheCalls(calls),
      syncs: calls.filter((c) => c.command === 'apply_sync_delta').length,
      interaction,
    };
  } finally {
    await session.quit();
    await waitFor('the application to end', () => !alive(pid), 15000).catch(() => process.kill(pid, 'SIGKILL'));
  }
}

// ---- interaction in the web view -----------------------------------------------------------------------------

// In the application's own web view, with `count` sounds listed and cached: search keystrokes (key down → the
// next drawn frame, typed through WebDriver: bench/lib/app.mjs) and a persisted change (a favourite toggled:
// click → next frame), with what writing the stored record costs now (the write that waits, forced by the page
// hiding) and what escaping and writing the whole record costs, as every change did before the writes were
// coalesced.
async function interact(session, count) {
  const split = await searchKeystrokes(session, count);
  const keys = split.map((k) => k.total);
  const changes = [];
  for (let i = 0; i < 6; i++) {
    const answer = await session.executeAsync(
      (key) =>
        new Promise((resolve) => {
          const button = document.querySelector('.sound-card button.favorite');
          const start = performance.now();
          button.click();
          requestAnimationFrame(() =>
            setTimeout(() => {
              const frame = performance.now() - start;
              const t0 = performance.now();
              dispatchEvent(new Event('pagehide'));
              const write = performance.now() - t0;
              // The whole record escaped beyond Latin-1 and written, as each change was before.
              const value = JSON.parse(localStorage.getItem(key));
              const t1 = performance.now();
              const json = JSON.stringify(value);
              const bytes = new Uint8Array(json.length * 6 + 16);
              let n = 0;
              const hex = '0123456789abcdef';
              for (let c = 0; c < json.length; c++) {
                const code = json.charCodeAt(c);
                if (code < 0x80 || (code >= 0xa0 && code < 0x100)) bytes[n++] = code;
                else {
                  bytes[n++] = 0x5c;
                  bytes[n++] = 0x75;
                  for (const shift of [12, 8, 4, 0]) bytes[n++] = hex.charCodeAt((code >> shift) & 15);
                }
              }
              localStorage.setItem(key, new TextDecoder('windows-1252').decode(bytes.subarray(0, n)));
              const whole = performance.now() - t1;
              resolve({ frame, write, whole });
            }, 0),
          );
        }),
      STORE_KEY,
    );
    if (answer.rejected) throw new Error(`favourite toggle: ${JSON.stringify(answer.rejected)}`);
    changes.push(answer.value);
    await sleep(400);
  }
  return {
    keyMedian: median(keys),
    keyMax: Math.max(...keys),
    keyHandled: median(split.map((k) => k.handled)),
    keyFrameStart: median(split.map((k) => k.frameStart)),
    changeFrame: median(changes.map((c) => c.frame)),
    write: median(changes.map((c) => c.write)),
    whole: median(changes.map((c) => c.whole)),
  };
}

// The 8-sound demo library, signed in on an empty data folder: the same interaction, as the baseline.
async function interactSmall() {
  const env = privateEnv();
  const session = await openApp({ env: env.env });
  const pid = session.browserPid();
  try {
    await signInOnboarded(session);
    const count = dev.state.sounds.length;
    await waitFor('the demo library cached', () => {
      try {
        return readdirSync(join(env.dataDir, 'cache', 'audio')).filter((f) => f.endsWith('.audio')).length >= count;
      } catch {
        return false;
      }
    }, 60000);
    return { count, ...(await interact(session, count)) };
  } finally {
    await session.quit();
    await waitFor('the application to end', () => !alive(pid), 15000).catch(() => process.kill(pid, 'SIGKILL'));
    env.cleanup();
  }
}

// The same files with one curl process, two transfers at a time, then checked by sha256sum and flushed to the
// disk by sync.
async function cacheWithCurl(sounds, token) {
  const dir = mkdtempSync(join(tmpdir(), 'qb-bench-curl-'));
  try {
    const config = [`header = "Authorization: Bearer ${token}"`];
    const sums = [];
    for (const s of sounds) {
      config.push(`url = "http://localhost:8080/api/sounds/${s.id}/file"`, `output = "${dir}/${s.id}.audio"`);
      sums.push(`${s.checksum}  ${dir}/${s.id}.audio`);
    }
    writeFileSync(join(dir, 'curl.conf'), `${config.join('\n')}\n`);
    writeFileSync(join(dir, 'sums'), `${sums.join('\n')}\n`);
    const start = now();
    await run('curl', ['-sS', '--fail', '--parallel', '--parallel-max', '2', '-K', join(dir, 'curl.conf')], { maxBuffer: 1 << 20 });
    await run('sha256sum', ['--quiet', '-c', join(dir, 'sums')], { maxBuffer: 1 << 20 });
    // Durable on disk, as the application's files are when it answers.
    await run('sync', []);
    return ms(now() - start) / 1000;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// ---- the run ------------------------------------------------------------------------------------------------

const dev = createDevServer({ seed: 'demo' });
try {
  await dev.listen(8080, '127.0.0.1');
} catch (e) {
  console.log('## Cache: first full library caching of 5,000 sounds\n');
  console.log(`Skipped: port 8080 is taken (${e.code}); run with QB_TEST_NETNS=1.\n`);
  console.log('## Start-up and memory with 5,000 sounds\n');
  console.log('Skipped: see above.\n');
  process.exit(0);
}
let small = null;
try {
  if (WANTED.small) small = await interactSmall();
} catch (e) {
  console.error('the 8-sound interaction failed:', e.stack ?? e);
}
grow(dev, TOTAL);
const sounds = dev.state.sounds;
const libraryMiB = sounds.reduce((n, s) => n + s.audio.length, 0) / 1024 / 1024;
const signedIn = privateEnv();
let failed = false;
try {
  // 1. Caching.
  const ours = await cacheThroughApp(signedIn);
  if (WANTED.curl) {
    const curl = await cacheWithCurl(sounds, await memberToken());
    console.log(`## Cache: first full library caching of ${TOTAL.toLocaleString('en')} sounds\n`);
    console.log(
      `Member signed in on an empty data folder; ${TOTAL} WAV files, ${libraryMiB.toFixed(0)} MiB, from the development server on localhost:8080. ` +
        'Timed from the first `cache_sound` call to the 5,000th verified file under its final name in the cache folder ' +
        `and flushed to the disk (the mark of the burst gone: ${ours.flushWait.toFixed(2)} s after the last name).\n`,
    );
    console.log('| path | seconds | sounds/s | MiB/s |\n|---|---|---|---|');
    const row = (label, s) => `| ${label} | ${s.toFixed(1)} | ${(TOTAL / s).toFixed(0)} | ${(libraryMiB / s).toFixed(1)} |`;
    console.log(row('QuillBarrow: page → bridge → `cache_sound` (download, SHA-256, write, record), 2 at a time', ours.seconds));
    console.log(row('baseline: one `curl --parallel --parallel-max 2` of the same URLs, then `sha256sum -c`, then `sync`', curl));
    console.log(
      `\nRatio QuillBarrow / baseline: **${(ours.seconds / curl).toFixed(2)}** (goal: at most 3). Files in the cache folder: ${ours.files}; ` +
        `\`cache_sound\` calls meanwhile: ${ours.calls}` +
        (ours.syncs ? ` (the page's 30 s sync ran ${ours.syncs} time(s) meanwhile and went through the library too, as it does for a member)` : '') +
        '.\n',
    );
    console.log(`<!-- qb-figure first-cache ${ours.seconds.toFixed(2)} ${curl.toFixed(2)} -->`);
    console.log(
      '\nFiles are made durable per burst: each is named without a flush of its own, and one barrier (syncfs of the ' +
        'cache folder\'s file system) runs in the background once the burst goes quiet, or every 2 s during a long ' +
        'one; a mark beside the database says a burst is not yet flushed, and a start that finds it re-hashes the ' +
        'files not yet known durable. Per sound and slot, the path keeps the download, the hash, the naming and two ' +
        'small records, and the page\'s round trip.\n',
    );
  }

  if (CACHE_ONLY) {
    signedIn.cleanup();
    await dev.close();
    process.exit(0);
  }
  const it = ours.interaction;
  if (it) {
    console.log(`## Page interaction in the application's web view, ${TOTAL.toLocaleString('en')} sounds\n`);
    console.log(
      'Through WebDriver in the test build, the library cached. Search: a key pressed in the search field → the next ' +
        'drawn frame (12 keys, typing and erasing). Persisted change: a favourite toggled (click → next frame); the ' +
        'stored record is then written by the page hiding (its write, coalesced, waits 250 ms otherwise); and, for ' +
        'comparison, the whole record escaped and written, as each change did before. Medians.\n',
    );
    console.log(`| measure | ${TOTAL} sounds | ${small ? small.count : 8} sounds (baseline) |\n|---|---|---|`);
    const cell = (o, f) => (o ? `${o[f].toFixed(1)} ms` : 'not measured');
    console.log(`| search keystroke to next frame (median) | ${cell(it, 'keyMedian')} | ${cell(small, 'keyMedian')} |`);
    console.log(`| search keystroke to next frame (worst) | ${cell(it, 'keyMax')} | ${cell(small, 'keyMax')} |`);
    console.log(`| of which: input handled and list rendered (median) | ${cell(it, 'keyHandled')} | ${cell(small, 'keyHandled')} |`);
    console.log(`| of which: until the next frame begins (median) | ${cell(it, 'keyFrameStart')} | ${cell(small, 'keyFrameStart')} |`);
    console.log(`| favourite click to next frame | ${cell(it, 'changeFrame')} | ${cell(small, 'changeFrame')} |`);
    console.log(`| the waiting record write (once per burst, off the click) | ${cell(it, 'write')} | ${cell(small, 'write')} |`);
    console.log(`| whole record escaped and written (each change, before) | ${cell(it, 'whole')} | ${cell(small, 'whole')} |`);
    console.log('');
    if (it.keyMedian >= 50)
      console.log(
        `The page's own work on a keystroke (the input handled, 5,000 names matched against the prepared texts, the ` +
          `visible rows rendered, their pads kept and their texts changed) takes ${it.keyHandled.toFixed(1)} ms of the ${it.keyMedian.toFixed(1)} ms (median); the rest is ` +
          'waiting for the next frame and the engine drawing it: the style, layout and paint of the new rows, done on ' +
          'the CPU here (no GPU under Xvfb, so the web view does not composite). With 8 sounds the same keystroke takes ' +
          `${small ? `${small.keyMedian.toFixed(1)} ms` : 'the time of the 8-sound run'}, which is the floor of this measure on this machine.\n`,
      );
    console.log(`<!-- qb-figure search ${it.keyMedian.toFixed(2)}${small ? ` ${small.keyMedian.toFixed(2)}` : ''} -->`);
  }

  if (WANTED.startup) {
    // 2. Start-up and memory: one warm-up round, then ROUNDS rounds, the three kinds taking turns.
    const results = { empty: [], library: [], baseline: [] };
    // A start in a data folder of its own, removed afterwards.
    const fresh = async (binary, label) => {
      const env = privateEnv();
      try {
        return await measureStart(binary, env.env, () => true, label);
      } finally {
        env.cleanup();
      }
    };
    for (let round = 0; round <= ROUNDS; round++) {
      const empty = await fresh(APP, 'the application (empty data folder)');
      const library = await measureStart(APP, signedIn.env, (calls) => cacheCalls(calls) >= TOTAL, 'the application (5,000 sounds)',
        round === ROUNDS ? (process.env.QB_BENCH_SCREENSHOT ?? '') : '');
      const baseline = await fresh(BASELINE, 'the minimal web view');
      if (round === 0) continue; // warm-up
      results.empty.push(empty);
      results.library.push(library);
      results.baseline.push(baseline);
    }
    const pick = (kind, f) => results[kind].map(f);
    const base = (f) => median(pick('baseline', f));
    console.log(`## Start-up and memory with ${TOTAL.toLocaleString('en')} sounds\n`);
    console.log(
      'Test build under scripts/test-env (Xvfb). Start-up: exec of the executable → the first call its page makes over the ' +
        'bridge (`QB_TEST_TRACE_CALLS=1` line, monotonic clock). Memory: once the page has made its calls and ' +
        `${QUIET_MS / 1000} s passed without another — with 5,000 sounds, after the full load's ${TOTAL} \`cache_sound\` calls ` +
        '(all cached already), the grid showing. Baseline: `bench/minimal_webview`, a 1280x800 GTK window holding one ' +
        'web view whose inline page posts one message, measured the same way. ' +
        `Median of ${ROUNDS} runs after a warm-up (min–max).\n`,
    );
    console.log('| measure | QuillBarrow | baseline: minimal web view | ratio |\n|---|---|---|---|');
    const line = (label, kind, f, unit) => {
      const ours = pick(kind, f);
      console.log(`| ${label} | ${spread(ours, unit)} | ${base(f).toFixed(0)} ${unit} | ${(median(ours) / base(f)).toFixed(2)} |`);
    };
    line('start-up, empty data folder (first run: welcome guide)', 'empty', (r) => r.startup, 'ms');
    line('start-up, member signed in, 5,000 sounds cached', 'library', (r) => r.startup, 'ms');
    line('native process VmRSS, 5,000 sounds shown', 'library', (r) => mib(r.memory.native), 'MiB');
    line('web content process VmRSS, 5,000 sounds shown', 'library', (r) => mib(r.memory.web), 'MiB');
    line('network process VmRSS, 5,000 sounds shown', 'library', (r) => mib(r.memory.network), 'MiB');
    line('all processes, PSS, 5,000 sounds shown', 'library', (r) => mib(r.memory.pss), 'MiB');
    line('native process VmRSS, first run (welcome guide)', 'empty', (r) => mib(r.memory.native), 'MiB');
    line('all processes, PSS, first run (welcome guide)', 'empty', (r) => mib(r.memory.pss), 'MiB');
    const figure = (id, kind, f) => console.log(`<!-- qb-figure ${id} ${median(pick(kind, f)).toFixed(2)} ${base(f).toFixed(2)} -->`);
    figure('startup-empty', 'empty', (r) => r.startup);
    figure('startup-library', 'library', (r) => r.startup);
    figure('rss-native', 'library', (r) => mib(r.memory.native));
    figure('rss-web', 'library', (r) => mib(r.memory.web));
    figure('pss', 'library', (r) => mib(r.memory.pss));
    if (WANTED.frames) {
      // The first frames, sampled from the screen in runs of their own (the sampling costs CPU time).
      const frames = [];
      for (const [kind, label] of [['empty', 'empty data folder (welcome guide)'], ['library', 'member signed in, 5,000 sounds']]) {
        const env = kind === 'empty' ? privateEnv() : signedIn;
        try {
          frames.push({ label, ...(await firstFrames(env.env, `the application (${label})`)) });
        } finally {
          if (kind === 'empty') env.cleanup();
        }
      }
      console.log(
        '\nFirst frames: the screen where the window appears, sampled 60 times a second (ffmpeg x11grab, scaled down) from ' +
          'exec until 3 s after the first bridge call; from the window\'s map on, a frame whose dominant colour is neither ' +
          `the theme's background ${hex(THEME)} nor the page's own (that of the last frame) is off the theme.\n`,
      );
      console.log('| start | frames sampled from the map | until the page as drawn last | page colour | frames off the theme |\n|---|---|---|---|---|');
      for (const f of frames)
        console.log(`| ${f.label} | ${f.shown} | ${f.drawn} | ${f.page} | ${f.off}${f.offColours.length ? ` (${f.offColours.join(', ')})` : ''} |`);
      console.log(`<!-- qb-figure first-frames-off-theme ${frames.reduce((n, f) => n + f.off, 0)} -->`);
    }
    const lastLibrary = results.library[results.library.length - 1].memory.largest;
    const mappings = (list) => list.map(([n, k]) => `${n} ${mib(k).toFixed(1)}`).join(', ');
    console.log(
      `\nLargest resident mappings in MiB, last run with 5,000 sounds: native process: ${mappings(lastLibrary.native)}; ` +
        `web content process: ${mappings(lastLibrary.web)}.`,
    );
    {
      console.log(
        '\nWhere the start-up goes. Native side, beside the baseline (both traced with timestamps, empty folder, 3 ' +
          'starts each on a machine at a load of 1.5 to 3; times from exec): `main` is reached at 139–204 ms (the ' +
          'baseline: 121–151 ms): the dynamic loader maps and relocates 200 libraries, 31 more than the baseline\'s 169 ' +
          '(the tray indicator, libcurl with its TLS, LDAP and SSH libraries, PulseAudio with libsndfile\'s codecs, ' +
          'spdlog; FFmpeg\'s ~50 are loaded at the first decode); a test program linking the baseline\'s libraries and ' +
          'these takes 35 ms more to reach `main` (median of 40 execs: libcurl\'s 20, PulseAudio\'s 14, the tray\'s 9, ' +
          'sharing some). GTK 15–20 ms in both; the web context and the view 200–260 ms (the baseline\'s view, with its ' +
          'default context, 230–245 ms): the engine\'s own start; the window and the setup hook (cache database, audio ' +
          'worker, remote, tray) 35–45 ms before the main loop runs, where the baseline starts its loop at once. Page ' +
          'side (the page\'s own timestamps sent over the bridge by a traced build of the page, 3 starts of each kind ' +
          'on a quiet machine, load 1.5 to 4, times from exec): the web process asks for index.html 320–400 ms ' +
          'after the main loop starts, at 700–770 ms in both starts (the baseline, whose page is inline, posts its ' +
          'message 460–500 ms after its loop starts, at about 780 ms); it asks for the script 17–50 ms after the page ' +
          'is answered, and begins evaluating it 51–57 ms after the script is answered (the 331 KB module, React\'s ' +
          '190 KB included, carried to the page and parsed); the modules are evaluated up to the store in 15–17 ms. Empty folder: the first read of local storage takes under 1 ms, ' +
          'the first render and its first effect 25–35 ms, first call at 900–960 ms. With 5,000 sounds: the first read ' +
          'of local storage (the session token, before the record) takes 52–108 ms, because the engine loads the whole ' +
          'storage of the page at its first access, synchronously, and the record holding the library is 2.98 million ' +
          'characters (5,000 entries of about 600: the server\'s fields, the checksum and the cached file\'s path); ' +
          'parsing it takes 20–40 ms, laying it over the defaults 6–7 ms, and the first render of the board and its ' +
          'first effect 37–60 ms (12–27 ms more than the welcome guide\'s): first call at 1,016–1,141 ms. The 80–180 ms ' +
          'between the two starts is the stored library read and parsed before the first frame, so that the board ' +
          'is drawn with its sounds; it is the engine\'s own storage and JSON reading, and it grows with the library. ' +
          'A store that takes structured data is no faster here: the same kind of library (5,000 entries, 3.4 million ' +
          'characters as JSON) read back from IndexedDB by a freshly started application takes 78–100 ms (opening ' +
          '8–19 ms, reading 67–81 ms; 3 starts), as long as local storage\'s load and parse, and it would show an ' +
          'empty board until it arrives unless the first frame waited for it. A call made before the first render would move the figure ' +
          'without making the page ready sooner. Loading libcurl, PulseAudio and the tray late (as FFmpeg is) would ' +
          'take up to 35 ms off the way to `main`; a build whose libcurl was replaced by an empty stub (11 libraries ' +
          'fewer) started no sooner within the run-to-run spread (12 interleaved empty-folder starts each, load 2 to 3: medians ' +
          '1,106 and 1,117 ms, each run spread over 930–1,190 ms), so that was not done.',
      );
    }
    const other = Math.max(...pick('library', (r) => r.memory.other));
    console.log(
      `\nBridge calls per run with 5,000 sounds: ${median(pick('library', (r) => r.calls))}` +
        (other ? `; other helper processes: up to ${mib(other).toFixed(0)} MiB VmRSS` : '') +
        '.\n',
    );
  }
} catch (e) {
  failed = true;
  console.log(`## Start-up, memory and caching with 5,000 sounds\n\nFailed: ${String(e.message ?? e).split('\n')[0]}\n`);
  console.error(e.stack ?? e);
} finally {
  signedIn.cleanup();
  await dev.close();
}
process.exit(failed ? 1 : 0);
