// Two members on one computer, both with the phone remote on: the remote's port (37821) already belongs to another
// program. The member is told once, not at every change of the library, and the remote's page shows no pairing
// code nor address (they would lead a phone to the other program); once the port is free and the member switches
// the remote off and on, it works. The member's pointer is the real one (xdotool).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { privateEnv, waitFor } from './lib/app.mjs';
import { ACCOUNTS, startDevServer } from './lib/devserver.mjs';
import { openPastGuide, signInThroughForm } from './lib/page.mjs';
import { desktopOf } from './lib/pointer.mjs';
import { recordToasts, toastsShown } from './lib/shortcuts.mjs';

const SHOTS = process.env.QB_E2E_SCREENSHOTS;
const PORT = 37821;
// The refusal exactly as the page shows it.
const REFUSED = `Télécommande indisponible : Impossible d’ouvrir le port ${PORT} : Address already in use (os error 98)`;

let dev;
let env;
let session;
let member;
let other; // the other program holding the port

before(async () => {
  other = createServer((socket) => socket.end('HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n'));
  await new Promise((resolve, reject) => {
    other.once('error', reject);
    other.listen(PORT, '0.0.0.0', resolve);
  });
  dev = await startDevServer('demo');
  env = privateEnv({ QB_TEST_TRACE_CALLS: '1' });
  if (SHOTS) mkdirSync(SHOTS, { recursive: true });
  session = await openPastGuide(env, {
    remoteEnabled: true,
    remoteToken: 'ab'.repeat(20),
  });
  member = await desktopOf(session);
  // Every message the page shows from now on, kept in the page (a message goes away after a few seconds).
  await recordToasts(session);
  await signInThroughForm(session, 'zoe', ACCOUNTS.zoe);
});

after(async () => {
  await session?.quit();
  await dev?.stop();
  await new Promise((resolve) => (other?.listening ? other.close(resolve) : resolve()));
  env?.cleanup();
});

const traced = (command) => session.driver.log().split('\n').filter((l) => l.endsWith(` ${command}`)).length;
const toasts = () => toastsShown(session);
const shot = async (name) => {
  if (SHOTS) writeFileSync(join(SHOTS, name), await session.screenshot());
};
const card = () =>
  session.execute(() => ({
    code: document.querySelector('.qr-box img') !== null,
    address: document.querySelector('.remote-url')?.textContent ?? null,
    line: document.querySelector('.pairing-card .remote-wait, .pairing-card .remote-ok')?.textContent ?? null,
  }));

test('the port held by another program: said once, no pairing code nor address; free again, the remote works', async () => {
  // The start pushes the layout again at each change of the library (signed in, loaded, cached): each push tries
  // the port again, and each fails the same way.
  await waitFor('three layout pushes', () => traced('configure_remote') >= 3, 60000, 250);
  await waitFor('the refusal said', async () => (await toasts()).includes(REFUSED), 30000);

  await member.clickOn('.sidebar .nav-item[title="Télécommande"]');
  await waitFor('the remote page', () => session.execute(() => document.querySelector('.pairing-card') !== null), 30000);
  await waitFor('the status read', async () => (await card()).line === `○ ${REFUSED}`, 30000);
  assert.deepEqual(await card(), { code: false, address: null, line: `○ ${REFUSED}` });
  await shot('remote-port-held.png');

  // A change of the member's remote pages pushes again: still refused, not said again.
  const pushed = traced('configure_remote');
  await member.clickOn('.remote-sound-item');
  await member.clickOn('.phone-slot[data-slot="1"]');
  await waitFor('the new push', () => traced('configure_remote') > pushed, 30000, 250);

  // The other program ends; the member switches the remote off and on: it listens, the code and address come.
  await new Promise((resolve) => other.close(resolve));
  await member.clickOn('.remote-power');
  await waitFor('the remote off', () => session.execute(() => document.querySelector('.pairing-card') === null));
  await member.clickOn('.remote-power');
  await waitFor('the remote ready', async () => (await card()).line === '● Télécommande prête', 30000);
  const ready = await card();
  assert.equal(ready.code, true);
  assert.match(ready.address, new RegExp(`^http://[^/]+:${PORT}$`));
  await shot('remote-port-free.png');

  // Once a push was accepted, no earlier one can speak any more: the refusal was said once in all.
  assert.deepEqual((await toasts()).filter((t) => t === REFUSED), [REFUSED]);
});
