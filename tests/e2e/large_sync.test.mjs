// A group's library of 40,000 sounds through the real application: its sync delta (past the 16 MiB a JSON call
// may carry) goes as the byte channel's body, in pieces of 1 MiB as the page sends it, and is applied off the
// window's thread, so a STOP issued while it is applied is answered first, and the window answers too.
// Ordering, not timing: the STOP is issued once the application has taken the last piece (its call trace,
// QB_TEST_TRACE_CALLS), and the delta takes seconds to apply.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { APP, privateEnv, waitFor } from './lib/app.mjs';
import { startSession } from './lib/webdriver.mjs';

const SOUNDS = 40000;
let env;
let session;

before(async () => {
  env = privateEnv({ QB_TEST_TRACE_CALLS: '1' });
  session = await startSession({ binary: APP, env: env.env });
  const end = Date.now() + 60000;
  while (!(await session.execute(() => typeof window.__QB__?.invoke === 'function'))) {
    if (Date.now() > end) throw new Error('the page did not start');
    await sleep(100);
  }
});

after(async () => {
  await session?.quit();
  env?.cleanup();
});

const traced = (command) => session.driver.log().split('\n').filter((l) => l.endsWith(` ${command}`)).length;

test('a 40,000-sound delta is applied, and a STOP issued meanwhile is answered first', { timeout: 300000 }, async () => {
  const size = await session.execute((count) => {
    const sounds = [];
    for (let id = 1; id <= count; id++) {
      sounds.push({
        id,
        name: `Son numéro ${id}`,
        category: 'Bruitages',
        tags: ['court', 'drôle', 'réunion'],
        emoji: '🔔',
        volume: 100,
        favorite: false,
        shortcut: null,
        coverUrl: `/api/sounds/${id}/cover`,
        mimeType: 'audio/mpeg',
        size: 48213,
        duration: 2.5,
        checksum: '9f2c1d6e0b7a4c3f8e5d2a1b0c9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a19',
        uploadedBy: { id: 3, username: 'max' },
        createdAt: '2026-11-02T10:15:00.000Z',
        updatedAt: '2026-11-02T10:15:00.000Z',
      });
    }
    const text = new TextEncoder().encode(JSON.stringify({ sounds, deletedSoundIds: [], categories: [], cursor: '1' }));
    const PIECE = 1 << 20;
    const pieces = Math.ceil(text.byteLength / PIECE);
    window.__order = [];
    (async () => {
      let answer;
      const deltaId = `large-${Date.now()}`;
      for (let piece = 0; piece < pieces; piece++) {
        const body = text.subarray(piece * PIECE, (piece + 1) * PIECE);
        answer = await window.__QB__.invoke('apply_sync_delta', { piece, pieces, deltaId }, { body });
      }
      return answer;
    })().then(
      (cached) => window.__order.push(`delta applied, cached paths: ${JSON.stringify(cached)}`),
      (error) => window.__order.push(`delta refused: ${error}`),
    );
    return { bytes: text.byteLength, pieces };
  }, SOUNDS);
  assert.ok(size.bytes > 16 * 1024 * 1024, `${size.bytes} bytes`);

  // The application has taken the delta's last piece: now the STOP.
  const before = traced('stop_all');
  await waitFor('the delta in the call trace', () => traced('apply_sync_delta') === size.pieces, 60000, 20);
  await session.execute(() => {
    window.__QB__.invoke('stop_all').then(
      () => window.__order.push('stop'),
      (error) => window.__order.push(`stop refused: ${error}`),
    );
  });
  await waitFor('the STOP answered', async () => (await session.execute(() => window.__order.length)) >= 1, 120000, 20);
  assert.equal(traced('stop_all'), before + 1);
  // The window (WebDriver goes through its thread) answered meanwhile as well, the delta still being applied.
  assert.deepEqual(await session.execute(() => window.__order), ['stop']);

  await waitFor('the delta answered', async () => (await session.execute(() => window.__order.length)) >= 2, 240000, 100);
  assert.deepEqual(await session.execute(() => window.__order), ['stop', 'delta applied, cached paths: {}']);
  const database = join(env.dataDir, 'database', 'quillbarrow.sqlite3');
  // Every sound is in the cache's database (read with Python's SQLite).
  const stored = execFileSync('python3', ['-c', [
    'import sqlite3, sys',
    'db = sqlite3.connect(sys.argv[1])',
    'print(db.execute("SELECT COUNT(*) FROM sounds").fetchone()[0])',
    `print(db.execute("SELECT json_extract(payload, '$.name') FROM sounds WHERE id = ${SOUNDS}").fetchone()[0])`,
  ].join('\n'), database], { encoding: 'utf8' });
  assert.equal(stored, `${SOUNDS}\nSon numéro ${SOUNDS}\n`);
});
