import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { APP_CONFIG } from '../../config';
import { TransportError } from '../../platform/http';
import { api } from '../../services/api/client';
import { useAppStore } from '../../stores/appStore';
import type { UpdateManifest } from '../../types';
import { AboutTab } from './AboutTab';

const initial = useAppStore.getState();
const flush = () => act(async () => { await vi.advanceTimersByTimeAsync(0); });
const toasts = () => useAppStore.getState().toasts.map((t) => [t.kind, t.message]);
const url = 'https://www.quillbarrow.fr/updates/QuillBarrow-setup.exe';

function shell(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const calls: [string, Record<string, unknown>][] = [];
  return {
    calls,
    deps: {
      isShell: () => true,
      invoke: async <T,>(command: string, args: Record<string, unknown>) => {
        calls.push([command, args]);
        return (await answers[command]?.(args)) as T;
      },
      openExternal: vi.fn(),
    },
  };
}

async function check(manifest: UpdateManifest, deps = shell().deps) {
  vi.spyOn(api, 'checkUpdate').mockResolvedValue(manifest);
  render(<AboutTab install={deps} />);
  fireEvent.click(screen.getByRole('button', { name: 'Rechercher' }));
  await flush();
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
  act(() => useAppStore.setState(initial, true));
});

describe('about tab', () => {
  it('shows the version and says so when the installed version is the newest', async () => {
    expect(APP_CONFIG.version).toBe('1.5.4');
    await check({ version: '1.5.4', downloadUrl: url, notes: ['x'] });
    expect(screen.getByText('1.5.4')).toHaveClass('about-version');
    expect(toasts()).toEqual([['success', 'QuillBarrow est à jour.']]);
    expect(screen.getByText('Vérifiez si une nouvelle version est disponible.')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Télécharger et installer' })).toBeNull();
  });

  it('offers a numerically newer version with the notes the member missed', async () => {
    await check({
      version: '1.10.0',
      downloadUrl: url,
      releases: [
        { version: '1.5.3', notes: ['ancienne'] },
        { version: '1.5.5', notes: ['a', 'b'] },
        { version: '1.10.0', notes: ['c'] },
      ],
    });
    expect(toasts()).toEqual([['info', 'La version 1.10.0 est disponible.']]);
    expect(screen.getByText(`Version 1.10.0 disponible sur ${APP_CONFIG.serviceDomain}.`)).toBeInTheDocument();
    expect(screen.getByText('QuillBarrow 1.10.0')).toBeInTheDocument();
    expect(screen.getByText('a · b · c')).toBeInTheDocument();
  });

  it('downloads and starts the installer; a failure leaves the button usable', async () => {
    const native = shell({ download_update: () => '/run/user/0/qb/QuillBarrow-latest-setup.exe' });
    await check({ version: '1.6.0', downloadUrl: url, notes: ['nouveau'] }, native.deps);
    expect(screen.getByText('nouveau')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Télécharger et installer' }));
    await flush();
    expect(native.calls).toEqual([
      ['download_update', { url }],
      ['launch_update', { path: '/run/user/0/qb/QuillBarrow-latest-setup.exe' }],
    ]);
    expect(toasts().at(-1)).toEqual(['success', 'Téléchargement terminé. L’installation va démarrer.']);
    cleanup();

    const refusing = shell({ download_update: () => Promise.reject('Adresse de mise à jour non autorisée') });
    await check({ version: '1.6.0', downloadUrl: url }, refusing.deps);
    fireEvent.click(screen.getByRole('button', { name: 'Télécharger et installer' }));
    await flush();
    expect(toasts().at(-1)).toEqual(['error', 'Adresse de mise à jour non autorisée']);
    expect(screen.getByRole('button', { name: 'Télécharger et installer' })).toBeEnabled();
  });

  it.each<[string, unknown]>([
    ['no version', { downloadUrl: url, notes: ['x'] }],
    ['an empty version', { version: '', downloadUrl: url }],
    ['no download address', { version: '9.0.0' }],
    ['not an object', 'version 9.0.0'],
  ])('offers nothing for a manifest with %s', async (_label, manifest) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await check(manifest as UpdateManifest);
    expect(toasts()).toEqual([['error', 'Impossible de vérifier les mises à jour.']]);
    expect(screen.queryByRole('button', { name: 'Télécharger et installer' })).toBeNull();
    expect(screen.getByText('Vérifiez si une nouvelle version est disponible.')).toBeInTheDocument();
    expect(warn).toHaveBeenCalled();
  });

  it('reports a failed check', async () => {
    vi.spyOn(api, 'checkUpdate').mockRejectedValue(new TypeError(''));
    render(<AboutTab />);
    fireEvent.click(screen.getByRole('button', { name: 'Rechercher' }));
    await flush();
    expect(toasts()).toEqual([['error', 'Impossible de vérifier les mises à jour.']]);
    expect(screen.getByRole('button', { name: 'Rechercher' })).toBeEnabled();
  });

  it('reports a site out of reach as the unreachable server, without the transport text', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(api, 'checkUpdate').mockRejectedValue(new TransportError('Could not resolve host: www.quillbarrow.fr'));
    render(<AboutTab />);
    fireEvent.click(screen.getByRole('button', { name: 'Rechercher' }));
    await flush();
    expect(toasts()).toEqual([['error', 'Le serveur est injoignable. Vérifiez Internet puis réessayez.']]);
    expect(warn).toHaveBeenCalledWith(expect.stringContaining('Could not resolve host'));
  });
});
