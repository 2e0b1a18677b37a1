// A small WebDriver client (Node 20's fetch) driving the real application through WebKitWebDriver, which
// starts the executable with "--automation".
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';
import { processReport } from './report.mjs';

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
  BACKSPACE: '\uE003',
  CONTROL: '\uE009',
  ESCAPE: '\uE00C',
  SHIFT: '\uE008',
  F9: '\uE039',
};

// A process by id and start time (field 22 of /proc/<pid>/stat), so that a reused id is never taken for it.
function processIdentity(pid) {
  if (!Number.isInteger(pid) || pid <= 0) return null;
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return fields[0] === 'Z' ? null : { pid, start: fields[19] };
  } catch {
    return null;
  }
}

const sameProcess = (p) => processIdentity(p.pid)?.start === p.start;

// A process and all its descendants, as identities, parents first.
function processTree(pid) {
  const root = processIdentity(pid);
  if (!root) return [];
  const tree = [root];
  for (let i = 0; i < tree.length; i++) {
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${tree[i].pid}/task`);
    } catch {
      continue;
    }
    for (const task of tasks) {
      let children = '';
      try {
        children = readFileSync(`/proc/${tree[i].pid}/task/${task}/children`, 'utf8').trim();
      } catch {
        continue;
      }
      for (const child of children.split(/\s+/).filter(Boolean)) {
        const identity = processIdentity(Number(child));
        if (identity) tree.push(identity);
      }
    }
  }
  return tree;
}

// Ends a process as the driver would (SIGKILL) and waits, at most 5 s, until it is gone.
async function endProcess(p) {
  if (!sameProcess(p)) return;
  try {
    process.kill(p.pid, 'SIGKILL');
  } catch {
    return;
  }
  for (let i = 0; i < 100 && sameProcess(p); i++) await sleep(50);
}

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
    if (!res.ok) {
      let message = `${method} ${path}: ${json.value?.error}: ${json.value?.message}`;
      // The driver drops a session whose application went away: say whether it did, and what it printed.
      if (json.value?.error === 'invalid session id') message += `\n${this.applicationState()}`;
      throw new WebDriverError(message);
    }
    return json.value;
  }

  // Whether the application the session started still runs (what its processes are doing) or has ended, and
  // the end of the driver's output, which holds the application's own.
  applicationState() {
    const app = this.application;
    const state = !app ? 'the application was not seen'
      : sameProcess(app) ? `the application (${app.pid}) still runs:\n${processReport(app.pid)}`
        : `the application (${app.pid}) has ended`;
    return `${state}\nthe driver and the application printed:\n${this.driver.log().slice(-4000)}`;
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

  // The process id of the application that the driver started (its child). Throws when the driver has no child (the application has ended): an id of 0
  // given to process.kill would signal this whole process group.
  browserPid() {
    const children = readFileSync(`/proc/${this.driver.pid}/task/${this.driver.pid}/children`, 'utf8').trim();
    const pid = Number(children.split(/\s+/)[0]);
    if (!Number.isInteger(pid) || pid <= 0) throw new Error('the application has ended (the driver has no child process)');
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

  // Types `text` into an element as a keyboard would, one key after another, after giving it the focus.
  typeInto(element, text) {
    return this.request('POST', `/element/${element}/value`, { text });
  }

  // Presses and releases keys in the page as a keyboard would: each key of `keys` goes down in order, then all
  // come up in reverse order. Keys are characters or WebDriver's named keys (KEYS above).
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
    // The application and what it started (a test may start it through a wrapper script, whose end alone would
    // leave the application running and holding its single-instance lock).
    let browser = [];
    try {
      browser = processTree(this.browserPid());
    } catch {
      // the driver or the application has ended already
    }
    try {
      await this.request('DELETE', '').catch(() => {});  // the application may have ended already
    } finally {
      await this.driver.stop();
      // The driver ends the application once the session is deleted, but stopping the driver right after its
      // answer can come first and leave the application running (holding our pipes, so node never exits).
      for (const p of browser) await endProcess(p);
    }
  }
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
      // (The timer is cancelled once the driver has ended: a pending one would keep node running.)
      const cancel = new AbortController();
      await Promise.race([exited, sleep(5000, null, { signal: cancel.signal }).catch(() => {})]);
      cancel.abort();
      proc.kill('SIGKILL');
    },
  };
  const base = `http://127.0.0.1:${port}`;
  // Any failure from here on stops the driver: left running, it would keep this process alive to the end of the
  // test's time limit.
  let json;
  try {
    const end = Date.now() + 20000;
    for (;;) {
      try {
        const res = await fetch(`${base}/status`);
        if (res.ok) break;
      } catch {
        // not listening yet
      }
      if (Date.now() > end) throw new Error('WebKitWebDriver did not start');
      await sleep(100);
    }
    // The driver waits for the application to connect back: an application that ended first would leave the
    // request unanswered (the application's output is in the driver's log).
    let res;
    try {
      res = await fetch(`${base}/session`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({
          capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
        }),
        signal: AbortSignal.timeout(120000),
      });
    } catch (e) {
      throw new Error(`new session: no answer from the driver (${e.message}): the application did not connect`);
    }
    json = await res.json();
    if (!res.ok) throw new Error(`new session refused: ${JSON.stringify(json)}`);
  } catch (e) {
    await driver.stop();
    e.message += `\n${log}`;
    throw e;
  }
  const session = new Session(base, json.value.sessionId, driver);
  try {
    session.application = processIdentity(session.browserPid());
  } catch {
    // the application has ended already: the first command will say so
  }
  return session;
}
