// Serves a production build of the page under the shell's content security policy, starts the development
// server, and drives Debian's Chromium through playwright-core with a recording stand-in for the native bridge.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { createDevServer } from '../../../tools/dev-server/lib/app.mjs';

export const repo = resolve(import.meta.dirname, '..', '..', '..');
// Where the tests leave their screenshots.
export const artifacts = process.env.QB_PAGE_ARTIFACTS ?? join(repo, 'web', 'test-results');
mkdirSync(artifacts, { recursive: true });
const web = join(repo, 'web');
const { chromium } = createRequire(join(web, 'package.json'))('playwright-core');

// The same policy as the shell's (src/lib/app_config.cpp, with the framework's script hashes appended).
export function contentSecurityPolicy(scriptHashes) {
  return [
    "default-src 'self'",
    ["script-src 'self' 'wasm-unsafe-eval'", ...scriptHashes].join(' '),
    "connect-src 'self' data: qb-ipc: http://qb-ipc.localhost https: http:",
    "img-src 'self' qb-asset: http://qb-asset.localhost data: blob:",
    "media-src 'self' qb-asset: http://qb-asset.localhost https: http: blob:",
    "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com",
    'font-src https://fonts.gstatic.com',
  ].join('; ');
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
};

function serveStatic(root) {
  const assets = join(root, 'assets');
  const hashes = readdirSync(assets)
    .filter((f) => f.endsWith('.js'))
    .sort()
    .map((f) => `'sha256-${createHash('sha256').update(readFileSync(join(assets, f))).digest('base64')}'`);
  const csp = contentSecurityPolicy(hashes);
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://page.invalid').pathname;
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    let body;
    try {
      if (!file.startsWith(root)) throw new Error('outside');
      body = readFileSync(file);
    } catch {
      res.writeHead(404, { 'Content-Security-Policy': csp }).end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': csp,
      'X-Content-Type-Options': 'nosniff',
    });
    res.end(body);
  });
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done({ server, port: server.address().port, csp })));
}

// Stand-in for the shell's page-side bridge: records every native call in window.__QB_CALLS__ and answers
// from a small table (a test may put its own answers in window.__QB_ANSWERS__); window.__QB_EMIT__ delivers
// native events.
function fakeBridge() {
  const healthy = {
    configured: true,
    bridgeActive: true,
    microphoneAvailable: true,
    monitoringAvailable: true,
    virtualAvailable: true,
    microphoneLevel: 0,
  };
  const answers = {
    'autostart:is_enabled': true,
    audio_diagnostics: healthy,
    configure_remote: { enabled: false, running: false, url: '' },
    remote_status: { enabled: false, running: false, url: '' },
    list_audio_devices: [],
    play_sound: 1,
    cache_sound: (args) => `/cache/${args.soundId}-${args.checksum}.audio`,
    apply_sync_delta: (args) => args.delta.sounds,
  };
  // The shell's HTTP facility, played by the browser's own fetch: the page's REST traffic takes the same
  // path through the bridge as in the real application.
  // Requests open in it (made, not yet read or cancelled) are listed by id in window.__QB_OPEN_HTTP__ (the
  // native table is bounded), every address asked for in window.__QB_HTTP_LOG__; a cancel aborts the fetch.
  const requests = new Map();
  window.__QB_OPEN_HTTP__ = new Map();
  window.__QB_HTTP_LOG__ = [];
  let nextRequest = 1;
  const http = {
    'http:fetch': (args, options) => {
      const rid = nextRequest++;
      requests.set(rid, { args, body: options?.body ?? null, abort: new AbortController() });
      window.__QB_OPEN_HTTP__.set(rid, args.url);
      window.__QB_HTTP_LOG__.push(args.url);
      return rid;
    },
    'http:fetch_send': async ({ rid }) => {
      const r = requests.get(rid);
      if (!r) throw 'request cancelled';
      try {
        r.response = await fetch(r.args.url, { method: r.args.method, headers: r.args.headers, body: r.body, signal: r.abort.signal });
      } catch (error) {
        cancel(rid); // a failed request leaves the table, as natively
        throw String(error);
      }
      const { status, statusText, url } = r.response;
      return { status, statusText, url, headers: Array.from(r.response.headers.entries()) };
    },
    'http:fetch_read_body': async ({ rid }) => {
      const r = requests.get(rid);
      requests.delete(rid);
      window.__QB_OPEN_HTTP__.delete(rid);
      return r.response.arrayBuffer();
    },
    'http:fetch_cancel': ({ rid }) => cancel(rid),
    'http:fetch_cancel_body': ({ rid }) => cancel(rid),
  };
  const cancel = (rid) => {
    requests.get(rid)?.abort.abort();
    requests.delete(rid);
    window.__QB_OPEN_HTTP__.delete(rid);
  };
  const listeners = new Map();
  let next = 1;
  window.__QB_CALLS__ = [];
  window.__QB__ = {
    async invoke(command, args = {}, options) {
      if (command in http) return http[command](args, options);
      window.__QB_CALLS__.push({ command, args: JSON.parse(JSON.stringify(args)) });
      const own = window.__QB_ANSWERS__;
      const answer = own && command in own ? own[command] : answers[command];
      return typeof answer === 'function' ? answer(args) : (answer ?? null);
    },
    async listen(event, handler) {
      const id = next++;
      listeners.set(id, { event, handler });
      return id;
    },
    unlisten(_event, id) {
      listeners.delete(id);
    },
  };
  window.__QB_EMIT__ = (event, payload) => {
    for (const l of listeners.values()) if (l.event === event) l.handler(payload);
  };
}

export async function startHarness() {
  const dev = createDevServer({ seed: 'demo' });
  const apiPort = await dev.listen(0, '127.0.0.1');
  const api = `http://127.0.0.1:${apiPort}`;
  const outDir = mkdtempSync(join(tmpdir(), 'qb-page-'));
  // Vite refuses a second build of the project while one runs: test files starting together build in turn.
  const vite = join(web, 'node_modules', '.bin', 'vite');
  execFileSync('flock', [join(web, 'node_modules', '.qb-page-build.lock'), vite, 'build', '--outDir', outDir, '--emptyOutDir', '--logLevel', 'error'], {
    cwd: web,
    env: {
      ...process.env,
      VITE_QB_API_URL: `${api}/api`,
      VITE_QB_UPDATE_MANIFEST_URL: `${api}/updates/latest.json`,
      VITE_CONFIG_NATIVE_IGNORE_WARNING: 'true',
    },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  const page = await serveStatic(outDir);
  let browser;
  try {
    // playwright-core gives every launch a fresh temporary profile (its own --user-data-dir).
    browser = await chromium.launch({
      executablePath: process.env.QB_CHROMIUM ?? '/usr/bin/chromium',
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--no-first-run',
      ],
    });
  } catch (error) {
    await dev.close();
    page.server.close();
    rmSync(outDir, { recursive: true, force: true });
    throw error;
  }
  const url = `http://127.0.0.1:${page.port}/`;

  // A fresh context per test: its own storage, the fake bridge, and nothing but loopback traffic.
  // `clock`: the page's timers are driven by the test (context.clock) from the start. The release notes of the
  // running version count as seen unless a test stores otherwise, so that the update centre's notes dialog does
  // not cover the screens under test.
  const version = readFileSync(join(repo, 'VERSION'), 'utf8').trim();
  async function open({ width = 1280, height = 800, storage: stored = {}, shell = true, clock = false } = {}) {
    const storage = { 'quillbarrow.seen-release': version, ...stored };
    const context = await browser.newContext({ viewport: { width, height } });
    if (clock) await context.clock.install();
    await context.route('**/*', (route) => {
      const host = new URL(route.request().url()).hostname;
      return host === '127.0.0.1' ? route.continue() : route.abort();
    });
    if (shell) await context.addInitScript(fakeBridge);
    await context.addInitScript((entries) => {
      if (sessionStorage.getItem('qb-seeded')) return;
      sessionStorage.setItem('qb-seeded', '1');
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
    const tab = await context.newPage();
    const problems = [];
    tab.on('console', (m) => {
      if (m.type() === 'error' && !/^Failed to load resource|fonts\.googleapis/.test(m.text())) problems.push(m.text());
    });
    tab.on('pageerror', (e) => problems.push(String(e)));
    await tab.goto(url);
    return {
      page: tab,
      context,
      problems,
      calls: () => tab.evaluate(() => window.__QB_CALLS__),
      close: () => context.close(),
    };
  }

  async function signIn(username = 'zoe', password = `quillbarrow-${username}`) {
    const res = await fetch(`${api}/api/auth/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ username, password }),
    });
    return res.json();
  }

  return {
    dev,
    api,
    url,
    csp: page.csp,
    open,
    signIn,
    async stop() {
      await browser.close();
      await dev.close();
      page.server.close();
      rmSync(outDir, { recursive: true, force: true });
    },
  };
}
