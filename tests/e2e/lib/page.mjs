// What a member does in the application's page, through WebDriver: the stored preferences, the sign-in form,
// buttons found by their text or label, and the persisted store read back.
import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { APP, waitFor } from './app.mjs';
import { startSession } from './webdriver.mjs';

export const STORE_KEY = 'quillbarrow.preferences';

// Starts the application under WebDriver and waits until its page has mounted with the bridge in place.
// `binary` replaces the executable the driver starts (a wrapper around it, for example).
export async function openApp(env, { binary = APP } = {}) {
  const session = await startSession({ binary, env: env.env });
  try {
    await waitFor(
      'the page',
      () =>
        session.execute(
          () => typeof window.__QB__?.invoke === 'function' && (document.getElementById('root')?.childElementCount ?? 0) > 0,
        ),
      60000,
    );
  } catch (e) {
    await session.quit();
    throw e;
  }
  return session;
}

// The page writes its stored record a moment after a change; the page hiding writes what waits at once.
// The persisted store's state, with every change the page made written.
export async function stored(session) {
  const text = await session.execute((key) => {
    window.dispatchEvent(new Event('pagehide'));
    return localStorage.getItem(key);
  }, STORE_KEY);
  return text ? JSON.parse(text).state : null;
}

// Replaces the stored preferences (keeping the rest of the stored state) and reloads the page, so the store
// starts from them. Used before the first sign-in: the guide is marked as done and the devices chosen.
export async function storePreferences(session, preferences) {
  await session.execute(
    (key, prefs) => {
      window.dispatchEvent(new Event('pagehide')); // what the page still had to write goes first
      const old = JSON.parse(localStorage.getItem(key) ?? 'null');
      const state = { ...(old?.state ?? {}), preferences: { ...(old?.state?.preferences ?? {}), ...prefs } };
      localStorage.setItem(key, JSON.stringify({ state, version: 0 }));
      window.__e2eOldDocument = true;
      location.reload();
    },
    STORE_KEY,
    preferences,
  );
  // The old document answers until the new one replaces it: wait for a document without the mark.
  await waitFor('the reloaded page', () =>
    session
      .execute(() => !window.__e2eOldDocument && document.readyState === 'complete' && (document.getElementById('root')?.childElementCount ?? 0) > 0)
      .catch(() => false),
  );
}

// Before the first sign-in: once the page has settled on the sign-in form (its start-up writes the stored record
// too, and on a busy machine can do so after a first reload), lays `preferences` down again until the reloaded
// page reads them back.
export async function presetPreferences(session, preferences) {
  await waitFor('the sign-in form', () => session.execute(() => document.querySelector('form.auth-card') !== null), 60000);
  await waitFor('the stored preferences', async () => {
    await storePreferences(session, preferences);
    const now = (await stored(session))?.preferences ?? {};
    return Object.entries(preferences).every(([k, v]) => JSON.stringify(now[k]) === JSON.stringify(v));
  }, 60000, 500);
}

// Starts the application under WebDriver for a member past the first-run guide, signed out: the running version's
// release notes counted as seen (their dialog would lie over the page), the test environment's outputs chosen
// (and its sine microphone, unless `microphone` is false), close-to-tray and autostart off, then `preferences`.
export async function openPastGuide(env, preferences = {}, { microphone = true } = {}) {
  const session = await openApp(env);
  const version = readFileSync(join(new URL('../../..', import.meta.url).pathname, 'VERSION'), 'utf8').trim();
  await session.execute((v) => localStorage.setItem('quillbarrow.seen-release', v), version);
  await presetPreferences(session, {
    onboarded: true,
    monitoringDeviceId: 'output:headphones',
    virtualDeviceId: 'output:virtual_cable',
    ...(microphone ? { microphoneId: await microphoneId(session) } : {}),
    closeToTray: false,
    autoStart: false,
    ...preferences,
  });
  return session;
}

// Clicks the first enabled element matching `selector` whose text or aria-label is `label`.
export function click(session, label, selector = 'button') {
  return waitFor(`an enabled "${label}"`, () =>
    session.execute(
      (text, sel) => {
        const e = [...document.querySelectorAll(sel)].find(
          (x) => !x.disabled && (x.textContent.trim() === text || x.getAttribute('aria-label') === text),
        );
        if (!e) return false;
        e.click();
        return true;
      },
      label,
      selector,
    ),
  );
}

// Clicks the element matching `css` with the pointer, through WebDriver, after scrolling it to the middle of
// its scrolling area. While something lies over it (a toast goes away after a few seconds), the driver refuses
// the click without clicking anything, and the member waits.
export async function pointerClick(session, css) {
  const element = await session.findElement(css);
  await session.execute((s) => document.querySelector(s).scrollIntoView({ block: 'center' }), css);
  let refusal;
  await waitFor(`a click on ${css}`, () =>
    session.clickElement(element).then(
      () => true,
      (e) => {
        if (!/click intercepted/.test(e.message)) throw e;
        refusal = e;
        return false;
      },
    ),
  ).catch((e) => {
    throw refusal ?? e;
  });
}

// Waits until the toast list shows `text`.
export const toastShown = (session, text) =>
  waitFor(`the message "${text}"`, () =>
    session.execute((t) => [...document.querySelectorAll('.toasts button')].some((b) => b.textContent === t), text),
  );

// Signs in through the real form, as a member types it, and waits for the main layout (`then` 'guide': for
// the first-run guide of a member not yet through it).
export async function signInThroughForm(session, username, password, then = 'main') {
  await waitFor('the sign-in form', () => session.execute(() => document.querySelector('form.auth-card') !== null));
  await session.execute(
    (u, p) => {
      const set = (name, value) => {
        const input = document.querySelector(`input[name="${name}"]`);
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
        input.dispatchEvent(new Event('input', { bubbles: true }));
      };
      set('username', u);
      set('password', p);
      document.querySelector('form.auth-card button[type="submit"]').click();
    },
    username,
    password,
  );
  const shown = then === 'guide' ? '.onboarding' : '.app-shell';
  await waitFor(`the ${then === 'guide' ? 'first-run guide' : 'main layout'}`, () => session.execute((sel) => document.querySelector(sel) !== null, shown), 30000).catch(async (e) => {
    const page = await session.execute(() => document.getElementById('root')?.innerText.slice(0, 300));
    throw new Error(`${e.message}; the page shows: ${JSON.stringify(page)}`);
  });
}

// The sound of that name in a list of sounds.
export function soundNamed(sounds, name) {
  const s = sounds.find((x) => x.name === name);
  if (!s) throw new Error(`"${name}" is not in the library`);
  return s;
}

// Whether the library grid shows play pads ("Jouer <name>").
export const hasPads = (session) => session.execute(() => document.querySelector('[aria-label^="Jouer "]') !== null);

// Plays a sound as a member does: its pad when the grid shows one; otherwise the same native calls the page
// makes for a click (the file cached first when the stored sound has no path, then played at full volume).
// With `settled`, always the native calls: the promise ends once the play was answered or refused, so no
// play is still on its way when the caller goes on (a pad's click returns before its play reaches the
// native side).
export async function playSound(session, sound, { settled = false } = {}) {
  if (!settled && (await hasPads(session))) {
    await click(session, `Jouer ${sound.name}`, '[aria-label^="Jouer "]');
    return 'pad';
  }
  const r = await session.executeAsync(async (s) => {
    let path = s.localPath;
    if (!path) {
      path = await window.__QB__.invoke('cache_sound', {
        soundId: s.id,
        url: `http://localhost:8080/api/sounds/${s.id}/file`,
        token: localStorage.getItem('quillbarrow.token'),
        checksum: s.checksum,
      });
    }
    return window.__QB__.invoke('play_sound', { request: { soundId: s.id, path, volume: 1, preview: false, monitoring: true } });
  }, sound);
  if (r.rejected !== undefined) throw new Error(`play: ${JSON.stringify(r.rejected)}`);
  return 'bridge';
}

export const pressStop = (session) => click(session, 'STOP', '.stop-button');

export async function invoke(session, command, args = {}) {
  const r = await session.executeAsync((c, a) => window.__QB__.invoke(c, a), command, args);
  if (r.rejected !== undefined) throw new Error(`${command}: ${JSON.stringify(r.rejected)}`);
  return r.value;
}

// The id of the sine source "microphone" as the engine lists it (devices are named by their description).
export async function microphoneId(session) {
  const devices = await invoke(session, 'list_audio_devices');
  const mic = devices.find((d) => d.kind === 'input' && (d.id === 'input:microphone' || /sine/i.test(d.name)));
  if (!mic) throw new Error(`no sine microphone among ${JSON.stringify(devices)}`);
  return mic.id;
}

// Waits until the audio engine reports the member's routing applied (virtual output and microphone bridge).
export async function waitAudioReady(session) {
  let last;
  try {
    return await waitFor(
      'the audio routing',
      async () => {
        last = await invoke(session, 'audio_diagnostics');
        return last.configured && last.bridgeActive && last.virtualAvailable && last;
      },
      20000,
      250,
    );
  } catch (e) {
    const toasts = await session.execute(() => [...document.querySelectorAll('.toasts button')].map((b) => b.textContent));
    const devices = await invoke(session, 'list_audio_devices').catch((x) => x.message);
    throw new Error(`${e.message}: ${JSON.stringify(last)} ${JSON.stringify(toasts)} ${JSON.stringify(devices)}`);
  }
}

// Waits until every sound of `library` is stored with a cached path; answers the stored sounds.
export function waitLibraryCached(session, library, timeoutMs = 30000) {
  return waitFor(
    'the library in the cache',
    async () => {
      const state = await stored(session);
      const sounds = state?.sounds ?? [];
      const ok = library.every((want) => sounds.some((s) => s.id === want.id && s.checksum === want.checksum && s.localPath));
      return ok && sounds;
    },
    timeoutMs,
    250,
  );
}

// The cache folder's files: name → SHA-256 of the contents.
export function cacheFiles(dataDir) {
  const dir = join(dataDir, 'cache', 'audio');
  if (!existsSync(dir)) return {};
  const out = {};
  for (const name of readdirSync(dir)) {
    out[name] = createHash('sha256').update(readFileSync(join(dir, name))).digest('hex');
  }
  return out;
}

// Every file under a final name holds the bytes its name promises.
export function untrustedFiles(files) {
  return Object.entries(files).filter(([name, digest]) => {
    const m = /^(\d+)-([0-9a-f]{64})\.audio$/.exec(name);
    return m && m[2] !== digest;
  });
}
