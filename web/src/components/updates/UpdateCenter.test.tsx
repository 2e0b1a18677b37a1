import { act, cleanup, fireEvent, render, renderHook, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { memoryStorage } from '../../test/fakeHttp';
import { UpdateCenter } from './UpdateCenter';
import { FIRST_CHECK_DELAY_MS, SEEN_RELEASE_KEY, useUpdateCenter, type UpdateCenterDeps } from './useUpdateCenter';

const HOUR = 3_600_000;
const history = [
  { version: '1.3.6', notes: ['a'] },
  { version: '1.4.0', notes: ['b'] },
  { version: '1.4.1', notes: ['c'] },
  { version: '1.5.4', notes: ['d'] },
];
const manifest = (version: string) => ({ version, downloadUrl: 'https://www.quillbarrow.fr/setup.exe' });
const withReleases = {
  ...manifest('1.6.0'),
  releases: [
    { version: '1.5.4', notes: ['déjà là'] },
    { version: '1.5.5', notes: ['Correctif'] },
    { version: '1.6.0', notes: ['Nouveauté A', 'Nouveauté B'] },
  ],
};

function deps(overrides: Partial<UpdateCenterDeps> = {}): UpdateCenterDeps {
  return {
    runningVersion: '1.5.4',
    releaseHistory: history,
    intervalMs: 4 * HOUR,
    checkUpdate: vi.fn(async () => manifest('1.5.4')),
    storage: memoryStorage({ [SEEN_RELEASE_KEY]: '1.5.4' }),
    install: vi.fn(async () => {}),
    toastError: vi.fn(),
    ...overrides,
  };
}

// Lets the timers fire and the promises they start settle.
const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('useUpdateCenter', () => {
  it.each<[string, Record<string, string>, string[]]>([
    ['first start ever: only the running version', {}, ['1.5.4']],
    ['last seen 1.4.0: every release after it', { [SEEN_RELEASE_KEY]: '1.4.0' }, ['1.4.1', '1.5.4']],
    ['seen the running version: no notes', { [SEEN_RELEASE_KEY]: '1.5.4' }, []],
    ['seen a later version: no notes', { [SEEN_RELEASE_KEY]: '1.6.0' }, []],
  ])('%s', (_name, stored, versions) => {
    const { result } = renderHook(() => useUpdateCenter(deps({ storage: memoryStorage(stored) })));
    expect(result.current.installed.map((r) => r.version)).toEqual(versions);
    expect(result.current.notesShown).toBe(versions.length > 0);
  });

  it('closing the notes stores the running version', () => {
    const storage = memoryStorage();
    const { result } = renderHook(() => useUpdateCenter(deps({ storage })));
    act(() => result.current.closeNotes());
    expect(result.current.notesShown).toBe(false);
    expect(storage.data[SEEN_RELEASE_KEY]).toBe('1.5.4');
  });

  it('checks 1.8 s after mounting, then every 4 hours, and stops when unmounted', async () => {
    const checkUpdate = vi.fn(async () => manifest('1.5.4'));
    const { unmount } = renderHook(() => useUpdateCenter(deps({ checkUpdate })));
    await advance(FIRST_CHECK_DELAY_MS - 1);
    expect(checkUpdate).toHaveBeenCalledTimes(0);
    await advance(1);
    expect(checkUpdate).toHaveBeenCalledTimes(1);
    await advance(4 * HOUR);
    expect(checkUpdate).toHaveBeenCalledTimes(2);
    unmount();
    await advance(8 * HOUR);
    expect(checkUpdate).toHaveBeenCalledTimes(2);
  });

  it.each([
    ['the same version', '1.5.4', false],
    ['an older version', '1.5.3', false],
    ['1.10.0 against 1.5.4', '1.10.0', true],
  ])('a manifest announcing %s offers %s', async (_name, version, offered) => {
    const { result } = renderHook(() => useUpdateCenter(deps({ checkUpdate: async () => manifest(version) })));
    await advance(FIRST_CHECK_DELAY_MS);
    expect(result.current.available?.version ?? null).toBe(offered ? version : null);
    expect(result.current.updateOpen).toBe(offered);
  });

  it('a failed first check then a later success shows only the card; "Voir" opens the dialog', async () => {
    const checkUpdate = vi
      .fn<() => Promise<unknown>>()
      .mockRejectedValueOnce({ message: 'La requête a échoué.', status: 0 })
      .mockResolvedValue(manifest('1.6.0'));
    const { result } = renderHook(() => useUpdateCenter(deps({ checkUpdate })));
    await advance(FIRST_CHECK_DELAY_MS);
    expect(result.current.available).toBeNull();
    await advance(4 * HOUR);
    expect(result.current.available?.version).toBe('1.6.0');
    expect(result.current.updateOpen).toBe(false);
    act(() => result.current.openUpdate());
    expect(result.current.updateOpen).toBe(true);
  });

  it('a manifest that is not a manifest is ignored silently', async () => {
    const { result } = renderHook(() => useUpdateCenter(deps({ checkUpdate: async () => ({ latest: 'x' }) })));
    await advance(FIRST_CHECK_DELAY_MS);
    expect(result.current.available).toBeNull();
  });

  it('the update dialog hides the notes dialog; closing it shows the notes again', async () => {
    const { result } = renderHook(() =>
      useUpdateCenter(deps({ storage: memoryStorage(), checkUpdate: async () => manifest('1.6.0') })),
    );
    expect(result.current.notesShown).toBe(true);
    await advance(FIRST_CHECK_DELAY_MS);
    expect(result.current.updateOpen).toBe(true);
    expect(result.current.notesShown).toBe(false);
    act(() => result.current.closeUpdate());
    expect(result.current.notesShown).toBe(true);
  });

  it('closing the card forgets the update until a later check finds it again', async () => {
    const { result } = renderHook(() => useUpdateCenter(deps({ checkUpdate: async () => manifest('1.6.0') })));
    await advance(FIRST_CHECK_DELAY_MS);
    act(() => result.current.closeUpdate());
    act(() => result.current.dismissCard());
    expect(result.current.available).toBeNull();
    await advance(4 * HOUR);
    expect(result.current.available?.version).toBe('1.6.0');
    expect(result.current.updateOpen).toBe(false); // only the first check opens the dialog by itself
  });

  it('a failed installation toasts the failure and can be tried again', async () => {
    const install = vi.fn<(url: string) => Promise<void>>().mockRejectedValueOnce('Adresse de mise à jour non autorisée');
    const toastError = vi.fn();
    const { result } = renderHook(() =>
      useUpdateCenter(deps({ install, toastError, checkUpdate: async () => manifest('1.6.0') })),
    );
    await advance(FIRST_CHECK_DELAY_MS);
    act(() => result.current.startInstall());
    expect(result.current.downloading).toBe(true);
    await advance(0);
    expect(install).toHaveBeenCalledWith('https://www.quillbarrow.fr/setup.exe');
    expect(toastError).toHaveBeenCalledWith('Adresse de mise à jour non autorisée');
    expect(result.current.downloading).toBe(false);
  });
});

describe('UpdateCenter', () => {
  it('shows the notes first, then the update dialog over them, then the notes again', async () => {
    const d = deps({ storage: memoryStorage(), checkUpdate: async () => withReleases });
    render(<UpdateCenter deps={d} />);
    const notes = screen.getByRole('dialog', { name: 'Nouveautés de QuillBarrow' });
    expect(within(notes).getByRole('heading', { name: 'Version 1.5.4' })).toBeInTheDocument();
    expect(within(notes).getAllByRole('heading', { level: 3 })).toHaveLength(1);

    await advance(1_800);
    expect(screen.queryByRole('dialog', { name: 'Nouveautés de QuillBarrow' })).toBeNull();
    const update = screen.getByRole('dialog', { name: 'QuillBarrow 1.6.0 est disponible' });
    expect(within(update).getAllByRole('heading', { level: 3 }).map((h) => h.textContent)).toEqual([
      'Version 1.5.5',
      'Version 1.6.0',
    ]);
    expect(within(update).getByText('Nouveauté B')).toBeInTheDocument();
    expect(screen.getByText('Version 1.6.0', { selector: '.update-card strong' })).toBeInTheDocument();

    fireEvent.click(within(update).getByRole('button', { name: 'Plus tard' }));
    fireEvent.click(screen.getByRole('button', { name: 'C’est parti !' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(d.storage.getItem(SEEN_RELEASE_KEY)).toBe('1.5.4');

    fireEvent.click(screen.getByRole('button', { name: 'Voir' }));
    expect(screen.getByRole('dialog', { name: 'QuillBarrow 1.6.0 est disponible' })).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Fermer' }));
    fireEvent.click(screen.getByRole('button', { name: 'Masquer' }));
    expect(document.querySelector('.update-card')).toBeNull();
  });

  it('disables both buttons while downloading and installs the announced address', async () => {
    let finish!: () => void;
    const install = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    render(<UpdateCenter deps={deps({ install, checkUpdate: async () => withReleases })} />);
    await advance(1_800);
    fireEvent.click(screen.getByRole('button', { name: 'Télécharger et installer' }));
    expect(install).toHaveBeenCalledWith('https://www.quillbarrow.fr/setup.exe');
    expect(screen.getByRole('button', { name: 'Téléchargement…' })).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Plus tard' })).toBeDisabled();
    await act(async () => finish());
  });

  it('a manifest without releases shows one section with its notes', async () => {
    const checkUpdate = async () => ({ version: '1.6.0', downloadUrl: 'https://x', notes: ['Seule note'] });
    render(<UpdateCenter deps={deps({ checkUpdate })} />);
    await advance(1_800);
    const update = screen.getByRole('dialog', { name: 'QuillBarrow 1.6.0 est disponible' });
    expect(within(update).getByRole('heading', { name: 'Version 1.6.0' })).toBeInTheDocument();
    expect(within(update).getByText('Seule note')).toBeInTheDocument();
  });
});
