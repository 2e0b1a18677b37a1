// The page's plugins in the real application: files within the scope through the byte channel, the
// autostart entry, a global shortcut pressed on the X display, and the HTTP scope.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, realpathSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { APP, IDENTIFIER, privateEnv, xdotool } from './lib/app.mjs';
import { startSession } from './lib/webdriver.mjs';

let env;
let session;

before(async () => {
  env = privateEnv();
  session = await startSession({ binary: APP, env: env.env });
  const end = Date.now() + 20000;
  while (!(await session.execute(() => Boolean(window.__QB__)))) {
    if (Date.now() > end) throw new Error('the bridge did not appear');
    await sleep(100);
  }
});

after(async () => {
  await session?.quit();
  env?.cleanup();
});

test('files in the data folder are written and read as bytes; the web view folder is refused', async () => {
  const file = join(env.dataDir, 'plugin-e2e.bin');
  const webview = join(env.dataDir, 'webview', 'plugin-e2e.bin');
  const r = await session.executeAsync(
    async (path, denied) => {
      const bytes = new Uint8Array(1 << 20);
      for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31) & 255;
      await window.__QB__.invoke('fs:write_file', { path }, { body: bytes });
      const back = await window.__QB__.invoke('fs:read_file', { path }, { body: new Uint8Array(0) });
      const view = new Uint8Array(back);
      let same = view.length === bytes.length;
      for (let i = 0; same && i < bytes.length; i++) same = view[i] === bytes[i];
      const refused = await window.__QB__.invoke('fs:write_file', { path: denied }, { body: bytes }).then(
        () => null,
        (e) => e,
      );
      return { buffer: back instanceof ArrayBuffer, same, refused };
    },
    file,
    webview,
  );
  assert.deepEqual({ ...r.value, refused: typeof r.value.refused }, { buffer: true, same: true, refused: 'string' });
  assert.match(r.value.refused, /scope/);
  assert.equal(statSync(file).size, 1 << 20);
  assert.equal(existsSync(webview), false);
});

test('autostart writes and removes the desktop entry with --hidden', async () => {
  const entry = join(env.env.XDG_CONFIG_HOME, 'autostart', `${IDENTIFIER}.desktop`);
  const call = (op) => session.executeAsync((o) => window.__QB__.invoke(`autostart:${o}`), op);
  // The page may already have enabled it at start (its preference's default): start from no entry.
  await call('disable');
  assert.equal((await call('is_enabled')).value, false);
  await call('enable');
  assert.equal((await call('is_enabled')).value, true);
  const text = readFileSync(entry, 'utf8');
  assert.match(text, /\nExec=\S+quillbarrow --hidden\n/);
  // The session skips the entry once the executable it names is gone.
  assert.ok(text.includes(`\nTryExec=${realpathSync(APP)}\n`), text);
  await call('disable');
  assert.equal((await call('is_enabled')).value, false);
  assert.equal(existsSync(entry), false);
});

test('a global shortcut pressed on the display reaches the page once per press', async () => {
  const r = await session.executeAsync(async () => {
    window.__shortcutEvents = [];
    await window.__QB__.listen('global-shortcut', (e) => window.__shortcutEvents.push(e.state));
    await window.__QB__.invoke('global-shortcut:unregister_all');
    await window.__QB__.invoke('global-shortcut:register', { shortcut: 'CTRL+SHIFT+F11' });
    return window.__QB__.invoke('global-shortcut:register', { shortcut: 'ctrl+shift+f11' }).then(
      () => 'accepted',
      (e) => e,
    );
  });
  assert.match(r.value, /already registered/);
  await xdotool(['key', 'ctrl+shift+F11']);
  const end = Date.now() + 5000;
  let events = [];
  while (events.length < 2 && Date.now() < end) {
    await sleep(100);
    events = await session.execute(() => window.__shortcutEvents);
  }
  assert.deepEqual(events, ['Pressed', 'Released']);
  await session.executeAsync(() => window.__QB__.invoke('global-shortcut:unregister_all'));
});

test('HTTP requests outside the scope are refused before anything is sent', async () => {
  const r = await session.executeAsync(async () => {
    const attempt = (url) =>
      window.__QB__.invoke('http:fetch', { method: 'GET', url, headers: [] }).then(
        () => 'created',
        (e) => e,
      );
    return Promise.all([
      attempt('https://evil.example/'),
      attempt('file:///etc/passwd'),
      attempt('http://user@localhost:8080/api'),
    ]);
  });
  for (const outcome of r.value) assert.match(outcome, /scope|invalid URL/);
});
