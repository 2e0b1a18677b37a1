// The real application (test build) applying a sync delta of 40,000 sounds (about 18 MiB, sent as the byte
// channel's body as the page does): while it is applied, the page calls stop_all every 20 ms and times each
// answer (performance.now() around the call), and this script times WebDriver round trips, which go through
// the window's thread. Rounds of one delta each (a fresh data folder per round: the first sync of a library).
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
      const body = new TextEncoder().encode(JSON.stringify({ sounds, deletedSoundIds: [], categories: [], cursor: '1' }));
      const run = { bytes: body.byteLength, stops: [], done: false, error: null };
      window.__bench = run;
      const started = performance.now();
      window.__QB__.invoke('apply_sync_delta', {}, { body }).then(
        (stored) => { run.applied = performance.now() - started; run.sounds = stored.length; },
        (error) => { run.error = String(error); },
      ).finally(() => { run.done = true; });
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
    if (run.error || run.sounds !== SOUNDS) throw new Error(`the delta failed: ${run.error ?? run.sounds}`);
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
console.log('## STOP and the window during a 40,000-sound sync delta\n');
console.log(`The page sends a delta of ${SOUNDS.toLocaleString('en')} sounds (${(rounds[0].bytes / 1048576).toFixed(1)} MiB, the byte channel's body) to a`);
console.log('fresh data folder; while it is applied the page calls `stop_all` every 20 ms, and WebDriver round trips');
console.log(`(through the window's thread) are timed. ${ROUNDS} rounds.\n`);
console.log('| measure | median | max | samples |');
console.log('|---|---|---|---|');
console.log(`| delta applied (call to answer) | ${median(rounds.map((r) => r.applied)).toFixed(0)} ms | ${max(rounds.map((r) => r.applied)).toFixed(0)} ms | ${rounds.length} |`);
console.log(`| \`stop_all\` answered, while the delta is applied | ${median(stops).toFixed(1)} ms | ${max(stops).toFixed(1)} ms | ${stops.length} |`);
console.log(`| WebDriver round trip (window's thread), meanwhile | ${median(roundTrips).toFixed(1)} ms | ${max(roundTrips).toFixed(1)} ms | ${roundTrips.length} |`);
console.log('\nGoal: STOP and the window answer within 50 ms while the delta is applied.\n');
console.log(`<!-- qb-figure large-sync-stop-max ${max(stops).toFixed(2)} -->`);
console.log(`<!-- qb-figure large-sync-stop-median ${median(stops).toFixed(2)} -->`);
