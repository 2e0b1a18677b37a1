// The executable as a process: single instance (with the launcher's activation token), "--hidden", "--help" and
// "--version", exit codes of a clean end and of failed starts, closing to the tray with and without a tray host,
// the tray's "quit".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  IDENTIFIER, SOURCE_DIR, alive, closeWindow, exitWithin, privateEnv, startApp, stopApp, visibleWindows, waitFor, waitStarted, waitWindow,
  withReport, xdotool, xprop,
} from './lib/app.mjs';
import { startTrayHost, watchIconify } from './lib/tray.mjs';

test('SIGTERM, SIGINT and SIGHUP end the application with exit code 0', async () => {
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    const env = privateEnv();
    const app = startApp(env.env);
    try {
      await waitStarted(app);
      await waitWindow(app);
      app.child.kill(signal);
      assert.deepEqual(await exitWithin(app), { code: 0, signal: null }, `${signal}\n${app.out.stderr}`);
    } finally {
      await stopApp(app);
      env.cleanup();
    }
  }
});

test('a second start hands over, ends with 0 and brings the hidden window forward', async () => {
  const env = privateEnv();
  // A desktop that shows the tray icon: "--hidden" keeps the window in the tray.
  const host = await startTrayHost(env.env, { host: true });
  const first = startApp(env.env, ['--hidden']);
  try {
    await waitStarted(first);
    await waitFor('the hidden start to keep the window in the tray', () =>
      /the hidden start keeps the window in the tray/.test(first.out.stdout));
    assert.deepEqual(await visibleWindows(first.pid), []);

    const second = startApp(env.env, ['--hidden']);
    assert.deepEqual(await exitWithin(second), { code: 0, signal: null }, second.out.stderr);
    assert.doesNotMatch(second.out.stdout, /started/);
    await waitFor('the first window to be shown', async () => (await visibleWindows(first.pid)).length === 1);
    assert.ok(alive(first.pid));

    // Again while it is visible: still one process, still one window.
    const third = startApp(env.env);
    assert.deepEqual(await exitWithin(third), { code: 0, signal: null });
    assert.equal((await visibleWindows(first.pid)).length, 1);
    assert.ok(alive(first.pid));
  } finally {
    await stopApp(first);
    await host.stop();
    env.cleanup();
  }
});

// Whether the window asks the window manager to map it minimised (WM_HINTS initial state).
async function startsIconic(id) {
  return /Initial state is Iconic State/.test(await xprop(['-id', id, 'WM_HINTS']));
}

test('a hidden start keeps the window in the tray where the desktop shows one, and shows it minimised where none does', async () => {
  const cases = [
    // [what the session bus holds, the tray host's options (none: no watcher), the reason logged (none: hidden)]
    ['no StatusNotifierWatcher (a stock GNOME desktop)', null, /no StatusNotifierWatcher on the session bus/],
    ['a watcher that no host joined', { host: false }, /no StatusNotifier host is registered on the session bus/],
    ['a watcher with a registered host', { host: true }, null],
  ];
  for (const [what, tray, reason] of cases) {
    const env = privateEnv();
    const host = tray ? await startTrayHost(env.env, tray) : null;
    const app = startApp(env.env, ['--hidden']);
    try {
      await waitStarted(app);
      if (reason) {
        // Within reach: mapped minimised (the test display runs no window manager, so it is mapped as it asks),
        // in the task list of a real desktop, and the log says why.
        const id = await waitWindow(app);
        assert.ok(await startsIconic(id), `${what}: the window is mapped minimised`);
        await waitFor(`${what}: the reason in the log`, () =>
          new RegExp(`the hidden start minimises the window instead of hiding it in the tray: ${reason.source}`).test(app.out.stdout));
      } else {
        await waitFor(`${what}: the hidden start to keep the window in the tray`, () =>
          /the hidden start keeps the window in the tray/.test(app.out.stdout));
        assert.deepEqual(await visibleWindows(app.pid), [], what);
        assert.doesNotMatch(app.out.stdout, /minimises the window instead/, what);
      }
      // Either way a second start brings it forward.
      const second = startApp(env.env);
      assert.deepEqual(await exitWithin(second), { code: 0, signal: null }, what);
      await waitFor(`${what}: the window to come forward`, async () => (await visibleWindows(app.pid)).length === 1);
      assert.ok(alive(app.pid), what);
    } finally {
      await stopApp(app);
      if (host) await host.stop();
      env.cleanup();
    }
  }
});

test('closing the window hides it in the tray where the desktop shows one, and minimises it where none does', async () => {
  const cases = [
    // [what the session bus holds, the tray host's options (none: no watcher), hidden (else minimised), the log]
    ['no StatusNotifierWatcher (a stock GNOME desktop)', null, false, /no StatusNotifierWatcher on the session bus/],
    ['a watcher that no host joined', { host: false }, false, /no StatusNotifier host is registered on the session bus/],
    ['a watcher with a registered host', { host: true }, true, null],
  ];
  for (const [what, tray, hidden, reason] of cases) {
    const env = privateEnv();
    const host = tray ? await startTrayHost(env.env, tray) : null;
    const iconify = await watchIconify();
    const app = startApp(env.env);
    try {
      await waitStarted(app);
      const id = await waitWindow(app);
      if (host) await waitFor(`${what}: the tray icon registered with the watcher`, () => host.events.some((e) => e.event === 'item'));

      await closeWindow(id);
      if (hidden) {
        await waitFor(`${what}: the window to hide`, async () => (await visibleWindows(app.pid)).length === 0);
        assert.deepEqual(iconify.iconified(), [], what);
        assert.doesNotMatch(app.out.stdout, /minimises it instead/, what);
      } else {
        // Minimised, so the task list still leads to it: the window manager is asked to iconify it (the test
        // display runs no window manager, so it stays mapped), and the log says why.
        await waitFor(`${what}: the minimise request`, () => iconify.iconified().includes(Number(id)));
        await waitFor(`${what}: the reason in the log`, () =>
          new RegExp(`closing the window minimises it instead of hiding it in the tray: ${reason.source}`).test(app.out.stdout));
        assert.deepEqual(await visibleWindows(app.pid), [id], `${what}: nothing hid the window`);
      }
      assert.ok(alive(app.pid), what);
      // The start says whether the tray icon can be shown.
      const shown = hidden ? /the tray icon is shown by the desktop's StatusNotifier host/
        : new RegExp(`the tray icon cannot be shown: ${reason.source}`);
      await waitFor(`${what}: the tray's state in the log`, () => shown.test(app.out.stdout));
      // Either way a second start brings it back.
      const second = startApp(env.env);
      assert.deepEqual(await exitWithin(second), { code: 0, signal: null }, what);
      await waitFor(`${what}: the window to come back`, async () => (await visibleWindows(app.pid)).length === 1);
    } finally {
      await stopApp(app);
      await iconify.stop();
      if (host) await host.stop();
      env.cleanup();
    }
  }
});

// The user time of a window (_NET_WM_USER_TIME: on the window itself, or on the one its
// _NET_WM_USER_TIME_WINDOW names).
async function userTime(id) {
  const holder = /window id # (0x[0-9a-f]+)/.exec(await xprop(['-id', id, '_NET_WM_USER_TIME_WINDOW']));
  for (const window of [id, ...(holder ? [holder[1]] : [])]) {
    const value = /_NET_WM_USER_TIME\(CARDINAL\) = (\d+)/.exec(await xprop(['-id', window, '_NET_WM_USER_TIME']));
    if (value) return Number(value[1]);
  }
  return null;
}

test("a second start's activation token is handed over and the running window presented with it", async () => {
  const env = privateEnv();
  const first = startApp(env.env);
  try {
    await waitStarted(first);
    const id = await waitWindow(first);
    // On X11 a launcher's token carries the launch time ("_TIME<n>"), which becomes the window's user time.
    for (const [variable, token, time] of [
      ['DESKTOP_STARTUP_ID', 'qbtest-launch-1_TIME4242', 4242],
      ['XDG_ACTIVATION_TOKEN', 'qbtest-launch-2_TIME5353', 5353],
    ]) {
      const second = startApp({ ...env.env, [variable]: token });
      assert.deepEqual(await exitWithin(second), { code: 0, signal: null }, variable);
      await waitFor(`${variable}: the launch time on the window`, async () => (await userTime(id)) === time);
      // The window carries the launch's id, which ends the launcher's startup feedback.
      assert.match(await xprop(['-id', id, '_NET_STARTUP_ID']), new RegExp(`= "${token}"$`), variable);
    }
    assert.equal((await visibleWindows(first.pid)).length, 1);
  } finally {
    await stopApp(first);
    env.cleanup();
  }
});

test('--help and --version answer on standard output and end with 0 without starting anything', async () => {
  const usage = /^Utilisation : quillbarrow \[OPTION\]\n[^]*\n {2}--hidden {2,}\S[^]*\n {2}--help {2,}\S[^]*\n {2}--version {2,}\S/;
  for (const [args, answer] of [
    [['--help'], usage],
    [['--help'], /\n {2}--automation {2,}\S/], // a test build also accepts --automation, and says so
    [['-h'], usage],
    [['--version'], /^QuillBarrow \d+\.\d+\.\d+\n$/],
    [['--hidden', '--version'], /^QuillBarrow \d+\.\d+\.\d+\n$/],
  ]) {
    // No display: a start that opened the interface would fail there.
    const env = privateEnv();
    delete env.env.DISPLAY;
    delete env.env.WAYLAND_DISPLAY;
    const app = startApp(env.env, args);
    try {
      assert.deepEqual(await exitWithin(app), { code: 0, signal: null }, `${args}\n${app.out.stderr}`);
      assert.match(app.out.stdout, answer, args.join(' '));
      assert.equal(app.out.stderr, '', args.join(' '));
      // Neither the single-instance lock nor any of the application's folders was made.
      for (const dir of [join(env.env.XDG_RUNTIME_DIR, IDENTIFIER), env.dataDir, env.logDir])
        assert.ok(!existsSync(dir), `${args}: ${dir} exists`);
    } finally {
      env.cleanup();
    }
  }
  // While the program runs, they answer without handing anything over to it.
  const running = privateEnv();
  const host = await startTrayHost(running.env, { host: true });
  const first = startApp(running.env, ['--hidden']);
  try {
    await waitStarted(first);
    await waitFor('the hidden start to keep the window in the tray', () =>
      /the hidden start keeps the window in the tray/.test(first.out.stdout));
    for (const args of [['--version'], ['--help']]) {
      const asked = startApp(running.env, args);
      assert.deepEqual(await exitWithin(asked), { code: 0, signal: null });
      assert.match(asked.out.stdout, /QuillBarrow|Utilisation/);
    }
    // A hand-over would have shown the hidden window (as a real second start does, below).
    await sleep(1000);
    assert.deepEqual(await visibleWindows(first.pid), []);
    const second = startApp(running.env);
    assert.deepEqual(await exitWithin(second), { code: 0, signal: null });
    await waitFor('the window shown by the second start', async () => (await visibleWindows(first.pid)).length === 1);
  } finally {
    await stopApp(first);
    await host.stop();
    running.cleanup();
  }
});

test('arguments that only resemble "--hidden" show the window', async () => {
  for (const args of [['--Hidden'], ['-hidden'], ['--hidden=1'], ['x', '--hidden ']]) {
    const env = privateEnv();
    const app = startApp(env.env, args);
    try {
      await waitStarted(app);
      await waitWindow(app);
    } finally {
      await stopApp(app);
      env.cleanup();
    }
  }
});

test('the tray item "quit" ends the application with exit code 0, with or without a session bus', async () => {
  for (const bus of [process.env.DBUS_SESSION_BUS_ADDRESS, 'unix:path=/nonexistent/qb-no-bus']) {
    const env = privateEnv({ QB_TEST_TRAY_ACTIVATE: 'quit', DBUS_SESSION_BUS_ADDRESS: bus });
    const app = startApp(env.env);
    try {
      assert.deepEqual(await exitWithin(app), { code: 0, signal: null }, `${bus}\n${app.out.stderr}`);
      assert.match(app.out.stdout, /started/);
    } finally {
      env.cleanup();
    }
  }
});

test('the window opens centred at 1280x800 titled QuillBarrow; the tray icon and the log file exist', async () => {
  const env = privateEnv();
  const app = startApp(env.env);
  try {
    await waitStarted(app);
    const id = await waitWindow(app);
    const geometry = await xdotool(['getwindowgeometry', '--shell', id]);
    const g = Object.fromEntries(geometry.split('\n').map((l) => l.split('=')));
    const [screenW, screenH] = (await xdotool(['getdisplaygeometry'])).split(' ').map(Number);
    assert.deepEqual([Number(g.WIDTH), Number(g.HEIGHT)], [1280, 800]);
    assert.deepEqual([Number(g.X), Number(g.Y)], [(screenW - 1280) / 2, (screenH - 800) / 2]);
    assert.equal(await xdotool(['getwindowname', id]), 'QuillBarrow');
    // Named after the desktop entry (its file is "<identifier>.desktop"), so task lists match it.
    assert.equal(await xprop(['-id', id, 'WM_CLASS']), `WM_CLASS(STRING) = "${IDENTIFIER}", "${IDENTIFIER}"`);
    // The window manager is told that it cannot be made smaller than 760x560.
    assert.match(await xprop(['-id', id, 'WM_NORMAL_HINTS']), /minimum size: 760 by 560/);
    // The tray icon shows the application's icon, kept in the private runtime folder.
    const icon = join(env.env.XDG_RUNTIME_DIR, IDENTIFIER, 'tray', `${IDENTIFIER}.png`);
    assert.ok(readFileSync(icon).equals(readFileSync(join(SOURCE_DIR, 'icons', '128x128.png'))));
    // The start is logged to standard output and to the log file.
    assert.match(readFileSync(join(env.logDir, 'QuillBarrow.log'), 'utf8'), /\[framework\]\[info\] QuillBarrow \S+ started/);
  } finally {
    await stopApp(app);
    env.cleanup();
  }
});

test("the web view's HTTP cache lives under XDG_CACHE_HOME, its records stay in the data folder", async () => {
  const env = privateEnv({ QB_TEST_TRACE_CALLS: '1' });
  // A cache folder left in the data folder by an earlier version (where the page's records also are).
  const webview = join(env.dataDir, 'webview');
  const former = join(webview, 'cache');
  mkdirSync(join(former, 'WebKitCache', 'Version 17'), { recursive: true });
  writeFileSync(join(former, 'hsts-storage.sqlite'), 'old');
  const cache = join(env.env.XDG_CACHE_HOME, IDENTIFIER, 'webview');
  const app = startApp(env.env);
  try {
    // (Seen once in about fifteen runs on a busy machine: no call within the minute. A failure says what the
    // application and its web processes were doing.)
    await waitFor('a call from the page', () => /^qb-call /m.test(app.out.stderr), 60000).catch((e) => { throw withReport(e, app); });
    // The engine makes its disk cache as it starts.
    await waitFor('the HTTP cache under XDG_CACHE_HOME', () => existsSync(join(cache, 'WebKitCache')), 60000)
      .catch((e) => { throw withReport(e, app); });
    await waitFor('the former cache folder removed', () => !existsSync(former));
    assert.match(app.out.stdout, /removed the web view's former cache folder/);
    // The page's local storage stays where the members' settings already are.
    await waitFor('the local storage in the data folder', () => existsSync(join(webview, 'data', 'localstorage')));
  } finally {
    await stopApp(app);
    env.cleanup();
  }
});

test('QB_TEST_TRACE_CALLS=1 writes each page call to standard error with its monotonic time', async () => {
  const env = privateEnv({ QB_TEST_TRACE_CALLS: '1' });
  // process.hrtime and the traced stamps both read CLOCK_MONOTONIC (the start-up benchmark subtracts them).
  const before = process.hrtime.bigint() / 1000n;
  const app = startApp(env.env);
  try {
    const line = await waitFor('a traced call', () => /^qb-call (\d+) (\S+)$/m.exec(app.out.stderr), 60000);
    const at = BigInt(line[1]);
    assert.ok(at > before && at <= process.hrtime.bigint() / 1000n, `${at} outside [${before}, now]`);
  } finally {
    await stopApp(app);
    env.cleanup();
  }
  const quiet = privateEnv();
  const plain = startApp(quiet.env);
  try {
    await waitStarted(plain);
    await sleep(3000);
    assert.doesNotMatch(plain.out.stderr, /qb-call/);
  } finally {
    await stopApp(plain);
    quiet.cleanup();
  }
});

// The processes started by `pid`, and theirs.
function descendants(pid) {
  let children = [];
  try {
    children = readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
  return children.flatMap((c) => [c, ...descendants(c)]);
}
// When a process started, in clock ticks since boot.
const startedAt = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  } catch {
    return Infinity;
  }
};
const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};

test('a page whose process crashed is loaded again, three times a minute at most', async () => {
  const env = privateEnv({ QB_TEST_TRACE_CALLS: '1' });
  const app = startApp(env.env);
  const calls = (from) => (app.out.stderr.slice(from).match(/^qb-call /gm) ?? []).length;
  const count = (pattern) => (app.out.stdout.match(pattern) ?? []).length;
  const crashes = () => count(/the page's process ended \(crashed\)/g);
  const reloads = () => count(/loading the page again/g);
  try {
    await waitFor('a call from the page', () => calls(0) > 0, 60000);
    const killed = new Set();
    for (let crash = 1; crash <= 4; crash += 1) {
      // The page's own process: the oldest content process. The engine starts a spare one once a page has
      // loaded and hands it to the next page; killing the spare as well could make one crash count twice,
      // when the reload is given the dead spare.
      const page = await waitFor("the page's process", () => {
        const found = descendants(app.pid).filter((p) => !killed.has(p) && comm(p).startsWith('WebKitWebProc'));
        found.sort((a, b) => startedAt(a) - startedAt(b));
        return found[0];
      });
      killed.add(page);
      process.kill(page, 'SIGKILL');
      // Each step waits for what the application reports, not for a time. Calls are counted from the report
      // of the crash on: a call the killed page made just before its end was written out before it.
      await waitFor(`crash ${crash} reported`, () => crashes() >= crash, 60000);
      const mark = app.out.stderr.length;
      if (crash <= 3) {
        await waitFor(`the reload after crash ${crash}`, () => reloads() >= crash, 60000);
        // A new process, and the page in it calling the native side again.
        await waitFor(`the page back after crash ${crash}`, () => calls(mark) > 0, 60000);
      } else {
        await waitFor('the reloads to stop', () => /not loaded again/.test(app.out.stdout), 20000);
        await sleep(3000);
        assert.equal(calls(mark), 0, 'a fourth crash within the minute is not reloaded');
      }
      assert.equal(crashes(), crash, app.out.stdout);
    }
    assert.equal((app.out.stdout.match(/the page's process ended \(crashed\)/g) ?? []).length, 4, app.out.stdout);
    assert.ok(alive(app.pid), 'the application itself keeps running');
  } finally {
    await stopApp(app);
    env.cleanup();
  }
});

test('a start without a display fails with 101 and the start-up message', async () => {
  const env = privateEnv();
  delete env.env.DISPLAY;
  delete env.env.WAYLAND_DISPLAY;
  const app = startApp(env.env);
  try {
    assert.deepEqual(await exitWithin(app), { code: 101, signal: null });
    assert.match(app.out.stderr, /^QuillBarrow failed to start: cannot open the display/m);
  } finally {
    env.cleanup();
  }
});

test('folders that cannot be created fail the start with 101 before any window', async () => {
  const cases = [
    // [what is in the way, the start-up message]
    [(env) => env.dataDir, /^QuillBarrow failed to start: cannot create the folder .*/m],
    [(env) => join(env.logDir, '..'), /^QuillBarrow failed to start: plugin log: cannot create the log folder/m],
  ];
  for (const [blocked, message] of cases) {
    const env = privateEnv();
    mkdirSync(join(blocked(env), '..'), { recursive: true });
    writeFileSync(blocked(env), 'not a folder');
    const app = startApp(env.env);
    try {
      assert.deepEqual(await exitWithin(app), { code: 101, signal: null });
      assert.match(app.out.stderr, message);
      assert.deepEqual(await visibleWindows(app.pid), []);
    } finally {
      env.cleanup();
    }
  }
});

test('a failing setup hook ends the start with 101 and its text on standard error', async () => {
  const env = privateEnv({ QB_TEST_FAIL_SETUP: 'the cache cannot be opened' });
  const app = startApp(env.env);
  try {
    assert.deepEqual(await exitWithin(app), { code: 101, signal: null });
    assert.match(app.out.stderr, /setup failed: the cache cannot be opened$/m);
    assert.doesNotMatch(app.out.stderr, /failed to start/);
  } finally {
    env.cleanup();
  }
});

test('a plain file named "database" in the data folder fails the setup with 101',
  { skip: process.env.QB_CACHE_BUILT !== '1' && 'the sound cache does not open a database yet' }, async () => {
    const env = privateEnv();
    mkdirSync(env.dataDir, { recursive: true });
    writeFileSync(`${env.dataDir}/database`, '');
    const app = startApp(env.env);
    try {
      assert.deepEqual(await exitWithin(app), { code: 101, signal: null });
      assert.match(app.out.stderr, /setup failed: /);
    } finally {
      env.cleanup();
    }
  });
