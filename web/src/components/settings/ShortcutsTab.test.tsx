import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as globalShortcut from '../../platform/globalShortcut';
import { api } from '../../services/api/client';
import { useAppStore } from '../../stores/appStore';
import { member, sound } from '../../test/fixtures';
import type { Preferences } from '../../types';
import { ShortcutsTab } from './ShortcutsTab';

const initial = useAppStore.getState();
const flush = () => act(async () => { await vi.advanceTimersByTimeAsync(0); });
const toasts = () => useAppStore.getState().toasts.map((t) => [t.kind, t.message]);
const assignButton = (title: string) => screen.getByRole('button', { name: new RegExp(`^${title} : `) });
const key = (target: HTMLElement, code: string, mods: Partial<KeyboardEventInit> = {}, keyName = 'x') =>
  fireEvent.keyDown(target, { code, key: keyName, ...mods });

// The page listens to the plugin's events once for its whole life: every fake bridge of this file records the
// listeners in the same map.
const listeners = new Map<string, (payload: unknown) => void>();
function installBridge(invoke: (command: string) => unknown) {
  window.__QB__ = {
    invoke: vi.fn(async (command: string) => invoke(command)),
    listen: vi.fn(async (event: string, handler: (payload: unknown) => void) => {
      listeners.set(event, handler);
      return 1;
    }),
    unlisten: vi.fn(),
  };
}

function setup(prefs: Partial<Preferences> = {}) {
  act(() => {
    useAppStore.setState({
      user: member,
      sounds: [sound(1, { name: 'Klaxon', shortcut: 'ctrl + numpad 5' }), sound(2, { name: 'Rire' })],
    });
    useAppStore.getState().setPreferences({ stopShortcut: 'NUMPAD0', ...prefs });
  });
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
  act(() => useAppStore.setState(initial, true));
});

describe('shortcuts tab', () => {
  it('lists the stop row then the library by name, and dims everything while shortcuts are off', () => {
    setup({ shortcutsEnabled: false });
    render(<ShortcutsTab assign={vi.fn()} />);
    const rows = () => [...document.querySelectorAll('.shortcut-list .setting-text strong')].map((e) => e.textContent);
    expect(rows()).toEqual(['Arrêter tous les sons', 'Klaxon', 'Rire']);
    // The library's own order (a sync puts what changed first) does not move the rows.
    act(() => useAppStore.setState((s) => ({ sounds: [sound(3, { name: 'Écho' }), ...s.sounds.slice().reverse()] })));
    expect(rows()).toEqual(['Arrêter tous les sons', 'Écho', 'Klaxon', 'Rire']);
    act(() => useAppStore.setState((s) => ({ sounds: s.sounds.filter((x) => x.id !== 3) })));
    expect(document.querySelector('.shortcut-list')).toHaveClass('disabled');
    expect(assignButton('Klaxon')).toHaveTextContent('ctrl + numpad 5');
    expect(assignButton('Rire')).toHaveTextContent('Assigner');
    for (const b of document.querySelectorAll('.shortcut-list button')) expect(b).toBeDisabled();
    fireEvent.click(screen.getByRole('switch', { name: 'Activer les raccourcis globaux' }));
    expect(useAppStore.getState().preferences.shortcutsEnabled).toBe(true);
    expect(assignButton('Rire')).toBeEnabled();
  });

  it('shows the keys a desktop bound instead of a recorded combination, until the shortcuts are unregistered', async () => {
    installBridge(() => 1);
    setup();
    render(<ShortcutsTab assign={vi.fn()} />);
    await act(() => globalShortcut.register('CTRL+NUMPAD5', () => undefined));
    act(() => listeners.get('global-shortcut-trigger')!({ id: 1, shortcut: 'CTRL+NUMPAD5', trigger: 'Ctrl+Alt+P' }));
    expect(assignButton('Klaxon')).toHaveTextContent('Ctrl+Alt+P');
    expect(assignButton('Arrêter tous les sons')).toHaveTextContent('NUMPAD0');
    await act(() => globalShortcut.unregisterAll());
    expect(assignButton('Klaxon')).toHaveTextContent('ctrl + numpad 5');
    delete window.__QB__;
  });

  it('on a desktop that offers no global shortcuts, says so and shows none active, the list still editable', async () => {
    let offersNone = true;
    installBridge((command) => {
      if (command !== 'global-shortcut:register') return null;
      if (!offersNone) return 2;
      listeners.get('global-shortcut-unavailable')!({
        reason: 'global shortcuts are not available: the desktop portal offers no org.freedesktop.portal.GlobalShortcuts interface',
      });
      throw 'refused';
    });
    setup();
    render(<ShortcutsTab assign={vi.fn()} />);
    const notice = () => screen.queryByRole('status');
    expect(notice()).toBeNull();
    expect(document.querySelector('.shortcut-list')).not.toHaveClass('inactive');

    await act(() => globalShortcut.register('CTRL+NUMPAD5', () => undefined).catch(() => undefined));
    expect(notice()).toHaveTextContent(
      'Ce bureau ne propose pas de raccourcis globaux : aucun raccourci n’est actif. Ils fonctionnent dans une session X11',
    );
    expect(document.querySelector('.shortcut-list')).toHaveClass('inactive');
    expect(document.querySelector('.shortcut-list')).not.toHaveClass('disabled');
    // Told once: later refusals change nothing, and no toast comes from the tab.
    await act(() => globalShortcut.register('NUMPAD0', () => undefined).catch(() => undefined));
    expect(screen.getAllByRole('status')).toHaveLength(1);
    expect(toasts()).toEqual([]);
    // The member's shortcuts stay shown and can still be changed.
    expect(assignButton('Klaxon')).toHaveTextContent('ctrl + numpad 5');
    const stop = assignButton('Arrêter tous les sons');
    expect(stop).toBeEnabled();
    fireEvent.click(stop);
    key(stop, 'F8', {}, 'F8');
    expect(useAppStore.getState().preferences.stopShortcut).toBe('F8');

    // The desktop offers them again (its portal came back with them): the first registration that succeeds ends it.
    offersNone = false;
    await act(() => globalShortcut.register('F8', () => undefined));
    expect(notice()).toBeNull();
    expect(document.querySelector('.shortcut-list')).not.toHaveClass('inactive');
    delete window.__QB__;
  });

  it('refuses a key that types without Ctrl, Alt or Super and goes on recording', () => {
    setup();
    const assign = vi.fn(async () => undefined);
    render(<ShortcutsTab assign={assign} />);
    const rire = assignButton('Rire');
    fireEvent.click(rire);
    const refusal = [
      'error',
      'Ajoutez Ctrl, Alt ou Super à cette touche : seules F1 à F24, le pavé numérique et les touches multimédias peuvent servir seules.',
    ];
    key(rire, 'KeyA', {}, 'a');
    key(rire, 'ShiftLeft', { shiftKey: true }, 'Shift');
    key(rire, 'KeyA', { shiftKey: true }, 'A');
    expect(toasts()).toEqual([refusal, refusal]);
    expect(rire).toHaveTextContent('Appuyez sur les touches…');
    expect(assign).not.toHaveBeenCalled();
    const stop = assignButton('Arrêter tous les sons');
    fireEvent.click(stop);
    key(stop, 'Space', {}, ' ');
    expect(toasts()).toHaveLength(3);
    expect(useAppStore.getState().preferences.stopShortcut).toBe('NUMPAD0');
    key(stop, 'NumpadAdd', {}, '+');
    expect(useAppStore.getState().preferences.stopShortcut).toBe('NUMPADADD');
    fireEvent.click(rire);
    key(rire, 'KeyA', { altKey: true }, 'a');
    expect(assign).toHaveBeenCalledWith(2, 'ALT+A');
  });

  it('records the stop shortcut, keeps the focus, and replaces it with the next combination', () => {
    setup();
    render(<ShortcutsTab assign={vi.fn()} />);
    const stop = assignButton('Arrêter tous les sons');
    fireEvent.click(stop);
    expect(stop).toHaveTextContent('Appuyez sur les touches…');
    expect(stop).toHaveFocus();
    key(stop, 'ControlLeft', { ctrlKey: true }, 'Control');
    expect(stop).toHaveTextContent('Appuyez sur les touches…');
    key(stop, 'Numpad5', { ctrlKey: true }, '5');
    expect(toasts()).toEqual([['error', 'Ce raccourci est déjà utilisé par « Klaxon ».']]);
    expect(stop).toHaveTextContent('Appuyez sur les touches…');
    key(stop, 'KeyA', { ctrlKey: true, shiftKey: true }, 'A');
    expect(useAppStore.getState().preferences.stopShortcut).toBe('CTRL+SHIFT+A');
    expect(stop).toHaveTextContent('CTRL+SHIFT+A');
    expect(toasts().at(-1)).toEqual(['success', 'Raccourci prêt.']);
    expect(stop).toHaveFocus();
    key(stop, 'F9', {}, 'F9');
    expect(useAppStore.getState().preferences.stopShortcut).toBe('F9');
  });

  it('refuses the stop combination for a sound and saves an accepted one', () => {
    setup();
    const assign = vi.fn(async () => undefined);
    render(<ShortcutsTab assign={assign} />);
    const rire = assignButton('Rire');
    fireEvent.click(rire);
    key(rire, 'Numpad0', {}, '0');
    expect(toasts()).toEqual([['error', 'Ce raccourci est déjà utilisé pour arrêter tous les sons.']]);
    expect(assign).not.toHaveBeenCalled();
    key(rire, 'Digit1', { altKey: true }, '1');
    expect(assign).toHaveBeenCalledWith(2, 'ALT+DIGIT1');
    expect(rire).toHaveTextContent('Assigner');
  });

  it('clears the stop shortcut and a sound’s shortcut', async () => {
    setup();
    const assign = vi.fn(async () => undefined);
    render(<ShortcutsTab assign={assign} />);
    fireEvent.click(screen.getByRole('button', { name: 'Désassigner Arrêter tous les sons' }));
    expect(useAppStore.getState().preferences.stopShortcut).toBe('');
    expect(screen.queryByRole('button', { name: 'Désassigner Arrêter tous les sons' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Désassigner Klaxon' }));
    await flush();
    expect(assign).toHaveBeenCalledWith(1, null);
    expect(toasts()).toEqual([
      ['success', 'Raccourci d’arrêt désassigné.'],
      ['success', 'Raccourci désassigné.'],
    ]);
  });

  it('saves through the store with its busy messages and reports a refusal once', async () => {
    setup();
    let answer!: (ok: boolean) => void;
    const put = vi.spyOn(api, 'setShortcut').mockImplementation(
      () => new Promise<void>((resolve, reject) => (answer = (ok) => (ok ? resolve() : reject({ message: 'Non.', status: 500 })))),
    );
    render(<ShortcutsTab />);
    const rire = assignButton('Rire');
    fireEvent.click(rire);
    key(rire, 'F9', {}, 'F9');
    expect(put).toHaveBeenCalledWith(2, 'F9');
    expect(useAppStore.getState().busyMessage).toBe('Enregistrement du raccourci…');
    expect(assignButton('Klaxon')).toBeDisabled();
    answer(true);
    await flush();
    expect(useAppStore.getState().busyMessage).toBe('Activation du raccourci…');
    expect(useAppStore.getState().sounds.find((s) => s.id === 2)?.shortcut).toBe('F9');

    act(() => useAppStore.getState().setBusyMessage(null));
    fireEvent.click(screen.getByRole('button', { name: 'Désassigner Klaxon' }));
    expect(useAppStore.getState().busyMessage).toBe('Suppression du raccourci…');
    answer(false);
    await flush();
    expect(useAppStore.getState().busyMessage).toBeNull();
    expect(useAppStore.getState().sounds.find((s) => s.id === 1)?.shortcut).toBe('ctrl + numpad 5');
    expect(toasts()).toEqual([['error', 'Impossible de modifier le raccourci.']]);
  });
});
