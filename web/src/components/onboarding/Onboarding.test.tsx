import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useAppStore } from '../../stores/appStore';
import { choose, optionTexts, shownChoice } from '../../test/choices';
import { installBridge, type NativeHandler } from '../../test/fakeBridge';
import { member } from '../../test/fixtures';
import type { AudioDevice, Preferences } from '../../types';
import { Onboarding } from './Onboarding';

const initial = useAppStore.getState();

const devices: AudioDevice[] = [
  { id: 'input:Micro USB', name: 'Micro USB', isDefault: true, kind: 'input' },
  { id: 'output:Casque', name: 'Casque', isDefault: true, kind: 'output' },
  { id: 'output:CABLE Input', name: 'CABLE Input', isDefault: false, kind: 'output' },
];

const flush = () => act(async () => { await vi.advanceTimersByTimeAsync(0); });
const button = (name: string | RegExp) => screen.getByRole('button', { name });
const title = () => screen.getByRole('heading', { level: 1 }).textContent;
const toasts = () => useAppStore.getState().toasts.map((t) => [t.kind, t.message]);

async function start(patch: Partial<Preferences> = {}, handlers: Record<string, NativeHandler> = {}) {
  act(() => useAppStore.getState().setPreferences(patch));
  const bridge = installBridge({ list_audio_devices: () => devices, ...handlers });
  render(<Onboarding />);
  await flush();
  return bridge;
}

async function goTo(step: number) {
  for (let i = 0; i < step; i += 1) {
    fireEvent.click(button('Continuer'));
    await flush();
  }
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

describe('onboarding', () => {
  it('starts on "Bienvenue" with "Retour" disabled and marks the stepper up to the current step', async () => {
    await start();
    expect(title()).toBe('Bienvenue');
    expect(button('Retour')).toBeDisabled();
    expect(screen.getByText('Mix micro + sons')).toBeInTheDocument();
    await goTo(2);
    expect(title()).toBe('Votre installation');
    expect(document.querySelectorAll('.stepper li.active')).toHaveLength(3);
    fireEvent.click(button('Retour'));
    expect(title()).toBe('Serveur');
  });

  // Return always goes on, never back: the keyboard starts on "Continuer", or on the step's list while
  // "Continuer" waits for a choice there.
  it.each<[string, Partial<Preferences>, () => HTMLElement]>([
    ['no virtual output chosen yet', {}, () => screen.getByLabelText('Choisissez votre câble virtuel')],
    ['a virtual output already chosen', { virtualDeviceId: 'output:CABLE Input' }, () => button('Continuer')],
  ])('puts the keyboard where Return goes on — %s', async (_, prefs, onStep4) => {
    await start(prefs);
    for (let i = 0; i < 4; i += 1) {
      expect(button('Continuer')).toHaveFocus();
      fireEvent.click(button('Continuer'));
      await flush();
    }
    expect(title()).toBe('Sortie virtuelle');
    expect(onStep4()).toHaveFocus();
  });

  it.each<[string, boolean, string]>([
    ['online', true, 'Le serveur répond et votre compte est connecté.'],
    ['offline', false, 'Le serveur est indisponible. La bibliothèque locale reste utilisable.'],
  ])('tells whether the server answers (%s)', async (_label, online, line) => {
    act(() => useAppStore.setState({ online }));
    await start();
    await goTo(1);
    expect(screen.getByText(line)).toBeInTheDocument();
  });

  it('opens with the managed profile when the microphone is not routed, and switches profiles', async () => {
    await start({ microphoneId: 'disabled' });
    await goTo(2);
    expect(button(/^Mon micro est déjà géré/)).toHaveClass('selected');
    expect(screen.queryByLabelText('Votre microphone réel')).toBeNull();
    fireEvent.click(button(/^J’utilise un câble virtuel/));
    expect(useAppStore.getState().preferences.microphoneId).toBe('');
    choose(screen.getByLabelText('Votre microphone réel'), 'Micro USB (par défaut)');
    expect(useAppStore.getState().preferences.microphoneId).toBe('input:Micro USB');
    // A click on the selected choice puts the default input back.
    fireEvent.click(button(/^J’utilise un câble virtuel/));
    expect(useAppStore.getState().preferences.microphoneId).toBe('');
    fireEvent.click(button(/^Mon micro est déjà géré/));
    expect(useAppStore.getState().preferences.microphoneId).toBe('disabled');
  });

  it('lists default devices with " (par défaut)" after the system default entry', async () => {
    await start();
    await goTo(3);
    expect(optionTexts(screen.getByLabelText('Votre casque ou vos enceintes'))).toEqual([
      'Périphérique par défaut du système',
      'Casque (par défaut)',
      'CABLE Input',
    ]);
  });

  it('says when no device was found', async () => {
    await start({}, { list_audio_devices: () => Promise.reject('') });
    expect(toasts()).toEqual([['error', 'Impossible de détecter les périphériques audio.']]);
    await goTo(3);
    expect(screen.getByText('Aucun périphérique détecté. Vérifiez le serveur de son puis actualisez à l’étape précédente.')).toBeInTheDocument();
  });

  it('blocks step 4 until a virtual output is chosen; the default entry does not count', async () => {
    const bridge = await start();
    await goTo(4);
    expect(title()).toBe('Sortie virtuelle');
    // Said as a hint until the member has used the list, then as an error.
    const line = () => screen.getByText('Choisissez une sortie virtuelle pour continuer.');
    expect(line()).toHaveClass('form-hint');
    expect(screen.queryByRole('alert')).toBeNull();
    expect(button('Continuer')).toBeDisabled();
    const select = screen.getByLabelText('Choisissez votre câble virtuel');
    choose(select, 'Périphérique par défaut du système');
    await flush();
    expect(button('Continuer')).toBeDisabled();
    expect(line()).toHaveClass('form-error');
    expect(line()).toHaveAttribute('role', 'alert');
    expect(screen.getByText(/^Dans Discord/).textContent).toBe(
      'Dans Discord, choisissez la sortie correspondante comme microphone (généralement Monitor of virtual_cable).',
    );
    choose(select, 'CABLE Input');
    expect(button('Continuer')).toBeEnabled();
    expect(screen.queryByText('Choisissez une sortie virtuelle pour continuer.')).toBeNull();
    expect(bridge.named('configure_audio')).toEqual([]);
  });

  it('stays on step 4 when the configuration is refused and sends it again on the next try', async () => {
    let refuse = true;
    const bridge = await start(
      { microphoneId: 'disabled', virtualDeviceId: 'output:CABLE Input', microphoneVolume: 80 },
      { configure_audio: () => (refuse ? Promise.reject('') : null) },
    );
    await goTo(4);
    expect(shownChoice(screen.getByLabelText('Sortie virtuelle de votre mélangeur'))).toBe('CABLE Input');
    expect(screen.getByText(/^Dans Discord/).textContent).toBe(
      'Dans Discord, choisissez la sortie correspondante comme microphone.',
    );
    fireEvent.click(button('Continuer'));
    await flush();
    expect(title()).toBe('Sortie virtuelle');
    expect(toasts()).toEqual([['error', 'Impossible d’appliquer cette configuration audio.']]);
    // The guide is shown without the main layout: it shows its own messages.
    expect(screen.getByRole('button', { name: 'Impossible d’appliquer cette configuration audio.' })).toHaveClass('error');
    refuse = false;
    fireEvent.click(button('Continuer'));
    await flush();
    expect(title()).toBe('Tester le son');
    expect(bridge.named('configure_audio').map((c) => c.args)).toEqual(
      Array(2).fill({
        config: { microphoneId: 'disabled', monitoringDeviceId: '', virtualDeviceId: 'output:CABLE Input', microphoneVolume: 80 },
      }),
    );
  });

  it('tests both outputs without sending the routing again, then picks a theme and opens the application', async () => {
    const bridge = await start({ virtualDeviceId: 'output:CABLE Input' }, {
      test_audio_output: (args) => (args.target === 'virtual' ? Promise.reject('') : null),
    });
    await goTo(5);
    const configured = bridge.named('configure_audio').length;
    fireEvent.click(button('Tester le casque'));
    await flush();
    fireEvent.click(button('Tester Discord'));
    await flush();
    expect(bridge.named('test_audio_output').map((c) => c.args.target)).toEqual(['monitor', 'virtual']);
    expect(bridge.named('configure_audio')).toHaveLength(configured);
    expect(toasts().slice(-2)).toEqual([
      ['success', 'Le son test a été envoyé dans votre casque.'],
      ['error', 'Le test audio a échoué.'],
    ]);
    await goTo(1);
    fireEvent.click(button('PINK'));
    expect(useAppStore.getState().preferences.theme).toBe('pink');
    await goTo(1);
    expect(title()).toBe('Terminé');
    expect(screen.queryByRole('button', { name: 'Continuer' })).toBeNull();
    fireEvent.click(button('Ouvrir QuillBarrow'));
    expect(useAppStore.getState().preferences.onboarded).toBe(true);
  });
});
