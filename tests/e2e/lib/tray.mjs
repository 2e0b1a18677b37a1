// The desktop's tray as the application sees it on the session bus: the test environment's bus has none (as on
// a stock GNOME desktop); `startTrayHost` puts a StatusNotifierWatcher there (tools/tray_host.py) with a
// registered host, or without one (`{ host: false }`). `watchIconify` reports the minimise requests sent to the
// window manager (tools/x_iconify_watch.cpp), since the test display runs none.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { waitFor } from './app.mjs';

const TOOL = new URL('../tools/tray_host.py', import.meta.url).pathname;

export async function startTrayHost(env = process.env, { host = true } = {}) {
  const child = spawn('/usr/bin/python3', [TOOL, ...(host ? [] : ['--no-host'])], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const events = [];
  createInterface({ input: child.stdout }).on('line', (line) => events.push(JSON.parse(line)));
  const ended = new Promise((resolve) => child.once('exit', resolve));
  await waitFor('the tray host on the session bus', () => events.some((e) => e.event === 'ready'));
  return {
    events,
    stop: async () => {
      child.stdin.end();
      await ended;
    },
  };
}

export async function watchIconify() {
  const child = spawn(process.env.QB_X_ICONIFY_WATCH, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  const ended = new Promise((resolve) => child.once('exit', resolve));
  await waitFor('the minimise watcher', () => out.includes('ready'));
  return {
    // The windows asked to be minimised so far, as numbers.
    iconified: () => [...out.matchAll(/^iconify (0x[0-9a-f]+)$/gm)].map((m) => Number(m[1])),
    stop: async () => {
      child.stdin.end();
      await ended;
    },
  };
}
