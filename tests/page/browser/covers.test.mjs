// Pad covers against a cover server that never answers, in the built page in Chromium: however long the member
// scrolls, a few cover requests at most are open in the HTTP facility (whose table is bounded: past it every other
// request of the page is refused), each sound's cover is asked for once, and a pad that left the view gives its
// request up. Counted in requests, never timed.
import assert from 'node:assert/strict';
import { after, before, it } from 'node:test';
import { grow } from '../../../bench/lib/library.mjs';
import { startHarness } from './harness.mjs';

const TOTAL = 600;
const SLOTS = 4;
let h;
const held = new Set();

before(async () => {
  h = await startHarness();
  grow(h.dev, TOTAL);
  const cover = h.dev.state.sounds.find((s) => s.cover)?.cover;
  for (const s of h.dev.state.sounds) s.cover = cover;
  // The cover server hangs: its answers never come (the socket closes when the page gives a request up).
  const [serve] = h.dev.server.listeners('request');
  h.dev.server.removeAllListeners('request');
  h.dev.server.on('request', (req, res) => {
    if (/^\/api\/sounds\/\d+\/cover$/.test(new URL(req.url, 'http://x').pathname)) {
      held.add(res);
      res.on('close', () => held.delete(res));
      return;
    }
    serve(req, res);
  });
});
after(async () => {
  for (const res of held) res.destroy();
  await h?.stop();
});

it('keeps at most a few cover requests open while the member scrolls, one per sound, given up off view', async () => {
  const { token, user } = await h.signIn('zoe');
  const api = (path) => fetch(`${h.api}/api${path}`, { headers: { Authorization: `Bearer ${token}` } }).then((r) => r.json());
  const { sounds } = await api('/sounds');
  const { cursor } = await api('/sync?cursor=0');
  const state = { user, sounds: [], syncCursor: cursor, knownSoundIdsByUser: { [user.id]: sounds.map((s) => s.id) }, preferences: { onboarded: true } };
  const s = await h.open({ storage: { 'quillbarrow.token': token, 'quillbarrow.preferences': JSON.stringify({ state, version: 0 }) } });
  try {
    await s.page.getByText(`${TOTAL} sons`, { exact: true }).waitFor();
    const openCovers = () =>
      s.page.evaluate(() => [...window.__QB_OPEN_HTTP__.values()].filter((u) => u.endsWith('/cover')).map((u) => Number(u.split('/').at(-2))));
    let most = 0;
    await s.page.mouse.move(700, 500);
    for (let step = 0; step < 40; step++) {
      await s.page.mouse.wheel(0, 300);
      // Long enough for the pads in view to ask for their covers.
      await s.page.waitForTimeout(250);
      most = Math.max(most, (await openCovers()).length);
    }
    assert.ok(most > 0, 'covers were asked for');
    assert.ok(most <= SLOTS, `${most} cover requests open at once`);
    const asked = (await s.page.evaluate(() => window.__QB_HTTP_LOG__)).filter((u) => u.endsWith('/cover'));
    assert.equal(new Set(asked).size, asked.length, 'each cover asked for once');
    // What is still open belongs to pads on screen now.
    const shown = new Set(await s.page.evaluate(() => [...document.querySelectorAll('[aria-label^="Jouer "]')].map((e) => e.getAttribute('aria-label').slice(6))));
    const byId = new Map(sounds.map((x) => [x.id, x.name]));
    for (const id of await openCovers()) assert.ok(shown.has(byId.get(id)), `the cover of ${byId.get(id)} is still asked for off view`);
  } finally {
    await s.close();
  }
});
