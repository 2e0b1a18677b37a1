// The development REST server as a child process on localhost:8080 (the only address a development build's
// HTTP scope lets the page reach), with its control API and a small client of its REST API for the tests.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { SOURCE_DIR, waitFor } from './app.mjs';
import { wav } from '../../../tools/dev-server/lib/binary.mjs';

export const PORT = 8080;
export const BASE = `http://127.0.0.1:${PORT}`;
export const ACCOUNTS = {
  admin: 'quillbarrow-admin',
  zoe: 'quillbarrow-zoe',
  max: 'quillbarrow-max',
};

async function listening() {
  try {
    const res = await fetch(`${BASE}/__control/requests`);
    return res.ok;
  } catch {
    return false;
  }
}

// Starts `server.mjs --port 8080 --seed <seed>`; refuses to run beside another server on that port.
export async function startDevServer(seed = 'demo') {
  if (await listening()) throw new Error(`something already answers on port ${PORT}`);
  const child = spawn(process.execPath, [join(SOURCE_DIR, 'tools/dev-server/server.mjs'), '--port', String(PORT), '--seed', seed, '--quiet'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  try {
    await waitFor('the development server', listening, 15000);
  } catch (e) {
    child.kill('SIGKILL');
    throw new Error(`${e.message}\n${log}`);
  }
  return {
    child,
    log: () => log,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGTERM');
      const r = await Promise.race([exited, sleep(5000).then(() => 'timeout')]);
      if (r === 'timeout') {
        child.kill('SIGKILL');
        await exited;
      }
    },
  };
}

async function control(method, path, body) {
  const res = await fetch(`${BASE}/__control/${path}`, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`${method} /__control/${path}: ${res.status}`);
  return res.status === 204 ? null : res.json();
}

export const addFault = (fault) => control('POST', 'faults', fault);
export const clearFaults = () => control('DELETE', 'faults');
export const requests = async () => (await control('GET', 'requests')).requests;
export const clearRequests = () => control('DELETE', 'requests');
export const resetServer = (seed) => control('POST', 'reset', seed ? { seed } : {});

// The REST API as a member sees it.
export async function signIn(username) {
  const res = await fetch(`${BASE}/api/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username, password: ACCOUNTS[username] }),
  });
  if (!res.ok) throw new Error(`sign-in of ${username}: ${res.status}`);
  const { token } = await res.json();
  const call = async (method, path, body) => {
    const r = await fetch(`${BASE}/api${path}`, { method, headers: { Authorization: `Bearer ${token}` }, body });
    if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${await r.text()}`);
    return r.status === 204 ? null : r.json();
  };
  return {
    token,
    library: () => call('GET', '/sounds'),
    remove: (id) => call('DELETE', `/sounds/${id}`),
    // The member's shortcut of a sound, as the settings save it.
    setShortcut: (id, shortcut) =>
      call('PUT', `/shortcuts/${id}`, new Blob([JSON.stringify({ shortcut })], { type: 'application/json' })),
    // Uploads a WAV file (`extra` joins the metadata; `file`: another file name and type); answers the new sound.
    async upload(name, bytes, extra = {}, file = { name: `${name}.wav`, type: 'audio/wav' }) {
      const form = new FormData();
      form.append('audio', new Blob([bytes], { type: file.type }), file.name);
      form.append('metadata', JSON.stringify({ name, tags: [], ...extra }));
      return (await call('POST', '/sounds', form)).sound;
    },
  };
}

// The demo server with one more sound, uploaded by the admin: `seconds` of a sine at `hz` (long enough to be
// stopped while it plays). Answers the server and zoe's library as the server gives it.
export async function startDemoWithTone({ name, hz, seconds = 30 }) {
  const dev = await startDevServer('demo');
  try {
    const admin = await signIn('admin');
    await admin.upload(name, wav(seconds, (t) => 0.5 * Math.sin(2 * Math.PI * hz * t)));
    const library = (await (await signIn('zoe')).library()).sounds;
    return { dev, library };
  } catch (e) {
    await dev.stop();
    throw e;
  }
}
