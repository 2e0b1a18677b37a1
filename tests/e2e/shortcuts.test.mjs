// Global shortcuts in the real application, from an empty data folder: the member signs in, goes through the
// first-run guide, records a sound's shortcut in the settings' Shortcuts tab with the keyboard, and hides the
// window; the combination pressed on the X display plays the sound on the virtual cable and the stop shortcut
// (the keypad's 0 by default) stops it, whatever Num Lock and Caps Lock say, once per press even when held.
// Switched off, and after sign-out, the combination plays nothing and reaches the window like any key.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { closeWindow, exitWithin, privateEnv, startApp, visibleWindows, waitFor, xdotool } from './lib/app.mjs';
import { recorder, waitHeard, waitSilent } from './lib/audio.mjs';
import { ACCOUNTS, signIn, startDemoWithTone } from './lib/devserver.mjs';
import { finishGuide, guideToTestStep } from './lib/onboarding.mjs';
import {
  click,
  openApp,
  pointerClick,
  signInThroughForm,
  soundNamed,
  stored,
  toastShown,
  waitAudioReady,
  waitLibraryCached,
} from './lib/page.mjs';
import { assignButton, listenShortcuts as listenIn, present as presentIn, shortcutEvents as eventsIn } from './lib/shortcuts.mjs';
import { startTrayHost } from './lib/tray.mjs';
import { KEYS } from './lib/webdriver.mjs';

const TONE_HZ = 660; // the engine's test tone
const LONG = { name: 'Tonalité longue', hz: 1000 }; // uploaded here: long enough to be stopped while it plays
const SHORTCUT = 'CTRL+SHIFT+K';
// The same combinations as X key symbols. KP_Insert is the keypad's 0 key by its first symbol, which xdotool
// presses as it is; asked for KP_0 it would toggle Num Lock to reach the key's second symbol.
const X_SHORTCUT = 'ctrl+shift+k';
const X_STOP = 'KP_Insert';

let dev;
let env;
let session;
let tray;
let library;
let cable;

before(async () => {
  ({ dev, library } = await startDemoWithTone(LONG));
  env = privateEnv();
  // A desktop with a tray: closing the window hides it there.
  tray = await startTrayHost(env.env);
  session = await openApp(env);
  cable = recorder('virtual_cable', env.env);
});

after(async () => {
  await cable?.stop();
  await session?.quit();
  await tray?.stop();
  await dev?.stop();
  env?.cleanup();
});

const present = (selector) => presentIn(session, selector);
const listenShortcuts = () => listenIn(session);
const shortcutEvents = () => eventsIn(session);

// Focuses the window on the X display and records the keys that reach the page from now on, as
// "CTRL+SHIFT+<code>". Answers whether a key was seen.
async function focusAndListenKeys() {
  const [windowId] = await visibleWindows(session.browserPid());
  await xdotool(['windowfocus', '--sync', windowId]);
  await session.execute(() => {
    window.__e2eKeys = [];
    if (window.__e2eKeysListening) return;
    window.__e2eKeysListening = true;
    window.addEventListener('keydown', (e) => window.__e2eKeys.push(`${e.ctrlKey ? 'CTRL+' : ''}${e.shiftKey ? 'SHIFT+' : ''}${e.code}`));
  });
  return (code) => session.execute((c) => window.__e2eKeys.includes(c), code);
}

// Presses the combination on the X display until the page receives it: no grab holds it any more. (The
// shortcuts are released a moment after the change that asks for it.)
async function waitKeysReturned() {
  const seen = await focusAndListenKeys();
  await waitFor('the combination in the page', async () => {
    await xdotool(['key', X_SHORTCUT]);
    await sleep(200);
    return seen('CTRL+SHIFT+KeyK');
  });
  return seen;
}

// Nothing grabs the combinations: they reach the page, no shortcut event comes, nothing plays.
async function assertReleased(seen) {
  await listenShortcuts();
  await session.execute(() => (window.__e2eKeys = []));
  await xdotool(['key', X_SHORTCUT]);
  await xdotool(['key', X_STOP]);
  await waitFor('both keys in the page', async () => (await seen('CTRL+SHIFT+KeyK')) && seen('Numpad0'));
  await waitSilent(cable, LONG.hz);
  assert.deepEqual(await shortcutEvents(), []);
}

test('from an empty data folder the member signs in and goes through the first-run guide', async () => {
  assert.equal((await stored(session))?.user ?? null, null);
  await signInThroughForm(session, 'zoe', ACCOUNTS.zoe, 'guide');
  await guideToTestStep(session, { monitoring: 'output:headphones', virtual: 'output:virtual_cable' });
  // The routing applied on leaving the virtual output's step reaches the virtual cable.
  const from = cable.mark();
  await click(session, 'Tester Discord');
  await toastShown(session, 'Le son test a été envoyé vers la sortie virtuelle.');
  await waitHeard(cable, TONE_HZ, from);
  await finishGuide(session);
  // A first start shows the running version's notes; the member closes them.
  await click(session, 'C’est parti !');
  await waitFor('the notes closed', async () => !(await session.execute(() => document.querySelector('.modal-backdrop') !== null)));

  const { preferences } = await stored(session);
  assert.equal(preferences.onboarded, true);
  assert.equal(preferences.monitoringDeviceId, 'output:headphones');
  assert.equal(preferences.virtualDeviceId, 'output:virtual_cable');
  assert.equal(preferences.stopShortcut, 'NUMPAD0');
  await waitLibraryCached(session, library);
  await waitAudioReady(session);
});

test('a shortcut recorded in the Shortcuts tab plays its sound with the window hidden; the stop shortcut stops it', async (t) => {
  await click(session, 'Paramètres', '.nav-item');
  await click(session, 'Raccourcis', '.settings-nav-item');
  assert.ok(await present(assignButton('Arrêter tous les sons', 'NUMPAD0')), 'the stop shortcut by default');

  // The member clicks the sound's button and presses Control, Shift and K in the page.
  await pointerClick(session, assignButton(LONG.name, 'Assigner'));
  const recording = assignButton(LONG.name, 'Appuyez sur les touches…');
  await waitFor('the recording row', () => session.execute((s) => document.activeElement?.matches(s) ?? false, recording));
  await session.pressKeys(KEYS.CONTROL, KEYS.SHIFT, 'k');
  await toastShown(session, 'Raccourci prêt.');
  await waitFor(`${SHORTCUT} on the button`, () => present(assignButton(LONG.name, SHORTCUT)));
  assert.equal(await present('.busy-overlay'), false);
  // Saved for the member on the server.
  const saved = soundNamed((await (await signIn('zoe')).library()).sounds, LONG.name);
  assert.equal(saved.shortcut, SHORTCUT);

  await waitFor('the toasts gone', async () => !(await present('.toasts button')), 10000);
  const png = await session.screenshot();
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  if (process.env.QB_E2E_SCREENSHOTS) {
    mkdirSync(process.env.QB_E2E_SCREENSHOTS, { recursive: true });
    writeFileSync(join(process.env.QB_E2E_SCREENSHOTS, 'shortcuts-tab.png'), png);
  }

  // Closed to the tray: the window is gone from the screen, no window of the application has the focus.
  const pid = session.browserPid();
  const [windowId] = await visibleWindows(pid);
  await listenShortcuts();
  await closeWindow(windowId);
  await waitFor('the hidden window', async () => (await visibleWindows(pid)).length === 0);

  // With the lock keys as they are, then with Num Lock toggled, then Caps Lock: the grabs hold whatever the
  // lock keys say.
  const locks = [null, 'Num_Lock', 'Caps_Lock'];
  for (const lock of locks) {
    if (lock) await xdotool(['key', lock]);
    try {
      const from = cable.mark();
      await xdotool(['key', X_SHORTCUT]);
      await waitHeard(cable, LONG.hz, from);
      await xdotool(['key', X_STOP]);
      await waitSilent(cable, LONG.hz);
    } finally {
      if (lock) await xdotool(['key', lock]);
    }
    t.diagnostic(`${lock ?? 'lock keys as they are'}: played and stopped`);
  }
  // One press and one release per physical press.
  const press = [`${SHORTCUT} Pressed`, `${SHORTCUT} Released`, 'NUMPAD0 Pressed', 'NUMPAD0 Released'];
  assert.deepEqual(await shortcutEvents(), locks.flatMap(() => press));

  // Held down, the key repeats on the display (Xvfb repeats a held key about 16 times a second); the shortcut
  // still fires once, and the sound is not started again and again.
  await listenShortcuts();
  const from = cable.mark();
  await xdotool(['keydown', X_SHORTCUT]);
  await sleep(1500);
  await xdotool(['keyup', X_SHORTCUT]);
  await waitHeard(cable, LONG.hz, from);
  await xdotool(['key', X_STOP]);
  await waitSilent(cable, LONG.hz);
  assert.deepEqual(await shortcutEvents(), press);

  // A second start brings the window back.
  const second = startApp(env.env);
  assert.deepEqual(await exitWithin(second), { code: 0, signal: null });
  await waitFor('the window shown again', async () => (await visibleWindows(pid)).length === 1);
});

test('switched off, the shortcuts give the keys back; switched on, they play and stop again', async () => {
  const toggle = 'button[role="switch"][aria-label="Activer les raccourcis globaux"]';
  await pointerClick(session, toggle);
  await waitFor('the dimmed list', () => present('.shortcut-list.disabled'));
  await assertReleased(await waitKeysReturned());

  await pointerClick(session, toggle);
  await waitFor('the list usable again', () => present('.shortcut-list:not(.disabled)'));
  // Registered again a moment later: the first press that the shortcut takes plays the sound.
  const from = cable.mark();
  await listenShortcuts();
  await waitFor('the shortcut registered again', async () => {
    await xdotool(['key', X_SHORTCUT]);
    await sleep(200);
    return (await shortcutEvents()).includes(`${SHORTCUT} Pressed`);
  });
  await waitHeard(cable, LONG.hz, from);
  await xdotool(['key', X_STOP]);
  await waitSilent(cable, LONG.hz);
});

test('restarted, the member’s shortcut works again without the window ever being used', async () => {
  await session.quit();
  session = await openApp(env);
  await waitFor('the stored member', () => present('.app-shell'), 30000);
  await waitAudioReady(session);
  const pid = session.browserPid();
  const [windowId] = await visibleWindows(pid);
  await closeWindow(windowId);
  await waitFor('the hidden window', async () => (await visibleWindows(pid)).length === 0);
  await listenShortcuts();
  const from = cable.mark();
  await xdotool(['key', X_SHORTCUT]);
  await waitHeard(cable, LONG.hz, from);
  await xdotool(['key', X_STOP]);
  await waitSilent(cable, LONG.hz);
  assert.deepEqual(await shortcutEvents(), [`${SHORTCUT} Pressed`, `${SHORTCUT} Released`, 'NUMPAD0 Pressed', 'NUMPAD0 Released']);

  const second = startApp(env.env);
  assert.deepEqual(await exitWithin(second), { code: 0, signal: null });
  await waitFor('the window shown again', async () => (await visibleWindows(pid)).length === 1);
  await click(session, 'Paramètres', '.nav-item');
});

test('signed out, the combination plays nothing and reaches the window like any key', async () => {
  await click(session, 'Compte', '.settings-nav-item');
  await click(session, 'Déconnexion');
  await waitFor('the sign-in form', () => present('form.auth-card'));
  assert.equal((await stored(session)).user, null);
  await assertReleased(await waitKeysReturned());
  const d = await session.executeAsync(() => window.__QB__.invoke('audio_diagnostics'));
  assert.equal(d.value.configured, false);
});
