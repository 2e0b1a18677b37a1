// What moves and what covers, in Chromium: toasts, the new-sounds banner and the update card never move a control
// nor lie over one while the member aims; every page opens at its top; the lists of choices show their long
// options whole; the side bar keeps the profile in a low window; the first-run guide keeps its buttons in place.
// Screenshots at 1280×800 and 760×560 go to the artifacts folder.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, beforeEach, describe, it } from 'node:test';
import { artifacts, pick, startHarness } from './harness.mjs';

const DEVICES = [
  { id: 'input:Microphone USB', name: 'Microphone USB', isDefault: true, kind: 'input' },
  { id: 'output:Casque', name: 'Casque', isDefault: true, kind: 'output' },
  { id: 'output:CABLE Input', name: 'CABLE Input', isDefault: false, kind: 'output' },
];
const SIZES = [
  [1280, 800],
  [760, 560],
];

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.stop());
beforeEach(() => fetch(`${h.api}/__control/reset`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }));

const setManifest = (version) =>
  fetch(`${h.api}/__control/manifest`, {
    method: 'PUT',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ version, downloadUrl: 'https://www.quillbarrow.fr/downloads/x.exe', notes: ['n'] }),
  });

// A signed-in member who has seen the library as it stands; `preferences` over the onboarded defaults. The fake
// bridge lists DEVICES.
async function board({ username = 'zoe', preferences = {}, ...options } = {}) {
  const seen = await h.seenLibrary(username, preferences);
  const s = await h.open({ ...options, storage: seen.storage });
  await s.context.addInitScript((devices) => {
    window.__QB_ANSWERS__ = { list_audio_devices: devices };
  }, DEVICES);
  await s.page.reload();
  if (preferences.onboarded !== false) await s.page.getByText(`${seen.sounds.length} sons`, { exact: true }).waitFor();
  return { ...s, ...seen };
}

// No motion: a hovered pad takes its raised place at once.
const STILL = { animations: false };
const pad = (page, name) => page.getByRole('button', { name: `Jouer ${name}`, exact: true });
const box = (locator) => locator.evaluate((e) => JSON.stringify(e.getBoundingClientRect()));
const shot = async (page, name) => {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(artifacts, name) });
};
// Whether the centre of each element is its own (or a descendant's) at the top of the stack: nothing covers it.
const uncovered = (locator) =>
  locator.evaluateAll((elements) =>
    elements.map((e) => {
      const r = e.getBoundingClientRect();
      return e.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
    }),
  );
// Waits until the development server has answered `count` update checks.
async function manifestChecks(count) {
  for (;;) {
    const { requests } = await (await fetch(`${h.api}/__control/requests`)).json();
    if (requests.filter((r) => r.path.endsWith('/latest.json')).length >= count) return;
    await new Promise((done) => setTimeout(done, 50));
  }
}
// The sound of the pad under the pointer at (x, y).
const padAt = (page, x, y) => page.evaluate(([px, py]) => document.elementFromPoint(px, py)?.closest('.sound-card')?.getAttribute('aria-label'), [x, y]);

describe('bands that come on their own', () => {
  it('the new-sounds banner waits while the pointer rests on a pad, and the click plays that pad', async () => {
    const s = await board({ clock: true, preferences: STILL });
    const { page } = s;
    const at = await pad(page, 'Gong').boundingBox();
    const x = at.x + at.width / 2;
    const y = at.y + at.height / 2;
    await page.mouse.move(x, y);
    const gong = await pad(page, 'Gong').boundingBox();
    const max = await h.signIn('max');
    await h.upload(max.token, 'Trompette');
    await page.clock.fastForward(30_000);
    await page.getByText('9 sons', { exact: true }).waitFor();
    await page.locator('.nav-item', { hasText: 'Nouveaux sons' }).waitFor();
    assert.equal(await page.locator('.new-sounds-banner').count(), 0);
    assert.equal(JSON.stringify(await pad(page, 'Gong').boundingBox()), JSON.stringify(gong));
    assert.equal(await padAt(page, x, y), 'Jouer Gong');
    await page.mouse.down();
    await page.mouse.up();
    await page.waitForFunction(() => window.__QB_CALLS__.some((c) => c.command === 'play_sound'));
    const played = (await s.calls()).filter((c) => c.command === 'play_sound').map((c) => c.args.request.soundId);
    assert.deepEqual(played, [s.sounds.find((x) => x.name === 'Gong').id]);
    // The pointer goes to the side bar: the banner takes its place.
    await page.mouse.move(100, 400);
    await page.locator('.new-sounds-banner').waitFor();
    assert.deepEqual(await uncovered(page.locator('.new-sounds-banner button')), [true, true]);
    await shot(page, 'banner-after-pointer-left-1280.png');
    await s.close();
  });

  for (const [width, height] of SIZES) {
    for (const viewMode of ['grid', 'list']) {
      it(`a sync adding, then removing a sound moves no pad from under the resting pointer (${viewMode}, ${width}×${height})`, async () => {
        const s = await board({ width, height, clock: true, preferences: { ...STILL, viewMode, sortMode: 'name' } });
        const { page } = s;
        const max = await h.signIn('max');
        const names = () => page.locator('.sound-grid > *').evaluateAll((all) => all.map((e) => (e.classList.contains('pad-place') ? '(vide)' : e.querySelector('.sound-info strong').textContent)));
        const rest = async () => {
          await pad(page, 'Gong').scrollIntoViewIfNeeded();
          const at = await pad(page, 'Gong').locator('.sound-info').boundingBox();
          await page.mouse.move(at.x + at.width / 2, at.y + at.height / 2);
          return [at.x + at.width / 2, at.y + at.height / 2];
        };
        // "Carillon" sorts before "Gong"; then "Accord mystère", before it too, goes.
        for (const [change, counted, label] of [
          [() => h.upload(max.token, 'Carillon'), '9 sons', 'added'],
          [() => h.rest(`/sounds/${s.sounds.find((x) => x.name === 'Accord mystère').id}`, { token: max.token, method: 'DELETE' }), '8 sons', 'removed'],
        ]) {
          const [x, y] = await rest();
          const before = await names();
          await change();
          await page.clock.fastForward(30_000);
          await page.getByText(counted, { exact: true }).waitFor();
          assert.equal(await padAt(page, x, y), 'Jouer Gong', label);
          const held = await names();
          assert.equal(held.indexOf('Gong'), before.indexOf('Gong'), label);
          if (label === 'removed') assert.deepEqual(held, before.map((n) => (n === 'Accord mystère' ? '(vide)' : n)));
          else assert.deepEqual(held, before);
          await shot(page, `resting-${viewMode}-${label}-${width}.png`);
          const calls = (await s.calls()).length;
          await page.mouse.down();
          await page.mouse.up();
          await page.waitForFunction((n) => window.__QB_CALLS__.slice(n).some((c) => c.command === 'play_sound'), calls);
          const played = (await s.calls()).slice(calls).filter((c) => c.command === 'play_sound').map((c) => c.args.request.soundId);
          assert.deepEqual(played, [s.sounds.find((x) => x.name === 'Gong').id], label);
          // The pointer leaves for the side bar: the pads show the library as it stands.
          await page.mouse.move(20, height - 150);
          await page.waitForFunction(
            (gone) => {
              const shown = [...document.querySelectorAll('.sound-grid > *')].map((e) => e.querySelector('.sound-info strong')?.textContent);
              return !document.querySelector('.pad-place') && shown.includes('Carillon') && shown.includes('Accord mystère') !== gone;
            },
            label === 'removed',
          );
        }
        await s.close();
      });
    }
  }

  it('the side bar’s new-sounds entry waits while the pointer rests on the side bar', async () => {
    const s = await board({ clock: true, username: 'admin' });
    const { page } = s;
    const settings = page.getByRole('button', { name: 'Paramètres', exact: true });
    const at = await settings.boundingBox();
    await page.mouse.move(at.x + at.width / 2, at.y + at.height / 2);
    const max = await h.signIn('max');
    await h.upload(max.token, 'Trompette');
    await page.clock.fastForward(30_000);
    await page.getByText('9 sons', { exact: true }).waitFor();
    // The banner is not under the pointer: it comes; the entry would push "Paramètres" down: it waits.
    await page.locator('.new-sounds-banner').waitFor();
    assert.equal(await page.locator('.nav-item', { hasText: 'Nouveaux sons' }).count(), 0);
    assert.equal(JSON.stringify(await settings.boundingBox()), JSON.stringify(at));
    await page.mouse.move(700, 400);
    await page.locator('.nav-item', { hasText: 'Nouveaux sons' }).waitFor();
    await s.close();
  });

  it('the update card found by a later check waits while the pointer rests on a pad, then covers nothing', async () => {
    await setManifest('1.5.4');
    try {
      const s = await board({ clock: true, preferences: STILL });
      const { page } = s;
      // The first check finds nothing to offer.
      await page.clock.fastForward(2_000);
      await manifestChecks(1);
      const gong = await pad(page, 'Gong').boundingBox();
      const x = gong.x + gong.width / 2;
      const y = gong.y + gong.height / 2;
      await page.mouse.move(x, y);
      await setManifest('1.10.0');
      await page.clock.fastForward(4 * 60 * 60 * 1000);
      await manifestChecks(2);
      // The check has been answered: the card is wanted, but the pads stay where they are.
      for (let i = 0; i < 20; i++) await page.evaluate(() => new Promise((done) => requestAnimationFrame(done)));
      assert.equal(await page.locator('.update-card').count(), 0);
      assert.equal(await padAt(page, x, y), 'Jouer Gong');
      await page.mouse.move(100, 400);
      await page.locator('.update-card').waitFor();
      assert.deepEqual(await uncovered(page.getByRole('button', { name: 'Sélectionner', exact: true })), [true]);
      assert.deepEqual(await uncovered(page.locator('.update-card button')), [true, true]);
      await shot(page, 'update-card-after-pointer-left-1280.png');
      await s.close();
    } finally {
      await setManifest('1.5.4');
    }
  });

  it('toasts going away leave a view scrolled to its end in place while the pointer rests on it, and its open menu open', async () => {
    const s = await board({ width: 760, height: 560, clock: true, preferences: STILL });
    const { page } = s;
    const view = page.locator('.page-content');
    const geometry = () => view.evaluate((e) => ({ top: e.scrollTop, height: e.clientHeight }));
    // Two toasts at once, whose band the view gives up.
    await fetch(`${h.api}/__control/faults`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ path: '/api/favorites/*', status: 500 }),
    });
    await pad(page, 'Bip aigu').getByRole('button', { name: 'Favori' }).click();
    await pad(page, 'Gong').getByRole('button', { name: 'Favori' }).click();
    await page.waitForFunction(() => document.querySelectorAll('.toasts button').length === 2);
    await fetch(`${h.api}/__control/faults`, { method: 'DELETE' });
    const withToasts = await geometry();
    // The view scrolled to its end, the pointer opens the menu of its last pad.
    await view.evaluate((e) => {
      e.scrollTop = e.scrollHeight;
    });
    const last = page.locator('.sound-card').last();
    await last.getByRole('button', { name: 'Menu' }).click();
    await page.getByRole('menu').waitFor();
    const before = await geometry();
    assert.ok(before.top > 0, 'the view scrolls');
    const lastBox = await box(last);
    // The toasts go: the view keeps its band, nothing moves, the menu stays open.
    await page.clock.fastForward(10_000);
    await page.waitForFunction(() => document.querySelectorAll('.toasts button').length === 0);
    for (let i = 0; i < 5; i++) await page.evaluate(() => new Promise((done) => requestAnimationFrame(done)));
    assert.deepEqual(await geometry(), before);
    assert.equal(await box(last), lastBox);
    assert.equal(await page.getByRole('menu').count(), 1);
    // The pointer leaves for the top bar: the band is given back.
    await page.mouse.move(756, 41);
    await page.waitForFunction((height) => document.querySelector('.page-content').clientHeight > height, withToasts.height);
    await s.close();
  });

  for (const [width, height] of SIZES) {
    it(`a toast moves nothing and covers nothing, at ${width}×${height}`, async () => {
      const s = await board({ width, height, preferences: STILL });
      const { page } = s;
      // Pads and the toolbar stay put while a toast comes; the toast lies over no control. The pointer rests
      // where it lifts no pad.
      const rest = () => page.mouse.move(width - 4, 41);
      const controls = page.locator('.page-content button:visible, .sidebar button:visible, .topbar button:visible, .topbar input:visible');
      await fetch(`${h.api}/__control/faults`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ path: '/api/favorites/*', status: 500, delayMs: 300 }),
      });
      // With no toast, the page area reaches the window's bottom: no band is kept empty for one.
      const areaBottom = () => page.locator('.page-content').evaluate((e) => e.getBoundingClientRect().bottom);
      assert.equal(await areaBottom(), height);
      // Pads of the first row: in view at every size, so nothing scrolls (a scroll closes a pad's menu).
      await pad(page, 'Bip aigu').getByRole('button', { name: 'Favori' }).click();
      await rest();
      const before = await controls.evaluateAll((all) => all.map((e) => JSON.stringify(e.getBoundingClientRect())));
      await page.locator('.toasts button', { hasText: 'Favori non synchronisé.' }).first().waitFor();
      await fetch(`${h.api}/__control/faults`, { method: 'DELETE' });
      const afterToast = await controls.evaluateAll((all) => all.map((e) => JSON.stringify(e.getBoundingClientRect())));
      assert.deepEqual(afterToast, before);
      // While it is shown, the page area ends above the stack.
      await page.waitForFunction(() => {
        const toasts = document.querySelector('.toasts').getBoundingClientRect();
        return document.querySelector('.page-content').getBoundingClientRect().bottom <= toasts.top;
      });
      // Of the controls in view (the others are scrolled out of their area, not covered), none is covered.
      const covered = await controls.evaluateAll((all) =>
        all
          .filter((e) => {
            const r = e.getBoundingClientRect();
            const y = r.top + r.height / 2;
            const area = e.closest('.page-content')?.getBoundingClientRect() ?? { top: 0, bottom: window.innerHeight };
            return y > area.top && y < area.bottom;
          })
          .filter((e) => {
            const r = e.getBoundingClientRect();
            return !e.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
          })
          .map((e) => e.getAttribute('aria-label') || e.textContent.trim()),
      );
      assert.deepEqual(covered, []);
      await shot(page, `toast-board-${width}.png`);

      // Over a dialog: the dialog stays where it was and its actions stay uncovered.
      await pad(page, 'Accord mystère').getByRole('button', { name: 'Menu' }).click();
      await page.getByRole('menuitem', { name: /Mon volume/ }).click();
      const dialog = page.getByRole('dialog', { name: 'Mon volume pour ce son' });
      await dialog.waitFor();
      await page.evaluate(() => new Promise((done) => setTimeout(done, 300))); // its entry animation
      const dialogBox = await box(dialog);
      await fetch(`${h.api}/__control/faults`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ path: '/api/sounds/*', status: 500 }),
      });
      await dialog.getByRole('button', { name: 'Enregistrer mon volume' }).click();
      await page.locator('.toasts button.error', { hasText: 'Le serveur rencontre un problème.' }).waitFor();
      await fetch(`${h.api}/__control/faults`, { method: 'DELETE' });
      assert.equal(await box(dialog), dialogBox);
      assert.deepEqual(await uncovered(dialog.getByRole('button')), [true, true, true]);
      await shot(page, `toast-dialog-${width}.png`);
      await s.close();
    });

    it(`the first-run guide keeps its card and buttons in place, toasts or not, at ${width}×${height}`, async () => {
      const s = await board({ width, height, preferences: { onboarded: false } });
      const { page } = s;
      await page.getByRole('heading', { level: 1, name: 'Bienvenue' }).waitFor();
      const footer = () => page.locator('.onboarding-footer').evaluate((e) => JSON.stringify(e.getBoundingClientRect()));
      const first = await footer();
      const titles = ['Bienvenue', 'Serveur', 'Votre installation', 'Votre casque', 'Sortie virtuelle', 'Tester le son', 'Apparence', 'Terminé'];
      for (const [index, title] of titles.entries()) {
        await page.getByRole('heading', { level: 1, name: title }).waitFor();
        assert.equal(await footer(), first, `the footer on "${title}"`);
        if (index === 4) {
          // Before the member has used the list, the missing choice is a hint, not an error.
          const line = page.getByText('Choisissez une sortie virtuelle pour continuer.');
          assert.equal(await line.getAttribute('class'), 'form-hint');
          await shot(page, `onboarding-4-${width}.png`);
          await pick(page, 'Choisissez votre câble virtuel', 'output:CABLE Input');
        }
        if (index === 5) {
          const card = await box(page.locator('.onboarding-card'));
          await page.getByRole('button', { name: 'Tester le casque' }).click();
          await page.getByText('Le son test a été envoyé dans votre casque.').waitFor();
          assert.equal(await box(page.locator('.onboarding-card')), card);
          assert.deepEqual(await uncovered(page.locator('.onboarding-card button:visible')), [true, true, true, true]);
          await shot(page, `onboarding-5-toast-${width}.png`);
        }
        if (index < titles.length - 1) await page.getByRole('button', { name: 'Continuer' }).click();
      }
      await s.close();
    });
  }
});

describe('pages, lists and the side bar', () => {
  it('opens every page at its top', async () => {
    const s = await board({ width: 760, height: 560 });
    const { page } = s;
    await page.getByRole('button', { name: 'Télécommande' }).first().click();
    await page.locator('.remote-page').waitFor();
    const scrolled = await page.locator('.page-content').evaluate((e) => {
      e.scrollTop = e.scrollHeight;
      return e.scrollTop;
    });
    assert.ok(scrolled > 0, 'the remote page is taller than the window');
    await page.getByRole('button', { name: 'Soundboard' }).first().click();
    await page.getByText('8 sons', { exact: true }).waitFor();
    assert.equal(await page.locator('.page-content').evaluate((e) => e.scrollTop), 0);
    assert.deepEqual(await uncovered(page.getByText('8 sons', { exact: true })), [true]);
    await s.close();
  });

  it('leaves the heart and the menu of a pad inert in selection mode', async () => {
    const s = await board({ username: 'admin' });
    const { page } = s;
    await page.getByRole('button', { name: 'Sélectionner', exact: true }).click();
    const gong = page.getByRole('button', { name: 'Sélectionner Gong', exact: true });
    // Pressed where they are drawn, as the pointer does.
    for (const name of ['Favori', 'Menu']) {
      const at = await gong.getByRole('button', { name }).boundingBox();
      await page.mouse.click(at.x + at.width / 2, at.y + at.height / 2);
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      assert.equal(await gong.getAttribute('aria-pressed'), 'false', `a press on "${name}"`);
      assert.equal(await page.getByText('0 sélectionné', { exact: true }).count(), 1);
    }
    assert.equal(await page.getByRole('menu').count(), 0);
    const favourites = (await (await fetch(`${h.api}/__control/requests`)).json()).requests.filter((r) => r.path.startsWith('/api/favorites'));
    assert.deepEqual(favourites, []);
    // The pad itself still selects.
    await gong.locator('.sound-info').click();
    await page.getByText('1 sélectionné', { exact: true }).waitFor();
    await s.close();
  });

  for (const [width, height] of SIZES) {
    it(`keeps the administrator’s profile whole and shows long options whole, at ${width}×${height}`, async () => {
      const s = await board({ width, height, username: 'admin', clock: true });
      const { page } = s;
      // With the new-sounds entry too: the most entries the side bar shows.
      const max = await h.signIn('max');
      await h.upload(max.token, 'Trompette');
      await page.mouse.move(width - 5, 5);
      await page.clock.fastForward(30_000);
      await page.locator('.nav-item', { hasText: 'Nouveaux sons' }).waitFor();
      const avatar = page.locator('.profile .avatar');
      const inside = await avatar.evaluate((e) => {
        const a = e.getBoundingClientRect();
        const bar = document.querySelector('.sidebar').getBoundingClientRect();
        return a.top >= bar.top && a.bottom <= bar.bottom && a.bottom <= window.innerHeight;
      });
      assert.equal(inside, true);
      assert.deepEqual(await uncovered(avatar), [true]);
      await page.getByRole('button', { name: 'Administration' }).click();
      await page.locator('.user-table').waitFor();
      await shot(page, `admin-${width}.png`);

      await page.getByRole('button', { name: 'Paramètres', exact: true }).click();
      await page.getByRole('navigation', { name: 'Sections des paramètres' }).getByRole('button', { name: 'Audio' }).click();
      await page.getByLabel('Microphone', { exact: true }).click();
      const option = page.getByRole('option', { name: 'Ne pas acheminer — mon micro est déjà géré' });
      const whole = await option.evaluate((e) => {
        const r = e.getBoundingClientRect();
        const text = e.querySelector('span');
        return text.scrollWidth <= text.clientWidth && r.left >= 0 && r.right <= window.innerWidth && r.bottom <= window.innerHeight;
      });
      assert.equal(whole, true);
      await shot(page, `audio-microphone-list-${width}.png`);
      // A scroll of the page moves the list with its field, and does not close it.
      const gap = () => page.evaluate(() => document.querySelector('.select-options').getBoundingClientRect().top - document.querySelector('.select-button.open').getBoundingClientRect().bottom);
      const before = await gap();
      await page.locator('.page-content').evaluate((e) => (e.scrollTop -= 30));
      await page.waitForFunction((g) => {
        const list = document.querySelector('.select-options');
        const field = document.querySelector('.select-button.open');
        return list && field && Math.abs(list.getBoundingClientRect().top - field.getBoundingClientRect().bottom - g) < 1;
      }, before);
      assert.equal(await page.getByRole('listbox').count(), 1);
      await page.keyboard.press('Escape');
      await page.getByRole('listbox').waitFor({ state: 'detached' });
      await s.close();
    });
  }

  it('draws the check boxes of the upload window in the theme’s colours', async () => {
    for (const theme of ['dark', 'light', 'pink', 'rgb']) {
      const s = await board({ preferences: { theme } });
      const { page } = s;
      await page.keyboard.press('Control+U');
      const upload = page.getByRole('dialog', { name: 'Ajouter un son' });
      await upload.locator('.upload-drop input[type=file]').setInputFiles({ name: 'clip.mp4', mimeType: 'video/mp4', buffer: Buffer.alloc(64) });
      const box = upload.getByRole('checkbox');
      await box.waitFor();
      const colours = () =>
        box.evaluate((e) => {
          const root = getComputedStyle(document.documentElement);
          const probe = document.createElement('span');
          document.body.append(probe);
          const resolve = (v) => ((probe.style.color = root.getPropertyValue(v)), getComputedStyle(probe).color);
          const result = { background: getComputedStyle(e).backgroundColor, surface: resolve('--surface-2'), primary: resolve('--primary') };
          probe.remove();
          return result;
        });
      const ticked = await colours();
      assert.equal(ticked.background, ticked.primary, theme);
      await box.uncheck();
      const unticked = await colours();
      assert.equal(unticked.background, unticked.surface, theme);
      if (theme === 'dark') await shot(page, 'upload-checkbox-dark-1280.png');
      await s.close();
    }
  });
});
