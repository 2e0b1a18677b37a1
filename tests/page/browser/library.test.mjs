// The library views, synchronisation and administration of the built page in Chromium, against the
// development server and the recording stand-in for the native bridge.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, beforeEach, describe, it } from 'node:test';
import { grow } from '../../../bench/lib/library.mjs';
import { artifacts, startHarness } from './harness.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.stop());
beforeEach(async () => {
  await fetch(`${h.api}/__control/reset`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
  await fetch(`${h.api}/__control/faults`, { method: 'DELETE' });
});

const api = (path, options) => h.rest(path, options);

// A signed-in, onboarded member on the board, who has already seen the library as it stands.
async function board({ username = 'zoe', preferences = {}, ...options } = {}) {
  const seen = await h.seenLibrary(username, preferences);
  const session = await h.open({ ...options, storage: seen.storage });
  await session.page.getByText(`${seen.sounds.length} sons`, { exact: true }).waitFor();
  return { ...session, token: seen.token, user: seen.user };
}

const pad = (page, name) => page.getByRole('button', { name: `Jouer ${name}`, exact: true });
const names = (page) => page.locator('.sound-card .sound-info strong').allTextContents();
const toast = (page, text) => page.locator('.toasts button', { hasText: text }).waitFor();
const answer = (page, answers) => page.evaluate((a) => { window.__QB_ANSWERS__ = a; }, answers);
const requests = async () => (await (await fetch(`${h.api}/__control/requests`)).json()).requests;

describe('library', () => {
  it('brings another member’s sound with the next sync and announces it', async () => {
    const s = await board({ clock: true });
    const { page } = s;
    assert.equal((await s.calls()).filter((c) => c.command === 'cache_sound').length, 8);
    const max = await h.signIn('max');
    await h.upload(max.token, 'Trompette');
    await page.clock.fastForward(30_000);
    await page.getByText('9 sons', { exact: true }).waitFor();
    await page.getByText('1 nouveau son depuis ta dernière visite').waitFor();
    const calls = await s.calls();
    const delta = calls.find((c) => c.command === 'apply_sync_delta');
    assert.deepEqual(delta.args.delta.sounds.map((x) => x.name), ['Trompette']);
    assert.equal(calls.filter((c) => c.command === 'cache_sound').at(-1).args.soundId, delta.args.delta.sounds[0].id);
    assert.equal(await pad(page, 'Trompette').locator('.new-sound-badge').textContent(), 'Nouveau');
    assert.equal(await page.locator('.nav-item', { hasText: 'Nouveaux sons' }).locator('.nav-count').textContent(), '1');

    await page.getByRole('button', { name: 'Les voir' }).click();
    await page.getByText('1 son', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Tout marquer comme vu' }).click();
    await page.getByText('9 sons', { exact: true }).waitFor();
    assert.equal(await page.locator('.new-sounds-banner').count(), 0);
    assert.deepEqual(s.problems, []);
    await s.close();
  });

  it('marks a favourite, and takes the mark back when the server refuses', async () => {
    const s = await board();
    const { page } = s;
    const heart = (name) => pad(page, name).getByRole('button', { name: 'Favori' });
    await heart('Gong').click();
    await page.waitForFunction(() => document.querySelector('.favorite.active'));
    const { sounds } = await (await api('/sounds', { token: s.token })).json();
    assert.equal(sounds.find((x) => x.name === 'Gong').favorite, true);
    assert.equal((await s.calls()).filter((c) => c.command === 'play_sound').length, 0, 'the heart does not play');

    await fetch(`${h.api}/__control/faults`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ path: '/api/favorites/*', status: 500, delayMs: 300 }),
    });
    await heart('Ding').click();
    assert.equal(await heart('Ding').getAttribute('aria-pressed'), 'true');
    await toast(page, 'Favori non synchronisé.');
    assert.equal(await heart('Ding').getAttribute('aria-pressed'), 'false');
    await page.getByRole('button', { name: 'Favoris', exact: true }).click();
    assert.deepEqual(await names(page), ['Gong']);
    await s.close();
  });

  it('searches, sorts and switches the view mode', async () => {
    const s = await board();
    const { page } = s;
    const search = page.getByRole('searchbox', { name: 'Rechercher' });
    await search.fill('MUSIQUE');
    await page.getByText('3 sons', { exact: true }).waitFor();
    await search.fill('victoire');
    assert.deepEqual(await names(page), ['Fanfare']);
    await search.fill('rien de tel');
    await page.getByText('Essayez une autre recherche.').waitFor();
    await search.fill('');
    await page.getByText('8 sons', { exact: true }).waitFor();
    assert.deepEqual(await names(page), ['Accord mystère', 'Bip aigu', 'Cloche', 'Ding', 'Fanfare', 'Gong', 'Sirène', 'Tic-tac']);

    await page.locator('.sort-button').click();
    await page.getByRole('option', { name: 'Durée' }).click();
    assert.deepEqual((await names(page)).slice(0, 3), ['Gong', 'Accord mystère', 'Cloche']);
    await page.locator('.sort-button').click();
    await page.getByRole('option', { name: 'Ajout récent' }).click();
    assert.deepEqual((await names(page)).slice(0, 2), ['Accord mystère', 'Ding']);

    await page.evaluate(() => document.fonts.ready);
    const heights = {};
    for (const mode of ['grid', 'list', 'compact']) {
      await page.getByRole('button', { name: `Affichage ${mode}` }).click();
      await page.locator(`.sound-grid.mode-${mode}`).waitFor();
      await page.mouse.move(0, 0);
      await page.waitForTimeout(250);
      await page.screenshot({ path: join(artifacts, `library-${mode}-1280.png`) });
      heights[mode] = await page.locator('.sound-card').first().evaluate((e) => e.getBoundingClientRect().height);
      const gong = page.locator('.sound-card', { hasText: 'Gong' });
      assert.equal(await gong.locator('img.sound-cover').isVisible(), true);
      // The symbol sits on the cover in the list mode only.
      assert.equal(await gong.locator('.sound-symbol').isVisible(), mode === 'list', mode);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.equal(overflow, 0, `${mode} fits the window`);
    }
    assert.ok(heights.list >= 72 && heights.list < heights.compact && heights.compact <= heights.grid, JSON.stringify(heights));
    assert.deepEqual(s.problems, []);
    await s.close();
  });

  it('draws the pads in view of a long list, scrolled and searched', async () => {
    grow(h.dev, 2000);
    const s = await board();
    const { page } = s;
    // How the view stands: the pads drawn across it, and whether its top and bottom edges fall on drawn pads
    // (or past the list's ends).
    const view = () =>
      page.evaluate(() => {
        const scroller = document.querySelector('.page-content').getBoundingClientRect();
        const cards = [...document.querySelectorAll('.sound-card')].map((c) => c.getBoundingClientRect());
        const grid = document.querySelector('.sound-grid')?.getBoundingClientRect();
        const covered = (y) => y < grid.top || y > grid.bottom || cards.some((r) => r.top - 20 <= y && r.bottom + 20 >= y);
        const shown = cards.filter((r) => r.bottom > scroller.top && r.top < scroller.bottom).length;
        return { shown, drawn: cards.length, top: covered(scroller.top + 1), bottom: covered(scroller.bottom - 1) };
      });
    const search = page.getByRole('searchbox', { name: 'Rechercher' });
    const steps = [
      ['a search typed at the top of the list', () => search.pressSequentially('lot 1'), '549 sons'],
      ['the search erased at the top', () => search.fill(''), '2000 sons'],
      ['the list scrolled to its middle', () => page.locator('.page-content').evaluate((e) => (e.scrollTop = e.scrollHeight / 2)), '2000 sons'],
      ['a search that keeps a part of the list', () => search.fill('lot 1'), '549 sons'],
      ['a search that keeps a few pads', () => search.fill('lot 17'), '50 sons'],
      ['the search cleared', () => search.fill(''), '2000 sons'],
      ['the list scrolled to its end', () => page.locator('.page-content').evaluate((e) => (e.scrollTop = e.scrollHeight)), '2000 sons'],
      ['a search typed at the end of the list', () => search.pressSequentially('lot 17'), '50 sons'],
    ];
    for (const [what, act, count] of steps) {
      await act();
      await page.locator('.library-count', { hasText: new RegExp(`^${count}$`) }).waitFor();
      await page.waitForFunction(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true)))));
      const v = await view();
      assert.ok(v.shown > 0 && v.top && v.bottom, `${what}: ${JSON.stringify(v)}`);
      assert.ok(v.drawn < 200, `${what}: ${v.drawn} pads drawn`);
      // A search is drawn first with the pads in view; the rows kept below the view follow where the list goes on.
      await page.waitForFunction(() => {
        const scroller = document.querySelector('.page-content');
        if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1) return true;
        const bottom = scroller.getBoundingClientRect().bottom;
        return [...document.querySelectorAll('.sound-card')].some((c) => c.getBoundingClientRect().top >= bottom);
      });
    }
    await s.close();
  });

  it('plays a pad from the keyboard and runs the card menu', async () => {
    const s = await board();
    const { page } = s;
    // A long sound: the pad is still playing when its menu opens below, however busy the machine.
    await answer(page, { play_sound: 600 });
    await pad(page, 'Gong').focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.sound-card.playing'));
    await page.keyboard.press('Space');
    const plays = (await s.calls()).filter((c) => c.command === 'play_sound');
    assert.equal(plays.length, 2);
    assert.match(plays[0].args.request.path, /^\/cache\/\d+-[0-9a-f]{64}\.audio$/);

    const menu = () => pad(page, 'Gong').getByRole('button', { name: 'Menu' });
    await menu().click();
    assert.deepEqual((await page.getByRole('menuitem').allTextContents()).map((t) => t.trim()), [
      'Arrêter ce son', 'Préécouter', 'Mon volume · 100%', 'Télécharger', 'Modifier le son',
    ]);
    await page.getByRole('menuitem', { name: 'Préécouter' }).click();
    const audioCalls = (await s.calls()).filter((c) => c.command === 'play_sound' || c.command === 'stop_all');
    const last = audioCalls.slice(-2).map((c) => [c.command, c.args.request?.preview]);
    assert.deepEqual(last.at(-1), ['play_sound', true]);
    assert.notEqual(last[0][0], 'stop_all');

    await menu().click();
    await page.getByRole('menuitem', { name: 'Mon volume · 100%' }).click();
    const dialog = page.getByRole('dialog', { name: 'Mon volume pour ce son' });
    await dialog.locator('.personal-volume-slider').fill('150');
    await dialog.getByText('150%').waitFor();
    await dialog.getByRole('button', { name: 'Enregistrer mon volume' }).click();
    await toast(page, 'Son modifié.');
    await dialog.waitFor({ state: 'detached' });
    await menu().click();
    await page.getByRole('menuitem', { name: 'Mon volume · 150%' }).waitFor();

    await answer(page, { 'dialog:save': '/home/zoe/Musique/Gong.mp3', 'fs:write_file': null });
    await page.getByRole('menuitem', { name: 'Télécharger' }).click();
    await toast(page, 'Son téléchargé.');
    const calls = await s.calls();
    const save = calls.find((c) => c.command === 'dialog:save');
    assert.deepEqual(save.args.filters, [{ name: 'Fichier MP3', extensions: ['mp3'] }]);
    assert.equal(save.args.defaultPath, 'Gong.mp3');
    assert.equal(calls.find((c) => c.command === 'fs:write_file').args.path, '/home/zoe/Musique/Gong.mp3');
    assert.equal(await page.getByRole('menu').count(), 0);
    assert.deepEqual(s.problems, []);
    await s.close();
  });

  it('deletes one sound from its menu and several in selection mode', async () => {
    const s = await board({ username: 'admin' });
    const { page } = s;
    page.on('dialog', (d) => d.accept());
    await pad(page, 'Sirène').getByRole('button', { name: 'Menu' }).click();
    await page.getByRole('menuitem', { name: 'Supprimer' }).click();
    const dialog = page.getByRole('dialog', { name: 'Supprimer ce son ?' });
    await dialog.getByText('« Sirène » sera supprimé pour tous les utilisateurs.', { exact: false }).waitFor();
    await dialog.getByRole('button', { name: 'Supprimer définitivement' }).click();
    await toast(page, 'Son supprimé.');
    await page.getByText('7 sons', { exact: true }).waitFor();

    await page.getByRole('button', { name: 'Sélectionner', exact: true }).click();
    await page.getByRole('button', { name: 'Sélectionner Gong' }).click();
    await page.getByRole('button', { name: 'Sélectionner Ding' }).click();
    await page.getByText('2 sélectionnés').waitFor();
    await page.screenshot({ path: join(artifacts, 'library-selection-1280.png') });
    await page.locator('.bulk-delete').click();
    await toast(page, '2 son(s) supprimé(s).');
    await page.getByText('5 sons', { exact: true }).waitFor();
    const deletes = (await requests()).filter((r) => r.method === 'DELETE').map((r) => r.path);
    assert.equal(deletes.length, 3);
    assert.equal((await s.calls()).filter((c) => c.command === 'play_sound').length, 0);
    await s.close();
  });
});

describe('administration', () => {
  it('creates, switches and resets accounts and creates a category', async () => {
    const s = await board({ username: 'admin' });
    const { page } = s;
    await page.getByRole('button', { name: 'Administration' }).click();
    const table = page.locator('.user-table');
    await table.getByText('@zoe').waitFor();

    await page.getByLabel('Identifiant').fill('lea');
    await page.getByLabel('Nom affiché').fill('Léa');
    await page.getByLabel('Mot de passe (12 caractères min.)').fill('onze-caract');
    await page.getByRole('button', { name: 'Créer le compte' }).click();
    assert.equal(await page.getByLabel('Mot de passe (12 caractères min.)').evaluate((e) => e.validity.tooShort), true);
    assert.equal((await requests()).filter((r) => r.method === 'POST' && r.path === '/api/admin/users').length, 0);
    await page.getByLabel('Mot de passe (12 caractères min.)').fill('douze-caract');
    await page.getByRole('button', { name: 'Créer le compte' }).click();
    await toast(page, 'Compte créé.');
    await table.getByText('@lea').waitFor();
    assert.equal(await page.getByLabel('Identifiant').inputValue(), '');

    const zoe = table.locator('tr', { hasText: '@zoe' });
    // Deactivating asks first; the administrator's own row offers no switch.
    assert.equal(await table.locator('tr', { hasText: '@admin' }).getByRole('button', { name: /Désactiver|Activer/ }).count(), 0);
    const asked = [];
    page.once('dialog', (d) => {
      asked.push([d.type(), d.message()]);
      return d.accept();
    });
    await zoe.getByRole('button', { name: 'Désactiver' }).click();
    await zoe.getByText('Désactivé').waitFor();
    assert.deepEqual(asked, [['confirm', 'Désactiver le compte de Zoé ? Ce membre ne pourra plus se connecter.']]);
    await zoe.getByRole('button', { name: 'Activer' }).click();
    await zoe.getByText('Actif').waitFor();

    page.once('dialog', (d) => d.accept('un-nouveau-secret'));
    await zoe.getByRole('button', { name: /Réinitialiser le mot de passe/ }).click();
    await toast(page, 'Mot de passe réinitialisé. Les anciennes sessions ont été fermées.');
    assert.equal((await api('/auth/login', { method: 'POST', json: { username: 'zoe', password: 'un-nouveau-secret' } })).status, 200);

    page.once('dialog', (d) => d.accept('court'));
    await zoe.getByRole('button', { name: /Réinitialiser le mot de passe/ }).click();
    await toast(page, 'Le mot de passe doit contenir au moins 12 caractères.');

    await page.getByRole('textbox', { name: 'Nom', exact: true }).fill('Films');
    await page.getByLabel('Icône').fill('🎬');
    await page.getByRole('button', { name: 'Ajouter', exact: true }).click();
    await toast(page, 'Catégorie créée.');
    await page.locator('.category-chip', { hasText: 'Films' }).waitFor();
    await page.screenshot({ path: join(artifacts, 'admin-1280.png'), fullPage: true });
    assert.deepEqual(s.problems, []);
    await s.close();
  });

  it('exports the backup archive with the member’s token to the chosen path', async () => {
    const s = await board({ username: 'admin' });
    const { page } = s;
    await page.evaluate(() => {
      window.__QB_FILES__ = {};
      window.__QB_ANSWERS__ = {
        'dialog:save': '/home/admin/sauvegarde.zip',
        // Does what the native download does: fetch with the bearer token, then write the bytes.
        async download_authenticated_file({ url, token, path }) {
          const res = await fetch(url, { headers: { Authorization: `Bearer ${token}` } });
          if (!res.ok) throw `HTTP ${res.status}`;
          window.__QB_FILES__[path] = Array.from(new Uint8Array(await res.arrayBuffer()));
          return null;
        },
      };
    });
    await page.getByRole('button', { name: 'Administration' }).click();
    await page.getByRole('button', { name: 'Exporter' }).click();
    await toast(page, 'Sauvegarde complète enregistrée.');
    const save = (await s.calls()).find((c) => c.command === 'dialog:save');
    assert.match(save.args.defaultPath, /^quillbarrow-backup-\d{4}-\d{2}-\d{2}\.zip$/);
    assert.equal(save.args.defaultPath, `quillbarrow-backup-${new Date().toISOString().slice(0, 10)}.zip`);
    const bytes = await page.evaluate(() => window.__QB_FILES__['/home/admin/sauvegarde.zip']);
    assert.ok(bytes.length > 1000);
    assert.deepEqual(bytes.slice(0, 4), [0x50, 0x4b, 0x03, 0x04], 'a ZIP archive');
    await s.close();
  });
});
