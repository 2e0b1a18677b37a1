// The remote editor and the update centre in Chromium: the real QR generator, clipboard and HTML5 drag and drop
// under the shell's security policy. Run by page.test.mjs on its harness (one page build for all browser tests).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { describe, it } from 'node:test';

export function remoteAndUpdateTests(harness, artifacts) {
  async function board(options = {}) {
    const { token, user } = await harness().signIn();
    const state = { user, sounds: [], preferences: { onboarded: true, ...options.preferences } };
    const session = await harness().open({
      ...options,
      storage: {
        'quillbarrow.token': token,
        'quillbarrow.preferences': JSON.stringify({ state, version: 0 }),
        ...options.storage,
      },
    });
    // The LAN server as the native side reports it.
    await session.page.evaluate(() => {
      const invoke = window.__QB__.invoke;
      window.__QB__.invoke = (command, args) =>
        command === 'remote_status'
          ? (window.__QB_CALLS__.push({ command, args: {} }), Promise.resolve({ enabled: true, running: true, url: 'http://192.168.1.20:37821' }))
          : invoke(command, args);
    });
    await session.page.getByText('8 sons', { exact: true }).waitFor();
    return session;
  }

  const lastRemotePush = async (s) => (await s.calls()).filter((c) => c.command === 'configure_remote').at(-1).args;

  describe('remote editor', () => {

    it('pairs with a QR code, copies the link, and places sounds by drag and drop and by pick-then-click', async () => {
      const s = await board({ height: 1200 });
      const { page, context } = s;
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: harness().url });
      await page.getByRole('button', { name: 'Télécommande' }).first().click();
      await page.getByRole('button', { name: 'Activer' }).click();

      const stored = JSON.parse(await page.evaluate(() => (dispatchEvent(new Event('pagehide')), localStorage.getItem('quillbarrow.preferences'))));
      const token = stored.state.preferences.remoteToken;
      assert.match(token, /^[0-9a-f]{40}$/);
      const qr = page.getByAltText('QR code d’appairage');
      await qr.waitFor();
      assert.equal(await qr.evaluate((img) => img.complete && img.naturalWidth === 220 && img.src.startsWith('data:image/png')), true);
      await page.getByText('● Télécommande prête').waitFor();

      await page.getByRole('button', { name: 'Copier le lien complet' }).click();
      await page.getByText('Lien copié.').waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `http://192.168.1.20:37821/#${token}`);

      const item = (name) => page.locator('.remote-library .remote-sound-item', { hasText: name });
      const slot = (n) => page.locator(`.phone-slot[data-slot="${n}"]`);
      const firstName = (await page.locator('.remote-library .remote-sound-name').first().textContent()).trim();
      await item(firstName).dragTo(slot(3));
      await slot(3).getByText(firstName).waitFor();
      await slot(3).dragTo(slot(7));
      await slot(7).getByText(firstName).waitFor();
      assert.equal(await slot(3).getByText('Déposer ici').count(), 1);

      const secondName = (await page.locator('.remote-library .remote-sound-name').nth(1).textContent()).trim();
      await item(secondName).click();
      await slot(7).click();
      await slot(7).getByText(secondName).waitFor();

      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(artifacts, 'remote-editor.png'), fullPage: true });

      await page.waitForTimeout(300);
      const push = await lastRemotePush(s);
      assert.equal(push.enabled, true);
      assert.equal(push.token, token);
      assert.equal(push.layout.pages[0].buttons.length, 20);
      assert.equal(push.layout.pages[0].buttons[6].name, secondName);
      assert.equal(push.layout.pages[0].buttons.filter(Boolean).length, 1);

      await page.getByRole('button', { name: 'Désactiver' }).click();
      await page.getByRole('button', { name: 'Activer' }).click();
      const again = JSON.parse(await page.evaluate(() => (dispatchEvent(new Event('pagehide')), localStorage.getItem('quillbarrow.preferences'))));
      assert.equal(again.state.preferences.remoteToken, token);
      assert.deepEqual(s.problems, []);
      await s.close();
    });
  });

  describe('update centre', () => {
    it('offers a newer version after the first check and installs it through the shell', async () => {
      await fetch(`${harness().api}/__control/manifest`, {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({
          version: '1.10.0',
          downloadUrl: 'https://www.quillbarrow.fr/downloads/QuillBarrow-1.10.0-setup.exe',
          releases: [
            { version: '1.5.4', notes: ['Déjà installée'] },
            { version: '1.10.0', notes: ['Nouveauté de test'] },
          ],
        }),
      });
      try {
        const s = await board();
        const { page } = s;
        const dialog = page.getByRole('dialog', { name: 'QuillBarrow 1.10.0 est disponible' });
        await dialog.waitFor({ timeout: 10_000 });
        assert.equal(await dialog.getByText('Nouveauté de test').count(), 1);
        assert.equal(await dialog.getByText('Déjà installée').count(), 0);
        await page.getByText('Une mise à jour est disponible.').waitFor();
        await dialog.getByRole('button', { name: 'Télécharger et installer' }).click();
        await page.getByText('Téléchargement terminé. L’installation va démarrer.').waitFor();
        const calls = (await s.calls()).filter((c) => c.command === 'download_update' || c.command === 'launch_update');
        assert.deepEqual(calls.map((c) => c.command), ['download_update', 'launch_update']);
        assert.equal(calls[0].args.url, 'https://www.quillbarrow.fr/downloads/QuillBarrow-1.10.0-setup.exe');
        assert.deepEqual(s.problems, []);
        await s.close();
      } finally {
        await fetch(`${harness().api}/__control/manifest`, {
          method: 'PUT',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ version: '1.5.4', downloadUrl: 'https://www.quillbarrow.fr/downloads/x.exe', notes: [] }),
        });
      }
    });

    it('shows the notes of the versions installed since the one last seen, once', async () => {
      const s = await board({ storage: { 'quillbarrow.seen-release': '1.5.2' } });
      const { page } = s;
      const notes = page.getByRole('dialog', { name: 'Nouveautés de QuillBarrow' });
      await notes.waitFor();
      const headings = await notes.locator('.release-heading').allTextContents();
      assert.deepEqual(headings, ['Version 1.5.3', 'Version 1.5.4']);
      await notes.getByRole('button', { name: 'C’est parti !' }).click();
      assert.equal(await page.evaluate(() => localStorage.getItem('quillbarrow.seen-release')), '1.5.4');
      await s.close();
    });
  });
}
