// The settings page and the first-run guide in Chromium: every tab and every step drawn at 1280 px (screenshots
// in the artifacts folder), the narrow navigation, and the native calls the guide makes.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { artifacts, pick, startHarness } from './harness.mjs';

const DEVICES = [
  { id: 'input:Microphone USB', name: 'Microphone USB', isDefault: true, kind: 'input' },
  { id: 'input:CABLE Output', name: 'CABLE Output', isDefault: false, kind: 'input' },
  { id: 'output:Casque', name: 'Casque', isDefault: true, kind: 'output' },
  { id: 'output:CABLE Input', name: 'CABLE Input', isDefault: false, kind: 'output' },
];
const DIAGNOSTICS = {
  configured: true,
  bridgeActive: true,
  microphoneAvailable: true,
  monitoringAvailable: true,
  virtualAvailable: false,
  microphoneLevel: 0.62,
  lastError: 'Périphérique audio introuvable : CABLE Input',
};

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.stop());

// A signed-in member with the given preferences; the fake bridge lists DEVICES and answers DIAGNOSTICS from
// the first native call on (the page is loaded again once those answers are in place).
async function session(preferences, options = {}) {
  const { token, user } = await h.signIn();
  const state = { user, sounds: [], preferences };
  const s = await h.open({
    ...options,
    storage: { 'quillbarrow.token': token, 'quillbarrow.preferences': JSON.stringify({ state, version: 0 }) },
  });
  await s.context.addInitScript((answers) => {
    window.__QB_ANSWERS__ = answers;
  }, { list_audio_devices: DEVICES, audio_diagnostics: DIAGNOSTICS });
  await s.page.reload();
  return s;
}

const shot = async (page, name) => {
  await page.evaluate(() => document.fonts.ready);
  await page.waitForTimeout(250); // entry animations
  await page.screenshot({ path: join(artifacts, name) });
};

describe('settings page', () => {
  it('draws every tab at 1280 px', async () => {
    const s = await session({
      onboarded: true,
      microphoneId: 'input:Microphone USB',
      virtualDeviceId: 'output:CABLE Input',
      stopShortcut: 'CTRL+SHIFT+S',
    });
    const { page } = s;
    await page.getByText('8 sons', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Paramètres' }).click();
    const nav = page.getByRole('navigation', { name: 'Sections des paramètres' });
    const tabs = [
      ['Général', 'general'],
      ['Audio', 'audio'],
      ['Raccourcis', 'shortcuts'],
      ['Apparence', 'appearance'],
      ['Synchronisation', 'sync'],
      ['Compte', 'account'],
      ['À propos', 'about'],
    ];
    for (const [label, id] of tabs) {
      await nav.getByRole('button', { name: label }).click();
      await page.getByRole('region', { name: label }).waitFor();
      if (id === 'audio') await page.locator('.mic-meter-bar[style*="62%"]').waitFor();
      await shot(page, `settings-${id}-1280.png`);
    }
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.equal(overflow, 0);

    // The manual update check against the development server's manifest.
    await page.getByRole('button', { name: 'Rechercher' }).click();
    await page.getByText('QuillBarrow est à jour.').waitFor();
    const manifest = (body) =>
      fetch(`${h.api}/__control/manifest`, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    await manifest({
      version: '1.10.0',
      downloadUrl: 'https://www.quillbarrow.fr/downloads/QuillBarrow-1.10.0-setup.exe',
      releases: [
        { version: '1.5.4', notes: ['Déjà installée'] },
        { version: '1.6.0', notes: ['Pages de sons partagées'] },
        { version: '1.10.0', notes: ['Égaliseur par son', 'Thème automatique'] },
      ],
    });
    try {
      await page.getByRole('button', { name: 'Rechercher' }).click();
      await page.getByText('Pages de sons partagées · Égaliseur par son · Thème automatique').waitFor();
      await shot(page, 'settings-about-update-1280.png');
    } finally {
      await manifest({ version: '1.5.4', downloadUrl: 'https://www.quillbarrow.fr/downloads/QuillBarrow-1.5.4-setup.exe', notes: [] });
    }
    assert.deepEqual(s.problems, []);
    await s.close();
  });

  it('shows icons only in its navigation below 850 px, and the form itself stops a short password', async () => {
    const s = await session({ onboarded: true }, { width: 800 });
    const { page } = s;
    await page.getByText('8 sons', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Paramètres' }).click();
    const nav = page.getByRole('navigation', { name: 'Sections des paramètres' });
    assert.equal(await nav.evaluate((e) => e.getBoundingClientRect().width), 56);
    assert.equal(await nav.locator('.nav-item:not(.active) .nav-label').first().isVisible(), false);
    await nav.getByRole('button', { name: 'Compte' }).click();
    await shot(page, 'settings-account-800.png');
    await page.getByPlaceholder('Mot de passe actuel').fill('quillbarrow-zoe');
    await page.getByPlaceholder('Nouveau mot de passe (12 caractères min.)').fill('onze-chars!');
    await page.getByPlaceholder('Confirmer le nouveau mot de passe').fill('onze-chars!');
    await page.getByRole('button', { name: 'Modifier le mot de passe' }).click();
    const tooShort = await page
      .getByPlaceholder('Nouveau mot de passe (12 caractères min.)')
      .evaluate((input) => input.validity.tooShort);
    assert.equal(tooShort, true);
    const sent = (await (await fetch(`${h.api}/__control/requests`)).json()).requests.filter((r) => r.path === '/api/auth/password');
    assert.deepEqual(sent, []);
    await s.close();
  });
});

describe('onboarding', () => {
  it('draws every step at 1280 px, applies the routing on step 4 and tests both outputs', async () => {
    const s = await session({ onboarded: false });
    const { page } = s;
    const titles = ['Bienvenue', 'Serveur', 'Votre installation', 'Votre casque', 'Sortie virtuelle', 'Tester le son', 'Apparence', 'Terminé'];
    for (const [index, title] of titles.entries()) {
      await page.getByRole('heading', { level: 1, name: title }).waitFor();
      if (index === 2) await pick(page, 'Votre microphone réel', 'input:Microphone USB');
      if (index === 4) {
        await shot(page, 'onboarding-4-blocked-1280.png');
        assert.equal(await page.getByRole('button', { name: 'Continuer' }).isDisabled(), true);
        await pick(page, 'Choisissez votre câble virtuel', 'output:CABLE Input');
      }
      if (index === 5) {
        await page.getByRole('button', { name: 'Tester le casque' }).click();
        await page.getByRole('button', { name: 'Tester Discord' }).click();
        await page.getByText('Le son test a été envoyé vers la sortie virtuelle.').waitFor();
      }
      await shot(page, `onboarding-${index}-1280.png`);
      if (index < titles.length - 1) await page.getByRole('button', { name: 'Continuer' }).click();
    }
    await page.getByRole('button', { name: 'Ouvrir QuillBarrow' }).click();
    await page.getByText('8 sons', { exact: true }).waitFor();
    const calls = (await s.calls()).map((c) => [c.command, c.args]);
    const routing = { microphoneId: 'input:Microphone USB', monitoringDeviceId: '', virtualDeviceId: 'output:CABLE Input', microphoneVolume: 100 };
    assert.deepEqual(calls.find((c) => c[0] === 'configure_audio'), ['configure_audio', { config: routing }]);
    assert.deepEqual(calls.filter((c) => c[0] === 'test_audio_output').map((c) => c[1].target), ['monitor', 'virtual']);
    assert.deepEqual(s.problems, []);
    await s.close();
  });
});
