// The window around the page, for real under the test environment's X server: the first frame already in the
// default theme's colour, the web view's rendering choice on a machine without a GPU, and the page's
// alert/confirm/prompt shown as the application's own dialog (and still answerable by the automation driver).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { APP, IDENTIFIER, SOURCE_DIR, alive, closeWindow, privateEnv, startApp, stopApp, visibleWindows, waitFor, waitStarted, webProcesses, xdotool, xprop } from './lib/app.mjs';
import { startSession } from './lib/webdriver.mjs';
import { click, openApp, stored, storePreferences } from './lib/page.mjs';

const SHOTS = process.env.QB_E2E_SCREENSHOTS;

// The default (dark) theme's background in the page's style sheet.
function defaultThemeBackground() {
  const css = readFileSync(join(SOURCE_DIR, 'web/src/styles.css'), 'utf8');
  const m = /:root,\s*:root\[data-theme='dark'\]\s*\{[^}]*--background:\s*#([0-9a-fA-F]{6})/.exec(css);
  assert.ok(m, 'the dark theme has a --background');
  return [0, 2, 4].map((i) => parseInt(m[1].slice(i, i + 2), 16));
}

function hasRenderNode() {
  try {
    return readdirSync('/dev/dri').some((n) => n.startsWith('renderD'));
  } catch {
    return false;
  }
}

// Names of the threads of the page's processes (children of the application). On a software GL renderer the
// accelerated path shows as the threaded compositor, Skia's GPU workers and llvmpipe's rasteriser threads.
function pageProcessThreads(pid) {
  const names = [];
  for (const child of webProcesses(pid)) {
    try {
      for (const t of readdirSync(`/proc/${child}/task`)) names.push(readFileSync(`/proc/${child}/task/${t}/comm`, 'utf8').trim());
    } catch {
      // ended meanwhile
    }
  }
  return names;
}

test('the first frame is the default theme colour and the web view is painted without GL on this machine', async () => {
  const expected = defaultThemeBackground();
  const env = privateEnv({ QB_TEST_TRACE_CALLS: '1' });
  if (SHOTS) mkdirSync(SHOTS, { recursive: true });
  const ppm = SHOTS ? join(SHOTS, 'first-frame.ppm') : null;
  const watcher = spawn(process.env.QB_X_FIRST_FRAME, [IDENTIFIER, ...(ppm ? [ppm] : [])], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let watched = '';
  watcher.stdout.on('data', (d) => (watched += d));
  const samples = () => [...watched.matchAll(/^sample (\d+) (\d+) (\d+)$/gm)].map((m) => m.slice(1).map(Number));
  let app;
  try {
    await waitFor('the watcher', () => watched.includes('ready'));
    app = startApp(env.env);
    await waitFor('the window to be mapped', () => samples().length > 0, 60000);
    await waitStarted(app, 60000);
    // The page's script is running: sample on until the page has had frames of its own to paint.
    await waitFor('the page to run', () => /qb-call \d+ /.test(app.out.stderr), 60000);
    const seen = samples().length;
    await waitFor('more frames', () => samples().length >= seen + 10, 60000);
    watcher.stdin.end('stop\n');

    const all = samples();
    assert.deepEqual(all[0], expected, `the first frame is ${expected} (sampled ${all[0]})`);
    const white = all.filter(([r, g, b]) => Math.min(r, g, b) > 0xe0);
    assert.equal(white.length, 0, `no white frame (${white.length} of ${all.length})`);

    // The rendering choice is logged; without a GPU render node the page's process makes no GL context: no
    // compositor thread, no Skia GPU worker, no llvmpipe thread (a bare web view here has all three).
    const choice = /web view hardware acceleration: (off|left on) \(([^)]*)\)/.exec(app.out.stdout);
    assert.ok(choice, 'the rendering choice is logged');
    if (!hasRenderNode()) {
      assert.equal(choice[1], 'off');
      assert.match(choice[2], /no GPU render node/);
      const threads = pageProcessThreads(app.pid);
      assert.ok(threads.length > 0, "the page's process is found");
      assert.deepEqual(threads.filter((n) => /llvmpipe|SkiaGPU|Compositor/.test(n)), [], "GL threads in the page's process");
    }
  } finally {
    watcher.kill();
    if (app) await stopApp(app);
    env.cleanup();
  }
  if (ppm && existsSync(ppm)) {
    execFileSync('convert', [ppm, join(SHOTS, 'first-frame.png')]);
    rmSync(ppm);
  }
});

test('LIBGL_ALWAYS_SOFTWARE switches the web view acceleration off', async () => {
  const env = privateEnv({ LIBGL_ALWAYS_SOFTWARE: '1' });
  const app = startApp(env.env);
  try {
    await waitStarted(app, 60000);
    assert.match(app.out.stdout, /web view hardware acceleration: off \(LIBGL_ALWAYS_SOFTWARE/);
  } finally {
    await stopApp(app);
    env.cleanup();
  }
});

async function pageReady(session) {
  await waitFor(
    'the page',
    () =>
      session
        .execute(() => typeof window.__QB__?.invoke === 'function' && (document.getElementById('root')?.childElementCount ?? 0) > 0)
        .catch(() => false), // the document may be between loads
    60000,
    200,
  );
}

// Opens a dialog from the page without waiting for it (the page's script stays blocked until it is answered).
function openDialog(session, kind, message, value) {
  return session.execute(
    (kind, message, value) => {
      window.__qbAnswer = 'pending';
      setTimeout(() => {
        const answer = kind === 'confirm' ? confirm(message) : kind === 'prompt' ? prompt(message, value) : alert(message);
        window.__qbAnswer = { answer: answer === undefined ? 'undefined' : answer };
      }, 0);
      return true;
    },
    kind,
    message,
    value,
  );
}

test("the page's confirm and prompt open the application's own dialog", async () => {
  const env = privateEnv({ QB_TEST_OWN_SCRIPT_DIALOGS: '1' });
  const session = await startSession({ binary: APP, env: env.env });
  try {
    await pageReady(session);
    const pid = session.browserPid();
    const [main] = await waitFor('the window', async () => {
      const w = await visibleWindows(pid);
      return w.length === 1 && w;
    });
    const cases = [
      // A confirmation guards what cannot be undone: "Annuler" holds the focus, Return declines.
      { kind: 'confirm', keys: ['Return'], answer: false, shot: 'confirm-dialog.png' },
      { kind: 'confirm', keys: ['Tab', 'Return'], answer: true },
      { kind: 'confirm', keys: ['Escape'], answer: false },
      { kind: 'prompt', keys: ['ctrl+a', 'type:nouveau-mot-de-passe', 'Return'], answer: 'nouveau-mot-de-passe' },
      { kind: 'prompt', keys: ['Return'], answer: 'défaut' },
      { kind: 'prompt', keys: ['Escape'], answer: null },
      { kind: 'alert', keys: ['Return'], answer: 'undefined' },
    ];
    for (const c of cases) {
      await openDialog(session, c.kind, 'Supprimer définitivement 2 son(s) ?', 'défaut');
      const dialog = await waitFor(`the ${c.kind} dialog`, async () => {
        const w = (await visibleWindows(pid)).filter((id) => id !== main);
        return w.length === 1 && w[0];
      });
      const props = await xprop(['-id', dialog, 'WM_NAME', 'WM_WINDOW_ROLE', 'WM_TRANSIENT_FOR']);
      assert.match(props, /WM_NAME\(\w+\) = "QuillBarrow"/);
      assert.match(props, /WM_WINDOW_ROLE\(STRING\) = "script-dialog"/);
      assert.match(props, new RegExp(`WM_TRANSIENT_FOR\\(WINDOW\\): window id # 0x0*${Number(main).toString(16)}`));
      if (c.shot && SHOTS) {
        // The application's window (1280×800) with the dialog over it.
        const geometry = await xdotool(['getwindowgeometry', '--shell', main]);
        const g = Object.fromEntries(geometry.split('\n').map((l) => l.split('=')));
        execFileSync('import', ['-window', 'root', '-crop', `${g.WIDTH}x${g.HEIGHT}+${g.X}+${g.Y}`, '+repage', join(SHOTS, c.shot)]);
      }
      await xdotool(['windowfocus', '--sync', dialog]);
      for (const key of c.keys) {
        if (key.startsWith('type:')) await xdotool(['type', '--window', dialog, key.slice(5)]);
        else await xdotool(['key', '--clearmodifiers', key]);
      }
      await waitFor('the dialog to close', async () => (await visibleWindows(pid)).every((id) => id === main));
      const got = await waitFor('the answer', async () => {
        const a = await session.execute(() => window.__qbAnswer);
        return a !== 'pending' && a;
      });
      assert.deepEqual(got, { answer: c.answer }, `${c.kind} with ${c.keys.join(' ')}`);
    }
  } finally {
    await session.quit();
    env.cleanup();
  }
});

test('under automation the driver still answers alerts', async () => {
  const env = privateEnv();
  const session = await startSession({ binary: APP, env: env.env });
  try {
    await pageReady(session);
    for (const [verb, answer] of [['accept', true], ['dismiss', false]]) {
      await openDialog(session, 'confirm', 'Restaurer la sauvegarde ?');
      const text = await waitFor('the alert', () => session.request('GET', '/alert/text').catch(() => null));
      assert.equal(text, 'Restaurer la sauvegarde ?');
      await session.request('POST', `/alert/${verb}`, {});
      const got = await waitFor('the answer', async () => {
        const a = await session.execute(() => window.__qbAnswer);
        return a !== 'pending' && a;
      });
      assert.deepEqual(got, { answer });
    }
  } finally {
    await session.quit();
    env.cleanup();
  }
});

// The colour at a point of the screen (a capture of the root window).
async function screenPixel(x, y) {
  const out = execFileSync('import', ['-window', 'root', '-crop', `1x1+${x}+${y}`, '+repage', 'txt:-']).toString();
  const m = /#([0-9A-Fa-f]{6})/.exec(out);
  return [0, 2, 4].map((i) => parseInt(m[1].slice(i, i + 2), 16));
}
const luminance = ([r, g, b]) => (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;

// The pop-up list is a GTK window of the application (CSS color-scheme does not reach it): it is drawn with GTK's
// dark variant in the dark themes and the light one in the light theme, switched as the member changes theme.
test("a <select>'s pop-up list follows the theme, dark or light", async () => {
  const env = privateEnv();
  const session = await openApp(env);
  try {
    const pid = session.browserPid();
    const [main] = await waitFor('the window', async () => {
      const w = await visibleWindows(pid);
      return w.length === 1 && w;
    });
    for (const [theme, dark] of [['dark', true], ['light', false], ['pink', true], ['rgb', true]]) {
      await storePreferences(session, { theme });
      assert.equal(await session.execute(() => document.documentElement.dataset.theme), theme);
      // A list of the page's own kind, at a known place.
      const rect = await session.execute(() => {
        const select = document.createElement('select');
        select.id = 'qb-e2e-select';
        select.style.cssText = 'position:fixed;left:40px;top:40px;width:320px;z-index:99999';
        for (const name of ['Casque', 'Câble virtuel', 'Haut-parleurs', 'HDMI', 'Sortie USB', 'Bluetooth'])
          select.append(new Option(name, name));
        document.body.append(select);
        const r = select.getBoundingClientRect();
        return { x: r.left, y: r.top, w: r.width, h: r.height };
      });
      const geometry = Object.fromEntries((await xdotool(['getwindowgeometry', '--shell', main])).split('\n').map((l) => l.split('=')));
      const x = Number(geometry.X) + Math.round(rect.x + rect.w / 2);
      const y = Number(geometry.Y) + Math.round(rect.y + rect.h / 2);
      const before = await screenPixel(x, y + Math.round(rect.h) * 3);
      await xdotool(['mousemove', String(x), String(y), 'click', '1']);
      // The list opens below the select: wait until the place of its third or fourth row changes.
      const below = await waitFor('the pop-up list', async () => {
        const p = await screenPixel(x, y + Math.round(rect.h) * 3);
        return p.join() !== before.join() && p;
      });
      if (SHOTS && (theme === 'dark' || theme === 'light')) {
        execFileSync('import', ['-window', 'root', '-crop', `${geometry.WIDTH}x${geometry.HEIGHT}+${geometry.X}+${geometry.Y}`, '+repage', join(SHOTS, `select-${theme}.png`)]);
      }
      assert.equal(luminance(below) < 0.5, dark, `${theme}: the list's colour ${below}`);
      await xdotool(['key', 'Escape']);
      await waitFor('the list to close', async () => (await screenPixel(x, y + Math.round(rect.h) * 3)).join() === before.join());
    }
  } finally {
    await session.quit();
    env.cleanup();
  }
});

// The page writes its stored record a moment after a change: closing the window right after a change (the
// window not kept in the tray) still ends with the change written.
test('closing the window right after a change keeps the change', async () => {
  const env = privateEnv();
  let session = await openApp(env);
  try {
    // A member stored on this computer, through the guide, working offline (no server answers).
    const version = readFileSync(join(SOURCE_DIR, 'VERSION'), 'utf8').trim();
    await waitFor('the main layout', async () => {
      if (await session.execute(() => document.querySelector('.app-shell') !== null).catch(() => false)) return true;
      await session.execute((v) => {
        const user = { id: 1, username: 'zoe', displayName: 'Zoé', role: 'user', active: true };
        const preferences = { onboarded: true, closeToTray: false, shortcutsEnabled: false, autoStart: false, autoStartInitialized: true };
        localStorage.setItem('quillbarrow.seen-release', v);
        localStorage.setItem('quillbarrow.token', 'e2e-token');
        localStorage.setItem('quillbarrow.preferences', JSON.stringify({ state: { user, sounds: [], preferences }, version: 0 }));
        setTimeout(() => location.reload(), 0);
      }, version).catch(() => undefined);
      return false;
    }, 60000, 3000);
    await click(session, 'Paramètres', '.nav-item');
    await click(session, 'Apparence');
    const pid = session.browserPid();
    const [main] = await visibleWindows(pid);
    // The click and the close come together, well within the moment the page waits before writing.
    await session.execute(() => document.querySelector('.theme-grid button[data-theme="pink"]').click());
    await closeWindow(main);
    await waitFor('the application to end', () => !alive(pid), 20000);
    await session.quit();
    session = await openApp(env);
    assert.equal((await stored(session))?.preferences?.theme, 'pink');
  } finally {
    await session.quit();
    env.cleanup();
  }
});

test("on Wayland the window's app_id is the desktop entry's id", { skip: !existsSync('/usr/bin/weston') && 'weston is not installed' }, async () => {
  // A headless Wayland compositor of the test's own; the application speaks to it only (no X display), and
  // the protocol log shows what it asks of the compositor.
  const env = privateEnv({ WAYLAND_DISPLAY: 'qb-wayland', WAYLAND_DEBUG: 'client' });
  delete env.env.DISPLAY;
  const weston = spawn('/usr/bin/weston', ['--backend=headless-backend.so', '--socket=qb-wayland', '--idle-time=0'], {
    env: env.env,
    stdio: 'ignore',
  });
  const westonEnded = new Promise((resolve) => weston.once('exit', resolve));
  let app;
  try {
    await waitFor('the compositor', () => existsSync(join(env.env.XDG_RUNTIME_DIR, 'qb-wayland')));
    app = startApp(env.env);
    const appId = await waitFor('the toplevel window', () => /xdg_toplevel@\d+\.set_app_id\("([^"]*)"\)/.exec(app.out.stderr), 60000);
    assert.equal(appId[1], IDENTIFIER);
  } finally {
    if (app) await stopApp(app);
    weston.kill();
    await westonEnded;
    env.cleanup();
  }
});
