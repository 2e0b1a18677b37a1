// Every action a member can take on the library's pads, in a pad's menu, in the selection bar and in the header,
// taken once on the real application against the development server, with the pointer where a member uses it,
// each checked by what it visibly does: the file written through the real GTK save dialog, the sound heard on the
// sink it belongs to, the server's record, the pads shown. One start of the application serves them all; the
// list of actions and the test that takes each is in README.md.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { SOURCE_DIR, alive, privateEnv, processReport, visibleWindows, waitFor, xdotool, xprop } from './lib/app.mjs';
import { HEARD, RATE, recorder, strongest, waitHeard, waitSilent } from './lib/audio.mjs';
import { ACCOUNTS, signIn, startDemoWithTone } from './lib/devserver.mjs';
import { microphoneId, openApp, pointerClick, presetPreferences, signInThroughForm, stored } from './lib/page.mjs';
import { KEYS } from './lib/webdriver.mjs';
import { wav } from '../../tools/dev-server/lib/binary.mjs';

const SHOTS = process.env.QB_E2E_SCREENSHOTS;
const LONG = { name: 'Tonalité longue', hz: 1000 }; // the administrator's, 30 s: long enough to be stopped
const BEEP = { name: 'Bip aigu', hz: 1320, seconds: 0.4 }; // a demo WAV sound
const MP3 = 'Tonalité MP3'; // zoe's, uploaded as MP3 data
const MP3_FILE = join(SOURCE_DIR, 'tests/fixtures/audio/tone.mp3');
const SPARE = ['À jeter 1', 'À jeter 2', 'À jeter 3']; // zoe's, for the deletions

let dev;
let env;
let session;
let zoe; // the REST API as zoe
let downloads;
let pid; // the application's process
let main; // the X window of the application
let cable;
let headphones;

before(async () => {
  ({ dev } = await startDemoWithTone(LONG));
  zoe = await signIn('zoe');
  await zoe.upload(MP3, readFileSync(MP3_FILE), { duration: 1 }, { name: 'tonalite.mp3', type: 'audio/mpeg' });
  for (const name of SPARE) await zoe.upload(name, wav(0.3, (t) => 0.3 * Math.sin(2 * Math.PI * 700 * t)));
  // Our own script dialogs, as the member gets them (the driver would otherwise keep the engine's).
  env = privateEnv({ QB_TEST_OWN_SCRIPT_DIALOGS: '1' });
  downloads = join(env.root, 'Téléchargements');
  mkdirSync(downloads);
  writeFileSync(join(env.env.XDG_CONFIG_HOME, 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
  if (SHOTS) mkdirSync(SHOTS, { recursive: true });
  session = await openApp(env);
  pid = session.browserPid();
  [main] = await waitFor('the window', async () => {
    const w = await visibleWindows(pid);
    return w.length === 1 && w;
  });
  // The release notes of the running version count as seen: their dialog would lie over the pads.
  const version = readFileSync(join(SOURCE_DIR, 'VERSION'), 'utf8').trim();
  await session.execute((v) => localStorage.setItem('quillbarrow.seen-release', v), version);
  await presetPreferences(session, {
    onboarded: true,
    monitoringDeviceId: 'output:headphones',
    virtualDeviceId: 'output:virtual_cable',
    microphoneId: await microphoneId(session),
    closeToTray: false,
    autoStart: false,
  });
  cable = recorder('virtual_cable', env.env);
  headphones = recorder('headphones', env.env);
  await signInThroughForm(session, 'zoe', ACCOUNTS.zoe);
  await watchToasts();
  const count = (await zoe.library()).sounds.length;
  await waitFor('the pads', async () => (await padNames()).length === count, 30000);
});

after(async () => {
  await cable?.stop();
  await headphones?.stop();
  await session?.quit();
  await dev?.stop();
  env?.cleanup();
});

// ---- what the member sees and does ------------------------------------------------------------------------------

const pad = (name) => `.sound-card[aria-label="Jouer ${name}"]`;

// The names of the pads shown, in order.
const padNames = () =>
  session.execute(() => [...document.querySelectorAll('.sound-grid .sound-card:not(.skeleton) .sound-info strong')].map((e) => e.textContent));

// Every message the page shows from now on, kept in the page: a message goes away after a few seconds, which on a
// busy machine can be before the test looks.
const watchToasts = () =>
  session.execute(() => {
    const shown = new WeakSet();
    window.__e2eToasts = [];
    const look = () => {
      for (const b of document.querySelectorAll('.toasts button')) {
        if (shown.has(b)) continue;
        shown.add(b);
        window.__e2eToasts.push(b.textContent);
      }
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
  });

// Waits until the page has shown the message `text` (one not waited for before).
const toastSeen = (text) =>
  waitFor(`the message "${text}"`, () =>
    session.execute((t) => {
      const i = window.__e2eToasts.indexOf(t);
      if (i >= 0) window.__e2eToasts.splice(i, 1);
      return i >= 0;
    }, text),
  30000).catch(async (e) => {
    const shown = await session.execute(() => ({ messages: window.__e2eToasts, dialog: document.querySelector('[role="dialog"]')?.innerText }));
    throw new Error(`${e.message}; the page showed ${JSON.stringify(shown)}`);
  });

const serverSound = async (name) => (await zoe.library()).sounds.find((s) => s.name === name);

// Clicks, with the pointer, the first element matching `selector` whose text is `text` (or starts with it, with
// `prefix`). The element is found again when the page replaced it before the click reached it.
async function clickText(selector, text, { prefix = false } = {}) {
  await waitFor(`a click on "${text}" in ${selector}`, async () => {
    const found = await session.execute(
      (sel, t, p) => {
        for (const e of document.querySelectorAll('[data-e2e-target]')) e.removeAttribute('data-e2e-target');
        const hit = [...document.querySelectorAll(sel)].find((e) => {
          const shown = e.textContent.trim();
          return !e.disabled && (p ? shown.startsWith(t) : shown === t);
        });
        hit?.setAttribute('data-e2e-target', '');
        return Boolean(hit);
      },
      selector,
      text,
      prefix,
    );
    if (!found) return false;
    try {
      await pointerClick(session, '[data-e2e-target]');
      return true;
    } catch (e) {
      if (/stale element|no such element|null is not an object/.test(e.message)) return false;
      throw e;
    }
  });
}

// Scrolls the element into the middle of the view and lets the page see the scroll (a scroll closes an open
// menu), before the pointer goes there.
async function scrolledTo(css) {
  await session.executeAsync(
    (s) =>
      new Promise((done) => {
        document.querySelector(s).scrollIntoView({ block: 'center' });
        requestAnimationFrame(() => requestAnimationFrame(done));
      }),
    css,
  );
}

async function openMenu(name) {
  const button = `${pad(name)} button[aria-label="Menu"]`;
  await scrolledTo(button);
  await pointerClick(session, button);
  await waitFor('the menu', () => session.execute(() => document.querySelector('[role="menu"]') !== null));
}

const menuItems = () => session.execute(() => [...document.querySelectorAll('[role="menu"] [role="menuitem"]')].map((b) => b.textContent.trim()));
const chooseInMenu = (label) => clickText('[role="menu"] [role="menuitem"]', label, { prefix: true });
const dialogTitle = () => session.execute(() => document.querySelector('[role="dialog"] h2')?.textContent ?? null);
const dialogClosed = () => waitFor('the dialog to close', async () => (await dialogTitle()) === null);

// The application's X windows other than its main window: the GTK dialogs it opens. The application must still
// be running.
async function otherWindows() {
  if (!alive(pid)) throw new Error('the application has ended');
  const out = await xdotool(['search', '--all', '--pid', String(pid), '--onlyvisible', '--name', '.*']);
  return (out ? out.split('\n') : []).filter((id) => id !== main);
}

// Screenshots when QB_E2E_SCREENSHOTS names a folder: the page, or the whole window with a GTK dialog over it.
async function pageShot(name) {
  if (SHOTS) writeFileSync(join(SHOTS, name), await session.screenshot());
}
async function screenShot(name) {
  if (!SHOTS) return;
  const geometry = await xdotool(['getwindowgeometry', '--shell', main]);
  const g = Object.fromEntries(geometry.split('\n').map((l) => l.split('=')));
  execFileSync('import', ['-window', 'root', '-crop', `${g.WIDTH}x${g.HEIGHT}+${g.X}+${g.Y}`, '+repage', join(SHOTS, name)]);
}

// The application's GTK dialogs: windows of the dialog type that stand over the main window (a tooltip of the web
// view is an X window of the application too), each with its title and role.
async function dialogWindows() {
  const found = [];
  for (const id of await otherWindows()) {
    const props = await xprop(['-id', id, '_NET_WM_WINDOW_TYPE', 'WM_TRANSIENT_FOR', 'WM_WINDOW_ROLE', 'WM_NAME']);
    if (/_NET_WM_WINDOW_TYPE_DIALOG/.test(props) && Number(/window id # (0x[0-9a-f]+)/.exec(props)?.[1]) === Number(main)) {
      found.push({ id, props: props.replace(/\n/g, ', ') });
    }
  }
  return found;
}

// Answers the GTK dialog that `opening` (a click, not awaited: the page may wait on the dialog) brings up with the
// keys given, as the member's keyboard would; then the page must have no dialog of its own still waiting.
async function answerDialog(opening, keys, shot) {
  let failed = null;
  opening.catch((e) => (failed = e));
  const dialog = await waitFor('the dialog window', async () => {
    if (failed) throw failed;
    return (await dialogWindows())[0];
  }, 60000);
  await xdotool(['windowfocus', '--sync', dialog.id]);
  if (shot) await screenShot(shot);
  for (const key of keys) await xdotool(['key', '--clearmodifiers', key]);
  // (Seen about once in forty runs: a dialog still open after a Return, or the page still waiting on a dialog
  // after the window went. The failure says where the keys went and what the application was doing.)
  const explain = async (e) => {
    const windows = [];
    for (const id of await otherWindows().catch(() => [])) windows.push(`${id}: ${(await xprop(['-id', id, '_NET_WM_WINDOW_TYPE', 'WM_WINDOW_ROLE', 'WM_NAME'])).replace(/\n/g, ', ')}`);
    e.message += `\nthe keys ${keys.join(', ')} went to ${dialog.id} (${dialog.props}); the X focus is now on ` +
      `${await xdotool(['getwindowfocus'])}; the application's windows besides ${main}: ${windows.join('; ') || 'none'}\n` +
      `processes:\n${processReport(pid)}`;
    return e;
  };
  await waitFor('the dialog window to close', async () => (await dialogWindows()).length === 0, 30000).catch(async (e) => {
    throw await explain(e);
  });
  await opening;
  assert.ok(alive(pid), 'the application has ended');
  await session.execute(() => true).catch(async (e) => {
    throw await explain(new Error(`the page still waits on a dialog after its window went: ${e.message}`));
  });
}

// The sound of a file decoded by FFmpeg, as the sinks' recordings are: mono 16-bit at RATE.
function decoded(file) {
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-f', 's16le', '-ac', '1', '-ar', String(RATE), '-'], { maxBuffer: 64 << 20 });
  return new Int16Array(raw.buffer.slice(raw.byteOffset, raw.byteOffset + raw.length));
}

// ---- a pad's menu ---------------------------------------------------------------------------------------------------

test('Télécharger saves the sound through the real save dialog: MP3 data as it is, a WAV converted to MP3', async () => {
  // MP3 data: the file holds exactly the sound's bytes.
  await openMenu(MP3);
  assert.deepEqual(await menuItems(), ['Préécouter', 'Mon volume · 100%', 'Télécharger', 'Modifier le son', 'Supprimer']);
  await pageShot('pad-menu.png');
  // The proposed name in the download folder: Return saves it.
  await answerDialog(chooseInMenu('Télécharger'), ['Return'], 'save-dialog.png');
  await toastSeen('Son téléchargé.');
  assert.deepEqual(readdirSync(downloads), [`${MP3}.mp3`]);
  assert.deepEqual(readFileSync(join(downloads, `${MP3}.mp3`)), readFileSync(MP3_FILE));

  // A WAV sound (another member's): converted, an MP3 file of its length holding its tone.
  await openMenu(BEEP.name);
  assert.deepEqual(await menuItems(), ['Préécouter', 'Mon volume · 100%', 'Télécharger', 'Modifier le son']);
  await answerDialog(chooseInMenu('Télécharger'), ['Return']);
  await toastSeen('Son téléchargé.');
  const file = join(downloads, `${BEEP.name}.mp3`);
  await waitFor('the converted file', () => readdirSync(downloads).includes(`${BEEP.name}.mp3`));
  const probe = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=format_name,duration', '-of', 'json', file], { encoding: 'utf8' })).format;
  assert.equal(probe.format_name, 'mp3');
  assert.ok(Math.abs(Number(probe.duration) - BEEP.seconds) < 0.15, `duration ${probe.duration}`);
  assert.ok(strongest(decoded(file), BEEP.hz) > 10 * HEARD, `${BEEP.hz} Hz in the file`);
  // The menu closed, the program is still there.
  assert.equal(await session.execute(() => document.querySelector('[role="menu"]')), null);
});

test('Préécouter plays on the headphones alone; Arrêter ce son, shown while it plays, stops it', async () => {
  await waitFor('the audio routing', () => session.executeAsync(() => window.__QB__.invoke('audio_diagnostics')).then((r) => r.value?.configured), 20000, 250);
  const onCable = cable.mark();
  const onHeadphones = headphones.mark();
  await openMenu(LONG.name);
  await chooseInMenu('Préécouter');
  await waitHeard(headphones, LONG.hz, onHeadphones);
  await waitFor('the pad playing', () => session.execute((s) => document.querySelector(s).classList.contains('playing'), pad(LONG.name)));
  assert.ok(strongest(cable.samplesFrom(onCable), LONG.hz) < HEARD, 'a preview stays off the virtual cable');
  await waitSilent(cable, LONG.hz);

  await openMenu(LONG.name);
  assert.deepEqual(await menuItems(), ['Arrêter ce son', 'Préécouter', 'Mon volume · 100%', 'Télécharger', 'Modifier le son']);
  await chooseInMenu('Arrêter ce son');
  await waitSilent(headphones, LONG.hz);
  assert.equal(await session.execute((s) => document.querySelector(s).classList.contains('playing'), pad(LONG.name)), false);
});

test('Mon volume saves the member’s own volume for the sound; Annuler leaves it', async () => {
  const slide = (value) =>
    session.execute((v) => {
      const slider = document.querySelector('.personal-volume-slider');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(slider, v);
      slider.dispatchEvent(new Event('input', { bubbles: true }));
    }, String(value));
  await openMenu('Fanfare');
  await chooseInMenu('Mon volume · 100%');
  assert.equal(await dialogTitle(), 'Mon volume pour ce son');
  await slide(40);
  await waitFor('40 %', () => session.execute(() => document.querySelector('.personal-volume-value')?.textContent === '40%'));
  await clickText('[role="dialog"] button', 'Annuler');
  await dialogClosed();
  assert.equal((await serverSound('Fanfare')).volume, 100);

  await openMenu('Fanfare');
  await chooseInMenu('Mon volume · 100%');
  // The slider moved as a member drags it: the value follows, then the save.
  await slide(150);
  await waitFor('150 %', () => session.execute(() => document.querySelector('.personal-volume-value')?.textContent === '150%'));
  await pageShot('volume-dialog.png');
  await clickText('[role="dialog"] button', 'Enregistrer mon volume');
  await toastSeen('Son modifié.');
  await dialogClosed();
  assert.equal((await serverSound('Fanfare')).volume, 150);
  await openMenu('Fanfare');
  assert.ok((await menuItems()).includes('Mon volume · 150%'));
  await session.pressKeys(KEYS.ESCAPE);
  await waitFor('the menu closed', () => session.execute(() => document.querySelector('[role="menu"]') === null));
});

test('Modifier le son saves the new name and tags', async () => {
  await openMenu('Cloche');
  await chooseInMenu('Modifier le son');
  assert.equal(await dialogTitle(), 'Modifier le son');
  const NAME = '.edit-form input[maxlength="100"]';
  const TAGS = '.edit-form input[placeholder="meme, drôle, voix"]';
  assert.equal(await session.execute((s) => document.querySelector(s).value, NAME), 'Cloche');
  // The name typed over, the tags typed in.
  await pointerClick(session, NAME);
  await session.pressKeys(KEYS.CONTROL, 'a');
  await session.typeInto(await session.findElement(NAME), 'Cloche du soir');
  await session.typeInto(await session.findElement(TAGS), 'soir, calme');
  await pageShot('edit-dialog.png');
  await clickText('[role="dialog"] button', 'Enregistrer');
  await toastSeen('Son enregistré.');
  await dialogClosed();
  await waitFor('the renamed pad', async () => (await padNames()).includes('Cloche du soir'));
  const saved = await serverSound('Cloche du soir');
  assert.ok(saved, 'the server holds the new name');
  assert.deepEqual(saved.tags, ['soir', 'calme']);
});

test('Supprimer asks first: Annuler keeps the sound, Supprimer définitivement deletes it', async () => {
  const name = SPARE[0];
  await openMenu(name);
  await chooseInMenu('Supprimer');
  assert.equal(await dialogTitle(), 'Supprimer ce son ?');
  assert.match(await session.execute(() => document.querySelector('[role="dialog"] .modal-text').textContent), /« À jeter 1 » sera supprimé pour tous les utilisateurs/);
  await pageShot('delete-dialog.png');
  await clickText('[role="dialog"] button', 'Annuler');
  await dialogClosed();
  assert.ok((await padNames()).includes(name));
  assert.ok(await serverSound(name));

  await openMenu(name);
  await chooseInMenu('Supprimer');
  await clickText('[role="dialog"] button', 'Supprimer définitivement');
  await toastSeen('Son supprimé.');
  await dialogClosed();
  await waitFor('the pad gone', async () => !(await padNames()).includes(name));
  assert.equal(await serverSound(name), undefined);
});

// ---- a pad's heart --------------------------------------------------------------------------------------------------

test('the heart marks a favourite and unmarks it; the Favoris page follows', async () => {
  const heart = `${pad('Ding')} button[aria-label="Favori"]`;
  const pressed = () => session.execute((s) => document.querySelector(s)?.getAttribute('aria-pressed'), heart);
  await pointerClick(session, heart);
  await waitFor('the heart marked', async () => (await pressed()) === 'true');
  await waitFor('the favourite on the server', async () => (await serverSound('Ding')).favorite === true);
  await clickText('.nav-item', 'Favoris');
  await waitFor('the Favoris page', async () => JSON.stringify(await padNames()) === JSON.stringify(['Ding']));

  await pointerClick(session, heart);
  await waitFor('the Favoris page empty', () => session.execute(() => document.querySelector('.empty h2')?.textContent === 'Aucun son ici'));
  await waitFor('no favourite on the server', async () => (await serverSound('Ding')).favorite === false);
  await clickText('.nav-item', 'Soundboard');
  await waitFor('the pads', async () => (await padNames()).includes('Ding'));
});

// ---- the selection bar ----------------------------------------------------------------------------------------------

test('selection: pads picked, Supprimer asked in our dialog where Return declines, then confirmed; Annuler leaves', async () => {
  const toolbar = () => session.execute(() => document.querySelector('.library-toolbar .bulk-actions span')?.textContent ?? null);
  const bulkDelete = () => session.execute(() => document.querySelector('.bulk-delete')?.disabled);
  await clickText('.library-toolbar button', 'Sélectionner');
  await waitFor('selection mode', async () => (await toolbar()) === '0 sélectionné');
  assert.equal(await bulkDelete(), true);
  // Pads are picked by a click on their text; another member's pad cannot be picked.
  const pick = (name) => pointerClick(session, `.sound-card[aria-label="Sélectionner ${name}"] .sound-info`);
  await pick(SPARE[1]);
  await pick(SPARE[2]);
  await pick('Gong');
  await waitFor('two picked', async () => (await toolbar()) === '2 sélectionnés');
  assert.equal(await session.execute(() => document.querySelector('.sound-card[aria-label="Sélectionner Gong"]').classList.contains('unselectable')), true);
  assert.equal(await bulkDelete(), false);
  await pageShot('selection.png');

  // Return on the question declines: nothing is deleted, the selection stays.
  await answerDialog(pointerClick(session, '.bulk-delete'), ['Return'], 'bulk-delete-confirm.png');
  assert.equal(await toolbar(), '2 sélectionnés');
  assert.ok(await serverSound(SPARE[1]));
  assert.ok(await serverSound(SPARE[2]));

  // Tab reaches "OK": both sounds are deleted and selection mode ends.
  await answerDialog(pointerClick(session, '.bulk-delete'), ['Tab', 'Return']);
  await toastSeen('2 son(s) supprimé(s).');
  await waitFor('selection mode left', async () => (await toolbar()) === null);
  const names = await padNames();
  assert.equal(names.includes(SPARE[1]) || names.includes(SPARE[2]), false);
  assert.equal(await serverSound(SPARE[1]), undefined);
  assert.equal(await serverSound(SPARE[2]), undefined);

  // Annuler leaves selection mode and forgets the selection.
  await clickText('.library-toolbar button', 'Sélectionner');
  await pick('Fanfare');
  await waitFor('one picked', async () => (await toolbar()) === '1 sélectionné');
  await clickText('.library-toolbar button', 'Annuler');
  await waitFor('selection mode left', async () => (await toolbar()) === null);
  await clickText('.library-toolbar button', 'Sélectionner');
  await waitFor('an empty selection', async () => (await toolbar()) === '0 sélectionné');
  await clickText('.library-toolbar button', 'Annuler');
  assert.ok(await serverSound('Fanfare'));
});

// ---- the header, and the category and upload entries beside it --------------------------------------------------------

test('search: Ctrl+F reaches the field; a tag, an author and a name find their sounds; emptied, all come back', async () => {
  const library = (await zoe.library()).sounds;
  const search = await session.findElement('.search input');
  await session.pressKeys(KEYS.CONTROL, 'f');
  assert.equal(await session.execute(() => document.activeElement === document.querySelector('.search input')), true);
  const matching = (q) =>
    library
      .filter((s) => [s.name, s.category?.name, s.uploadedBy?.displayName, ...(s.tags ?? [])].some((t) => t?.toLocaleLowerCase().includes(q)))
      .map((s) => s.name)
      .sort();
  for (const q of ['horloge', 'max', 'tonalité']) {
    await session.pressKeys(KEYS.CONTROL, 'a');
    await session.pressKeys(KEYS.BACKSPACE);
    await session.typeInto(search, q);
    const want = matching(q);
    assert.ok(want.length > 0, q);
    await waitFor(`the pads for "${q}"`, async () => JSON.stringify([...(await padNames())].sort()) === JSON.stringify(want));
  }
  await pageShot('search.png');
  await session.pressKeys(KEYS.CONTROL, 'a');
  await session.pressKeys(KEYS.BACKSPACE);
  await waitFor('every pad', async () => (await padNames()).length === library.length);
});

test('sort: each order of the list puts the pads in that order', async () => {
  const sounds = () => stored(session).then((s) => s.sounds);
  const time = (t) => (t ? Date.parse(t) : 0);
  const keys = {
    'Durée': (s) => s.duration ?? 0,
    'Ajout récent': (s) => time(s.createdAt),
    'Dernière lecture': (s) => time(s.lastPlayedAt || s.createdAt),
  };
  for (const label of ['Durée', 'Ajout récent', 'Dernière lecture', 'Nom']) {
    await pointerClick(session, '.sort-button');
    await clickText('.sort-options [role="option"]', label);
    await waitFor(`"${label}" chosen`, () => session.execute((l) => document.querySelector('.sort-label > span:not(.sort-label-spare)')?.textContent === l, label));
    const byName = new Map((await sounds()).map((s) => [s.name, s]));
    await waitFor(`the pads by ${label}`, async () => {
      const names = await padNames();
      const shown = names.map((n) => byName.get(n));
      if (shown.length !== byName.size || shown.includes(undefined)) return false;
      // Names in the collation of the page's locale.
      if (!keys[label]) return session.execute((n) => n.every((x, i) => i === 0 || new Intl.Collator().compare(n[i - 1], x) <= 0), names);
      return shown.every((s, i) => i === 0 || keys[label](shown[i - 1]) >= keys[label](s));
    });
  }
  // The longest sound leads by duration: the orders differ.
  await pointerClick(session, '.sort-button');
  await clickText('.sort-options [role="option"]', 'Durée');
  await waitFor('the longest first', async () => (await padNames())[0] === LONG.name);
  await pointerClick(session, '.sort-button');
  await clickText('.sort-options [role="option"]', 'Nom');
  await waitFor('"Nom" chosen', () => session.execute(() => document.querySelector('.sort-label > span:not(.sort-label-spare)')?.textContent === 'Nom'));
});

test('view: list, compact and grid lay the pads out; STOP silences a pad playing', async () => {
  for (const mode of ['list', 'compact', 'grid']) {
    await pointerClick(session, `.view-switcher button[aria-label="Affichage ${mode}"]`);
    await waitFor(`the ${mode} view`, () => session.execute((m) => document.querySelector(`.sound-grid.mode-${m}`) !== null, mode));
    assert.equal(await session.execute((m) => document.querySelector(`.view-switcher button[aria-label="Affichage ${m}"]`).getAttribute('aria-pressed'), mode), 'true');
    if (mode === 'list') await pageShot('view-list.png');
  }
  const from = cable.mark();
  await pointerClick(session, `${pad(LONG.name)} .sound-info`);
  await waitHeard(cable, LONG.hz, from);
  await waitFor('the pad playing', () => session.execute((s) => document.querySelector(s).classList.contains('playing'), pad(LONG.name)));
  await pointerClick(session, '.stop-button');
  await waitSilent(cable, LONG.hz);
  await waitSilent(headphones, LONG.hz);
  assert.equal(await session.execute(() => document.querySelectorAll('.sound-card.playing').length), 0);
});

test('category: chosen on the Catégories page it filters the pads, its chip and "Tous les sons" clear it', async () => {
  const library = (await zoe.library()).sounds;
  const music = library.filter((s) => s.category?.name === 'Musique').map((s) => s.name).sort();
  assert.ok(music.length > 0);
  const chosen = async () => {
    await clickText('.nav-item', 'Catégories');
    await clickText('.category-row strong', 'Musique');
  };
  await chosen();
  await waitFor('the Musique pads', async () => JSON.stringify([...(await padNames())].sort()) === JSON.stringify(music));
  assert.match(await session.execute(() => document.querySelector('.category-filter')?.textContent ?? ''), /Catégorie : .*Musique/);
  await pageShot('category.png');
  await pointerClick(session, '.category-filter button[aria-label="Afficher toutes les catégories"]');
  await waitFor('every pad', async () => (await padNames()).length === library.length);

  await chosen();
  await waitFor('the Musique pads', async () => (await padNames()).length === music.length);
  await clickText('.nav-item', 'Catégories');
  await pointerClick(session, '.category-row.all');
  await waitFor('every pad', async () => (await padNames()).length === library.length);
  assert.equal(await session.execute(() => document.querySelector('.category-filter')), null);
});

test('the upload window opens from "Ajouter un son" and from Ctrl+U, and closes with Escape and Annuler', async () => {
  const open = () => waitFor('the upload window', async () => (await dialogTitle()) === 'Ajouter un son');
  await clickText('.nav-item', 'Ajouter un son');
  await open();
  await session.pressKeys(KEYS.ESCAPE);
  await dialogClosed();
  await session.pressKeys(KEYS.CONTROL, 'u');
  await open();
  await clickText('[role="dialog"] button', 'Annuler');
  await dialogClosed();
});

// ---- the sounds other members add ------------------------------------------------------------------------------------

test('new sounds: found by Synchroniser, seen through the banner and the Nouveaux sons page, marked as seen', async () => {
  const admin = await signIn('admin');
  const tone = wav(0.3, (t) => 0.3 * Math.sin(2 * Math.PI * 900 * t));
  const synchronise = async () => {
    await clickText('.nav-item', 'Paramètres');
    await clickText('.settings-nav button', 'Synchronisation');
    await clickText('button', 'Synchroniser');
  };
  const newEntry = () => session.execute(() => [...document.querySelectorAll('.nav-item')].find((b) => b.textContent.startsWith('Nouveaux sons'))?.textContent ?? null);
  const banner = () => session.execute(() => document.querySelector('.new-sounds-banner') !== null);

  await admin.upload('Nouveauté 1', tone);
  await admin.upload('Nouveauté 2', tone);
  await synchronise();
  await waitFor('the Nouveaux sons entry', async () => (await newEntry()) === 'Nouveaux sons2', 30000);
  await clickText('.nav-item', 'Soundboard');
  await waitFor('the banner', banner);
  await pageShot('new-sounds.png');
  await clickText('.new-sounds-banner button', 'Les voir');
  await waitFor('the new sounds', async () => JSON.stringify([...(await padNames())].sort()) === JSON.stringify(['Nouveauté 1', 'Nouveauté 2']));
  await clickText('.library-toolbar button', 'Tout marquer comme vu');
  await waitFor('the Soundboard page', () => session.execute(() => document.querySelector('.nav-item.active')?.textContent === 'Soundboard'));
  assert.equal(await newEntry(), null);
  assert.equal(await banner(), false);

  await admin.upload('Nouveauté 3', tone);
  await synchronise();
  await waitFor('the Nouveaux sons entry', async () => (await newEntry()) === 'Nouveaux sons1', 30000);
  await clickText('.nav-item', 'Soundboard');
  await clickText('.new-sounds-banner button', 'Marquer comme vus');
  await waitFor('the banner gone', async () => !(await banner()));
  assert.equal(await newEntry(), null);
});
