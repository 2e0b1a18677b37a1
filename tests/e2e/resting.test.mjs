// What a member meets with the real pointer and keyboard (xdotool on the X display) while other members change the
// library: a sync that adds or removes a sound while the pointer rests on a pad moves no pad from under it, in the
// grid and in the list, and the click plays that pad (heard on the virtual cable); a member signed out who types
// the password at once types it into the password field. One start of the application serves both.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { privateEnv, waitFor } from './lib/app.mjs';
import { HEARD, recorder, strongest, waitHeard, waitSilent } from './lib/audio.mjs';
import { ACCOUNTS, signIn, startDevServer } from './lib/devserver.mjs';
import { openPastGuide, signInThroughForm } from './lib/page.mjs';
import { desktopOf } from './lib/pointer.mjs';
import { wav } from '../../tools/dev-server/lib/binary.mjs';

const SHOTS = process.env.QB_E2E_SCREENSHOTS;
// Another member's sounds, each its own tone, far apart; sorted by name.
const TONES = { Aubade: 330, Fanfare: 600, Gong: 1000, Klaxon: 1700 };
// 0.6 s of a sine, faded in and out over 30 ms (an abrupt start would be heard at every frequency).
const tone = (hz) => wav(0.6, (t) => 0.4 * Math.min(1, t / 0.03, (0.6 - t) / 0.03) * Math.sin(2 * Math.PI * hz * t));

let dev;
let env;
let session;
let max; // the other member, through the REST API
let ids; // name → id on the server
let member; // the pointer and keyboard
let cable;

before(async () => {
  dev = await startDevServer('empty');
  max = await signIn('max');
  ids = {};
  for (const [name, hz] of Object.entries(TONES)) ids[name] = (await max.upload(name, tone(hz))).id;
  env = privateEnv();
  if (SHOTS) mkdirSync(SHOTS, { recursive: true });
  // No microphone mixed into the cable: only the sounds' tones are heard there.
  session = await openPastGuide(env, { microphoneId: 'disabled', animations: false, sortMode: 'name', viewMode: 'grid' }, { microphone: false });
  member = await desktopOf(session);
  cable = recorder('virtual_cable', env.env);
  await signInThroughForm(session, 'zoe', ACCOUNTS.zoe);
  await waitFor('the pads', async () => (await places()).length === Object.keys(TONES).length, 30000);
});

after(async () => {
  await cable?.stop();
  await session?.quit();
  await dev?.stop();
  env?.cleanup();
});

// The pads in their places: a name, or "(vide)" for a place kept empty.
const places = () =>
  session.execute(() =>
    [...document.querySelectorAll('.sound-grid > *:not(.skeleton)')].map((e) =>
      e.classList.contains('pad-place') ? '(vide)' : e.querySelector('.sound-info strong').textContent,
    ),
  );
const count = () => session.execute(() => document.querySelector('.library-count')?.textContent ?? null);

const shot = async (name) => {
  if (SHOTS) writeFileSync(join(SHOTS, name), await session.screenshot());
};

// The pointer rests on "Gong"; another member's `change` reaches the page with the next periodic sync (every
// 30 s). The pad under the pointer stays "Gong", and the click there is heard as Gong's tone on the cable, not as
// the tone of the pad that the change would have moved there (`displaced`). Once the pointer has left the pads,
// they show the library as it stands (`after`).
async function restingThrough(view, change, displaced, after) {
  const at = await member.moveOnto('.sound-card[aria-label="Jouer Gong"]', '.sound-info');
  assert.equal(await member.under(at.x, at.y), 'Jouer Gong', view);
  const before = await places();
  const counted = await count();
  await change();
  await waitFor(`${view}: the sync`, async () => (await count()) !== counted, 60000, 250);
  assert.equal(await member.under(at.x, at.y), 'Jouer Gong', `${view}: the pad under the pointer`);
  const held = await places();
  assert.deepEqual(held.filter((p) => p !== '(vide)'), before.filter((p) => held.includes(p)), `${view}: the places held`);
  assert.equal(held.indexOf('Gong'), before.indexOf('Gong'), `${view}: Gong's place`);
  await shot(`resting-${view}.png`);

  const mark = cable.mark();
  await member.click();
  await waitHeard(cable, TONES.Gong, mark);
  await waitFor(`${view}: Gong played`, () => session.execute(() => document.querySelector('[aria-label="Jouer Gong"]')?.classList.contains('playing')));
  // Once it has played out, what the cable carried since the click: Gong's tone, not the displaced pad's.
  await waitFor(`${view}: Gong played out`, () => session.execute(() => !document.querySelector('[aria-label="Jouer Gong"]')?.classList.contains('playing')));
  await waitSilent(cable, TONES.Gong, 0.2);
  const heard = cable.samplesFrom(mark);
  const gong = strongest(heard, TONES.Gong);
  const other = strongest(heard, TONES[displaced]);
  assert.ok(gong > HEARD && other < gong / 10, `${view}: ${displaced} was played (${other.toFixed(4)} beside Gong's ${gong.toFixed(4)})`);

  // The pointer leaves for the side bar: the pads show the library as it stands.
  await member.moveOnto('.sidebar .brand');
  await waitFor(`${view}: the library as it stands`, async () => JSON.stringify(await places()) === JSON.stringify(after));
}

test('a sync adding or removing a sound moves no pad from under the resting pointer, in the grid and the list', async () => {
  await restingThrough(
    'grid-added',
    async () => (ids['Corne de brume'] = (await max.upload('Corne de brume', tone(1150))).id),
    'Fanfare',
    ['Aubade', 'Corne de brume', 'Fanfare', 'Gong', 'Klaxon'],
  );
  await restingThrough('grid-removed', () => max.remove(ids.Aubade), 'Klaxon', ['Corne de brume', 'Fanfare', 'Gong', 'Klaxon']);

  // The list view, chosen by the member in the header.
  await member.clickOn('.view-switcher button[aria-label="Affichage list"]');
  await waitFor('the list view', () => session.execute(() => document.querySelector('.sound-grid.mode-list') !== null));
  await restingThrough(
    'list-added',
    async () => (ids.Bourdon = (await max.upload('Bourdon', tone(1350))).id),
    'Fanfare',
    ['Bourdon', 'Corne de brume', 'Fanfare', 'Gong', 'Klaxon'],
  );
  await restingThrough('list-removed', () => max.remove(ids['Corne de brume']), 'Klaxon', ['Bourdon', 'Fanfare', 'Gong', 'Klaxon']);
});

test('signed out, the member types the password at once: it goes into the password field', async () => {
  await member.clickOn('.sidebar button[aria-label="Se déconnecter"]');
  await waitFor('the sign-in form', () => session.execute(() => document.querySelector('form.auth-card') !== null));
  await shot('sign-in-again.png');
  await member.type(ACCOUNTS.zoe);
  const fields = () =>
    session.execute(() => ({
      username: document.querySelector('input[name="username"]').value,
      password: document.querySelector('input[name="password"]').value,
    }));
  // Every key typed has reached the page: the password, whole, in its field; the name as it was.
  await waitFor('the keys typed', async () => (await fields()).password.length + (await fields()).username.length >= 'zoe'.length + ACCOUNTS.zoe.length);
  assert.deepEqual(await fields(), { username: 'zoe', password: ACCOUNTS.zoe });
  await member.key('Return');
  await waitFor('signed in again', () => session.execute(() => document.querySelector('.app-shell') !== null), 30000);
});
