// The audio set-up of a member in the real application, on the sound server of scripts/test-env: the
// first-run guide with the null sinks "headphones" and "virtual_cable" (each test tone is heard on its own
// output's monitor), then the settings' audio tab whose meter follows the sine microphone.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { APP, privateEnv, waitFor } from './lib/app.mjs';
import { RATE, recorder, strongest } from './lib/audio.mjs';
import { finishGuide, guideToTestStep, heading as stepTitle } from './lib/onboarding.mjs';
import { click as clickIn, toastShown as toastIn } from './lib/page.mjs';
import { startSession } from './lib/webdriver.mjs';

const TONE_HZ = 660; // the engine's test tone; the microphone is a 440 Hz sine
let env;
let session;

const heading = () => stepTitle(session);
const click = (label, selector) => clickIn(session, label, selector);
const toastShown = (text) => toastIn(session, text);

// A member stored on this computer, not yet through the guide. No server answers (a development build speaks to
// http://localhost:8080/api; a server running there would refuse the made-up token and sign the member out), so
// the page keeps the stored member and works offline. The page writes its own state at start (session restore, autostart check): the
// record is laid down once it has settled, and again if a late write of the page replaced it.
async function seedMember() {
  for (let attempt = 0; ; attempt += 1) {
    await session.execute(() => {
      const user = { id: 1, username: 'zoe', displayName: 'Zoé', role: 'user', active: true };
      const preferences = { onboarded: false, shortcutsEnabled: false, autoStart: false };
      localStorage.setItem('quillbarrow.token', 'e2e-token');
      localStorage.setItem('quillbarrow.preferences', JSON.stringify({ state: { user, sounds: [], preferences }, version: 0 }));
      setTimeout(() => location.reload(), 0);
    });
    try {
      await waitFor('the guide', async () => (await heading()) === 'Bienvenue', 10000);
      return;
    } catch (error) {
      const shown = await session.execute(() => [document.querySelector('h1')?.textContent, localStorage.getItem('quillbarrow.preferences')?.slice(0, 300)]);
      if (attempt === 2) throw new Error(`${error.message}: ${JSON.stringify(shown)}`);
    }
  }
}

before(async () => {
  env = privateEnv();
  session = await startSession({ binary: APP, env: env.env });
  await waitFor('the sign-in page', () =>
    session.execute(() => [...document.querySelectorAll('button')].some((b) => b.textContent === 'Se connecter')),
  );
  await sleep(1000);
  await seedMember();
});

after(async () => {
  await session?.quit();
  env?.cleanup();
});

test('the guide routes the devices, and each test tone is heard on its own output', async (t) => {
  assert.equal(await heading(), 'Bienvenue', await session.execute(() => document.body.innerText.slice(0, 200)));
  // The sine source is the only input (its name is the sound server's own description).
  const microphone = await guideToTestStep(session, { monitoring: 'output:headphones', virtual: 'output:virtual_cable' });
  assert.match(microphone, /^input:/);

  // Both monitors are recorded through both tests: the headphones' test plays on the headphones only, the
  // virtual output's on the virtual output only.
  const headphones = recorder('headphones', env.env);
  const cable = recorder('virtual_cable', env.env);
  try {
    await waitFor('the recordings', () => headphones.mark() >= RATE / 5 && cable.mark() >= RATE / 5);
    await click('Tester le casque');
    await toastShown('Le son test a été envoyé dans votre casque.');
    await click('Tester Discord');
    await toastShown('Le son test a été envoyé vers la sortie virtuelle.');
    await sleep(300); // the monitors' latency
  } finally {
    await Promise.all([headphones.stop(), cable.stop()]);
  }
  const heard = headphones.samplesFrom(0);
  const sent = cable.samplesFrom(0);

  t.diagnostic(
    `660 Hz: headphones ${strongest(heard, TONE_HZ).toFixed(3)}, virtual_cable ${strongest(sent, TONE_HZ).toFixed(3)}; ` +
      `440 Hz: headphones ${strongest(heard, 440).toFixed(3)}, virtual_cable ${strongest(sent, 440).toFixed(3)}`,
  );
  assert.ok(heard.length > RATE / 10 && sent.length > RATE / 10, `recorded ${heard.length} and ${sent.length} samples`);
  assert.ok(strongest(heard, TONE_HZ) > 0.05, `test tone on headphones: ${strongest(heard, TONE_HZ)}`);
  assert.ok(strongest(sent, TONE_HZ) > 0.05, `test tone on virtual_cable: ${strongest(sent, TONE_HZ)}`);
  // The microphone is mixed into the virtual output only.
  assert.ok(strongest(sent, 440) > 0.05, `microphone on virtual_cable: ${strongest(sent, 440)}`);
  // (the test tone's abrupt edges leak a little energy into every frequency)
  assert.ok(strongest(heard, 440) < strongest(sent, 440) / 10, `microphone on headphones: ${strongest(heard, 440)}`);

  await finishGuide(session);
});

test('the audio tab’s meter follows the microphone', async (t) => {
  await click('Paramètres', '.nav-item');
  await click('Audio', '.settings-nav-item');
  const width = await waitFor('a moving meter', () =>
    session.execute(() => {
      const w = document.querySelector('.mic-meter-bar')?.style.width ?? '0%';
      return w !== '0%' ? w : null;
    }),
  );
  t.diagnostic(`meter at ${width}`);
  assert.match(width, /^\d+%$/);
  assert.ok(Number.parseInt(width, 10) > 5, `meter at ${width}`);
  const chips = await session.execute(() => [...document.querySelectorAll('.health')].map((c) => c.className));
  assert.deepEqual(chips, ['health ok', 'health ok', 'health ok', 'health ok']);
});
