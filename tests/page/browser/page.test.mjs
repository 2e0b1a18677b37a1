import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { artifacts, startHarness } from './harness.mjs';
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
    if (step === 4) await page.getByLabel('Choisissez CABLE Input').selectOption('output:Virtual Cable');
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
    assert.match(await opener.textContent(), /^Nom/);
    await opener.click();
    await page.getByRole('option', { name: 'Durée' }).click();
    await list.waitFor({ state: 'detached' });
    assert.match(await opener.textContent(), /^Durée/);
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
