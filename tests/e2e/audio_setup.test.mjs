// The audio set-up of a member in the real application, on the sound server of scripts/test-env: the
// first-run guide with the null sinks "headphones" and "virtual_cable" (each test tone is heard on its own
// output's monitor), then the settings' audio tab whose meter follows the sine microphone.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { APP, alive, privateEnv, waitFor } from './lib/app.mjs';
import { startSession } from './lib/webdriver.mjs';

const RATE = 48000;
const TONE_HZ = 660; // the engine's test tone; the microphone is a 440 Hz sine
let env;
let session;

const heading = () => session.execute(() => document.querySelector('h1')?.textContent ?? null);

// A member stored on this computer, not yet through the guide. No server answers, so the page keeps the stored
// member and works offline. The page writes its own state at start (session restore, autostart check): the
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
      if (attempt === 2) throw error;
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
  // The application outlives the driver at times; it would keep the driver's output pipes (and this runner)
  // open, so it is ended here if it is still running.
  const pid = session?.browserPid();
  await session?.quit();
  if (pid && alive(pid)) {
    process.kill(pid, 'SIGTERM');
    await waitFor('the application to end', () => !alive(pid), 5000).catch(() => process.kill(pid, 'SIGKILL'));
  }
  env?.cleanup();
});

async function click(label, selector = 'button') {
  await waitFor(`an enabled "${label}"`, () =>
    session.execute(
      (text, sel) => {
        const b = [...document.querySelectorAll(sel)].find((e) => e.textContent.trim() === text && !e.disabled);
        if (!b) return false;
        b.click();
        return true;
      },
      label,
      selector,
    ),
  );
}

// Chooses `value` in the labelled list, or its first device when `value` is null; answers the value chosen.
async function choose(label, value) {
  return waitFor(`"${value ?? 'a device'}" in "${label}"`, () =>
    session.execute(
      (text, wanted) => {
        const l = [...document.querySelectorAll('label')].find((e) => e.textContent === text);
        const select = l && document.getElementById(l.htmlFor);
        const values = select ? [...select.options].map((o) => o.value).filter((v) => v !== '') : [];
        const v = wanted ?? values[0];
        if (!v || !values.includes(v)) return false;
        Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, v);
        select.dispatchEvent(new Event('change', { bubbles: true }));
        return v;
      },
      label,
      value,
    ),
  );
}

const toastShown = (text) =>
  waitFor(`the message "${text}"`, () =>
    session.execute((t) => [...document.querySelectorAll('.toasts button')].some((b) => b.textContent === t), text),
  );

// Records a sink's monitor (mono, 16-bit) until stopped.
function record(sink) {
  const proc = spawn('parec', ['-d', `${sink}.monitor`, '--raw', '--format=s16le', `--rate=${RATE}`, '--channels=1', '--latency-msec=50'], {
    env: env.env,
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const chunks = [];
  proc.stdout.on('data', (d) => chunks.push(d));
  const ended = new Promise((resolve) => proc.on('exit', resolve));
  return {
    // Resolves once the recording runs (a tenth of a second has arrived).
    ready: () => waitFor(`the recording of ${sink}`, () => chunks.reduce((n, c) => n + c.length, 0) >= RATE / 5),
    async stop() {
      await sleep(300); // the monitor's latency
      proc.kill('SIGTERM');
      await ended;
      const bytes = Buffer.concat(chunks);
      return new Int16Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 2));
    },
  };
}

// The strongest amplitude (0..1) of one frequency over 40 ms Hann-windowed blocks (Goertzel).
function strongest(samples, hz) {
  const n = 1920;
  const coeff = 2 * Math.cos((2 * Math.PI * hz) / RATE);
  let best = 0;
  for (let start = 0; start + n <= samples.length; start += n / 2) {
    let s1 = 0;
    let s2 = 0;
    for (let i = 0; i < n; i += 1) {
      const w = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1));
      const s0 = (w * samples[start + i]) / 32768 + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    best = Math.max(best, (2 * Math.sqrt(Math.max(0, power))) / (n / 2));
  }
  return best;
}

test('the guide routes the devices, and each test tone is heard on its own output', async (t) => {
  assert.equal(await heading(), 'Bienvenue');
  await click('Continuer');
  await click('Continuer');
  assert.equal(await heading(), 'Votre installation');
  // The sine source is the only input (its name is the sound server's own description).
  const microphone = await choose('Votre microphone réel', null);
  assert.match(microphone, /^input:/);
  await click('Continuer');
  await choose('Votre casque ou vos enceintes', 'output:headphones');
  await click('Continuer');
  await choose('Choisissez CABLE Input', 'output:virtual_cable');
  await click('Continuer');
  await waitFor('the test step', async () => (await heading()) === 'Tester le son');

  // Both monitors are recorded through both tests: the headphones' test plays on the headphones only, the
  // virtual output's on the virtual output only.
  const headphones = record('headphones');
  const cable = record('virtual_cable');
  await Promise.all([headphones.ready(), cable.ready()]);
  await click('Tester le casque');
  await toastShown('Le son test a été envoyé dans votre casque.');
  await click('Tester Discord');
  await toastShown('Le son test a été envoyé vers la sortie virtuelle.');
  const [heard, sent] = await Promise.all([headphones.stop(), cable.stop()]);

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

  await click('Continuer');
  await click('Continuer');
  await click('Ouvrir QuillBarrow');
  await waitFor('the main layout', () => session.execute(() => document.querySelector('.app-shell') !== null));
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
