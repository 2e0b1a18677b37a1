import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { memoryStorage } from '../../test/fakeHttp';
import { UpdateCenter } from './UpdateCenter';
import { SEEN_RELEASE_KEY, type UpdateCenterDeps } from './useUpdateCenter';

const history = [
  { version: '1.4.0', notes: ['Ancienne'] },
  { version: '1.5.4', notes: ['Téléchargement de tous les sons au format MP3'] },
];

function deps(overrides: Partial<UpdateCenterDeps> = {}): UpdateCenterDeps {
  return {
    runningVersion: '1.5.4',
    releaseHistory: history,
    intervalMs: 14_400_000,
    checkUpdate: async () => ({
      version: '1.6.0',
      downloadUrl: 'https://www.quillbarrow.fr/setup.exe',
      releases: [
        { version: '1.5.4', notes: ['déjà là'] },
        { version: '1.5.5', notes: ['Correctif'] },
        { version: '1.6.0', notes: ['Nouveauté A', 'Nouveauté B'] },
      ],
    }),
    storage: memoryStorage(),
    install: vi.fn(async () => {}),
    toastError: vi.fn(),
    ...overrides,
  };
}

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

describe('UpdateCenter', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it('shows the notes first, then the update dialog over them, then the notes again', async () => {
    const d = deps();
    render(<UpdateCenter deps={d} />);
    const notes = screen.getByRole('dialog', { name: 'Nouveautés de QuillBarrow' });
    expect(within(notes).getByRole('heading', { name: 'Version 1.5.4' })).toBeInTheDocument();
    expect(within(notes).queryByText('Ancienne')).toBeNull();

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
    render(<UpdateCenter deps={deps({ install, storage: memoryStorage({ [SEEN_RELEASE_KEY]: '1.5.4' }) })} />);
    await advance(1_800);
    fireEvent.click(screen.getByRole('button', { name: 'Télécharger et installer' }));
    expect(install).toHaveBeenCalledWith('https://www.quillbarrow.fr/setup.exe');
    expect(screen.getByRole('button', { name: 'Téléchargement…' })).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Plus tard' })).toBeDisabled();
    await act(async () => finish());
  });

  it('a manifest without releases shows one section with its notes', async () => {
    const checkUpdate = async () => ({ version: '1.6.0', downloadUrl: 'https://x', notes: ['Seule note'] });
    render(<UpdateCenter deps={deps({ checkUpdate, storage: memoryStorage({ [SEEN_RELEASE_KEY]: '1.5.4' }) })} />);
    await advance(1_800);
    const update = screen.getByRole('dialog', { name: 'QuillBarrow 1.6.0 est disponible' });
    expect(within(update).getByRole('heading', { name: 'Version 1.6.0' })).toBeInTheDocument();
    expect(within(update).getByText('Seule note')).toBeInTheDocument();
  });
});
