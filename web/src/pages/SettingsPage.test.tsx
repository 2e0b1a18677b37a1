import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { GeneralTab } from '../components/settings/GeneralTab';
import { HEALTHY_DIAGNOSTICS } from '../services/audio/audio';
import { useAppStore } from '../stores/appStore';
import { choose, options } from '../test/choices';
import { installBridge, type NativeHandler } from '../test/fakeBridge';
import { member } from '../test/fixtures';
import type { AudioDevice, Preferences } from '../types';
import { SettingsPage } from './SettingsPage';

const initial = useAppStore.getState();

const devices: AudioDevice[] = [
  { id: 'input:Micro USB', name: 'Micro USB', isDefault: true, kind: 'input' },
  { id: 'input:CABLE Output', name: 'CABLE Output', isDefault: false, kind: 'input' },
  { id: 'input:Virtual Cable', name: 'Virtual Cable', isDefault: false, kind: 'input' },
  { id: 'output:Casque', name: 'Casque', isDefault: true, kind: 'output' },
  { id: 'output:virtual cable', name: 'virtual cable', isDefault: false, kind: 'output' },
  { id: 'output:CABLE Input', name: 'CABLE Input', isDefault: false, kind: 'output' },
];

const flush = () => act(async () => { await vi.advanceTimersByTimeAsync(0); });
const advance = (ms: number) => act(async () => { await vi.advanceTimersByTimeAsync(ms); });

function prefs(patch: Partial<Preferences>) {
  act(() => useAppStore.getState().setPreferences(patch));
}

function shell(handlers: Record<string, NativeHandler> = {}) {
  return installBridge({
    list_audio_devices: () => devices,
    audio_diagnostics: () => HEALTHY_DIAGNOSTICS,
    ...handlers,
  });
}

const toasts = () => useAppStore.getState().toasts.map((t) => [t.kind, t.message]);
const button = (name: string | RegExp) => screen.getByRole('button', { name });

async function openTab(label: string) {
  fireEvent.click(within(screen.getByRole('navigation')).getByRole('button', { name: label }));
  await flush();
}

beforeEach(() => {
  vi.useFakeTimers();
  act(() => useAppStore.setState({ user: member }));
});

afterEach(() => {
  cleanup();
  delete window.__QB__;
  vi.useRealTimers();
  act(() => useAppStore.setState(initial, true));
});

describe('settings frame', () => {
  it('opens on "Général" every time it is shown, with only the chosen tab in place', async () => {
    shell();
    const first = render(<SettingsPage />);
    expect(within(screen.getByRole('navigation')).getAllByRole('button').map((b) => b.textContent)).toEqual([
      'Général', 'Audio', 'Raccourcis', 'Apparence', 'Synchronisation', 'Compte', 'À propos',
    ]);
    expect(button('Général')).toHaveClass('active');
    await openTab('Audio');
    expect(screen.getByRole('region', { name: 'Audio' })).toBeInTheDocument();
    expect(screen.queryByRole('region', { name: 'Général' })).not.toBeInTheDocument();
    first.unmount();
    render(<SettingsPage />);
    expect(screen.getByRole('region', { name: 'Général' })).toBeInTheDocument();
  });
});

describe('general tab', () => {
  const autostart = (answers: { enable?: () => Promise<void>; isEnabled: () => Promise<boolean> }) => ({
    enable: vi.fn(answers.enable ?? (async () => undefined)),
    disable: vi.fn(async () => undefined),
    isEnabled: vi.fn(answers.isEnabled),
  });

  it('keeps the preference and says so when the system does not keep the change', async () => {
    shell();
    prefs({ autoStart: false });
    const system = autostart({ isEnabled: async () => false });
    render(<GeneralTab system={system} />);
    fireEvent.click(screen.getByRole('switch', { name: 'Lancer à l’ouverture de session' }));
    await flush();
    expect(system.enable).toHaveBeenCalledOnce();
    expect(useAppStore.getState().preferences.autoStart).toBe(false);
    expect(screen.getByRole('switch', { name: 'Lancer à l’ouverture de session' })).toHaveAttribute('aria-checked', 'false');
    expect(toasts()).toEqual([['error', 'Impossible de modifier le démarrage automatique de la session.']]);
  });

  it('stores the answer, ignores clicks while a change runs, and reports a refusal', async () => {
    shell();
    prefs({ autoStart: false });
    let finish!: () => void;
    const system = autostart({ enable: () => new Promise<void>((r) => (finish = r)), isEnabled: async () => true });
    render(<GeneralTab system={system} />);
    const toggle = screen.getByRole('switch', { name: 'Lancer à l’ouverture de session' });
    fireEvent.click(toggle);
    fireEvent.click(toggle);
    expect(toggle.parentElement).toHaveClass('setting-control-busy');
    finish();
    await flush();
    expect(system.enable).toHaveBeenCalledOnce();
    expect(useAppStore.getState().preferences.autoStart).toBe(true);
    expect(toasts()).toEqual([['success', 'QuillBarrow démarrera à l’ouverture de session.']]);

    system.disable.mockRejectedValueOnce('refusé');
    fireEvent.click(toggle);
    await flush();
    expect(useAppStore.getState().preferences.autoStart).toBe(true);
    expect(toasts().at(-1)).toEqual(['error', 'Impossible de modifier le démarrage automatique de la session.']);
  });

  it('outside the desktop shell only stores the choice', async () => {
    const system = autostart({ isEnabled: async () => true });
    render(<GeneralTab system={system} />);
    fireEvent.click(screen.getByRole('switch', { name: 'Lancer à l’ouverture de session' }));
    await flush();
    expect(useAppStore.getState().preferences.autoStart).toBe(false);
    expect(system.disable).not.toHaveBeenCalled();
    expect(toasts()).toEqual([]);
  });

  it('switches close-to-tray and brings the onboarding back', () => {
    prefs({ onboarded: true });
    render(<GeneralTab />);
    fireEvent.click(screen.getByRole('switch', { name: 'Réduire dans la zone de notification' }));
    expect(useAppStore.getState().preferences.closeToTray).toBe(false);
    fireEvent.click(button('Relancer'));
    expect(useAppStore.getState().preferences.onboarded).toBe(false);
  });
});

describe('audio tab', () => {
  async function openAudio(handlers: Record<string, NativeHandler> = {}) {
    const bridge = shell(handlers);
    render(<SettingsPage />);
    await openTab('Audio');
    return bridge;
  }

  it('shows every chip ok and an empty meter before the first reading, then the reading', async () => {
    let answer!: (d: object) => void;
    await openAudio({ audio_diagnostics: () => new Promise((r) => (answer = r)) });
    const chips = () => [...document.querySelectorAll('.health')].map((c) => [c.textContent, c.className]);
    expect(chips()).toEqual([
      ['Micro', 'health ok'], ['Casque', 'health ok'], ['Sortie virtuelle', 'health ok'], ['Pont audio', 'health ok'],
    ]);
    expect(document.querySelector<HTMLElement>('.mic-meter-bar')!.style.width).toBe('0%');
    answer({ ...HEALTHY_DIAGNOSTICS, virtualAvailable: false, microphoneLevel: 0.426, lastError: 'Entity killed' });
    await flush();
    expect(chips()[2]).toEqual(['Sortie virtuelle', 'health missing']);
    expect(document.querySelector<HTMLElement>('.mic-meter-bar')!.style.width).toBe('43%');
    expect(document.querySelector('.audio-last-error')).toHaveTextContent('Entity killed');
  });

  it('reads the diagnostics every 250 ms only while the tab is open', async () => {
    const bridge = await openAudio();
    expect(bridge.named('audio_diagnostics')).toHaveLength(1);
    await advance(1000);
    expect(bridge.named('audio_diagnostics')).toHaveLength(5);
    await openTab('Général');
    await advance(2000);
    expect(bridge.named('audio_diagnostics')).toHaveLength(5);
  });

  it.each<[string, string, string, boolean]>([
    ['a microphone and an output named alike but for case', 'input:Virtual Cable', 'output:virtual cable', true],
    ['different devices', 'input:Micro USB', 'output:virtual cable', false],
    ['a microphone that is not in the list', 'input:virtual cable', 'output:virtual cable', false],
  ])('loop check with %s', async (_label, microphoneId, virtualDeviceId, loop) => {
    prefs({ microphoneId, virtualDeviceId });
    await openAudio();
    expect(screen.queryByText(/^Boucle audio détectée/) !== null).toBe(loop);
    for (const name of ['Appliquer', 'Tester le casque', 'Tester Discord']) {
      expect(button(name).hasAttribute('disabled')).toBe(loop);
    }
  });

  it('lists the devices by kind under their fixed first choices and stores a choice at once', async () => {
    await openAudio();
    const list = (name: string) => options(screen.getByLabelText(name, { selector: 'button' }));
    expect(list('Microphone')).toEqual([
      ['disabled', 'Ne pas acheminer — mon micro est déjà géré'],
      ['', 'Périphérique par défaut du système'],
      ['input:Micro USB', 'Micro USB'],
      ['input:CABLE Output', 'CABLE Output'],
      ['input:Virtual Cable', 'Virtual Cable'],
    ]);
    expect(list('Sortie virtuelle')[0]).toEqual(['', 'Non configurée']);
    expect(list('Sortie de monitoring').map((o) => o[0])).toEqual(['', 'output:Casque', 'output:virtual cable', 'output:CABLE Input']);
    choose(screen.getByLabelText('Sortie virtuelle', { selector: 'button' }), 'CABLE Input');
    expect(useAppStore.getState().preferences.virtualDeviceId).toBe('output:CABLE Input');
  });

  it('with the microphone not routed, shows the external note and the other labels', async () => {
    prefs({ microphoneId: 'disabled' });
    await openAudio();
    expect(screen.getByText('Niveau micro non mesuré')).toBeInTheDocument();
    expect(document.querySelector('.mic-meter')).toBeNull();
    expect(screen.queryByRole('slider', { name: 'Volume microphone' })).toBeNull();
    expect(screen.getByText(/^QuillBarrow enverra uniquement la soundboard/)).toHaveClass('info-box');
    expect([...document.querySelectorAll('.health')].map((c) => c.textContent)).toEqual([
      'Micro géré ailleurs', 'Casque', 'Sortie virtuelle', 'Soundboard active',
    ]);
  });

  it('"Tester Discord" waits for a virtual output', async () => {
    await openAudio();
    expect(button('Tester Discord')).toBeDisabled();
    expect(button('Tester le casque')).toBeEnabled();
    prefs({ virtualDeviceId: 'output:CABLE Input' });
    expect(button('Tester Discord')).toBeEnabled();
  });

  it('applies, then tests with the current routing, and explains failures', async () => {
    prefs({ microphoneId: 'input:Micro USB', virtualDeviceId: 'output:CABLE Input', microphoneVolume: 150 });
    let finishTest!: () => void;
    const bridge = await openAudio({
      test_audio_output: () => new Promise<void>((r) => (finishTest = r)),
    });
    fireEvent.click(button('Appliquer'));
    await flush();
    expect(bridge.named('configure_audio').map((c) => c.args)).toEqual([
      { config: { microphoneId: 'input:Micro USB', monitoringDeviceId: '', virtualDeviceId: 'output:CABLE Input', microphoneVolume: 150 } },
    ]);
    expect(toasts()).toEqual([['success', 'Configuration audio appliquée.']]);

    fireEvent.click(button('Tester Discord'));
    await flush();
    expect(button('Test…')).toBeDisabled();
    expect(button('Tester le casque')).toBeDisabled();
    expect(button('Appliquer')).toBeDisabled();
    finishTest();
    await flush();
    expect(bridge.names().filter((n) => n !== 'audio_diagnostics').slice(-2)).toEqual(['configure_audio', 'test_audio_output']);
    expect(bridge.named('test_audio_output').at(-1)!.args).toEqual({ target: 'virtual' });
    expect(toasts().at(-1)).toEqual(['success', 'Son test envoyé vers Discord.']);

    bridge.handlers.configure_audio = () => Promise.reject('Périphérique audio introuvable : Casque');
    fireEvent.click(button('Tester le casque'));
    await flush();
    expect(bridge.named('test_audio_output')).toHaveLength(1);
    expect(toasts().at(-1)).toEqual([
      'error',
      'Un périphérique audio sélectionné n’est plus disponible. Ouvrez Paramètres > Audio et choisissez-le à nouveau.',
    ]);
    bridge.handlers.configure_audio = () => Promise.reject('');
    fireEvent.click(button('Appliquer'));
    await flush();
    expect(toasts().at(-1)).toEqual(['error', 'Impossible d’appliquer cette configuration audio.']);
  });

  it('keeps the lists when the device list fails and says why', async () => {
    await openAudio({ list_audio_devices: () => Promise.reject('') });
    expect(toasts()).toEqual([['error', 'Impossible de détecter les périphériques audio.']]);
    expect(options(screen.getByLabelText('Microphone', { selector: 'button' }))).toHaveLength(2);
    expect(button('Actualiser les périphériques')).toBeEnabled();
  });
});

describe('appearance tab', () => {
  it('stores the card size between 120 and 200 and offers the RGB animation only in the rgb theme', async () => {
    render(<SettingsPage />);
    await openTab('Apparence');
    const slider = screen.getByRole('slider', { name: 'Taille des cartes' });
    fireEvent.change(slider, { target: { value: '60' } });
    expect(useAppStore.getState().preferences.cardSize).toBe(120);
    fireEvent.change(slider, { target: { value: '200' } });
    expect(useAppStore.getState().preferences.cardSize).toBe(200);
    expect(screen.getByText('200%')).toBeInTheDocument();

    expect(screen.queryByRole('switch', { name: 'Animation RGB' })).toBeNull();
    expect(screen.getAllByRole('button', { pressed: false }).map((b) => b.textContent)).toEqual(['LIGHT', 'RGB', 'PINK']);
    fireEvent.click(screen.getByRole('button', { name: 'RGB' }));
    expect(useAppStore.getState().preferences.theme).toBe('rgb');
    expect(screen.getByRole('button', { name: 'RGB' })).toHaveClass('selected');
    fireEvent.click(screen.getByRole('switch', { name: 'Animation RGB' }));
    expect(useAppStore.getState().preferences.rgbAnimation).toBe(false);
  });
});

describe('sync tab', () => {
  it.each<[string, object, string, string]>([
    ['never synchronised', { online: true, lastSyncAt: null }, 'Dernière synchronisation : Jamais', 'Connecté'],
    ['offline with an error', { online: false, syncError: 'Le serveur ne répond pas.' }, 'Le serveur ne répond pas.', 'Hors ligne'],
    ['offline without error', { online: false, syncError: null }, 'Le cache local reste disponible.', 'Hors ligne'],
  ])('%s', async (_label, state, line, badge) => {
    act(() => useAppStore.setState(state));
    render(<SettingsPage />);
    await openTab('Synchronisation');
    expect(screen.getByText(line)).toBeInTheDocument();
    expect(screen.getByText(badge)).toHaveClass('badge');
  });

  it('shows the last time in French and synchronises on demand', async () => {
    const syncNow = vi.fn(async () => undefined);
    act(() => useAppStore.setState({ online: true, lastSyncAt: '2026-12-16T14:05:09.000Z', syncNow }));
    render(<SettingsPage />);
    await openTab('Synchronisation');
    expect(screen.getByText(/^Dernière synchronisation : 16\/12\/2026 \d\d:05:09$/)).toBeInTheDocument();
    fireEvent.click(button('Synchroniser'));
    expect(syncNow).toHaveBeenCalledOnce();
    act(() => useAppStore.setState({ syncing: true }));
    expect(button('Synchronisation…')).toBeDisabled();
  });
});
