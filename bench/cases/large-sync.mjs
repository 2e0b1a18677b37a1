// The real application (test build) applying a sync delta of 40,000 sounds (about 17 MiB, sent as JSON text in
// pieces of 1 MiB through the byte channel, as the page does): while it is applied, the page calls stop_all
// every 20 ms and times each answer (performance.now() around the call) and times its own 10 ms timer, and this
// script times WebDriver round trips, which go through the window's thread. Rounds of one delta each (a fresh
// data folder per round: the first sync of a library).
//
//   QB_APP=<build>/quillbarrow node bench/cases/large-sync.mjs
// Runs inside scripts/test-env (display, session bus).
import { setTimeout as sleep } from 'node:timers/promises';
import { APP, privateEnv } from '../../tests/e2e/lib/app.mjs';
import { startSession } from '../../tests/e2e/lib/webdriver.mjs';

const SOUNDS = 40000;
const ROUNDS = Number(process.env.QB_BENCH_ROUNDS ?? 3);
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const max = (list) => Math.max(...list);
const p95 = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length * 0.95)];

async function round() {
  const env = privateEnv();
  const session = await startSession({ binary: APP, env: env.env });
  try {
    const end = Date.now() + 60000;
    while (!(await session.execute(() => typeof window.__QB__?.invoke === 'function'))) {
      if (Date.now() > end) throw new Error('the page did not start');
      await sleep(100);
    }
    await session.execute((count) => {
      const sounds = [];
      for (let id = 1; id <= count; id++) {
        sounds.push({
          id, name: `Son numéro ${id}`, category: 'Bruitages', tags: ['court', 'drôle', 'réunion'], emoji: '🔔',
          volume: 100, favorite: false, shortcut: null, coverUrl: `/api/sounds/${id}/cover`, mimeType: 'audio/mpeg',
          size: 48213, duration: 2.5, checksum: '9f2c1d6e0b7a4c3f8e5d2a1b0c9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a19',
          uploadedBy: { id: 3, username: 'max' }, createdAt: '2026-11-02T10:15:00.000Z', updatedAt: '2026-11-02T10:15:00.000Z',
        });
      }
      // As the page sends it (services/sync/sync.ts): JSON text in pieces of 1 MiB.
      const text = new TextEncoder().encode(JSON.stringify({ sounds, deletedSoundIds: [], categories: [], cursor: '1' }));
      const PIECE = 1 << 20;
      const pieces = Math.ceil(text.byteLength / PIECE);
      const run = { bytes: text.byteLength, pieces, stops: [], done: false, error: null };
      window.__bench = run;
      const started = performance.now();
      (async () => {
        const deltaId = `bench-${Date.now()}`;
        for (let piece = 0; piece < pieces; piece++) {
          const body = text.subarray(piece * PIECE, (piece + 1) * PIECE);
          await window.__QB__.invoke('apply_sync_delta', { piece, pieces, deltaId }, { body });
        }
      })().then(
        () => { run.applied = performance.now() - started; },
        (error) => { run.error = String(error); },
      ).finally(() => { run.done = true; });
      // The page's own lateness (a 10 ms timer), which any answer to the page waits out too.
      run.late = [];
      (async () => {
        while (!run.done) {
          const t = performance.now();
          await new Promise((r) => setTimeout(r, 10));
          run.late.push(Math.max(0, performance.now() - t - 10));
        }
      })();
      (async () => {
        while (!run.done) {
          const t = performance.now();
          await window.__QB__.invoke('stop_all');
          if (!run.done) run.stops.push(performance.now() - t);
          await new Promise((r) => setTimeout(r, 20));
        }
      })();
    }, SOUNDS);
    const roundTrips = [];
    for (;;) {
      const t = process.hrtime.bigint();
      const done = await session.execute(() => window.__bench.done);
      if (done) break;
      roundTrips.push(Number(process.hrtime.bigint() - t) / 1e6);
      await sleep(20);
    }
    const run = await session.execute(() => window.__bench);
    if (run.error) throw new Error(`the delta failed: ${run.error}`);
    return { ...run, roundTrips };
  } finally {
    await session.quit();
    env.cleanup();
  }
}

const rounds = [];
for (let i = 0; i < ROUNDS; i++) rounds.push(await round());
const stops = rounds.flatMap((r) => r.stops);
const roundTrips = rounds.flatMap((r) => r.roundTrips);
const late = rounds.flatMap((r) => r.late);
console.log('## STOP and the window during a 40,000-sound sync delta\n');
console.log(`The page sends a delta of ${SOUNDS.toLocaleString('en')} sounds (${(rounds[0].bytes / 1048576).toFixed(1)} MiB in ${rounds[0].pieces} pieces on the byte channel) to a`);
console.log('fresh data folder; while it is applied the page calls `stop_all` every 20 ms, and WebDriver round trips');
console.log(`(through the window's thread) are timed. ${ROUNDS} rounds.\n`);
console.log('| measure | median | p95 | max | samples |');
console.log('|---|---|---|---|---|');
console.log(`| delta applied (call to answer) | ${median(rounds.map((r) => r.applied)).toFixed(0)} ms | | ${max(rounds.map((r) => r.applied)).toFixed(0)} ms | ${rounds.length} |`);
console.log(`| \`stop_all\` answered, while the delta is applied | ${median(stops).toFixed(1)} ms | ${p95(stops).toFixed(1)} ms | ${max(stops).toFixed(1)} ms | ${stops.length} |`);
console.log(`| WebDriver round trip (window's thread), meanwhile | ${median(roundTrips).toFixed(1)} ms | ${p95(roundTrips).toFixed(1)} ms | ${max(roundTrips).toFixed(1)} ms | ${roundTrips.length} |`);
console.log(`| the page's own 10 ms timer, late by, meanwhile | ${median(late).toFixed(1)} ms | ${p95(late).toFixed(1)} ms | ${max(late).toFixed(1)} ms | ${late.length} |`);
console.log('\nGoal: STOP and the window answer within 50 ms while the delta is applied. A pause of the page\'s own');
console.log('(its timer late) holds its answers alike: on a loaded machine the web process waits for a core.\n');
console.log(`<!-- qb-figure large-sync-stop-max ${max(stops).toFixed(2)} -->`);
console.log(`<!-- qb-figure large-sync-stop-median ${median(stops).toFixed(2)} -->`);
console.log(`<!-- qb-figure large-sync-stop-p95 ${p95(stops).toFixed(2)} -->`);
