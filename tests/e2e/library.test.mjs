// A large library in the real web view: once every sound is cached, the stored record (cached paths included)
// is far larger than the web view's local storage accepts for text beyond Latin-1 (2 bytes a character against
// 5 MB), and must still be stored and read back after a restart. The development server runs in this process,
// on localhost:8080, with 1,500 sounds whose names hold an emoji and whose tags are many, so that the record
// passes that limit without 5,000 downloads. Then the same sounds with keys of the server's own beside them,
// past what local storage holds even as Latin-1: the library is kept in the cache's database and read back
// whole after a restart with the server gone; the server's keys travel unchanged to the native cache's rows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createDevServer } from '../../tools/dev-server/lib/app.mjs';
import { grow } from '../../bench/lib/library.mjs';
import { alive, privateEnv, SOURCE_DIR, waitFor } from './lib/app.mjs';
import { ACCOUNTS, PORT } from './lib/devserver.mjs';
import { openApp, presetPreferences, signInThroughForm, STORE_KEY, stored } from './lib/page.mjs';

const TOTAL = 1500;
// The record with the cached paths, were it written as plain JSON: over 2.7 M characters, refused.
const REFUSED_CHARACTERS = 2_700_000;
let dev;
let env;
let env2;

// The development server on localhost:8080 with the library of these tests: names and tags within what the page
// keeps of a server's record (256 and 64 characters), tags aplenty: about 3.1 M characters in all, two-byte text
// for the web view unless written as Latin-1. `extra`: keys of the server's own given to each sound.
async function startServer(extra = () => undefined) {
  await dev?.close(); // the server of a test that failed before closing it
  dev = createDevServer({ seed: 'demo' });
  await dev.listen(PORT, '127.0.0.1');
  grow(dev, TOTAL);
  for (const s of dev.state.sounds) {
    s.name = `🎵 ${s.name} ${'à la fête foraine, '.repeat(12)}`;
    s.tags = Array.from({ length: 25 }, (_, k) => `manège n° ${k}, ${'à'.repeat(40)}`);
    s.extra = extra(s);
  }
}

// The server gone, the application started again on the same data.
async function restartOffline(environment) {
  await dev.close();
  dev = null;
  return openApp(environment);
}

before(async () => {
  await startServer();
  env = privateEnv();
});

after(async () => {
  env?.cleanup();
  env2?.cleanup();
  await dev?.close();
});

// The stored record as text, and its state, read in the page.
async function record(session) {
  const text = await session.execute((key) => {
    window.dispatchEvent(new Event('pagehide')); // the page writes at once what it had still to write
    return localStorage.getItem(key);
  }, STORE_KEY);
  return { text, state: text ? JSON.parse(text).state : null };
}

// Zoé signs in (the first-run guide and the release notes counted as done) and the page caches every sound.
async function signInAndCache(session, { dataDir }) {
  const version = readFileSync(join(SOURCE_DIR, 'VERSION'), 'utf8').trim();
  await session.execute((v) => localStorage.setItem('quillbarrow.seen-release', v), version);
  await presetPreferences(session, { onboarded: true, closeToTray: false, autoStart: false });
  await signInThroughForm(session, 'zoe', ACCOUNTS.zoe);
  const audioDir = join(dataDir, 'cache', 'audio');
  await waitFor(`${TOTAL} files in the cache folder`, () => readdirSync(audioDir).filter((f) => f.endsWith('.audio')).length >= TOTAL, 300000, 200);
}

test('a fully cached large library is stored and read back after a restart', { timeout: 480000 }, async () => {
  let session = await openApp(env);
  try {
    await signInAndCache(session, env);
    await waitFor('the cached paths in the stored record', async () => {
      const { state } = await record(session);
      return state?.sounds?.length === TOTAL && state.sounds.every((s) => s.localPath);
    }, 60000, 500);
    const { text, state } = await record(session);
    assert.ok(JSON.stringify({ state, version: 0 }).length > REFUSED_CHARACTERS);
    assert.match(text, /^[\u0000-\u00ff]*$/);
  } finally {
    await session.quit();
  }

  // A restart with the server gone: the library comes from the stored record alone.
  session = await restartOffline(env);
  try {
    const { state } = await record(session);
    assert.equal(state.sounds.length, TOTAL);
    const audioDir = join(env.dataDir, 'cache', 'audio');
    assert.ok(state.sounds.every((s) => s.name.startsWith('🎵 ') && s.localPath.startsWith(audioDir)));
    await waitFor('the stored library on screen', () =>
      session.execute(() => document.querySelectorAll('[aria-label^="Jouer 🎵"]').length > 0), 60000);
  } finally {
    await session.quit();
  }
});

// The library the page reads back at start-up from the cache's database (`load_library`), summed up in the page.
async function libraryInDatabase(session) {
  const r = await session.executeAsync(async () => {
    const bytes = await window.__QB__.invoke('load_library', {}, { body: new Uint8Array(0) });
    if (!bytes) return null;
    const { sounds, rest } = JSON.parse(new TextDecoder().decode(bytes));
    return {
      ids: sounds.map((s) => s.id),
      cached: sounds.filter((s) => typeof s.localPath === 'string').length,
      kept: sounds.filter((s) => s.coverUrl === `/api/sounds/${s.id}/cover` && s.notes?.length === 1200 && s.name.startsWith('🎵 ')).length,
      favourites: sounds.filter((s) => s.favorite).map((s) => s.name),
      cursor: rest.syncCursor,
    };
  });
  if (r.rejected !== undefined) throw new Error(`load_library: ${JSON.stringify(r.rejected)}`);
  return r.value;
}

test('a library past what local storage holds is kept in the cache database and read back whole offline', { timeout: 600000 }, async () => {
  // The same library, each sound with keys of the server's own (within what a record may carry beside the page's
  // fields): about 5.4 million characters, past the record's limit even as Latin-1 text.
  await startServer((s) => ({ coverUrl: `/api/sounds/${s.id}/cover`, notes: 'n'.repeat(1200) }));
  const ids = dev.state.sounds.map((s) => s.id);
  env2 = privateEnv();
  const database = join(env2.dataDir, 'database', 'quillbarrow.sqlite3');
  let favourite = null;
  let session = await openApp(env2);
  try {
    await signInAndCache(session, env2);
    // The record holds the member and the preferences, and says where the library is; the library, every path
    // cached and every key of the server's, is in the database.
    await waitFor('the cached library in the database', async () => {
      await stored(session);
      const library = await libraryInDatabase(session);
      return library?.cached === TOTAL;
    }, 120000, 500);
    const record = JSON.parse(await session.execute((key) => localStorage.getItem(key), STORE_KEY));
    assert.equal(record.library, 'native');
    assert.equal(record.state.sounds.length, 0);
    assert.equal(record.state.preferences.onboarded, true);
    assert.ok(JSON.stringify(record).length < 1_000_000);
    const library = await libraryInDatabase(session);
    assert.deepEqual(new Set(library.ids), new Set(ids));
    assert.equal(library.kept, TOTAL);
    // The periodic sync (from cursor 0: the whole library) hands the server's keys to the cache's rows as they came.
    const payload = () =>
      execFileSync('python3', ['-c', [
        'import sqlite3, sys',
        'db = sqlite3.connect(sys.argv[1])',
        `row = db.execute("SELECT json_extract(payload, '$.coverUrl'), length(json_extract(payload, '$.notes')) FROM sounds WHERE id = ${ids[7]}").fetchone()`,
        'print(row and "%s %s" % row)',
      ].join('\n'), database], { encoding: 'utf8' }).trim();
    await waitFor('the periodic sync in the cache database', () => payload() === `/api/sounds/${ids[7]}/cover 1200`, 90000, 500);

    // A favourite, then at once the signal a session's end sends: the application ends only once the library's
    // write to the database is made (the page's writes wait 250 ms otherwise).
    favourite = await session.execute(() => {
      const card = document.querySelector('.sound-card');
      card.querySelector('button.favorite').click();
      return card.getAttribute('aria-label').replace(/^Jouer /, '');
    });
    const pid = session.browserPid();
    process.kill(pid, 'SIGTERM');
    await waitFor('the application to end', () => !alive(pid), 20000);
  } finally {
    await session.quit().catch(() => undefined);
  }

  // A restart with the server gone: the whole library, from the database.
  session = await restartOffline(env2);
  try {
    await waitFor('the library on screen', () =>
      session.execute((t) => document.querySelector('.library-count')?.textContent === t, `${TOTAL} sons`), 60000);
    assert.equal(await session.execute(() => document.querySelector('.sync-state')?.textContent), 'Bibliothèque locale');
    const library = await libraryInDatabase(session);
    assert.deepEqual(new Set(library.ids), new Set(ids));
    assert.equal(library.cached, TOTAL);
    assert.equal(library.kept, TOTAL);
    assert.deepEqual(library.favourites, [favourite]);
    assert.ok(await session.execute(() => document.querySelectorAll('[aria-label^="Jouer 🎵"]').length > 0));
  } finally {
    await session.quit();
  }
});
