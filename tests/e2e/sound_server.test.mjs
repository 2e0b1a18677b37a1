// The sound server stopped under the running application (scripts/test-env --sound-server stop: only the server
// of this test environment), then started again: a click says that the sound server cannot be reached instead of
// looking accepted, the first-run guide shows its no-device note and no transport words, and once the server is
// back the health check configures the devices again and a click is heard on the virtual cable.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { privateEnv, SOURCE_DIR, waitFor } from './lib/app.mjs';
import { recorder, waitHeard } from './lib/audio.mjs';
import { ACCOUNTS, signIn, startDevServer } from './lib/devserver.mjs';
import { heading, waitStep } from './lib/onboarding.mjs';
import {
  click,
  openApp,
  playSound,
  presetPreferences,
  signInThroughForm,
  soundNamed,
  storePreferences,
  toastShown,
  waitAudioReady,
  waitLibraryCached,
} from './lib/page.mjs';

const BEEP = { name: 'Bip aigu', hz: 1320 }; // a demo sound: 0.4 s at 1320 Hz
const SERVER_GONE = 'Le serveur de son est injoignable. Vérifiez qu’il fonctionne puis réessayez.';
const NO_DEVICE = 'Aucun périphérique détecté. Vérifiez le serveur de son puis actualisez à l’étape précédente.';
// What the sound server's client library says in English: never shown to the member.
const TRANSPORT_WORDS = /connection|refused|terminated/i;

const run = promisify(execFile);
let stopped = false;
// Stops or starts again the sound server of this test environment (never another one).
async function soundServer(action) {
  await run(join(SOURCE_DIR, 'scripts/test-env'), ['--sound-server', action], { env: process.env, timeout: 60000 });
  stopped = action === 'stop';
}

let dev;
let env;
let session;
let sounds;

before(async () => {
  dev = await startDevServer('demo');
  env = privateEnv();
  session = await openApp(env);
  await presetPreferences(session, {
    onboarded: true,
    microphoneId: 'disabled',
    monitoringDeviceId: 'output:headphones',
    virtualDeviceId: 'output:virtual_cable',
    closeToTray: false,
    autoStart: false,
  });
  await signInThroughForm(session, 'zoe', ACCOUNTS.zoe);
  const library = (await (await signIn('zoe')).library()).sounds;
  sounds = await waitLibraryCached(session, library);
  await waitAudioReady(session);
});

after(async () => {
  if (stopped) await soundServer('start').catch((e) => console.error(`the sound server could not be started again: ${e.message}`));
  await session?.quit();
  await dev?.stop();
  env?.cleanup();
});

// Everything the page shows: its text and its messages.
const shown = () => session.execute(() => document.body.innerText);

test('a click with the sound server stopped says so; with the server back, the click is heard', async () => {
  const beep = soundNamed(sounds, BEEP.name);
  await soundServer('stop');
  // Once the engine has seen the server go (its open outputs learn it from their connection a moment later), a
  // play through the bridge, as every trigger plays (pad, shortcut, phone), is refused with the server's text.
  const refusals = [];
  await waitFor('a play refused with the sound server\'s text', () =>
    playSound(session, beep, { settled: true }).then(
      () => false,
      (e) => {
        refusals.push(e.message);
        return e.message.includes(SERVER_GONE);
      },
    ),
  20000, 100).catch((e) => {
    throw new Error(`${e.message}; refusals: ${JSON.stringify([...new Set(refusals)])}`);
  });

  // A pad's click: the failure is shown, and the pad does not show as playing.
  await playSound(session, beep);
  await toastShown(session, SERVER_GONE);
  assert.equal(await session.execute(() => document.querySelector('.sound-card.playing')), null);
  assert.doesNotMatch(await shown(), TRANSPORT_WORDS);

  // Back: the health check configures the devices again on its own, and the click is heard.
  await soundServer('start');
  await waitAudioReady(session);
  const cable = recorder('virtual_cable', env.env);
  try {
    const from = cable.mark();
    await playSound(session, beep);
    await waitHeard(cable, BEEP.hz, from);
  } finally {
    await cable.stop();
  }
});

test('the first-run guide without a sound server shows its no-device note, in words a member reads', async () => {
  await soundServer('stop');
  await storePreferences(session, { onboarded: false });
  await waitStep(session, 'Bienvenue');
  // The device list cannot be read: the guide says why, not the client library's words.
  await toastShown(session, SERVER_GONE);
  await click(session, 'Continuer');
  await waitStep(session, 'Serveur');
  await click(session, 'Actualiser les périphériques');
  await toastShown(session, SERVER_GONE);
  await click(session, 'Continuer');
  await waitStep(session, 'Votre installation');
  await click(session, 'Continuer');
  await waitStep(session, 'Votre casque');
  await waitFor('the no-device note', async () => (await shown()).includes(NO_DEVICE));
  assert.doesNotMatch(await shown(), TRANSPORT_WORDS, `the guide shows: ${await heading(session)}`);
  await soundServer('start');
});
