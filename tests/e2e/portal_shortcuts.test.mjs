// Global shortcuts through the desktop portal, as in a Wayland session: the real xdg-desktop-portal service on a
// bus of the test's own, with our desktop side of its global shortcuts (lib/portal.mjs) standing in for the
// desktop. The member signs in, goes through the first-run guide and records a sound's shortcut in the settings;
// the application binds it and the stop shortcut through the portal with their preferred triggers; the desktop
// activating the shortcut plays the sound on the virtual cable and activating the stop shortcut stops it. The
// desktop binding another trigger shows that trigger in the settings; a refused combination is refused to the
// page; the portal going away and coming back gets a new session with the shortcuts bound again.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeWindow, privateEnv, visibleWindows, waitFor } from './lib/app.mjs';
import { recorder, waitHeard, waitSilent } from './lib/audio.mjs';
import { ACCOUNTS, startDemoWithTone } from './lib/devserver.mjs';
import { finishGuide, guideToTestStep } from './lib/onboarding.mjs';
import { click, openApp, pointerClick, signInThroughForm, toastShown, waitAudioReady, waitLibraryCached } from './lib/page.mjs';
import { startPortal } from './lib/portal.mjs';
import { assignButton, listenShortcuts as listenIn, present as presentIn, shortcutEvents as eventsIn } from './lib/shortcuts.mjs';
import { startTrayHost } from './lib/tray.mjs';
import { KEYS } from './lib/webdriver.mjs';

const LONG = { name: 'Tonalité longue', hz: 1000 };
const SHORTCUT = 'CTRL+SHIFT+K';
const STOP = 'NUMPAD0';
// What the page hears of one press of each on the desktop.
const PRESSES = [`${SHORTCUT} Pressed`, `${SHORTCUT} Released`, `${STOP} Pressed`, `${STOP} Released`];

let dev;
let portal;
let env;
let session;
let tray;
let library;
let cable;

before(async () => {
  ({ dev, library } = await startDemoWithTone(LONG));
  portal = await startPortal();
  env = privateEnv(portal.env);
  // A desktop with a tray (on the portal's bus): closing the window hides it there.
  tray = await startTrayHost(env.env);
  session = await openApp(env);
  cable = recorder('virtual_cable', env.env);
});

after(async () => {
  await cable?.stop();
  await session?.quit();
  await tray?.stop();
  await portal?.stop();
  await dev?.stop();
  env?.cleanup();
});

const present = (selector) => presentIn(session, selector);
const listenShortcuts = () => listenIn(session);
const shortcutEvents = () => eventsIn(session);

// The binding the portal last asked of the desktop, from `from` on, once it holds every id of `ids`.
const waitBound = (ids, from = 0) =>
  portal.waitEvent(
    `a binding of ${ids.join(', ')}`,
    (e) => e.event === 'bound' && ids.every((id) => e.shortcuts.some((s) => s.id === id)),
    from,
  );

// The desktop presses and lets go of a shortcut; the sound plays (or stops) on the virtual cable.
async function pressOnDesktop(id) {
  const from = portal.mark();
  portal.send({ cmd: 'activate', id });
  await portal.waitEvent(`${id} activated`, (e) => e.event === 'activate' && e.id === id && e.sessions === 1, from);
  portal.send({ cmd: 'deactivate', id });
}

async function playAndStop() {
  const from = cable.mark();
  await pressOnDesktop(SHORTCUT);
  await waitHeard(cable, LONG.hz, from);
  await pressOnDesktop(STOP);
  await waitSilent(cable, LONG.hz);
}

test('signed in with a shortcut recorded in the settings, the desktop’s activations play and stop the sound', async () => {
  await signInThroughForm(session, 'zoe', ACCOUNTS.zoe, 'guide');
  await guideToTestStep(session, { monitoring: 'output:headphones', virtual: 'output:virtual_cable' });
  await finishGuide(session);
  await click(session, 'C’est parti !');
  await waitFor('the notes closed', async () => !(await present('.modal-backdrop')));
  await waitLibraryCached(session, library);
  await waitAudioReady(session);

  await click(session, 'Paramètres', '.nav-item');
  await click(session, 'Raccourcis', '.settings-nav-item');
  const from = portal.mark();
  await pointerClick(session, assignButton(LONG.name, 'Assigner'));
  const recording = assignButton(LONG.name, 'Appuyez sur les touches…');
  await waitFor('the recording row', () => session.execute((s) => document.activeElement?.matches(s) ?? false, recording));
  await session.pressKeys(KEYS.CONTROL, KEYS.SHIFT, 'k');
  await toastShown(session, 'Raccourci prêt.');

  // Both shortcuts bound at once, each with its preferred trigger in the portal's form.
  const bound = await waitBound([SHORTCUT, STOP], from);
  assert.deepEqual(
    bound.shortcuts.map((s) => [s.id, s.preferred_trigger]).sort(),
    [[SHORTCUT, 'CTRL+SHIFT+k'], [STOP, 'KP_0']],
  );

  const pid = session.browserPid();
  const [windowId] = await visibleWindows(pid);
  await listenShortcuts();
  await closeWindow(windowId);
  await waitFor('the hidden window', async () => (await visibleWindows(pid)).length === 0);
  await playAndStop();
  assert.deepEqual(await shortcutEvents(), PRESSES);
});

test('the desktop binding another trigger shows it in the settings', async () => {
  portal.send({ cmd: 'assign', id: SHORTCUT, trigger: 'Ctrl+Alt+P' });
  await waitFor('the bound trigger on the button', () => present(assignButton(LONG.name, 'Ctrl+Alt+P')));
  // The sound is still recorded with its own combination.
  await playAndStop();
});

test('a combination the desktop refuses, or that is already registered, is refused to the page', async () => {
  portal.send({ cmd: 'refuse', id: 'CTRL+F8' });
  await portal.waitEvent('the refusal armed', (e) => e.event === 'refusing');
  const cases = [
    { shortcut: 'ctrl+f8', error: 'CTRL+F8 is already in use by another program' },
    { shortcut: 'ctrl + shift + k', error: 'CTRL+SHIFT+K is already registered' },
    { shortcut: 'CTRL+NOPE', error: 'unknown key NOPE' },
  ];
  for (const { shortcut, error } of cases) {
    const answer = await session.executeAsync((s) => window.__QB__.invoke('global-shortcut:register', { shortcut: s }), shortcut);
    assert.ok(String(answer.rejected).includes(error), `${shortcut}: ${JSON.stringify(answer)}`);
  }
  // The refusal took nothing away.
  await playAndStop();
});

test('the portal going away and coming back gets a new session with the shortcuts bound again', async () => {
  await portal.stopService();
  const from = portal.mark();
  await portal.startService();
  await portal.waitEvent('a new session', (e) => e.event === 'session', from);
  await waitBound([SHORTCUT, STOP], from);
  await listenShortcuts();
  await playAndStop();
  assert.deepEqual(await shortcutEvents(), PRESSES);
});
