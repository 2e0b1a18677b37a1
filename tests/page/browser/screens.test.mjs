// Screens as a member meets them, at 1280×800 and 760×560 (screenshots in the artifacts folder): the sign-in form
// that starts in the password once the user name is known, the first-run guide's keyboard, the remote's page
// while its port belongs to another program, and the settings page that a sync's banner leaves in place.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, beforeEach, describe, it } from 'node:test';
import { artifacts, startHarness } from './harness.mjs';

const SIZES = [
  [1280, 800],
  [760, 560],
];
const DEVICES = [
  { id: 'input:Microphone USB', name: 'Microphone USB', isDefault: true, kind: 'input' },
  { id: 'output:Casque', name: 'Casque', isDefault: true, kind: 'output' },
  { id: 'output:CABLE Input', name: 'CABLE Input', isDefault: false, kind: 'output' },
];
const REFUSAL = 'Impossible d’ouvrir le port 37821 : Address already in use (os error 98)';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.stop());
beforeEach(() => fetch(`${h.api}/__control/reset`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }));

const shot = async (page, name) => {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(artifacts, name) });
};
const focused = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    const named = e?.getAttribute('aria-labelledby');
    return e === document.body ? null : (named ? document.getElementById(named)?.textContent : null) ?? e.getAttribute('name') ?? e.textContent.trim();
  });

// A signed-in member who has seen the library; the fake bridge answers `answers` (page-side functions) besides
// the listed devices.
async function board({ width, height, preferences = {}, clock = false, answers = null }) {
  const seen = await h.seenLibrary('zoe', preferences);
  const s = await h.open({ width, height, clock, storage: seen.storage });
  await s.context.addInitScript(
    ([devices, own]) => {
      window.__QB_ANSWERS__ = { list_audio_devices: devices, ...(own ? new Function(`return ${own}`)() : {}) };
      // Every message shown, kept: a message goes away after a few seconds, before a loaded machine looks.
      window.__toastsSeen = [];
      const seen = new WeakSet();
      addEventListener('DOMContentLoaded', () =>
        new MutationObserver(() => {
          for (const b of document.querySelectorAll('.toasts button')) {
            if (seen.has(b)) continue;
            seen.add(b);
            window.__toastsSeen.push(b.textContent);
          }
        }).observe(document.body, { subtree: true, childList: true, characterData: true }),
      );
    },
    [DEVICES, answers],
  );
  await s.page.reload();
  return { ...s, ...seen };
}

for (const [width, height] of SIZES) {
  describe(`at ${width}×${height}`, () => {
    it('the sign-in form with the last user name starts in the password field', async () => {
      const { user } = await h.signIn('zoe');
      const state = { lastUsername: user.username, preferences: { onboarded: true } };
      const s = await h.open({ width, height, storage: { 'quillbarrow.preferences': JSON.stringify({ state, version: 0 }) } });
      const { page } = s;
      await page.getByRole('button', { name: 'Se connecter' }).waitFor();
      assert.equal(await page.getByLabel('Identifiant').inputValue(), 'zoe');
      assert.equal(await focused(page), 'password');
      await page.keyboard.type('quillbarrow-zoe');
      await shot(page, `sign-in-password-${width}.png`);
      await page.keyboard.press('Enter');
      await page.getByText('8 sons', { exact: true }).waitFor();
      await s.close();
    });

    it('the first-run guide: Return goes on from the start, and on step 4 the keyboard is on the list', async () => {
      const s = await board({ width, height, preferences: { onboarded: false } });
      const { page } = s;
      await page.getByRole('heading', { level: 1, name: 'Bienvenue' }).waitFor();
      await page.waitForFunction(() => document.activeElement?.textContent.trim() === 'Continuer');
      await shot(page, `onboarding-start-${width}.png`);
      for (const title of ['Serveur', 'Votre installation', 'Votre casque', 'Sortie virtuelle']) {
        await page.keyboard.press('Enter');
        await page.getByRole('heading', { level: 1, name: title }).waitFor();
      }
      await page.waitForFunction(() => document.activeElement?.getAttribute('aria-haspopup') === 'listbox');
      const label = await page.evaluate(() =>
        document.activeElement.getAttribute('aria-labelledby').split(' ').map((id) => document.getElementById(id)?.textContent),
      );
      assert.ok(label.includes('Choisissez votre câble virtuel'), JSON.stringify(label));
      await shot(page, `onboarding-virtual-output-${width}.png`);
      // Return opens the list: it never goes back.
      await page.keyboard.press('Enter');
      await page.getByRole('listbox').waitFor();
      await page.getByRole('heading', { level: 1, name: 'Sortie virtuelle' }).waitFor();
      await s.close();
    });

    it('the remote’s port held by another program: no pairing code nor address, the refusal said once', async () => {
      const s = await board({
        width,
        height,
        preferences: { remoteEnabled: true, remoteToken: 'ab'.repeat(20) },
        answers: `{
          configure_remote: (args) => (args.enabled ? Promise.reject(${JSON.stringify(REFUSAL)}) : { enabled: false, running: false, url: '' }),
          remote_status: { enabled: true, running: false, url: 'http://192.168.1.20:37821' },
        }`,
      });
      const { page } = s;
      await page.getByText('8 sons', { exact: true }).waitFor();
      await page.getByRole('button', { name: 'Télécommande' }).first().click();
      await page.getByText(`○ Télécommande indisponible : ${REFUSAL}`).waitFor();
      assert.equal(await page.getByAltText('QR code d’appairage').count(), 0);
      assert.equal(await page.locator('.remote-url').count(), 0);
      assert.equal(await page.getByRole('button', { name: 'Copier le lien complet' }).isDisabled(), true);
      await shot(page, `remote-port-held-card-${width}.png`);
      // A change of the remote's pages pushes again, refused again: not said again.
      const pushes = async () => (await s.calls()).filter((c) => c.command === 'configure_remote').length;
      const before = await pushes();
      await page.locator('.remote-sound-item').first().click();
      await page.locator('.phone-slot[data-slot="1"]').click();
      await page.waitForFunction((n) => window.__QB_CALLS__.filter((c) => c.command === 'configure_remote').length > n, before);
      await shot(page, `remote-port-held-${width}.png`);
      assert.deepEqual(await page.evaluate(() => window.__toastsSeen), [`Télécommande indisponible : ${REFUSAL}`]);
      await s.close();
    });

    it('a sync’s banner found while the settings are shown waits for the next page', async () => {
      const s = await board({ width, height, clock: true });
      const { page } = s;
      await page.getByText('8 sons', { exact: true }).waitFor();
      await page.getByRole('button', { name: 'Paramètres' }).first().click();
      const tab = page.getByRole('button', { name: 'Raccourcis' });
      await tab.waitFor();
      // The pointer on its way to the tabs, over the settings (off the side bar, whose entry would wait).
      await page.mouse.move(width - 40, height - 40);
      const at = await tab.boundingBox();
      const max = await h.signIn('max');
      await h.upload(max.token, 'Trompette');
      await page.clock.fastForward(30_000);
      await page.locator('.nav-item', { hasText: 'Nouveaux sons' }).waitFor();
      assert.equal(await page.locator('.new-sounds-banner').count(), 0);
      assert.deepEqual(await tab.boundingBox(), at);
      await shot(page, `settings-after-sync-${width}.png`);
      await page.getByRole('button', { name: 'Soundboard' }).first().click();
      await page.locator('.new-sounds-banner').waitFor();
      await shot(page, `banner-next-page-${width}.png`);
      await s.close();
    });
  });
}
