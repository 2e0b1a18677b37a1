// The real application under faults, each bounded: a server answering 500, 429 and dropped connections while
// the library is synchronised and cached; the application killed in the middle of a download; the virtual
// output removed and returned many times while sounds play.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { alive, privateEnv, waitFor } from './lib/app.mjs';
import { pactl, recorder, waitHeard, waitSilent } from './lib/audio.mjs';
import { ACCOUNTS, addFault, clearFaults, clearRequests, requests, signIn, startDevServer } from './lib/devserver.mjs';
import {
  cacheFiles,
  invoke,
  microphoneId,
  openApp,
  playSound,
  presetPreferences,
  pressStop,
  signInThroughForm,
  stored,
  untrustedFiles,
  waitAudioReady,
  waitLibraryCached,
} from './lib/page.mjs';
import { wav } from '../../tools/dev-server/lib/binary.mjs';

const LONG = { name: 'Tonalité longue', hz: 1000 };
const SINK = 'qb_e2e_out'; // the virtual output that comes and goes
const CYCLES = 50;

let dev;
let env;
let session;
let library;
let admin;
let sinkModule;

const loadSink = () => pactl(['load-module', 'module-null-sink', `sink_name=${SINK}`, `sink_properties=device.description=${SINK}`], env.env);

before(async () => {
  dev = await startDevServer('demo');
  admin = await signIn('admin');
  await admin.upload(LONG.name, wav(30, (t) => 0.5 * Math.sin(2 * Math.PI * LONG.hz * t)));
  library = (await (await signIn('zoe')).library()).sounds;
  env = privateEnv();
  sinkModule = await loadSink();
  session = await openApp(env);
});

after(async () => {
  await session?.quit();
  await dev?.stop();
  if (sinkModule) await pactl(['unload-module', sinkModule], env.env).catch(() => {});
  env?.cleanup();
});

const fileOf = (id) => `/api/sounds/${id}/file`;

test('sync and caching survive 500, 429 and dropped connections; nothing unverified is kept', async (t) => {
  const [a, b, c, d] = library;
  await clearRequests();
  // Each kind of failure for one file; the retries (three attempts) get past all but the last one.
  await addFault({ path: fileOf(a.id), status: 500, times: 2 });
  await addFault({ path: fileOf(b.id), status: 429, times: 2 });
  await addFault({ path: fileOf(c.id), noAnswer: true, times: 1 });
  await addFault({ path: fileOf(d.id), status: 503 });

  const devices = await invoke(session, 'list_audio_devices');
  const virtual = devices.find((x) => x.kind === 'output' && x.id.includes(SINK));
  assert.ok(virtual, `the extra sink among ${JSON.stringify(devices)}`);
  await presetPreferences(session, {
    onboarded: true,
    microphoneId: await microphoneId(session),
    monitoringDeviceId: 'output:headphones',
    virtualDeviceId: virtual.id,
    closeToTray: false,
    autoStart: false,
  });
  await signInThroughForm(session, 'zoe', ACCOUNTS.zoe);

  const others = library.filter((s) => s.id !== d.id);
  await waitLibraryCached(session, others);
  // The failing sound was tried three times, then left without a file; the list itself is complete.
  await waitFor('three attempts at the failing file', async () => (await requests()).filter((r) => r.path === fileOf(d.id)).length >= 3);
  const log = await requests();
  t.diagnostic(`attempts: ${[a, b, c, d].map((s) => log.filter((r) => r.path === fileOf(s.id)).length).join(', ')}`);
  let state = await stored(session);
  assert.equal(state.sounds.length, library.length);
  assert.equal(state.sounds.find((s) => s.id === d.id).localPath ?? null, null);
  const files = cacheFiles(env.dataDir);
  assert.deepEqual(untrustedFiles(files), []);
  assert.deepEqual(Object.keys(files).sort(), others.map((s) => `${s.id}-${s.checksum}.audio`).sort());

  // A failing synchronisation keeps the cursor and the library; the next one moves on.
  await clearRequests();
  await addFault({ path: '/api/sync', status: 500, times: 1 });
  const added = await admin.upload('Ajout pendant la panne', wav(2, (x) => 0.5 * Math.sin(2 * Math.PI * 1500 * x)));
  await addFault({ path: fileOf(added.id), status: 500 });
  const syncs = () => requests().then((r) => r.filter((x) => x.path === '/api/sync'));
  await waitFor('a synchronisation', async () => (await syncs()).length >= 1, 40000, 250);
  await sleep(500);
  state = await stored(session);
  assert.equal(state.syncCursor, '0', 'the cursor is kept after a failed synchronisation');
  assert.equal(state.sounds.length, library.length, 'nothing is lost');
  await waitFor('the next synchronisation', async () => (await syncs()).length >= 2, 40000, 250);
  state = await waitFor('the new sound in the library', async () => {
    const s = await stored(session);
    return s.sounds.some((x) => x.id === added.id) && s;
  });
  assert.notEqual(state.syncCursor, '0');
  assert.equal(state.sounds.find((x) => x.id === added.id).localPath ?? null, null, 'its file could not be fetched');
  for (const s of others) assert.ok(state.sounds.find((x) => x.id === s.id).localPath, `${s.name} keeps its file`);
  assert.deepEqual(untrustedFiles(cacheFiles(env.dataDir)), []);

  // With every request of the server failing, the cached library still plays.
  await addFault({ path: '/api/*', status: 500 });
  await waitAudioReady(session);
  let rec = recorder(SINK, env.env);
  try {
    await playSound(session, state.sounds.find((s) => s.name === LONG.name));
    await waitHeard(rec, LONG.hz);
    await pressStop(session);
    await waitSilent(rec, LONG.hz);
  } finally {
    await rec.stop();
  }

  // Once the server is back, the sounds that could not be fetched play, fetched on demand.
  await clearFaults();
  rec = recorder(SINK, env.env);
  try {
    await playSound(session, state.sounds.find((s) => s.id === added.id));
    await waitHeard(rec, 1500);
  } finally {
    await rec.stop();
  }
  const finalFiles = cacheFiles(env.dataDir);
  assert.equal(finalFiles[`${added.id}-${added.checksum}.audio`], added.checksum);
  assert.deepEqual(untrustedFiles(finalFiles), []);
});

// Collects every message the page shows, however briefly.
async function watchToasts() {
  await session.execute(() => {
    if (window.__e2eToasts) return;
    window.__e2eToasts = new Set();
    new MutationObserver(() => {
      for (const b of document.querySelectorAll('.toasts button')) window.__e2eToasts.add(b.textContent);
    }).observe(document.body, { childList: true, subtree: true });
  });
  return {
    clear: () => session.execute(() => window.__e2eToasts.clear()),
    seen: (text, timeoutMs = 20000) =>
      waitFor(`the message "${text}"`, () => session.execute((t) => window.__e2eToasts.has(t), text), timeoutMs, 100),
    all: () => session.execute(() => [...window.__e2eToasts]),
  };
}

// Plays until the tone is heard on the extra sink's monitor (each try answers or is refused; none may hang).
// Each try is settled before the next one and before STOP: a play still on its way when STOP is pressed
// would start after it (on a loaded machine a pad's play can take longer than the wait for the tone).
async function heardOnSink(long) {
  const rec = recorder(SINK, env.env);
  const failures = [];
  try {
    await waitFor(
      'a tone on the returned device',
      async () => {
        await playSound(session, long, { settled: true }).catch((e) => failures.push(e.message));
        return waitHeard(rec, LONG.hz, rec.mark(), 2000).then(() => true, () => false);
      },
      20000,
      0,
    ).catch(async (e) => {
      const d = await invoke(session, 'audio_diagnostics').catch((x) => x.message);
      const toasts = await session.execute(() => [...(window.__e2eToasts ?? [])]);
      const log = readFileSync(join(env.logDir, 'QuillBarrow.log'), 'utf8').split('\n').filter((l) => /audio|micro/i.test(l)).slice(-8);
      throw new Error(`${e.message}; plays refused: ${JSON.stringify(failures)}; diagnostics ${JSON.stringify(d)}; toasts ${JSON.stringify(toasts)}; log ${log.join(' / ')}`);
    });
    await pressStop(session);
  } finally {
    await rec.stop();
  }
  // Silence after STOP, on a recording of its own: on a busy machine the one that heard the tone has been seen
  // to stop receiving anything from the sound server once the sink fell idle.
  const quiet = recorder(SINK, env.env);
  try {
    await waitSilent(quiet, LONG.hz);
  } finally {
    await quiet.stop();
  }
}

const DISCONNECTED = 'Un périphérique audio a été déconnecté. QuillBarrow attend son retour.';
const RECONNECTED = 'Périphériques audio reconnectés automatiquement.';

test('the virtual output removed and returned while sounds play: no crash, no hang, reconnection', async (t) => {
  const pid = session.browserPid();
  const long = (await stored(session)).sounds.find((s) => s.name === LONG.name);
  const toasts = await watchToasts();
  let refused = 0;
  const reasons = new Set();
  const tryPlay = () =>
    playSound(session, long).catch((e) => {
      refused += 1;
      reasons.add(e.message);
    });
  for (let i = 0; i < CYCLES; i++) {
    // Quick flaps, shorter than a health check, with plays on both sides.
    await tryPlay();
    await pactl(['unload-module', sinkModule], env.env);
    sinkModule = null;
    const diagnostics = await invoke(session, 'audio_diagnostics');
    assert.equal(typeof diagnostics.configured, 'boolean');
    await tryPlay();
    sinkModule = await loadSink();
    assert.ok(alive(pid), `the application is alive after cycle ${i + 1}`);
    if ((i + 1) % 10 !== 0) continue;
    // A removal long enough for the health check (every 3 s) to see it: the member is told (unless a check
    // already saw one of the quick flaps), and the returned device is reconfigured without anyone's help.
    await tryPlay();
    await toasts.clear();
    await pactl(['unload-module', sinkModule], env.env);
    sinkModule = null;
    await toasts.seen(DISCONNECTED, 4500).catch(() => {});
    await tryPlay();
    sinkModule = await loadSink();
    await waitAudioReady(session);
    await heardOnSink(long);
  }
  assert.ok((await toasts.all()).includes(RECONNECTED), JSON.stringify(await toasts.all()));
  t.diagnostic(`${CYCLES} quick flaps and ${CYCLES / 10} seen removals; ${refused} plays refused while the device was away: ${[...reasons].join(' | ')}`);
  assert.ok(alive(pid));
});

test('a device that returns before the health check looked is used again', async () => {
  const long = (await stored(session)).sounds.find((s) => s.name === LONG.name);
  await waitAudioReady(session);
  if (sinkModule) await pactl(['unload-module', sinkModule], env.env);
  sinkModule = await loadSink();
  await heardOnSink(long);
});

// A file server of our own on loopback that sends its body slowly, so the application can be killed mid-way.
function slowServer(body, chunk = 32 * 1024, pauseMs = 40) {
  let sent = 0;
  const server = createServer(async (req, res) => {
    res.writeHead(200, { 'Content-Type': 'audio/wav', 'Content-Length': body.length });
    for (let at = 0; at < body.length && !res.destroyed; at += chunk) {
      res.write(body.subarray(at, at + chunk));
      sent = at + chunk;
      await sleep(pauseMs);
    }
    res.end();
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({
        url: `http://127.0.0.1:${server.address().port}/file`,
        sent: () => sent,
        close: () => {
          server.closeAllConnections();
          return new Promise((r) => server.close(r));
        },
      }),
    ),
  );
}

test('killed during a download, the application never trusts a partial or wrong file', async () => {
  const body = wav(20, (x) => 0.4 * Math.sin(2 * Math.PI * 700 * x)); // ~880 kB, sent over ~1 s
  const checksum = createHash('sha256').update(body).digest('hex');
  const id = 900001;
  const finalName = `${id}-${checksum}.audio`;
  const server = await slowServer(body);
  try {
    const pid = session.browserPid();
    // Not awaited: the process ends before it can answer.
    void session.executeAsync((u, c, i) => window.__QB__.invoke('cache_sound', { soundId: i, url: u, token: null, checksum: c }), server.url, checksum, id).catch(() => {});
    await waitFor('half of the file sent', () => server.sent() > body.length / 2, 20000, 10);
    process.kill(pid, 'SIGKILL');
    await waitFor('the application to end', () => !alive(pid));
    await session.quit();
    session = null;
    let files = cacheFiles(env.dataDir);
    assert.equal(files[finalName], undefined, 'no file under the final name');
    assert.deepEqual(untrustedFiles(files), []);

    // Started again: bytes that do not match their checksum are refused and never take the final name…
    session = await openApp(env);
    const wrong = 'a'.repeat(64);
    const r = await session.executeAsync((u, c, i) => window.__QB__.invoke('cache_sound', { soundId: i, url: u, token: null, checksum: c }), server.url, wrong, id);
    assert.equal(r.rejected, 'Empreinte du fichier audio invalide');
    assert.equal(existsSync(join(env.dataDir, 'cache', 'audio', `${id}-${wrong}.audio`)), false);
    // …and the same download completed lands verified, with no temporary file left behind.
    const ok = await session.executeAsync((u, c, i) => window.__QB__.invoke('cache_sound', { soundId: i, url: u, token: null, checksum: c }), server.url, checksum, id);
    assert.equal(ok.value, join(env.dataDir, 'cache', 'audio', finalName));
    files = cacheFiles(env.dataDir);
    assert.equal(files[finalName], checksum);
    assert.deepEqual(untrustedFiles(files), []);
    assert.deepEqual(Object.keys(files).filter((n) => !n.endsWith('.audio')), []);
  } finally {
    await server.close();
  }
});
