// What a member and an administrator run into on the real application against the development server: a press
// that closes a pad's menu plays nothing; a session the server no longer accepts signs the member out to the
// sign-in page with "Votre session a expiré." (from an action, and from the periodic sync), the cached sounds
// staying cached; the administrator cannot deactivate their own account, is asked before deactivating another
// one, and the list then shows the account as the server holds it; the backup's save dialog opens in the
// member's download folder, where the proposed name saves the archive.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { SOURCE_DIR, privateEnv, waitFor, xdotool } from './lib/app.mjs';
import { ACCOUNTS, BASE, signIn, startDevServer } from './lib/devserver.mjs';
import { cacheFiles, click, openApp, presetPreferences, signInThroughForm, stored, waitLibraryCached } from './lib/page.mjs';

const EXPIRED = 'Votre session a expiré.';

let dev;
let env;
let session;
let downloads;

before(async () => {
  dev = await startDevServer('demo');
  env = privateEnv();
  // The member's download folder, as the desktop names it.
  downloads = join(env.root, 'Téléchargements');
  mkdirSync(downloads);
  writeFileSync(join(env.env.XDG_CONFIG_HOME, 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
  session = await openApp(env);
  // The release notes of the running version count as seen: their dialog would lie over the pads.
  const version = readFileSync(join(SOURCE_DIR, 'VERSION'), 'utf8').trim();
  await session.execute((v) => localStorage.setItem('quillbarrow.seen-release', v), version);
  await presetPreferences(session, { onboarded: true, closeToTray: false, autoStart: false });
});

after(async () => {
  await session?.quit();
  await dev?.stop();
  env?.cleanup();
});

const text = (css) => session.execute((s) => document.querySelector(s)?.textContent ?? null, css);
const signInError = () => text('form.auth-card .form-error');

// The server forgets every session (as after a restart of the server): the member's token is refused from now on.
const forgetSessions = () => fetch(`${BASE}/__control/reset`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });

test('a press that closes a pad menu plays nothing', async () => {
  await signInThroughForm(session, 'zoe', ACCOUNTS.zoe);
  await waitFor('the pads', () => session.execute(() => document.querySelectorAll('[aria-label^="Jouer "]').length === 8), 30000);
  // Pads of the first row, in view without scrolling (a scroll closes the menu by itself).
  const press = async (css) => session.clickElement(await session.findElement(css));
  await press('[aria-label="Jouer Accord mystère"] button[aria-label="Menu"]');
  await waitFor('the menu', () => session.execute(() => document.querySelector('[role="menu"]') !== null));
  // The press outside the menu lands on another pad: the menu closes, nothing plays.
  await press('[aria-label="Jouer Bip aigu"] .sound-visual');
  await waitFor('the menu closed', () => session.execute(() => document.querySelector('[role="menu"]') === null));
  // The next press plays: its sound is marked as played, and the pad pressed to close the menu never was.
  await press('[aria-label="Jouer Cloche"] .sound-visual');
  const played = await waitFor('Cloche played', async () => {
    const sounds = (await stored(session))?.sounds ?? [];
    return sounds.find((s) => s.name === 'Cloche')?.lastPlayedAt && sounds;
  });
  assert.equal(played.find((s) => s.name === 'Bip aigu').lastPlayedAt ?? null, null);
});

test('a refused session signs the member out from an action, then from the periodic sync, the cache kept', async () => {
  const library = (await (await signIn('zoe')).library()).sounds;
  const cached = await waitLibraryCached(session, library, 60000);
  const filesBefore = cacheFiles(env.dataDir);
  assert.equal(Object.keys(filesBefore).length >= library.length, true);

  // An action: the favourite of a pad, refused with 401.
  await forgetSessions();
  await click(session, 'Favori', '[aria-label="Jouer Ding"] button');
  await waitFor('the sign-in page', () => session.execute(() => document.querySelector('form.auth-card') !== null), 30000);
  assert.equal(await signInError(), EXPIRED);
  // The web view keeps no saved user names: the form offers the member's own, never a password.
  const fields = await session.execute(() => ['username', 'password'].map((n) => document.querySelector(`input[name="${n}"]`).value));
  assert.deepEqual(fields, ['zoe', '']);
  assert.equal(await session.execute(() => localStorage.getItem('quillbarrow.token')), null);
  assert.equal((await session.execute(() => document.body.innerText)).includes('Mode hors ligne'), false);
  // The sounds stay cached: the stored paths and the files.
  const kept = (await stored(session)).sounds;
  for (const s of cached.filter((x) => library.some((l) => l.id === x.id))) {
    assert.equal(kept.find((k) => k.id === s.id)?.localPath, s.localPath);
    assert.equal(existsSync(s.localPath), true, s.localPath);
  }
  assert.deepEqual(cacheFiles(env.dataDir), filesBefore);

  // Signed in again; then only the periodic sync meets the refused session.
  await signInThroughForm(session, 'zoe', ACCOUNTS.zoe);
  assert.equal(await session.execute(() => document.querySelector('.form-error')), null);
  await forgetSessions();
  await waitFor('the sign-in page after a sync', () => session.execute(() => document.querySelector('form.auth-card') !== null), 90000, 250);
  assert.equal(await signInError(), EXPIRED);
  assert.deepEqual(cacheFiles(env.dataDir), filesBefore);
});

test('an administrator cannot switch their own account off and is asked before switching another one off', async () => {
  await signInThroughForm(session, 'admin', ACCOUNTS.admin);
  await click(session, 'Administration', '.nav-item');
  const row = (name) =>
    session.execute((n) => {
      const tr = [...document.querySelectorAll('.user-table tbody tr')].find((r) => r.querySelector('strong')?.textContent === n);
      return tr ? { state: tr.querySelector('.badge')?.textContent, buttons: [...tr.querySelectorAll('button')].map((b) => b.textContent.trim()).filter(Boolean) } : null;
    }, name);
  await waitFor('the accounts', async () => (await row('Camille')) !== null && (await row('Zoé')) !== null);
  assert.deepEqual(await row('Camille'), { state: 'Actif', buttons: [] });
  assert.deepEqual(await row('Zoé'), { state: 'Actif', buttons: ['Désactiver'] });

  // The confirmation is the page's own question; the member's answer is given here.
  const answer = (yes) =>
    session.execute((y) => {
      window.__asked = [];
      window.confirm = (q) => {
        window.__asked.push(q);
        return y;
      };
    }, yes);
  const deactivateZoe = () =>
    session.execute(() => {
      const tr = [...document.querySelectorAll('.user-table tbody tr')].find((r) => r.querySelector('strong')?.textContent === 'Zoé');
      [...tr.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Désactiver').click();
    });
  await answer(false);
  await deactivateZoe();
  assert.deepEqual(await session.execute(() => window.__asked), ['Désactiver le compte de Zoé ? Ce membre ne pourra plus se connecter.']);
  assert.deepEqual(await row('Zoé'), { state: 'Actif', buttons: ['Désactiver'] });

  await answer(true);
  await deactivateZoe();
  await waitFor('the row read again', async () => (await row('Zoé'))?.state === 'Désactivé');
  assert.deepEqual(await row('Zoé'), { state: 'Désactivé', buttons: ['Activer'] });
  const refused = await fetch(`${BASE}/api/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'zoe', password: ACCOUNTS.zoe }),
  });
  assert.equal(refused.status, 403);
});

test("the backup's save dialog opens in the download folder: the proposed name saves the archive there", async () => {
  // The administrator of the previous test is signed in, on the administration page.
  const pid = session.browserPid();
  const windows = async () => {
    const out = await xdotool(['search', '--all', '--pid', String(pid), '--onlyvisible', '--name', '.*']).catch(() => '');
    return out ? out.split('\n') : [];
  };
  const [main] = await windows();
  await click(session, 'Exporter');
  const chooser = await waitFor('the save dialog', async () => (await windows()).find((id) => id !== main), 30000);
  // The name field has the focus with the proposed name: Return saves it in the folder the dialog opened in.
  await xdotool(['windowfocus', '--sync', chooser]);
  await xdotool(['key', '--clearmodifiers', 'Return']);
  const name = await waitFor('the archive in the download folder', () => readdirSync(downloads).find((n) => /^quillbarrow-backup-\d{4}-\d{2}-\d{2}\.zip$/.test(n)), 30000);
  await waitFor('the archive written', () => readFileSync(join(downloads, name)).subarray(0, 2).toString() === 'PK', 30000);
  assert.deepEqual(readdirSync(downloads), [name]);
});
