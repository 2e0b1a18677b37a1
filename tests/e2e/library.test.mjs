// A large library in the real web view: once every sound is cached, the stored record (cached paths included)
// is far larger than the web view's local storage accepts for text beyond Latin-1 (2 bytes a character against
// 5 MB), and must still be stored and read back after a restart. The development server runs in this process,
// on localhost:8080, with 1,500 sounds whose names hold an emoji and whose tags are many, so that the record
// passes that limit without 5,000 downloads.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createDevServer } from '../../tools/dev-server/lib/app.mjs';
import { grow } from '../../bench/lib/library.mjs';
import { privateEnv, SOURCE_DIR, waitFor } from './lib/app.mjs';
import { ACCOUNTS, PORT } from './lib/devserver.mjs';
import { openApp, presetPreferences, signInThroughForm, STORE_KEY, stored } from './lib/page.mjs';

const TOTAL = 1500;
// The record with the cached paths, were it written as plain JSON: over 2.7 M characters, refused.
const REFUSED_CHARACTERS = 2_700_000;
let dev;
let env;

before(async () => {
  dev = createDevServer({ seed: 'demo' });
  await dev.listen(PORT, '127.0.0.1');
  grow(dev, TOTAL);
  // Names and tags within what the page keeps of a server's record (256 and 64 characters), tags aplenty:
  // about 3.1 M characters in all, two-byte text for the web view unless written as Latin-1.
  for (const s of dev.state.sounds) {
    s.name = `🎵 ${s.name} ${'à la fête foraine, '.repeat(12)}`;
    s.tags = Array.from({ length: 25 }, (_, k) => `manège n° ${k}, ${'à'.repeat(40)}`);
  }
  env = privateEnv();
});

after(async () => {
  env?.cleanup();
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

test('a fully cached large library is stored and read back after a restart', { timeout: 480000 }, async () => {
  let session = await openApp(env);
  try {
    const version = readFileSync(join(SOURCE_DIR, 'VERSION'), 'utf8').trim();
    await session.execute((v) => localStorage.setItem('quillbarrow.seen-release', v), version);
    await presetPreferences(session, { onboarded: true, closeToTray: false, autoStart: false });
    await signInThroughForm(session, 'zoe', ACCOUNTS.zoe);
    const audioDir = join(env.dataDir, 'cache', 'audio');
    await waitFor(`${TOTAL} files in the cache folder`, () => readdirSync(audioDir).filter((f) => f.endsWith('.audio')).length >= TOTAL, 300000, 200);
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
  await dev.close();
  dev = null;
  session = await openApp(env);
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
