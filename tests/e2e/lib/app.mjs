// Helpers for tests of the real executable: a private set of XDG folders per test, starting the application,
// waiting for its window and its end.
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export { outputTail, processReport, withReport } from './report.mjs';

export const APP = process.env.QB_APP;
export const IDENTIFIER = process.env.QB_IDENTIFIER || 'fr.quillbarrow.desktop';
export const SOURCE_DIR = new URL('../../..', import.meta.url).pathname;
if (!APP) throw new Error('QB_APP (the executable under test) is not set');

// A private environment: XDG folders of its own, the display, session bus and sound server of the caller.
export function privateEnv(extra = {}) {
  const root = mkdtempSync(join(tmpdir(), 'qb-e2e-'));
  const dirs = {
    XDG_RUNTIME_DIR: join(root, 'run'),
    XDG_DATA_HOME: join(root, 'data'),
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_CACHE_HOME: join(root, 'cache'),
    XDG_STATE_HOME: join(root, 'state'),
  };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true });
  chmodSync(dirs.XDG_RUNTIME_DIR, 0o700);
  const env = { ...process.env, ...dirs, ...extra };
  return {
    root,
    env,
    dataDir: join(dirs.XDG_DATA_HOME, IDENTIFIER),
    logDir: join(dirs.XDG_STATE_HOME, IDENTIFIER, 'logs'),
    // WebKit's helper processes may still be writing their caches for a moment after the application ended.
    cleanup: () => {
      try {
        rmSync(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
      } catch (e) {
        console.error(`could not remove ${root}: ${e.message}`);
      }
    },
  };
}

// Starts the application; collects its output; `exited` resolves with {code, signal}.
export function startApp(env, args = []) {
  const child = spawn(APP, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => (out.stdout += d));
  child.stderr.on('data', (d) => (out.stderr += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, out, exited, pid: child.pid };
}

export async function waitFor(what, predicate, timeoutMs = 20000, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(stepMs);
  }
}

// Resolves with the exit status, or rejects after `timeoutMs` (the process is then killed).
export async function exitWithin(app, timeoutMs = 20000) {
  // The timer is cancelled once the process has ended: a pending one would keep the test file's process alive.
  const cancel = new AbortController();
  const timer = sleep(timeoutMs, 'timeout', { signal: cancel.signal }).catch(() => 'ended');
  const result = await Promise.race([app.exited, timer]);
  cancel.abort();
  if (result === 'timeout') {
    app.child.kill('SIGKILL');
    throw new Error(`the application did not end within ${timeoutMs} ms\n${app.out.stderr}`);
  }
  return result;
}

// A command's standard output (empty when it failed) and its standard error.
function exec(cmd, args) {
  return new Promise((resolve) =>
    execFile(cmd, args, (err, stdout, stderr) => resolve({ out: err ? '' : stdout.trim(), stderr: String(stderr) })));
}

const run = async (cmd, args) => (await exec(cmd, args)).out;

// xdotool's answer. A search walks every window of the display, and a window that goes away during the walk
// (any program's: a tooltip, a web view's helper window) ends it with an X error and no answer (measured: 50 of
// 100 searches for the application's window while another program made and closed windows): such a search is
// made again, never read as "nothing found".
export async function xdotool(args) {
  for (let attempt = 0; ; attempt++) {
    const { out, stderr } = await exec('xdotool', args);
    if (args[0] !== 'search' || !/X Error/.test(stderr) || attempt >= 50) return out;
  }
}

export const xprop = (args) => run('xprop', args);

// Presses the window's close button, as a window manager would (WM_DELETE_WINDOW).
export const closeWindow = (id) => run(process.env.QB_X_CLOSE, [String(id)]);

// X windows of a process that are mapped (visible).
export async function visibleWindows(pid, name = 'QuillBarrow') {
  const out = await xdotool(['search', '--all', '--pid', String(pid), '--onlyvisible', '--name', name]);
  return out ? out.split('\n') : [];
}

// Waits until the application shows exactly one window; answers its X id.
export async function waitWindow(app) {
  const windows = await waitFor('the window', async () => {
    const w = await visibleWindows(app.pid);
    return w.length === 1 && w;
  });
  return windows[0];
}

export function alive(pid) {
  // 0 and negative ids name process groups, not a process.
  if (!Number.isInteger(pid) || pid <= 0) return false;
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Waits until the application has run its setup hook (it logs its start on standard output).
export function waitStarted(app, timeoutMs = 30000) {
  return waitFor('the application to start', () => /QuillBarrow \S+ started/.test(app.out.stdout), timeoutMs);
}

export async function stopApp(app) {
  if (alive(app.pid)) app.child.kill('SIGTERM');
  await exitWithin(app, 15000).catch(() => {});
}

// The ids of the web view's processes (WebKitWebProcess children of the application `pid`).
export function webProcesses(pid) {
  const found = [];
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    let children = '';
    try {
      children = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
    } catch {
      continue;
    }
    for (const child of children.split(/\s+/).filter(Boolean)) {
      try {
        if (readFileSync(`/proc/${child}/cmdline`, 'utf8').includes('WebKitWebProcess')) found.push(child);
      } catch {
        // ended meanwhile
      }
    }
  }
  return found;
}

