// The real application worked with the keyboard alone, and a band that comes on its own under a member's pointer:
// - from an empty data folder, a member signs in, goes through the first-run guide (its device lists opened and
//   chosen with the arrows, the forward button keeping the focus after the routing is applied), closes the
//   release notes, finds a sound, plays it and stops it, without the pointer; the sort list, a pad's menu and the
//   "Mon volume" dialog (which holds Tab and gives the focus back) the same way;
// - with the pointer resting on a pad, the new-sounds banner that a sync brings waits: the pad stays under the
//   pointer and the click plays it; the banner comes once the pointer has left the page.
// Keys and the pointer go through WebDriver's input actions, which the web view receives as a member's input.
// QB_E2E_SCREENSHOTS=<folder> keeps screenshots of the steps.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { SOURCE_DIR, privateEnv, waitFor } from './lib/app.mjs';
import { ACCOUNTS, signIn, startDemoWithTone } from './lib/devserver.mjs';
import { waitStep } from './lib/onboarding.mjs';
import { invoke, microphoneId, openApp, presetPreferences, signInThroughForm, storePreferences } from './lib/page.mjs';
import { wav } from '../../tools/dev-server/lib/binary.mjs';

const LONG = { name: 'Tonalité longue', hz: 1000 }; // long enough to be stopped while it plays
const KEY = {
  TAB: '\uE004',
  ENTER: '\uE007',
  ESCAPE: '\uE00C',
  END: '\uE010',
  HOME: '\uE011',
  UP: '\uE013',
  DOWN: '\uE015',
  SHIFT: '\uE008',
  CONTROL: '\uE009',
};

let dev;
let env;
let session;

before(async () => {
  ({ dev } = await startDemoWithTone({ ...LONG, seconds: 60 }));
  env = privateEnv();
  session = await openApp(env);
});

after(async () => {
  await session?.quit();
  await dev?.stop();
  env?.cleanup();
});

// Presses each key in turn (down then up), as typing does: texts are typed letter by letter, KEY's names are one
// key each.
async function type(...keys) {
  const actions = keys.flatMap((k) => [...k]).flatMap((c) => [{ type: 'keyDown', value: c }, { type: 'keyUp', value: c }]);
  await session.request('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
  await session.request('DELETE', '/actions');
}

// Moves the pointer to (x, y) of the window's page, and presses there when `press`.
async function pointer(x, y, press = false) {
  const actions = [{ type: 'pointerMove', duration: 0, origin: 'viewport', x: Math.round(x), y: Math.round(y) }];
  if (press) actions.push({ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 });
  await session.request('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }] });
  await session.request('DELETE', '/actions');
}

// What has the keyboard: its role, its accessible label or text, and whether it shows where the keyboard is.
const focused = () =>
  session.execute(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return null;
    const named = e.getAttribute('aria-labelledby');
    return {
      name: e.getAttribute('name'),
      label: named
        ? named.split(' ').map((id) => document.getElementById(id)?.textContent.trim()).join(' ')
        : (e.getAttribute('aria-label') ?? e.textContent.trim()),
      role: e.getAttribute('role') ?? e.tagName.toLowerCase(),
      visible: e.matches(':focus-visible'),
      inDialog: e.closest('[role="dialog"]')?.getAttribute('aria-labelledby') ? document.getElementById(e.closest('[role="dialog"]').getAttribute('aria-labelledby')).textContent : null,
    };
  });

// Presses `key` until `wanted(focus)` holds, at most `most` times; answers the focus reached.
async function tabTo(what, wanted, { key = KEY.TAB, shift = false, most = 30 } = {}) {
  for (let i = 0; i < most; i++) {
    if (shift) await session.pressKeys(KEY.SHIFT, key);
    else await type(key);
    const now = await focused();
    if (now && wanted(now)) return now;
  }
  throw new Error(`${what} not reached with ${most} presses; the focus is on ${JSON.stringify(await focused())}`);
}

// Opens the focused list of choices with Enter and goes down to `value` with the arrows, then chooses it with
// Enter. The options are read to count the presses; nothing else touches them.
async function chooseWithKeys(value) {
  await type(KEY.ENTER);
  await waitFor('the list of choices', () => session.execute(() => document.activeElement?.getAttribute('role') === 'listbox'));
  const values = await waitFor(`"${value}" listed`, async () => {
    const list = await session.execute(() => [...document.activeElement.querySelectorAll('[role="option"]')].map((o) => o.dataset.value));
    return list.includes(value) && list;
  });
  await type(KEY.HOME, ...Array(values.indexOf(value)).fill(KEY.DOWN), KEY.ENTER);
  await waitFor('the list closed', () => session.execute(() => document.querySelector('[role="listbox"]') === null));
}

const shot = async (name) => {
  const folder = process.env.QB_E2E_SCREENSHOTS;
  if (!folder) return;
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, name), await session.screenshot());
};

test('sign in, the first-run guide, find a sound, play it and stop it, with the keyboard alone', async () => {
  await presetPreferences(session, { closeToTray: false, autoStart: false });
  const devices = await invoke(session, 'list_audio_devices');
  const microphone = await microphoneId(session);
  const output = (name) => devices.find((d) => d.kind === 'output' && d.id === `output:${name}`)?.id ?? devices.find((d) => d.kind === 'output' && d.name.includes(name)).id;
  const headphones = output('headphones');
  const cable = output('virtual_cable');

  // The user name field has the keyboard from the start.
  assert.equal((await focused())?.name, 'username');
  await type('zoe', KEY.TAB, ACCOUNTS.zoe, KEY.ENTER);
  await waitStep(session, 'Bienvenue', 30000);

  // The guide starts with the keyboard on "Continuer": Return goes on at once.
  await waitFor('the focus on "Continuer"', async () => (await focused())?.label.startsWith('Continuer'));
  await type(KEY.ENTER);
  await waitStep(session, 'Serveur');
  assert.match((await focused()).label, /^Continuer/);
  await type(KEY.ENTER);
  await waitStep(session, 'Votre installation');
  // "J’utilise un câble virtuel" is the fresh start's profile: its microphone list comes right before the footer.
  await tabTo('the microphone list', (f) => f.label.startsWith('Votre microphone réel'), { shift: true });
  await chooseWithKeys(microphone);
  await tabTo('Continuer', (f) => f.label.startsWith('Continuer'));
  await type(KEY.ENTER);
  await waitStep(session, 'Votre casque');
  await tabTo('the headphones list', (f) => f.label.startsWith('Votre casque ou vos enceintes'), { shift: true });
  await chooseWithKeys(headphones);
  await tabTo('Continuer', (f) => f.label.startsWith('Continuer'));
  await type(KEY.ENTER);
  await waitStep(session, 'Sortie virtuelle');
  await shot('keyboard-guide-virtual-output.png');
  // "Continuer" waits for a choice: the keyboard starts on the list, never on "Retour".
  assert.match((await focused()).label, /^Choisissez votre câble virtuel/);
  await chooseWithKeys(cable);
  await tabTo('Continuer', (f) => f.label.startsWith('Continuer'));
  // The routing is applied (the button waits meanwhile); the next step keeps the focus, visibly, on "Continuer".
  await type(KEY.ENTER);
  await waitStep(session, 'Tester le son');
  const afterRouting = await waitFor('the focus back on "Continuer"', async () => {
    const f = await focused();
    return f?.label.startsWith('Continuer') && f;
  });
  assert.equal(afterRouting.visible, true, 'the focus is shown');
  await shot('keyboard-guide-test-step.png');
  await type(KEY.ENTER);
  await waitStep(session, 'Apparence');
  await type(KEY.ENTER);
  await waitStep(session, 'Terminé');
  assert.equal((await focused())?.label, 'Ouvrir QuillBarrow');
  await type(KEY.ENTER);

  // A first start shows the release notes, which hold the keyboard until closed.
  const notes = await waitFor('the release notes', async () => {
    const f = await focused();
    return f?.inDialog === 'Nouveautés de QuillBarrow' && f;
  }, 30000);
  assert.equal(notes.label, 'C’est parti !');
  await type(KEY.TAB, KEY.TAB, KEY.TAB);
  assert.equal((await focused()).inDialog, 'Nouveautés de QuillBarrow');
  await tabTo('"C’est parti !"', (f) => f.label === 'C’est parti !');
  await type(KEY.ENTER);
  await waitFor('the notes closed', () => session.execute(() => document.querySelector('[role="dialog"]') === null));
  const routing = await invoke(session, 'audio_diagnostics');
  assert.equal(routing.configured, true);

  // Find the sound: Ctrl+F, its name, then Tab to its pad.
  await waitFor('the library', () => session.execute((n) => document.querySelector(`[aria-label="Jouer ${n}"]`) !== null, LONG.name), 30000);
  await session.pressKeys(KEY.CONTROL, 'f');
  assert.equal((await focused()).label, 'Rechercher');
  await type('longue');
  await waitFor('one pad', () => session.execute(() => document.querySelectorAll('.sound-card').length === 1));
  const padFocus = await tabTo(`the pad of "${LONG.name}"`, (f) => f.label === `Jouer ${LONG.name}`);
  assert.equal(padFocus.visible, true);
  await type(KEY.ENTER);
  await waitFor('the sound playing', () => session.execute(() => document.querySelector('.sound-card.playing') !== null));
  await shot('keyboard-playing.png');
  await tabTo('STOP', (f) => f.label === 'STOP', { shift: true });
  await type(KEY.ENTER);
  // The sound lasts a minute: it ends here because STOP was pressed.
  await waitFor('the sound stopped', () => session.execute(() => document.querySelector('.sound-card.playing') === null), 15000);
});

test('the sort list, a pad’s menu and "Mon volume" with the keyboard', async () => {
  // The search of the previous journey is cleared; all pads are back.
  await session.pressKeys(KEY.CONTROL, 'f');
  await session.pressKeys(KEY.CONTROL, 'a');
  await type('\uE003'); // Backspace
  await waitFor('the whole library', () => session.execute(() => document.querySelectorAll('.sound-card').length > 1));

  // The sort list: Enter opens it on the current mode, the arrows move, Enter chooses; the button keeps the focus.
  await tabTo('the sort button', (f) => f.label.startsWith('Nom'));
  await type(KEY.ENTER);
  await waitFor('the sort list', () => session.execute(() => document.activeElement?.getAttribute('aria-label') === 'Trier par'));
  await shot('keyboard-sort-list.png');
  await type(KEY.END, KEY.UP, KEY.ENTER);
  await waitFor('"Ajout récent" chosen', () => session.execute(() => document.querySelector('.sort-label > span:not(.sort-label-spare)')?.textContent === 'Ajout récent'));
  assert.match((await focused()).label, /^Ajout récent/);
  await type(KEY.ENTER, KEY.HOME, KEY.ENTER);
  await waitFor('"Nom" chosen again', () => session.execute(() => document.querySelector('.sort-label > span:not(.sort-label-spare)')?.textContent === 'Nom'));

  // A pad's menu: Enter on "Menu" puts the keyboard on its first item; the arrows reach "Mon volume".
  await tabTo('a pad’s menu button', (f) => f.label === 'Menu');
  const menuOf = await session.execute(() => document.activeElement.closest('.sound-card').getAttribute('aria-label'));
  await type(KEY.ENTER);
  await waitFor('the menu', () => session.execute(() => document.activeElement?.getAttribute('role') === 'menuitem'));
  await tabTo('"Mon volume"', (f) => f.label.startsWith('Mon volume'), { key: KEY.DOWN, most: 6 });
  await type(KEY.ENTER);
  // The dialog has the keyboard: its slider first; Tab goes round its own controls.
  const inside = await waitFor('the dialog', async () => {
    const f = await focused();
    return f?.inDialog === 'Mon volume pour ce son' && f;
  });
  assert.equal(inside.label, 'Mon volume');
  for (let i = 0; i < 6; i++) {
    await type(KEY.TAB);
    assert.equal((await focused())?.inDialog, 'Mon volume pour ce son');
  }
  await shot('keyboard-volume-dialog.png');
  await tabTo('"Annuler"', (f) => f.label === 'Annuler');
  await type(KEY.ENTER);
  await waitFor('the dialog closed', () => session.execute(() => document.querySelector('[role="dialog"]') === null));
  const back = await focused();
  assert.equal(back.label, 'Menu');
  assert.equal(await session.execute(() => document.activeElement.closest('.sound-card').getAttribute('aria-label')), menuOf);
});

test('a sync’s banner waits while the pointer rests on a pad; the click plays that pad', async () => {
  // The member of the journey above, still signed in (signed in here when this test runs alone); the page loaded
  // again without motion (a hovered pad is raised at once). Everything the member has is seen.
  await session.execute((v) => localStorage.setItem('quillbarrow.seen-release', v), readFileSync(join(SOURCE_DIR, 'VERSION'), 'utf8').trim());
  await storePreferences(session, { onboarded: true, animations: false, closeToTray: false, autoStart: false });
  if (await session.execute(() => document.querySelector('form.auth-card') !== null)) await signInThroughForm(session, 'zoe', ACCOUNTS.zoe);
  await waitFor('the pads', () => session.execute((n) => document.querySelector(`[aria-label="Jouer ${n}"]`) !== null, LONG.name), 30000);
  assert.equal(await session.execute(() => document.querySelector('[role="dialog"]') === null), true);
  // The pointer rests on the long sound's pad (still playing when looked at).
  const target = await session.execute((n) => {
    const pad = document.querySelector(`[aria-label="Jouer ${n}"]`);
    const r = pad.querySelector('.sound-info').getBoundingClientRect();
    return { name: pad.getAttribute('aria-label'), x: r.left + r.width / 2, y: r.top + r.height / 2 };
  }, LONG.name);
  await pointer(target.x, target.y);
  const under = () => session.execute((x, y) => document.elementFromPoint(x, y)?.closest('.sound-card')?.getAttribute('aria-label'), target.x, target.y);
  assert.equal(await under(), target.name);

  // Another member adds a sound; the next periodic sync (every 30 s) brings it.
  const max = await signIn('max');
  await max.upload('Trompette', wav(0.5, (t) => 0.4 * Math.sin(2 * Math.PI * 660 * t)));
  await waitFor('the sync', () => session.execute(() => [...document.querySelectorAll('.nav-item')].some((e) => e.textContent.includes('Nouveaux sons'))), 60000, 250);
  assert.equal(await session.execute(() => document.querySelector('.new-sounds-banner') === null), true);
  assert.equal(await under(), target.name);
  await shot('band-waiting.png');
  await pointer(target.x, target.y, true);
  await waitFor(`${target.name} playing`, () => session.execute((n) => document.querySelector(`[aria-label="${n}"]`)?.classList.contains('playing'), target.name));
  await session.execute(() => document.querySelector('.stop-button').click());

  // The pointer leaves for the side bar: the banner takes its place.
  await pointer(100, 500);
  await waitFor('the banner', () => session.execute(() => document.querySelector('.new-sounds-banner') !== null));
  await shot('band-shown.png');
});
