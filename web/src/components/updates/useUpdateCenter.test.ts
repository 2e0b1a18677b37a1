import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { memoryStorage } from '../../test/fakeHttp';
import { FIRST_CHECK_DELAY_MS, SEEN_RELEASE_KEY, useUpdateCenter, type UpdateCenterDeps } from './useUpdateCenter';

const HOUR = 3_600_000;
const history = [
  { version: '1.3.6', notes: ['a'] },
  { version: '1.4.0', notes: ['b'] },
  { version: '1.4.1', notes: ['c'] },
  { version: '1.5.4', notes: ['d'] },
];
const manifest = (version: string) => ({ version, downloadUrl: 'https://www.quillbarrow.fr/setup.exe' });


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

describe('useUpdateCenter', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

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
