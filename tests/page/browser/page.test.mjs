import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, beforeEach, describe, it } from 'node:test';
import { wav } from '../../../tools/dev-server/lib/binary.mjs';
import { artifacts, pick, startHarness } from './harness.mjs';
import { remoteAndUpdateTests } from './remote-updates.suite.mjs';

// What the fake bridge lists as the machine's audio devices.
const DEVICES = [
  { id: 'input:Microphone', name: 'Microphone', isDefault: true, kind: 'input' },
  { id: 'output:Casque', name: 'Casque', isDefault: true, kind: 'output' },
  { id: 'output:Virtual Cable', name: 'Virtual Cable', isDefault: false, kind: 'output' },
];

// Walks the first-run guide with a virtual output chosen on its fifth step.
async function finishOnboarding(page) {
  for (let step = 0; step < 7; step += 1) {
    if (step === 4) await pick(page, 'Choisissez votre câble virtuel', 'output:Virtual Cable');
    await page.getByRole('button', { name: 'Continuer' }).click();
  }
  await page.getByRole('button', { name: 'Ouvrir QuillBarrow' }).click();
}

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.stop());

// A signed-in, onboarded member on the board.
async function board(options = {}) {
  const { token, user } = await h.signIn(options.username);
  const state = { user, sounds: [], preferences: { onboarded: true, ...options.preferences } };
  const session = await h.open({
    ...options,
    storage: { 'quillbarrow.token': token, 'quillbarrow.preferences': JSON.stringify({ state, version: 0 }) },
  });
  await session.page.getByText('8 sons', { exact: true }).waitFor();
  return session;
}

describe('sign-in', () => {
  it('signs in through the form, finishes the guide and reaches the board', async () => {
    const s = await h.open();
    const { page } = s;
    await page.getByRole('button', { name: 'Se connecter' }).waitFor();
    await page.evaluate((devices) => {
      window.__QB_ANSWERS__ = { list_audio_devices: devices };
    }, DEVICES);
    await page.getByLabel('Identifiant').fill('zoe');
    await page.getByLabel('Mot de passe').fill('wrong password');
    await page.getByRole('button', { name: 'Se connecter' }).click();
    await page.getByText('Identifiant ou mot de passe incorrect.').waitFor();
    assert.equal(await page.getByLabel('Identifiant').inputValue(), 'zoe');

    await page.getByLabel('Mot de passe').fill('quillbarrow-zoe');
    await page.getByRole('button', { name: 'Se connecter' }).click();
    await page.getByRole('region', { name: 'Bienvenue' }).waitFor();
    await finishOnboarding(page);
    await page.getByText('8 sons', { exact: true }).waitFor();
    assert.equal(await page.locator('.profile strong').textContent(), 'Zoé');

    const calls = await s.calls();
    const names = calls.map((c) => c.command);
    assert.ok(names.includes('shutdown_audio'), 'audio shut down while nobody was signed in');
    assert.ok(names.includes('configure_audio'), 'routing sent once onboarded');
    assert.equal(calls.filter((c) => c.command === 'cache_sound').length, 8);
    const stored = JSON.parse(await page.evaluate(() => (dispatchEvent(new Event('pagehide')), localStorage.getItem('quillbarrow.preferences'))));
    assert.equal(stored.state.user.username, 'zoe');
    assert.equal(stored.state.sounds.length, 8);
    assert.deepEqual(s.problems, []);

    await page.getByRole('button', { name: 'Se déconnecter' }).click();
    await page.getByRole('button', { name: 'Se connecter' }).waitFor();
    const last = (await s.calls()).filter((c) => c.command === 'configure_remote').at(-1);
    assert.equal(last.args.enabled, false);
    assert.equal(await page.evaluate(() => localStorage.getItem('quillbarrow.token')), null);
    await s.close();
  });
});

describe('themes', () => {
  it('starts from the stored theme and recolours at once when the theme changes', async () => {
    const s = await board({ preferences: { theme: 'pink' } });
    const { page } = s;
    const colours = () => page.evaluate(() => [getComputedStyle(document.body).backgroundColor, getComputedStyle(document.querySelector('.sidebar')).borderRightColor]);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'pink');
    assert.deepEqual(await colours(), ['rgb(33, 24, 35)', 'rgb(81, 54, 81)']);
    await page.evaluate(() => { document.documentElement.dataset.theme = 'light'; });
    assert.deepEqual(await colours(), ['rgb(244, 244, 247)', 'rgb(226, 225, 232)']);
    await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
    assert.deepEqual(await colours(), ['rgb(13, 14, 18)', 'rgb(42, 45, 56)']);
    await page.evaluate(() => { document.documentElement.dataset.theme = 'rgb'; });
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(9, 12, 19)');
    await s.close();
  });

  it('moves the rgb primary buttons only while motion and the rgb animation are on', async () => {
    const s = await board({ preferences: { theme: 'rgb' } });
    const { page } = s;
    await page.keyboard.press('Control+U');
    // The upload window is loaded when first opened.
    await page.getByRole('dialog', { name: 'Ajouter un son' }).waitFor();
    await page.evaluate(() => {
      const b = document.createElement('button');
      b.className = 'button button-primary';
      b.id = 'probe';
      document.querySelector('.modal').append(b);
    });
    const animation = () => page.evaluate(() => getComputedStyle(document.getElementById('probe')).animationName);
    assert.equal(await animation(), 'rgb');
    await page.evaluate(() => document.documentElement.classList.add('rgb-static'));
    assert.equal(await animation(), 'none');
    await page.evaluate(() => {
      document.documentElement.classList.remove('rgb-static');
      document.documentElement.classList.add('no-motion');
    });
    assert.equal(await animation(), 'none');
    await s.close();
  });
});

describe('layout', () => {
  for (const width of [800, 1000, 1280]) {
    it(`lays out the board at ${width} px`, async () => {
      const s = await board({ width, preferences: {} });
      const { page } = s;
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(artifacts, `board-${width}.png`) });
      const visible = (selector) => page.locator(selector).isVisible();
      const sidebarWidth = await page.locator('.sidebar').evaluate((e) => e.getBoundingClientRect().width);
      assert.equal(sidebarWidth, width <= 850 ? 72 : 236);
      assert.equal(await visible('.view-switcher'), width > 850);
      assert.equal(await visible('.title-block'), width > 850);
      assert.equal(await visible('.sort-menu'), width > 1050);
      assert.equal(await visible('.search'), true);
      assert.equal(await visible('.stop-button'), true);
      assert.equal(await page.locator('.nav-item.active .nav-label').isVisible(), true);
      assert.equal(await page.locator('.nav-item:not(.active) .nav-label').first().isVisible(), width > 850);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.equal(overflow, 0);
      assert.deepEqual(s.problems, []);
      await s.close();
    });
  }

  it('draws the sign-in page', async () => {
    const s = await h.open({ width: 1000 });
    await s.page.getByRole('button', { name: 'Se connecter' }).waitFor();
    await s.page.screenshot({ path: join(artifacts, 'sign-in-1000.png') });
    const logo = s.page.locator('.auth-logo img');
    assert.equal(await logo.evaluate((img) => img.complete && img.naturalWidth > 0), true);
    await s.close();
  });
});

describe('dialogs and menus', () => {
  it('closes a dialog on a press on its backdrop only', async () => {
    const s = await board();
    const { page } = s;
    const dialog = page.getByRole('dialog', { name: 'Ajouter un son' });
    await page.keyboard.press('Control+U');
    await dialog.waitFor();
    await page.screenshot({ path: join(artifacts, 'dialog-1280.png') });
    const box = await page.locator('.modal').boundingBox();
    // A drag that starts inside the dialog and ends on the backdrop keeps it open.
    await page.mouse.move(box.x + box.width / 2, box.y + 20);
    await page.mouse.down();
    await page.mouse.move(5, 5);
    await page.mouse.up();
    assert.equal(await dialog.isVisible(), true);
    await page.mouse.click(box.x + box.width / 2, box.y + box.height - 5);
    assert.equal(await dialog.isVisible(), true);
    await page.mouse.click(5, 5);
    await dialog.waitFor({ state: 'detached' });
    await page.keyboard.press('Control+U');
    await page.getByRole('button', { name: 'Fermer' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.keyboard.press('Control+U');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await s.close();
  });

  it('closes the sort list on Escape and on an outside press, keeping the mode', async () => {
    const s = await board();
    const { page } = s;
    const opener = page.locator('.sort-button');
    const list = page.getByRole('listbox', { name: 'Trier par' });
    await opener.click();
    await list.waitFor();
    await page.screenshot({ path: join(artifacts, 'sort-open-1280.png') });
    assert.equal(await page.getByRole('option', { selected: true }).textContent(), 'Nom');
    await page.keyboard.press('Escape');
    await list.waitFor({ state: 'detached' });
    await opener.click();
    await page.locator('.page-content').click({ position: { x: 20, y: 300 } });
    await list.waitFor({ state: 'detached' });
    const shown = () => page.locator('.sort-label > span:not(.sort-label-spare)').textContent();
    assert.equal(await shown(), 'Nom');
    // The search field keeps its width whatever the sort label.
    const searchWidth = () => page.locator('.search').evaluate((e) => e.getBoundingClientRect().width);
    const widths = [await searchWidth()];
    for (const mode of ['Dernière lecture', 'Durée']) {
      await opener.click();
      await page.getByRole('option', { name: mode }).click();
      await list.waitFor({ state: 'detached' });
      assert.equal(await shown(), mode);
      widths.push(await searchWidth());
    }
    assert.deepEqual(widths, [widths[0], widths[0], widths[0]]);
    const stored = JSON.parse(await page.evaluate(() => (dispatchEvent(new Event('pagehide')), localStorage.getItem('quillbarrow.preferences'))));
    assert.equal(stored.state.preferences.sortMode, 'duration');
    await s.close();
  });

  it('plays a sound asked by the phone at the scaled volume', async () => {
    const s = await board();
    const { page } = s;
    await page.evaluate(() => window.__QB_EMIT__('remote-command', { action: 'play', soundId: 1, volume: 50 }));
    await page.waitForFunction(() => window.__QB_CALLS__.some((c) => c.command === 'play_sound'));
    const play = (await s.calls()).find((c) => c.command === 'play_sound');
    assert.equal(play.args.request.soundId, 1);
    assert.equal(play.args.request.volume, 0.5);
    await s.close();
  });
});

remoteAndUpdateTests(() => h, artifacts);

// Whether the centre of each element is its own (or a descendant's) at the top of the stack: nothing covers it.
const uncovered = (locator) =>
  locator.evaluateAll((elements) =>
    elements.map((e) => {
      const r = e.getBoundingClientRect();
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return e.contains(top);
    }),
  );

describe('what a member sees', () => {
  // Favourites and edits are the server's: each test starts from the seeded library.
  beforeEach(() => fetch(`${h.api}/__control/reset`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }));

  for (const [width, height] of [[1280, 800], [760, 560]]) {
    it(`says which category filters the library pages, and lets it go, at ${width}×${height}`, async () => {
      const s = await board({ width, height });
      const { page } = s;
      // A favourite outside the category, then the category "Musique".
      await page.getByRole('button', { name: 'Jouer Ding', exact: true }).getByRole('button', { name: 'Favori' }).click();
      await page.getByRole('button', { name: 'Catégories', exact: true }).click();
      await page.getByRole('button', { name: /Musique/ }).click();
      const chip = page.locator('.library-toolbar .category-filter');
      await chip.waitFor();
      assert.equal(await chip.textContent(), 'Catégorie : 🎵 Musique');
      await page.getByText('3 sons', { exact: true }).waitFor();
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(artifacts, `library-category-${width}.png`) });
      await page.getByRole('button', { name: 'Favoris', exact: true }).click();
      await page.getByText('Aucun son de cette catégorie sur cette page.').waitFor();
      assert.equal(await page.getByText('Ajoutez votre premier son pour lancer la fête.').count(), 0);
      await page.screenshot({ path: join(artifacts, `favorites-category-${width}.png`) });
      await page.locator('.empty').getByRole('button', { name: 'Afficher toutes les catégories' }).click();
      await page.getByText('1 son', { exact: true }).waitFor();
      assert.equal(await page.locator('.category-filter').count(), 0);
      assert.deepEqual(s.problems, []);
      await s.close();
    });

    it(`keeps the upload window's actions in view and shows the edit window's cover, at ${width}×${height}`, async () => {
      const s = await board({ width, height });
      const { page } = s;
      await page.keyboard.press('Control+U');
      const upload = page.getByRole('dialog', { name: 'Ajouter un son' });
      await upload.waitFor();
      await upload.locator('.upload-drop input[type=file]').setInputFiles({
        name: 'applaudissements.wav',
        mimeType: 'audio/wav',
        buffer: wav(2.5, (t) => 0.3 * Math.sin(2 * Math.PI * 440 * t)),
      });
      await upload.locator('.trim-editor').waitFor();
      await upload.locator('.cover-picker').waitFor();
      await page.evaluate(() => document.fonts.ready);
      const submit = upload.getByRole('button', { name: 'Ajouter le son' });
      // Taller than the window: the form scrolls, its actions stay on screen and on top.
      assert.equal(await upload.evaluate((d) => d.scrollHeight > d.clientHeight), true);
      assert.deepEqual(await uncovered(submit), [true]);
      assert.deepEqual(await uncovered(upload.getByRole('button', { name: 'Annuler' })), [true]);
      await page.screenshot({ path: join(artifacts, `upload-window-${width}.png`) });
      await upload.evaluate((d) => d.scrollTo(0, d.scrollHeight / 2));
      assert.deepEqual(await uncovered(submit), [true]);
      await page.keyboard.press('Escape');
      await upload.waitFor({ state: 'detached' });

      const gong = page.getByRole('button', { name: 'Jouer Gong', exact: true });
      // Any scroll closes a pad's menu: bring the pad into view first and let that scroll's event pass (on a
      // busy machine it could otherwise arrive after the click and close the menu it opened).
      await gong.scrollIntoViewIfNeeded();
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      await gong.getByRole('button', { name: 'Menu' }).click();
      await page.getByRole('menuitem', { name: 'Modifier le son' }).click();
      const edit = page.getByRole('dialog', { name: 'Modifier le son' });
      const cover = edit.getByAltText('Couverture actuelle');
      await cover.waitFor();
      assert.equal(await cover.evaluate((img) => img.complete && img.naturalWidth > 0), true);
      // The replacement is chosen through the drop zone; the file control itself is not drawn.
      assert.equal(await edit.locator('input[type=file]:visible').count(), 0);
      await edit.getByRole('button', { name: /Remplacer ou redécouper l’audio/ }).waitFor();
      assert.deepEqual(await uncovered(edit.getByRole('button', { name: 'Enregistrer' })), [true]);
      await page.screenshot({ path: join(artifacts, `edit-window-${width}.png`) });
      assert.deepEqual(s.problems, []);
      await s.close();
    });
  }

  it('a press that closes a pad menu plays nothing', async () => {
    const s = await board();
    const { page } = s;
    await page.getByRole('button', { name: 'Jouer Gong', exact: true }).getByRole('button', { name: 'Menu' }).click();
    await page.getByRole('menu').waitFor();
    await page.getByRole('button', { name: 'Jouer Ding', exact: true }).click({ position: { x: 20, y: 20 } });
    await page.getByRole('menu').waitFor({ state: 'detached' });
    const plays = async () => (await s.calls()).filter((c) => c.command === 'play_sound').length;
    assert.equal(await plays(), 0);
    await page.getByRole('button', { name: 'Jouer Ding', exact: true }).click({ position: { x: 20, y: 20 } });
    await page.waitForFunction(() => window.__QB_CALLS__.some((c) => c.command === 'play_sound'));
    assert.equal(await plays(), 1);
    await s.close();
  });

  it('opens each settings tab at its top', async () => {
    const s = await board({ width: 1280, height: 560 });
    const { page } = s;
    await page.getByRole('button', { name: 'Paramètres', exact: true }).click();
    const nav = page.getByRole('navigation', { name: 'Sections des paramètres' });
    await nav.getByRole('button', { name: 'Audio' }).click();
    await page.getByRole('button', { name: 'Tester le casque' }).waitFor();
    const scrolled = await page.locator('.page-content').evaluate((e) => {
      e.scrollTop = e.scrollHeight;
      return e.scrollTop;
    });
    assert.ok(scrolled > 0, 'the audio tab is taller than the window');
    await nav.getByRole('button', { name: 'Raccourcis' }).click();
    await page.getByRole('heading', { name: 'Raccourcis' }).waitFor();
    assert.equal(await page.locator('.page-content').evaluate((e) => e.scrollTop), 0);
    assert.deepEqual(await uncovered(page.getByRole('heading', { name: 'Raccourcis' })), [true]);
    await s.close();
  });

  it('lets no toast and no update card cover a control', async () => {
    await fetch(`${h.api}/__control/manifest`, {
      method: 'PUT',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ version: '1.10.0', downloadUrl: 'https://www.quillbarrow.fr/downloads/x.exe', notes: ['n'] }),
    });
    try {
      const s = await board({ width: 1280, height: 800 });
      const { page } = s;
      const dialog = page.getByRole('dialog', { name: 'QuillBarrow 1.10.0 est disponible' });
      await dialog.waitFor({ timeout: 10_000 });
      await dialog.getByRole('button', { name: 'Plus tard' }).click();
      await page.locator('.update-card').waitFor();
      const select = page.getByRole('button', { name: 'Sélectionner', exact: true });
      await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue('--update-card-reserve') !== '');
      assert.deepEqual(await uncovered(select), [true]);
      assert.deepEqual(await uncovered(page.locator('.update-card button')), [true, true]);
      await page.screenshot({ path: join(artifacts, 'update-card-1280.png') });

      await page.getByRole('button', { name: 'Paramètres', exact: true }).click();
      await page.getByRole('navigation', { name: 'Sections des paramètres' }).getByRole('button', { name: 'Audio' }).click();
      const test = page.getByRole('button', { name: 'Tester le casque' });
      await page.locator('.page-content').evaluate((e) => (e.scrollTop = e.scrollHeight));
      await test.click();
      await page.locator('.toasts button', { hasText: 'Son test envoyé dans le casque.' }).waitFor();
      await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue('--toasts-reserve') !== '');
      await page.locator('.page-content').evaluate((e) => (e.scrollTop = e.scrollHeight));
      const controls = page.locator('.page-content button:visible, .page-content input:visible, .page-content select:visible');
      const open = await uncovered(controls);
      // Controls whose centre lies in the scrolling area's view (the others are scrolled out, not covered).
      const inView = await controls.evaluateAll((elements) =>
        elements.map((e) => {
          const view = document.querySelector('.page-content').getBoundingClientRect();
          const r = e.getBoundingClientRect();
          const y = r.top + r.height / 2;
          return y > view.top && y < view.bottom;
        }),
      );
      const names = await controls.evaluateAll((elements) => elements.map((e) => e.getAttribute('aria-label') || e.textContent.trim() || e.outerHTML.slice(0, 60)));
      assert.deepEqual(names.filter((_, i) => inView[i] && !open[i]), []);
      assert.ok(names.filter((_, i) => inView[i]).includes('Tester le casque'));
      await page.screenshot({ path: join(artifacts, 'toast-over-audio-1280.png') });
      // The button answers a second press while the toast is shown.
      await test.click({ trial: false });
      await page.waitForFunction(() => window.__QB_CALLS__.filter((c) => c.command === 'test_audio_output').length === 2);
      await s.close();
    } finally {
      await fetch(`${h.api}/__control/manifest`, {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ version: '1.5.4', downloadUrl: 'https://www.quillbarrow.fr/downloads/x.exe', notes: [] }),
      });
    }
  });

  it('draws the sign-in glow without a hard edge', async () => {
    const s = await h.open({ width: 1280, height: 800 });
    const { page } = s;
    await page.getByRole('button', { name: 'Se connecter' }).waitFor();
    const shot = (await page.screenshot({ path: join(artifacts, 'sign-in-1280.png') })).toString('base64');
    // The largest step in brightness between two neighbouring rows, down a column beside the card.
    const step = await page.evaluate(async (data) => {
      const bitmap = await createImageBitmap(await (await fetch(`data:image/png;base64,${data}`)).blob());
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const ctx = canvas.getContext('2d');
      ctx.drawImage(bitmap, 0, 0);
      let worst = 0;
      for (const x of [Math.round(bitmap.width * 0.15), Math.round(bitmap.width * 0.85)]) {
        const column = ctx.getImageData(x, 0, 1, bitmap.height).data;
        for (let y = 1; y < bitmap.height; y++) {
          const a = column[(y - 1) * 4] + column[(y - 1) * 4 + 1] + column[(y - 1) * 4 + 2];
          const b = column[y * 4] + column[y * 4 + 1] + column[y * 4 + 2];
          worst = Math.max(worst, Math.abs(a - b));
        }
      }
      return worst;
    }, shot);
    assert.ok(step <= 6, `a step of ${step} between two rows`);
    await s.close();
  });
});
