// The whole system on the real executable: a member signs in against the development server, the library is
// synchronised into the verified cache, a click is heard on the virtual cable with the microphone mixed in,
// a phone plays and stops a sound through the LAN remote, the application restarted without a server plays
// from its cache, and signing out silences everything.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { privateEnv, waitFor } from './lib/app.mjs';
import { recorder, strongest, waitContinuous, waitHeard, waitSilent } from './lib/audio.mjs';
import { ACCOUNTS, startDemoWithTone } from './lib/devserver.mjs';
import {
  cacheFiles,
  click,
  invoke,
  microphoneId,
  openApp,
  playSound,
  pressStop,
  signInThroughForm,
  soundNamed,
  stored,
  storePreferences,
  waitAudioReady,
  waitLibraryCached,
} from './lib/page.mjs';
import { openPhone } from './lib/phone.mjs';
import { wav } from '../../tools/dev-server/lib/binary.mjs';

const MIC_HZ = 440; // the sine source "microphone" of scripts/test-env
const BEEP = { name: 'Bip aigu', hz: 1320 }; // a demo sound: 0.4 s at 1320 Hz
const LONG = { name: 'Tonalité longue', hz: 1000 }; // uploaded here: long enough to be stopped while it plays
const ROUTING = {
  onboarded: true,
  monitoringDeviceId: 'output:headphones',
  virtualDeviceId: 'output:virtual_cable',
  closeToTray: false,
  autoStart: false,
};

let dev;
let env;
let session;
let library; // zoe's library as the server answers it
let cable;
let headphones;

before(async () => {
  ({ dev, library } = await startDemoWithTone(LONG));
  env = privateEnv();
  session = await openApp(env);
  cable = recorder('virtual_cable', env.env);
  headphones = recorder('headphones', env.env);
});

after(async () => {
  await cable?.stop();
  await headphones?.stop();
  await session?.quit();
  await dev?.stop();
  env?.cleanup();
});

test('sign-in, synchronised library in the verified cache, a click heard on the virtual cable', async (t) => {
  await storePreferences(session, { ...ROUTING, microphoneId: await microphoneId(session) });
  await signInThroughForm(session, 'zoe', ACCOUNTS.zoe);

  // Every sound of the library lands under "<id>-<checksum>.audio" with exactly those bytes, and nothing else.
  const sounds = await waitLibraryCached(session, library);
  const files = cacheFiles(env.dataDir);
  const expected = Object.fromEntries(library.map((s) => [`${s.id}-${s.checksum}.audio`, s.checksum]));
  assert.deepEqual(files, expected);
  for (const s of library) {
    const mine = sounds.find((x) => x.id === s.id);
    assert.equal(mine.localPath, join(env.dataDir, 'cache', 'audio', `${s.id}-${s.checksum}.audio`));
  }

  await waitAudioReady(session);
  const from = cable.mark();
  const fromHeadphones = headphones.mark();
  const how = await playSound(session, soundNamed(sounds, BEEP.name));
  t.diagnostic(`played through ${how}`);
  await waitHeard(cable, BEEP.hz, from);
  await waitHeard(headphones, BEEP.hz, fromHeadphones);
  // The microphone is mixed into the virtual output, and only there.
  await waitHeard(cable, MIC_HZ, from);
  await waitSilent(headphones, MIC_HZ, 0.5);

  // STOP silences a sound that is still playing.
  const long = soundNamed(sounds, LONG.name);
  const before = cable.mark();
  await playSound(session, long);
  await waitHeard(cable, LONG.hz, before);
  await pressStop(session);
  await waitSilent(cable, LONG.hz);
  await waitSilent(headphones, LONG.hz);
  // The microphone bridge stays live, and reaches the cable whole.
  await waitContinuous(cable, MIC_HZ, cable.mark(), 1.5);
});

test('a sound uploaded with its start trimmed in the page is cached and heard trimmed', async () => {
  // 1 s at 600 Hz, then 2 s at 1100 Hz: the member cuts the first 1.2 s away.
  const bytes = wav(3, (x) => 0.5 * Math.sin(2 * Math.PI * (x < 1 ? 600 : 1100) * x));
  await click(session, 'Ajouter un son', '.nav-item');
  await waitFor('the drop zone', () => session.execute(() => document.querySelector('.upload-drop') !== null));
  await session.execute((b64) => {
    const data = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([data], 'coupe-e2e.wav', { type: 'audio/wav' }));
    document.querySelector('.upload-drop').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, bytes.toString('base64'));
  await waitFor('the decoded file in the trimmer', () =>
    session.execute(() => Number(document.querySelector('input[aria-label="Début de l’extrait"]')?.max) > 2.9),
  );
  await session.execute(() => {
    const start = document.querySelector('input[aria-label="Début de l’extrait"]');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(start, '1.2');
    start.dispatchEvent(new Event('input', { bubbles: true }));
    start.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await click(session, 'Ajouter le son', 'button[type="submit"]');

  const uploaded = await waitFor('the uploaded sound in the cache', async () => {
    const s = (await stored(session)).sounds.find((x) => x.name === 'coupe-e2e');
    return s?.localPath && s;
  }, 30000, 250);
  assert.ok(uploaded.duration > 1.7 && uploaded.duration < 1.9, `trimmed duration ${uploaded.duration}`);
  assert.equal(cacheFiles(env.dataDir)[`${uploaded.id}-${uploaded.checksum}.audio`], uploaded.checksum);

  const from = cable.mark();
  await playSound(session, uploaded);
  await waitHeard(cable, 1100, from);
  await waitSilent(cable, 1100);
  // The cut-away start is never heard: at most the click of the cut (a few hundredths), far below the kept part.
  const kept = strongest(cable.samplesFrom(from), 1100);
  const cut = strongest(cable.samplesFrom(from), 600);
  assert.ok(cut < kept / 5, `600 Hz at ${cut}, 1100 Hz at ${kept}`);
});

test('a phone paired on loopback plays a sound through the remote and stops it', async () => {
  const sounds = (await stored(session)).sounds;
  const long = soundNamed(sounds, LONG.name);
  const beep = soundNamed(sounds, BEEP.name);
  const token = randomBytes(24).toString('hex');
  const slots = Array(20).fill(null);
  slots[0] = long.id;
  slots[1] = beep.id;
  // The member enables the remote with one page holding two sounds.
  await storePreferences(session, { remoteEnabled: true, remoteToken: token, remotePages: [{ id: 'page-1', name: 'Page 1', slots }] });
  await waitFor('the main layout', () => session.execute(() => document.querySelector('.app-shell') !== null), 30000);
  const status = await waitFor('the remote server', async () => {
    const s = await invoke(session, 'remote_status');
    return s.enabled && s.running && s;
  });
  const url = new URL(status.url);
  assert.equal(url.port, '37821');
  await waitAudioReady(session);

  // Whatever the LAN address is, the phone connects to loopback on the remote's port.
  const phone = await openPhone(`http://127.0.0.1:${url.port}/#${token}`);
  try {
    const from = cable.mark();
    await phone.press(LONG.name);
    await waitHeard(cable, LONG.hz, from);
    await phone.stop();
    await waitSilent(cable, LONG.hz);
    const again = cable.mark();
    await phone.press(BEEP.name);
    await waitHeard(cable, BEEP.hz, again);
    assert.deepEqual(phone.blocked, []);
  } finally {
    await phone.close();
  }
});

test('restarted without a server, the application plays from its cache', async () => {
  await dev.stop();
  await session.quit();
  session = await openApp(env);
  await waitFor('the stored member', () => session.execute(() => document.querySelector('.app-shell') !== null), 30000);
  const sounds = (await stored(session)).sounds;
  const long = soundNamed(sounds, LONG.name);
  assert.ok(long.localPath, 'the cached path is kept');
  await waitAudioReady(session);
  const from = cable.mark();
  await playSound(session, long);
  await waitHeard(cable, LONG.hz, from);
  await pressStop(session);
  await waitSilent(cable, LONG.hz);
});

test('signing out silences the audio and shuts the engine down', async () => {
  const sounds = (await stored(session)).sounds;
  const from = cable.mark();
  await playSound(session, soundNamed(sounds, LONG.name));
  await waitHeard(cable, LONG.hz, from);
  await click(session, 'Se déconnecter');
  await waitFor('the sign-in form', () => session.execute(() => document.querySelector('form.auth-card') !== null));
  await waitSilent(cable, LONG.hz);
  await waitSilent(headphones, LONG.hz);
  // The outputs and the microphone bridge are closed: nothing reaches the virtual cable any more.
  await waitSilent(cable, MIC_HZ);
  const d = await invoke(session, 'audio_diagnostics');
  assert.equal(d.configured, false);
  // With nobody signed in, nothing plays.
  const state = await stored(session);
  assert.equal(state.user, null);
});
