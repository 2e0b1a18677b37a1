// A small WebDriver client (Node 20's fetch) driving the real application through WebKitWebDriver, which
// starts the executable with "--automation".
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

export class WebDriverError extends Error {}

// The key under which WebDriver answers an element reference.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// WebDriver's code points for keys that are not characters.
export const KEYS = {
  CONTROL: '\uE009',
  SHIFT: '\uE008',
};

export class Session {
  constructor(base, id, driver) {
    this.base = base;
    this.id = id;
    this.driver = driver;
  }

  async request(method, path, body) {
    const res = await fetch(`${this.base}/session/${this.id}${path}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new WebDriverError(`${method} ${path}: ${json.value?.error}: ${json.value?.message}`);
    return json.value;
  }

  // Runs `fn` (a function, sent as source) in the page with JSON arguments; answers its return value.
  execute(fn, ...args) {
    return this.request('POST', '/execute/sync', { script: `return (${fn}).apply(null, arguments);`, args });
  }

  // Runs an async function in the page and answers what its promise resolves to. A rejection comes back as
  // {rejected: value}.
  executeAsync(fn, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve().then(() => (${fn}).apply(null, Array.from(arguments).slice(0, -1)))
        .then((value) => done({ value }), (rejected) => done({ rejected: typeof rejected === 'string' ? rejected : { notString: String(rejected) } }));`;
    return this.request('POST', '/execute/async', { script, args });
  }

  // The process id of the application that the driver started (its child).
  browserPid() {
    const children = readFileSync(`/proc/${this.driver.pid}/task/${this.driver.pid}/children`, 'utf8').trim();
    const pid = Number(children.split(/\s+/)[0]);
    if (!(pid > 0)) throw new Error('the driver has no application running');
    return pid;
  }

  url() {
    return this.request('GET', '/url');
  }

  // The WebDriver reference of the first element matching a CSS selector.
  async findElement(css) {
    const found = await this.request('POST', '/element', { using: 'css selector', value: css });
    return found[ELEMENT];
  }

  // Clicks an element as the pointer would (scrolled into view, at its centre).
  clickElement(element) {
    return this.request('POST', `/element/${element}/click`, {});
  }

  // Presses and releases keys in the page as a keyboard would: each key of `keys` goes down in order, then all
  // come up in reverse order. Keys are characters or WebDriver's named keys (KEYS below).
  async pressKeys(...keys) {
    const down = keys.map((value) => ({ type: 'keyDown', value }));
    const up = [...keys].reverse().map((value) => ({ type: 'keyUp', value }));
    await this.request('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
    await this.request('DELETE', '/actions');
  }

  // A PNG of the page as the web view shows it.
  async screenshot() {
    return Buffer.from(await this.request('GET', '/screenshot'), 'base64');
  }

  async quit() {
    let pid = 0;
    try {
      pid = this.browserPid();
    } catch {
      // the driver has no child any more
    }
    try {
      await this.request('DELETE', '').catch(() => {});  // the application may have ended already
    } finally {
      await this.driver.stop();
      // The driver does not always end the application it started. Left running, the application would keep
      // the driver's output pipes (and so this test runner) open, and would hold its single-instance lock, so
      // that a restart with the same folders would only hand over to it.
      if (pid > 0) await endProcess(pid);
    }
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Ends a process: SIGTERM (the application then quits cleanly), SIGKILL if it is still there 5 s later.
async function endProcess(pid) {
  if (!alive(pid)) return;
  process.kill(pid, 'SIGTERM');
  const end = Date.now() + 5000;
  while (alive(pid) && Date.now() < end) await sleep(50);
  if (alive(pid)) process.kill(pid, 'SIGKILL');
}

export async function startSession({ binary, env, args = ['--automation'] }) {
  const port = await freePort();
  const proc = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  proc.stdout.on('data', (d) => (log += d));
  proc.stderr.on('data', (d) => (log += d));
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const driver = {
    pid: proc.pid,
    log: () => log,
    stop: async () => {
      proc.kill('SIGTERM');
      await Promise.race([exited, sleep(5000)]);
      proc.kill('SIGKILL');
    },
  };
  const base = `http://127.0.0.1:${port}`;
  const end = Date.now() + 20000;
  for (;;) {
    try {
      const res = await fetch(`${base}/status`);
      if (res.ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > end) {
      await driver.stop();
      throw new Error(`WebKitWebDriver did not start\n${log}`);
    }
    await sleep(100);
  }
  const res = await fetch(`${base}/session`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    }),
  });
  const json = await res.json();
  if (!res.ok) {
    await driver.stop();
    throw new Error(`new session refused: ${JSON.stringify(json)}\n${log}`);
  }
  return new Session(base, json.value.sessionId, driver);
}
