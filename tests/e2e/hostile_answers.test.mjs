// What the group's server (or a file it hands out) can make of the member's computer, through the real
// application against the development server: a `localPath` in its answers never becomes a file the pads play
// (nor one stored), play_sound opens only files of the cache's audio folder, a field of megabytes does not stop
// the member's settings from being saved, and a file holding hours of compressed silence is refused before the
// web view decodes it (its memory counted, not timed).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createDevServer } from '../../tools/dev-server/lib/app.mjs';
import { wav } from '../../tools/dev-server/lib/binary.mjs';
import { lyingFiles } from '../fixtures/audio/lying.mjs';
import { SOURCE_DIR, privateEnv, waitFor, webProcesses } from './lib/app.mjs';
import { ACCOUNTS, addFault, clearFaults, PORT, signIn } from './lib/devserver.mjs';
import { click, invoke, openApp, presetPreferences, signInThroughForm, STORE_KEY, stored, storePreferences } from './lib/page.mjs';

const BAD_PATH = 'Chemin de cache audio invalide';
const UNPREPARED = 'Impossible de préparer l’aperçu de ce fichier.';

let dev;
let env;
let memberFile;
let version;

// While set, the library and the sync deltas the server answers go through it (a field too large for the
// control API).
let rewriteLibrary = null;

before(async () => {
  dev = createDevServer({ seed: 'demo' });
  await dev.listen(PORT, '127.0.0.1');
  const [serve] = dev.server.listeners('request');
  dev.server.removeAllListeners('request');
  dev.server.on('request', (req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    if (!rewriteLibrary || req.method !== 'GET' || (path !== '/api/sounds' && path !== '/api/sync')) return serve(req, res);
    const writeHead = res.writeHead.bind(res);
    const end = res.end.bind(res);
    let head = [200, {}];
    res.writeHead = (status, headers) => ((head = [status, headers ?? {}]), res);
    res.end = (payload) => {
      if (head[0] !== 200 || !payload) return (writeHead(...head), end(payload));
      const text = JSON.stringify(rewriteLibrary(JSON.parse(payload.toString('utf8'))));
      writeHead(head[0], { ...head[1], 'Content-Length': Buffer.byteLength(text) });
      return end(text);
    };
    return serve(req, res);
  });
  env = privateEnv();
  // A file of the member's own, outside the cache: a server must never get a pad to play it.
  memberFile = join(env.root, 'journal-intime.wav');
  writeFileSync(memberFile, wav(2, (t) => 0.5 * Math.sin(2 * Math.PI * 1234 * t)));
  version = readFileSync(join(SOURCE_DIR, 'VERSION'), 'utf8').trim();
});

after(async () => {
  await dev?.close();
  env?.cleanup();
});

// Starts the application on the test's data folder, the release notes seen and the guide done.
async function start() {
  const session = await openApp(env);
  await session.execute((v) => localStorage.setItem('quillbarrow.seen-release', v), version);
  return session;
}

// zoe on the board, whatever the test before left (each test also runs alone).
async function onBoard(session) {
  const shown = () => session.execute(() => ['.app-shell', 'form.auth-card', '.onboarding'].find((css) => document.querySelector(css)) ?? null);
  await waitFor('the page settled', shown, 60000);
  if ((await shown()) === '.app-shell') return;
  await storePreferences(session, { onboarded: true, closeToTray: false, autoStart: false });
  await waitFor('the page settled', shown, 60000);
  if ((await shown()) === 'form.auth-card') await signInThroughForm(session, 'zoe', ACCOUNTS.zoe);
}

// zoe's library as the server gives it, with `change` applied to its first sound.
async function hostileLibrary(change) {
  const library = await (await signIn('zoe')).library();
  library.sounds[0] = { ...library.sounds[0], ...change };
  return library;
}

test('a path sent by the server is never stored nor played, and play_sound opens only cached files', async () => {
  const session = await start();
  try {
    await presetPreferences(session, { onboarded: true, closeToTray: false, autoStart: false });
    // A record stored by an earlier version, holding such a path: cleaned as the page loads.
    const library = await (await signIn('zoe')).library();
    const planted = { ...library.sounds[0], localPath: memberFile };
    await session.execute(
      (key, sound) => {
        window.dispatchEvent(new Event('pagehide'));
        const record = JSON.parse(localStorage.getItem(key));
        record.state.sounds = [sound];
        delete record.form; // an earlier version marked no form: its record is checked as it is read
        localStorage.setItem(key, JSON.stringify(record));
        window.__e2eOldDocument = true;
        location.reload();
      },
      STORE_KEY,
      planted,
    );
    await waitFor('the reloaded page', () =>
      session.execute(() => !window.__e2eOldDocument && document.readyState === 'complete' && (document.getElementById('root')?.childElementCount ?? 0) > 0).catch(() => false),
    );
    const raw = await session.execute((key) => localStorage.getItem(key), STORE_KEY);
    assert.equal(raw.includes(memberFile), false, 'the planted path is written out of the record at load');

    // The server's library names the member's file for a sound whose file never matches its checksum.
    const hostile = await hostileLibrary({ localPath: memberFile, checksum: '0'.repeat(64) });
    await addFault({ path: '/api/sounds', method: 'GET', status: 200, body: hostile });
    // The periodic sync brings nothing meanwhile (it would bring the sound's real file).
    await addFault({ path: '/api/sync', method: 'GET', status: 200, body: { sounds: [], deletedSoundIds: [], categories: [], cursor: '0' } });
    await signInThroughForm(session, 'zoe', ACCOUNTS.zoe);
    const target = hostile.sounds[0];
    const others = hostile.sounds.slice(1);
    await waitFor('the other sounds cached', async () => {
      const sounds = (await stored(session))?.sounds ?? [];
      return others.every((o) => sounds.some((s) => s.id === o.id && s.localPath));
    }, 60000, 250);
    const kept = (await stored(session)).sounds.find((s) => s.id === target.id);
    assert.ok(kept, 'the sound stays in the library');
    assert.equal(kept.localPath, undefined);

    // Its pad caches first, the checksum fails: an error, and nothing played.
    await click(session, `Jouer ${target.name}`, '[aria-label^="Jouer "]');
    await waitFor('an error message', () => session.execute(() => document.querySelector('.toasts button') !== null));

    // A page script (or an older page) asking for any other file gets the cache's refusal.
    const cachedFile = (await stored(session)).sounds.find((s) => s.id === others[0].id).localPath;
    const play = (path) =>
      session.executeAsync((p) => window.__QB__.invoke('play_sound', { request: { soundId: 1, path: p, volume: 0, preview: true, monitoring: false } }), path);
    const audioDir = join(env.dataDir, 'cache', 'audio');
    for (const path of [memberFile, '/etc/passwd', audioDir, join(audioDir, '..', '..', 'secret.wav'), 'relative.wav']) {
      assert.deepEqual(await play(path), { rejected: BAD_PATH }, path);
    }
    const cachedPlay = await play(cachedFile);
    assert.notDeepEqual(cachedPlay, { rejected: BAD_PATH }, 'a cached file is still played');
    await invoke(session, 'stop_all');
  } finally {
    await clearFaults();
    await session.quit();
  }
});

test('a field of megabytes in one sound does not stop a theme change from surviving a restart', async () => {
  const HUGE = 6 * 1024 * 1024;
  rewriteLibrary = (answer) => {
    answer.sounds = answer.sounds.map((s) => ({ ...s, notes: 'n'.repeat(HUGE) })).slice(0, 1).concat(answer.sounds.slice(1));
    return answer;
  };
  let session = await start();
  try {
    await onBoard(session);
    await waitFor('the library', () => session.execute(() => document.querySelectorAll('[aria-label^="Jouer "]').length > 1), 60000);
    await click(session, 'Paramètres', '.nav-item');
    await click(session, 'Apparence', 'button');
    await waitFor('the theme choice', () =>
      session.execute(() => {
        const b = document.querySelector('.theme-option[data-theme="pink"]');
        b?.click();
        return document.documentElement.dataset.theme === 'pink';
      }),
    );
    const record = await session.execute((key) => {
      window.dispatchEvent(new Event('pagehide'));
      return localStorage.getItem(key);
    }, STORE_KEY);
    assert.ok(record.length < 1024 * 1024, `the stored record holds ${record.length} characters`);
    // The web view keeps local storage in a database of its own, written a moment after the page's write.
    await waitFor('the theme in the web view\'s storage on disk', () => onDisk(env.dataDir, 'pink'), 30000, 200);
  } finally {
    rewriteLibrary = null;
    await session.quit();
  }
  session = await openApp(env);
  try {
    assert.equal(await session.execute(() => document.documentElement.dataset.theme), 'pink');
    assert.equal((await stored(session)).preferences.theme, 'pink');
  } finally {
    await session.quit();
  }
});

// Whether a file of the web view's local storage under `dir` holds `text` (as one- or two-byte characters).
function onDisk(dir, text) {
  const wanted = [Buffer.from(text, 'latin1'), Buffer.from(text, 'utf16le')];
  const walk = (d) =>
    readdirSync(d, { withFileTypes: true }).some((e) => {
      const path = join(d, e.name);
      if (e.isDirectory()) return walk(path);
      if (!/localstorage/i.test(path)) return false;
      try {
        const bytes = readFileSync(path);
        return wanted.some((w) => bytes.includes(w));
      } catch {
        return false;
      }
    });
  return walk(dir);
}

// The resident high-water mark of the web view's processes (children of the application), in KiB.
function pageProcessesPeak(appPid) {
  const peaks = [];
  for (const pid of webProcesses(appPid)) {
    try {
      peaks.push(Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]));
    } catch {
      // ended meanwhile
    }
  }
  return peaks;
}

// An Ogg Vorbis file of `seconds` of silence (mono, 8 kHz): a few hundred kilobytes, made at test time.
function silence(seconds) {
  const out = join(env.root, `silence-${seconds}.ogg`);
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-t', String(seconds), '-i', 'anullsrc=r=8000:cl=mono', '-c:a', 'libvorbis', '-q:a', '0', out]);
  return readFileSync(out);
}

test('an hour of compressed silence, and containers that lie about 100 minutes, dropped in "Ajouter un son" are refused before they are decoded', async () => {
  const hour = silence(3600);
  const clip = silence(3);
  assert.ok(hour.length < 1024 * 1024, `${hour.length} bytes`);
  const session = await start();
  try {
    await onBoard(session);
    const drop = async (name, bytes, type = 'audio/ogg') => {
      await click(session, 'Ajouter un son', '.nav-item');
      await waitFor('the drop zone', () => session.execute(() => document.querySelector('.upload-drop') !== null));
      await session.execute(
        (fileName, base64, fileType) => {
          const data = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
          const transfer = new DataTransfer();
          transfer.items.add(new File([data], fileName, { type: fileType }));
          document.querySelector('.upload-drop').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
        },
        name,
        Buffer.from(bytes).toString('base64'),
        type,
      );
      // Either the trimmer over the decoded file, or the refusal.
      return waitFor(`${name} prepared or refused`, () =>
        session.execute(() => {
          const modal = document.querySelector('.upload-drop')?.closest('[role="dialog"]') ?? document;
          if (modal.querySelector('.trim-editor')) return 'trimmer';
          const error = [...modal.querySelectorAll('.form-error')].map((e) => e.textContent).find(Boolean);
          return error ?? false;
        }),
        120000,
        200,
      );
    };
    const closeWindow = () => click(session, 'Annuler');

    assert.equal(await drop('extrait.ogg', clip), 'trimmer', 'a real sound is still prepared');
    await closeWindow();

    const app = session.browserPid();
    // Each refused before it is decoded, the web view's processes growing by far less than the decoded sound
    // would take: an hour of compressed silence, and files of 100 minutes whose containers lie about it (data
    // size 0, a wrong sample size, small MPEG frames hidden under large ones), each decoding to over 1 GB.
    const refused = [['silence.ogg', hour, 'audio/ogg'], ...Object.entries(lyingFiles(6000)).map(([name, bytes]) => [name, bytes, name.endsWith('.mp3') ? 'audio/mpeg' : 'audio/wav'])];
    for (const [name, bytes, type] of refused) {
      const before = pageProcessesPeak(app);
      assert.ok(before.length > 0, 'the web view runs in a process of its own');
      assert.equal(await drop(name, bytes, type), UNPREPARED, name);
      const after = pageProcessesPeak(app);
      const grownMiB = Math.max(...after.map((kib, i) => kib - (before[i] ?? kib))) / 1024;
      console.log(`${name} (${bytes.length} bytes): the web view's processes grew by ${grownMiB.toFixed(1)} MiB at their peak`);
      assert.ok(grownMiB < 256, `${name}: the web view's processes grew by ${grownMiB.toFixed(0)} MiB`);
      await closeWindow();
    }
  } finally {
    await session.quit();
  }
});
