// What the real application (test build) costs while it does nothing, and how fast it plays from rest, on the sound
// server of the scripts/test-env it runs in, each beside a baseline measured in the same run:
//   1. the sound server alone for a minute (the application not running): its own idle cost;
//   2. the application at rest for a minute: member signed in, library cached, nothing playing, microphone not
//      routed (the outputs "headphones" and "virtual_cable" configured); CPU time of every process of the
//      application (the native process and WebKit's web and network processes) plus the sound server's increase
//      over its own idle, and their context switches per second (each one a thread leaving the CPU: its wake-ups);
//   3. press-to-sound from rest: after a minute of silence, a sound's global shortcut pressed on the X display →
//      the first non-silent sample on `virtual_cable.monitor`, timed from the page's `play_sound` call (the
//      application's trace of bridge calls); baseline `paplay` of the same cached file into the same sink after a
//      minute of silence;
//   4. the microphone bridge on (the sine "microphone" mixed into the virtual cable) for a minute, the same sums;
//      baseline: `module-loopback latency_msec=20` from the same source to the same sink, the server's increase
//      with it loaded.
// On PulseAudio, 1, 2 and 4 are measured again on a second PulseAudio started here with shared memory on (figure
// ids ending in "-shm"), as a desktop runs it, whatever the test daemon's setting (QB_PULSE_DISABLE_SHM);
// QB_BENCH_IDLE_SHM=0 leaves it out.
//
//   QB_APP=<build>/quillbarrow QB_AUDIO_BENCH=<build>/bench/audio_bench node bench/cases/idle.mjs
// QB_BENCH_ONLY=rest or bridge runs one part; QB_BENCH_IDLE_SECONDS (60) and QB_BENCH_REST_ROUNDS (3, the
// presses from rest and the paplay runs each) shorten a run while developing.
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';
import { createDevServer } from '../../tools/dev-server/lib/app.mjs';
import { alive, APP, privateEnv, SOURCE_DIR, waitFor } from '../../tests/e2e/lib/app.mjs';
import { ACCOUNTS } from '../../tests/e2e/lib/devserver.mjs';
import { microphoneId, openApp, presetPreferences, signInThroughForm, stored, storePreferences, waitAudioReady, waitLibraryCached } from '../../tests/e2e/lib/page.mjs';
import { descendants, launch, measureCost, ms, now, stop } from '../lib/processes.mjs';

const SECONDS = Number(process.env.QB_BENCH_IDLE_SECONDS ?? 60);
const ROUNDS = Number(process.env.QB_BENCH_REST_ROUNDS ?? 3);
const ONLY = process.env.QB_BENCH_ONLY ?? '';
const WANTED = { rest: !ONLY || ONLY === 'rest', bridge: !ONLY || ONLY === 'bridge' };
const PIPEWIRE = process.env.QB_SOUND_SERVER === 'pipewire';
const SHM = !PIPEWIRE && process.env.QB_BENCH_IDLE_SHM !== '0';
const SERVER = PIPEWIRE ? 'PipeWire' : 'PulseAudio';
const AUDIO_BENCH = process.env.QB_AUDIO_BENCH;
// After the start, the page's first calls (session, routing, the update check 1.8 s after it is shown, the
// installer clean-up at 15 s) are over before a measure begins.
const SETTLE_MS = 20000;
const SOUND = 'Bip aigu'; // a demo sound: 0.4 s at 1320 Hz
const SHORTCUT = 'CTRL+SHIFT+K';
const X_SHORTCUT = 'ctrl+shift+k';
const ROUTING = { onboarded: true, closeToTray: false, autoStart: false, monitoringDeviceId: 'output:headphones', virtualDeviceId: 'output:virtual_cable' };
const run = promisify(execFile);

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const fixed = (v, d = 2) => (Number.isFinite(v) ? v.toFixed(d) : 'n/a');
const log = (...a) => console.error('# idle:', ...a);

// ---- the sound server ----------------------------------------------------------------------------------------

// The processes of scripts/test-env's sound server (PulseAudio, or PipeWire with pipewire-pulse and
// WirePlumber), without the sox that feeds PipeWire's microphone (it stands for the microphone itself).
function testEnvServer() {
  const file = process.env.QB_SOUND_SERVER_PIDS;
  if (!file) throw new Error('QB_SOUND_SERVER_PIDS is not set: run inside scripts/test-env');
  const pids = readFileSync(file, 'utf8').split('\n').filter(Boolean).map(Number);
  const server = pids.filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/comm`, 'utf8').trim() !== 'sox';
    } catch {
      return false;
    }
  });
  return { label: SERVER, suffix: '', env: process.env, pids: () => server, stop: async () => {} };
}

const pactl = (args, env) => run('pactl', args, { env }).then((r) => r.stdout.trim());

// A second PulseAudio with shared memory on (a desktop's default), with the test devices, on a socket of its own.
async function shmServer() {
  const dir = mkdtempSync(join(process.env.XDG_RUNTIME_DIR, 'qb-bench-shm-'));
  const env = { ...process.env, PULSE_SERVER: `unix:${dir}/native`, PULSE_RUNTIME_PATH: join(dir, 'pulse'), PULSE_STATE_PATH: join(dir, 'state') };
  // Not on the session bus, where the first daemon holds PulseAudio's name (the second would refuse to start).
  const serverEnv = { ...env, DBUS_SESSION_BUS_ADDRESS: `unix:path=${dir}/no-bus` };
  const modules = [
    `module-native-protocol-unix auth-anonymous=1 socket=${dir}/native`,
    'module-null-sink sink_name=headphones rate=48000 sink_properties=device.description=headphones',
    'module-null-sink sink_name=virtual_cable rate=48000 sink_properties=device.description=virtual_cable',
    'module-sine-source source_name=microphone rate=48000 frequency=440',
    'module-always-sink',
  ];
  const child = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no', ...modules.flatMap((m) => ['-L', m])], {
    env: serverEnv,
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const stopServer = async () => {
    child.kill('SIGTERM');
    await Promise.race([exited, sleep(5000)]);
    if (alive(child.pid)) child.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    await waitFor('the PulseAudio with shared memory', () => pactl(['info'], env).then(() => true, () => false), 10000);
    await pactl(['set-default-sink', 'headphones'], env);
    await pactl(['set-default-source', 'microphone'], env);
  } catch (e) {
    await stopServer();
    throw e;
  }
  return { label: 'PulseAudio with shared memory', suffix: '-shm', env, pids: () => [child.pid], stop: stopServer };
}

// Whether a client's audio goes through shared memory: it maps the server's memory pool (memfd).
function mapsSharedMemory(pid) {
  try {
    return /memfd:pulseaudio|\/dev\/shm\/pulse-shm/.test(readFileSync(`/proc/${pid}/maps`, 'utf8'));
  } catch {
    return false;
  }
}

// ---- onsets on the virtual cable -------------------------------------------------------------------------------

// Records `virtual_cable.monitor` (audio_bench --onsets) while `press` runs; answers the time from the instant
// `press` answers (ns, monotonic) to the first non-silent sample after it.
async function pressToSound(env, press) {
  const rec = spawn(AUDIO_BENCH, ['--onsets', 'virtual_cable.monitor'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const onsets = [];
  let ready = false;
  createInterface({ input: rec.stdout }).on('line', (line) => {
    if (line === 'ready') ready = true;
    const m = /^onset (\d+)$/.exec(line);
    if (m) onsets.push(BigInt(m[1]));
  });
  const exited = new Promise((resolve) => rec.on('exit', resolve));
  try {
    await waitFor('the recording of virtual_cable.monitor', () => ready || rec.exitCode !== null, 10000, 10);
    if (!ready) throw new Error('audio_bench --onsets could not record virtual_cable.monitor');
    await sleep(1000);
    const t0 = await press();
    const onset = await waitFor('the sound on virtual_cable.monitor', () => onsets.find((t) => t > t0), 10000, 5);
    await sleep(800); // the 0.4 s sound ends
    return ms(onset - t0);
  } finally {
    rec.stdin.end();
    await Promise.race([exited, sleep(3000)]);
    if (rec.exitCode === null) rec.kill('SIGKILL');
  }
}

async function paplayFromRest(server, file) {
  return pressToSound(server.env, async () => {
    const t0 = now();
    const p = spawn('paplay', ['--device=virtual_cable', file], { env: server.env, stdio: 'ignore' });
    p.on('error', () => {});
    return t0;
  });
}

async function shortcutFromRest(app, server) {
  return pressToSound(server.env, async () => {
    const before = app.calls.length;
    await run('xdotool', ['key', X_SHORTCUT]);
    const call = await waitFor('the play_sound call', () => app.calls.slice(before).find((c) => c.command === 'play_sound'), 10000, 5);
    return call.at;
  });
}

// ---- the application ----------------------------------------------------------------------------------------------

const appPids = (app) => () => (alive(app.pid) ? [app.pid, ...descendants(app.pid)] : []);

// Starts the application on `server` and waits until it has settled at rest (its audio configured, the page's
// first calls over).
async function startAtRest(env, server) {
  const app = launch(APP, { ...env.env, PULSE_SERVER: server.env.PULSE_SERVER });
  try {
    await waitFor('the audio configuration', () => app.calls.some((c) => c.command === 'configure_audio') || app.child.exitCode !== null, 60000);
    if (app.child.exitCode !== null) throw new Error(`the application ended: ${app.stderr()}`);
    await sleep(SETTLE_MS);
  } catch (e) {
    await stop(app);
    throw e;
  }
  return app;
}

// Prepares a data folder: the member signed in through the form, the library cached, the audio routed; then sets
// the microphone routing of the next starts.
async function prepare(env, library) {
  const session = await openApp(env);
  try {
    const version = readFileSync(join(SOURCE_DIR, 'VERSION'), 'utf8').trim();
    await session.execute((v) => localStorage.setItem('quillbarrow.seen-release', v), version);
    await presetPreferences(session, { ...ROUTING, microphoneId: 'disabled' });
    await signInThroughForm(session, 'zoe', ACCOUNTS.zoe);
    const sounds = await waitLibraryCached(session, library);
    await waitAudioReady(session);
    return sounds;
  } finally {
    await session.quit();
  }
}

// `microphone`: 'disabled', or null for the test microphone (its id as the engine lists it: devices are named by
// their description, PulseAudio's sine source "Sine source at 440 Hz").
async function routeMicrophone(env, microphone) {
  const session = await openApp(env);
  try {
    const id = microphone ?? (await microphoneId(session));
    await waitFor('the stored preferences', async () => {
      await storePreferences(session, { microphoneId: id });
      return (await stored(session))?.preferences?.microphoneId === id;
    }, 60000, 500);
  } finally {
    await session.quit();
  }
}

// ---- one sound server -------------------------------------------------------------------------------------------

// Measures `server`: alone, with the loopback, with the application at rest and with its bridge. `presses`:
// also press-to-sound from rest (on scripts/test-env's server only). Answers the figures.
async function measureServer(server, env, file, presses) {
  const r = { server: server.label, suffix: server.suffix };
  log(`${server.label}: the server alone, ${SECONDS} s`);
  r.alone = (await measureCost({ server: server.pids }, SECONDS)).server;
  if (presses && WANTED.rest && ROUNDS > 0) r.paplay = [await paplayFromRest(server, file)];
  if (WANTED.bridge) {
    log(`${server.label}: module-loopback, ${SECONDS} s`);
    const module = await pactl(['load-module', 'module-loopback', 'source=microphone', 'sink=virtual_cable', 'latency_msec=20', 'source_dont_move=true', 'sink_dont_move=true'], server.env);
    try {
      await sleep(3000);
      r.loopback = (await measureCost({ server: server.pids }, SECONDS)).server;
    } finally {
      await pactl(['unload-module', module], server.env);
    }
  }
  if (WANTED.rest) {
    await routeMicrophone(env, 'disabled');
    const app = await startAtRest(env, server);
    try {
      // The first play after a start also loads the decoder's libraries: it is timed apart, before the rest.
      if (presses && ROUNDS > 0) {
        r.firstPress = await shortcutFromRest(app, server);
        await sleep(SETTLE_MS);
      }
      log(`${server.label}: the application at rest, ${SECONDS} s`);
      r.rest = await measureCost({ app: appPids(app), server: server.pids }, SECONDS);
      r.restShm = mapsSharedMemory(app.pid);
      if (presses && ROUNDS > 0) {
        r.press = [await shortcutFromRest(app, server)];
        for (let i = 1; i < ROUNDS; i++) {
          log(`${server.label}: rest before paplay ${i + 1} and press ${i + 1}`);
          await sleep(SECONDS * 1000);
          r.paplay.push(await paplayFromRest(server, file));
          await sleep(SECONDS * 1000);
          r.press.push(await shortcutFromRest(app, server));
        }
      }
    } finally {
      await stop(app);
    }
  }
  if (WANTED.bridge) {
    await routeMicrophone(env, null);
    const app = await startAtRest(env, server);
    try {
      // Measured only with the capture running (a microphone the engine cannot open leaves none).
      await waitFor('the capture of the microphone bridge', async () =>
        (await pactl(['list', 'source-outputs'], server.env)).includes('QuillBarrow — microphone'), 30000, 250);
      log(`${server.label}: the application with the microphone bridge, ${SECONDS} s`);
      r.bridge = await measureCost({ app: appPids(app), server: server.pids }, SECONDS);
    } finally {
      await stop(app);
    }
  }
  return r;
}

// ---- the report -------------------------------------------------------------------------------------------------

// The application's share and the server's increase over its idle (never counted below zero) in one state.
function sums(state, alone) {
  const server = { cpu: state.server.cpu - alone.cpu, wakeups: state.server.wakeups - alone.wakeups };
  return {
    app: state.app,
    server,
    cpu: state.app.cpu + Math.max(0, server.cpu),
    wakeups: state.app.wakeups + Math.max(0, server.wakeups),
  };
}

const cost = (c) => `${fixed(c.cpu)} %, ${fixed(c.wakeups, 0)} /s`;
const increase = (c) => `${c.cpu >= 0 ? '+' : ''}${fixed(c.cpu)} %, ${c.wakeups >= 0 ? '+' : ''}${fixed(c.wakeups, 0)} /s`;

function report(results) {
  console.log(`## Idle cost and press-to-sound from rest on ${SERVER}\n`);
  console.log(
    `Test build under scripts/test-env (Xvfb), the window shown with the 8-sound demo library, ${SECONDS} s per state. ` +
      'CPU: the time on the CPU of every thread of every process of the application (the native process and ' +
      'its descendants: WebKit\'s web and network processes), from `/proc/<pid>/task/<tid>/schedstat` (nanoseconds), ' +
      'in % of one core; wake-ups: the voluntary and involuntary context switches of the same threads ' +
      '(`/proc/<pid>/task/<tid>/status`) per second; the threads are read every second (one that ends keeps its ' +
      `last reading). The sound server (${PIPEWIRE ? 'pipewire, pipewire-pulse and wireplumber; not the sox that feeds the test microphone' : 'the pulseaudio daemon'}) ` +
      'is measured the same way, alone (the application not running) and in each state; its share is its increase ' +
      'over that idle. At rest: member signed in, library cached, nothing playing, microphone not routed, outputs ' +
      '"headphones" and "virtual_cable" configured. Bridge: the same with the microphone routed into the virtual cable.\n',
  );
  console.log('| server | state | the application | the sound server because of it | together | baseline |\n|---|---|---|---|---|---|');
  for (const r of results) {
    console.log(`| ${r.server} | the server alone | – | ${cost(r.alone)} (its idle) | – | – |`);
    if (r.rest) {
      const s = sums(r.rest, r.alone);
      console.log(`| ${r.server} | at rest${r.suffix === '-shm' && !r.restShm ? ' (no shared memory mapped!)' : ''} | ${cost(s.app)} | ${increase(s.server)} | **${cost(s)}** | goal ≤ 0.5 %, ≤ 30 /s |`);
      console.log(`<!-- qb-figure idle-rest${r.suffix} ${fixed(s.cpu, 3)} ${fixed(r.alone.cpu, 3)} -->`);
      console.log(`<!-- qb-figure idle-rest-wakeups${r.suffix} ${fixed(s.wakeups, 1)} ${fixed(r.alone.wakeups, 1)} -->`);
    }
    if (r.loopback) {
      const loop = { cpu: r.loopback.cpu - r.alone.cpu, wakeups: r.loopback.wakeups - r.alone.wakeups };
      console.log(`| ${r.server} | \`module-loopback latency_msec=20\` | – | ${increase(loop)} | ${cost(loop)} | – |`);
      if (r.bridge) {
        const s = sums(r.bridge, r.alone);
        console.log(
          `| ${r.server} | microphone bridge on | ${cost(s.app)} | ${increase(s.server)} | **${cost(s)}** | ` +
            `${fixed(s.cpu / loop.cpu)}x / ${fixed(s.wakeups / loop.wakeups)}x the loopback (goal ≤ 3x) |`,
        );
        console.log(`<!-- qb-figure idle-bridge${r.suffix} ${fixed(s.cpu, 3)} ${fixed(loop.cpu, 3)} -->`);
        console.log(`<!-- qb-figure idle-bridge-wakeups${r.suffix} ${fixed(s.wakeups, 1)} ${fixed(loop.wakeups, 1)} -->`);
      }
    }
  }
  const pressed = results.find((r) => r.press);
  if (pressed) {
    console.log(
      `\nPress-to-sound from rest, after ${SECONDS} s of silence each: the sound's global shortcut pressed on the X display ` +
        '(`xdotool`) → the first non-silent sample recorded from `virtual_cable.monitor` (5 ms capture fragments), ' +
        'timed from the page\'s `play_sound` call (the application\'s trace of bridge calls, monotonic clock); ' +
        `baseline: \`paplay\` of the same cached file into the same sink, timed from its spawn. The recording starts ` +
        '1 s before each press (recording during the minute would count in the idle figures), so the sink itself is ' +
        'awake for both.\n',
    );
    console.log('| | median (ms) | each (ms) |\n|---|---|---|');
    console.log(`| QuillBarrow, shortcut → \`play_sound\` → sound | ${fixed(median(pressed.press), 1)} | ${pressed.press.map((v) => fixed(v, 1)).join(', ')} |`);
    console.log(`| \`paplay\` (baseline) | ${fixed(median(pressed.paplay), 1)} | ${pressed.paplay.map((v) => fixed(v, 1)).join(', ')} |`);
    console.log(`<!-- qb-figure press-rest ${fixed(median(pressed.press), 2)} ${fixed(median(pressed.paplay), 2)} -->`);
    console.log(
      `\nThe first press after the application started (${SETTLE_MS / 1000} s after, before the rest above) took ` +
        `${fixed(pressed.firstPress, 1)} ms: it also loads FFmpeg's libraries, which the application maps at its first decode.`,
    );
  }
  const top = (threads) =>
    threads
      .filter((t) => t.wakeups >= 0.5 || t.cpu >= 0.01)
      .slice(0, 8)
      .map((t) => `${t.process}/${t.thread}${t.count > 1 ? ` ×${t.count}` : ''} ${fixed(t.wakeups, 1)} /s ${fixed(t.cpu)} %`)
      .join('; ') || 'none';
  for (const r of results) {
    console.log(`\nBusiest threads on ${r.server}, the server alone: ${top(r.alone.threads)}` + (r.loopback ? `; with module-loopback: ${top(r.loopback.threads)}.` : '.'));
    for (const [state, label] of [['rest', 'at rest'], ['bridge', 'with the microphone bridge']]) {
      if (!r[state]) continue;
      console.log(`\nBusiest threads ${label} on ${r.server}: the application: ${top(r[state].app.threads)}; the server: ${top(r[state].server.threads)}.`);
    }
  }
  console.log('');
}

// ---- the run ----------------------------------------------------------------------------------------------------

if (!APP || !AUDIO_BENCH) throw new Error('QB_APP and QB_AUDIO_BENCH must be set');
const dev = createDevServer({ seed: 'demo' });
const env = privateEnv();
const servers = [];
let failed = false;
try {
  await dev.listen(8080, '127.0.0.1');
  // The member's shortcut for the sound pressed from rest.
  const login = await fetch('http://127.0.0.1:8080/api/auth/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'zoe', password: ACCOUNTS.zoe }),
  }).then((res) => res.json());
  const library = dev.state.sounds;
  const sound = library.find((s) => s.name === SOUND);
  const put = await fetch(`http://127.0.0.1:8080/api/shortcuts/${sound.id}`, {
    method: 'PUT',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${login.token}` },
    body: JSON.stringify({ shortcut: SHORTCUT }),
  });
  if (!put.ok) throw new Error(`the shortcut of ${SOUND}: ${put.status}`);
  log('preparing the data folder');
  const sounds = await prepare(env, library);
  const file = sounds.find((s) => s.id === sound.id).localPath;
  servers.push(testEnvServer());
  const results = [await measureServer(servers[0], env, file, true)];
  if (SHM) {
    servers.push(await shmServer());
    results.push(await measureServer(servers[1], env, file, false));
  }
  report(results);
} catch (e) {
  failed = true;
  console.log(`## Idle cost and press-to-sound from rest on ${SERVER}\n\nFailed: ${String(e.message ?? e).split('\n')[0]}\n`);
  console.error(e.stack ?? e);
} finally {
  for (const s of servers) await s.stop();
  env.cleanup();
  await dev.close();
}
process.exit(failed ? 1 : 0);
