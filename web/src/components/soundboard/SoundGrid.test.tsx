import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useLayoutEffect, type ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { admin, member, sound } from '../../test/fixtures';
import { useAppStore } from '../../stores/appStore';
import type { Sound, User } from '../../types';
import { setCoverLoader } from './SoundArtwork';
import { SoundGrid } from './SoundGrid';

const initial = useAppStore.getState();
const mine = (id: number, extra: Partial<Sound> = {}) => sound(id, { uploadedBy: { id: member.id, displayName: 'Zoé' }, ...extra });

function show(
  sounds: Sound[],
  { user = member, filter = 'soundboard', after = null, ...extra }: { user?: User; filter?: 'soundboard' | 'new' | 'favorites'; after?: ReactNode } & Record<string, unknown> = {},
) {
  const actions = {
    play: vi.fn(async () => {}),
    stopSound: vi.fn(async () => {}),
    toggleFavorite: vi.fn(async () => {}),
    removeSound: vi.fn(async (id: number) => {
      useAppStore.setState((s) => ({ sounds: s.sounds.filter((x) => x.id !== id) }));
    }),
  };
  useAppStore.setState({ ...initial, user, sounds, loading: false, toasts: [], ...actions, ...extra });
  render(
    <>
      <SoundGrid filter={filter} />
      {after}
    </>,
  );
  return actions;
}

const pad = (name: string) => screen.getByRole('button', { name: new RegExp(`^(Jouer|Sélectionner) ${name}$`) });
// Pads fetch their cover once they have stayed in view for a moment.
const coverDelay = () => act(async () => { await new Promise((r) => setTimeout(r, 200)); });
const toasts = () => useAppStore.getState().toasts.map((t) => [t.message, t.kind]);

beforeEach(() => {
  setCoverLoader(async () => new Blob(['png'], { type: 'image/png' }));
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe('SoundGrid states', () => {
  it.each<[string, Record<string, unknown>, string]>([
    ['new page', { filter: 'new' }, 'Tu as vu toutes les nouveautés.'],
    ['search typed', { query: 'zzz' }, 'Essayez une autre recherche.'],
    ['empty library', {}, 'Ajoutez votre premier son pour lancer la fête.'],
  ])('empty: %s', (_label, options, line) => {
    show([], options);
    expect(screen.getByRole('heading', { name: 'Aucun son ici' })).toBeInTheDocument();
    expect(screen.getByText(line)).toBeInTheDocument();
  });

  const musique = { id: 3, name: 'Musique', color: '#123456', icon: '🎵' };
  it.each<[string, 'soundboard' | 'favorites', Record<string, unknown>, string]>([
    ['favourites outside the category', 'favorites', {}, 'Aucun son de cette catégorie sur cette page.'],
    ['no favourites at all', 'favorites', { noFavourite: true }, 'Ajoutez votre premier son pour lancer la fête.'],
    ['a search on top of the category', 'soundboard', { query: 'zzz' }, 'Essayez une autre recherche.'],
  ])('a category chosen, empty page with %s', (_label, filter, { noFavourite, ...extra }, line) => {
    show([sound(1, { favorite: !noFavourite })], { filter, categoryId: 3, categories: [musique], ...extra });
    expect(screen.getByText(line)).toBeInTheDocument();
    expect(screen.queryByText('Ajoutez votre premier son pour lancer la fête.') === null).toBe(line !== 'Ajoutez votre premier son pour lancer la fête.');
    expect(document.querySelector('.category-filter')).toHaveTextContent('Catégorie : 🎵 Musique');
  });

  it('says on every library page which category is chosen, and clears it', () => {
    show([sound(1, { categoryId: 3, favorite: true }), sound(2, { favorite: true })], { filter: 'favorites', categoryId: 3, categories: [musique] });
    expect(screen.getByText('1 son')).toBeInTheDocument();
    expect(document.querySelector('.library-toolbar .category-filter')).toHaveTextContent('Catégorie : 🎵 Musique');
    fireEvent.click(screen.getByRole('button', { name: 'Afficher toutes les catégories' }));
    expect(useAppStore.getState().categoryId).toBeNull();
    expect(screen.getByText('2 sons')).toBeInTheDocument();
    expect(document.querySelector('.category-filter')).toBeNull();
  });

  it('shows ten placeholders while loading, without ordering the list it will replace, then the pads in order', () => {
    const compare = vi.spyOn(Intl.Collator.prototype, 'compare', 'get');
    show([sound(1, { name: 'Zèbre' }), sound(2, { name: 'Âne' }), sound(3, { name: 'Loup' })], { loading: true });
    expect(document.querySelectorAll('.sound-grid .sound-card.skeleton')).toHaveLength(10);
    expect(compare).not.toHaveBeenCalled();
    act(() => useAppStore.setState({ loading: false }));
    expect(screen.getAllByRole('button', { name: /^Jouer / }).map((b) => b.getAttribute('aria-label'))).toEqual(['Jouer Âne', 'Jouer Loup', 'Jouer Zèbre']);
  });

  it('lays pads out in the chosen mode and size, with the count', () => {
    show([sound(1), sound(2)], { preferences: { ...initial.preferences, viewMode: 'list', cardSize: 180 } });
    const grid = document.querySelector<HTMLElement>('.sound-grid')!;
    expect(grid.className).toBe('sound-grid mode-list');
    expect(grid.style.getPropertyValue('--card-size')).toBe('180px');
    expect(screen.getByText('2 sons')).toBeInTheDocument();
  });

  it('marks everything seen from the new page and goes back to the board', () => {
    show([sound(1), sound(2)], { filter: 'new', unseenSoundIdsByUser: { '1': [2] } });
    expect(screen.getByText('1 son')).toBeInTheDocument();
    expect(pad('Son 2').querySelector('.new-sound-badge')).toHaveTextContent('Nouveau');
    fireEvent.click(screen.getByRole('button', { name: 'Tout marquer comme vu' }));
    expect(useAppStore.getState()).toMatchObject({ page: 'soundboard', unseenSoundIdsByUser: { '1': [] } });
  });
});

// When the list changes (a search typed), pads are handed from one sound to another so that their elements are
// kept: a pad handed on shows nothing of its former sound, only a pad that looks the same apart from its texts is
// handed on, and a pad holding something of its sound stays with it, unmoved.
describe('a pad handed on to another sound', () => {
  const search = (query: string) => act(() => useAppStore.setState({ query }));
  const openMenu = () => fireEvent.click(within(pad('Alpha')).getByRole('button', { name: 'Menu' }));
  // [what, Alpha's fields, store fields, done on Alpha's pad, check of the pad before and after]
  it.each<[string, Partial<Sound>, Record<string, unknown>, () => void, (before: HTMLElement, after: HTMLElement) => void]>([
    ['closes the menu of the sound that left', {}, {}, openMenu, (before, after) => {
      expect(after).toBe(before);
      expect(screen.queryByRole('menu')).toBeNull();
      expect(within(after).getByRole('button', { name: 'Menu' })).toHaveAttribute('aria-expanded', 'false');
    }],
    ['closes its dialog', {}, {}, () => {
      openMenu();
      fireEvent.click(screen.getByRole('menuitem', { name: 'Mon volume · 100%' }));
    }, (before, after) => {
      expect(after).toBe(before);
      expect(screen.queryByRole('dialog')).toBeNull();
    }],
    ['is never the one holding the keyboard focus', {}, {}, () => pad('Alpha').focus(), (before, after) => {
      expect(after).not.toBe(before);
      expect(document.activeElement).not.toBe(after);
    }],
    ['is never a favourite’s for a sound that is none', { favorite: true }, {}, () => {}, (before, after) => expect(after).not.toBe(before)],
    ['is never a playing one', {}, { playingIds: [1] }, () => {}, (before, after) => expect(after).not.toBe(before)],
  ])('%s', (_label, alpha, extra, prepare, check) => {
    show([sound(1, { name: 'Alpha', ...alpha }), sound(2, { name: 'Bravo' })], { query: 'alpha', ...extra });
    prepare();
    const before = pad('Alpha');
    search('bravo');
    check(before, pad('Bravo'));
  });

  // The same elements, not equal ones, in order.
  const same = (actual: Node[], expected: Node[]) => {
    expect(actual).toHaveLength(expected.length);
    actual.forEach((node, i) => expect(node).toBe(expected[i]));
  };
  const padsShown = () => screen.getAllByRole('button', { name: /^Jouer / });
  // Searches "un" then "deux" with Alpha, Bravo and Charlie tagged as given, `hold` done in between; also the
  // children of the grid taken out on the way (a browser takes the focus off a moved element).
  function searchAgain(tags: [string[], string[], string[]], bravo: Partial<Sound>, hold: () => void) {
    const names = ['Alpha', 'Bravo', 'Charlie'];
    show(names.map((name, i) => sound(i + 1, { name, tags: tags[i], ...(name === 'Bravo' ? bravo : {}) })), { query: 'un' });
    hold();
    const before = padsShown();
    const changes = new MutationObserver(() => {});
    changes.observe(before[0].parentElement!, { childList: true });
    search('deux');
    return { before, taken: changes.takeRecords().flatMap((r) => [...r.removedNodes]) };
  }
  const ALPHA_LEAVES: [string[], string[], string[]] = [['un'], ['un', 'deux'], ['deux']];

  it('lets a sound that stays take another pad when its own holds nothing of it, so that most pads keep their place', () => {
    const { before: [alpha, bravo], taken } = searchAgain(ALPHA_LEAVES, {}, () => {});
    same(taken, []);
    same(padsShown(), [alpha, bravo]);
    expect(alpha).toHaveAccessibleName('Jouer Bravo');
  });

  it('leaves a sound that stays on its own pad when that keeps as many pads in place', () => {
    const { before: [alpha, bravo], taken } = searchAgain([['un'], ['un', 'deux'], []], {}, () => {});
    same(taken, [alpha]);
    same(padsShown(), [bravo]);
  });

  // [what Bravo's pad holds, Bravo's fields, done on the pad, check once the search changed]
  it.each<[string, Partial<Sound>, () => void, () => void]>([
    ['its open menu', {}, () => fireEvent.click(within(pad('Bravo')).getByRole('button', { name: 'Menu' })), () => expect(screen.getByRole('menu')).toBeInTheDocument()],
    ['the keyboard focus', {}, () => pad('Bravo').focus(), () => expect(document.activeElement).toBe(pad('Bravo'))],
    ['its cover', { hasCover: true }, () => {}, () => {}],
  ])('keeps the pad of a sound that stays, unmoved, while it holds %s', (_label, bravo, hold, check) => {
    const { before: [alpha, kept], taken } = searchAgain(ALPHA_LEAVES, bravo, hold);
    // Alpha's pad, found before Bravo's, is moved alone to take Charlie.
    same(taken, [alpha]);
    same(padsShown(), [kept, alpha]);
    expect(alpha).toHaveAccessibleName('Jouer Charlie');
    check();
  });

  it('builds a pad for a sound coming in before one that keeps its pad, rather than move that one', () => {
    const { before: [bravo, charlie], taken } = searchAgain([['deux'], ['un', 'deux'], ['un']], {}, () => pad('Bravo').focus());
    same(taken, [charlie]);
    same(padsShown().slice(1), [bravo]);
    expect(padsShown()[0]).toHaveAccessibleName('Jouer Alpha');
    expect(document.activeElement).toBe(bravo);
  });

  it('keeps the pad of a sound whose marks change (its heart fades in as before)', () => {
    show([sound(1), sound(2)]);
    const before = padsShown();
    act(() => useAppStore.setState((s) => ({ sounds: s.sounds.map((x) => (x.id === 1 ? { ...x, favorite: true } : x)) })));
    same(padsShown(), before);
    expect(within(before[0]).getByRole('button', { name: 'Favori' })).toHaveClass('active');
  });

  it('keeps every sound that stays on its pad when the order changes', () => {
    const durations = [3, 1, 2, 4];
    show(durations.map((duration, i) => sound(i + 1, { duration, hasCover: i === 0 })), { playingIds: [2, 3] });
    const before = padsShown();
    act(() => useAppStore.setState((s) => ({ preferences: { ...s.preferences, sortMode: 'duration' } })));
    same(padsShown(), [4, 1, 3, 2].map((n) => before[n - 1]));
  });

  it('shows the new sound’s cover only, from the first render on', async () => {
    setCoverLoader((id) => (id === 1 ? Promise.resolve(new Blob(['png'], { type: 'image/png' })) : new Promise(() => {})));
    // The pictures each commit draws, read before the effects that follow it.
    const drawn: (string | null)[] = [];
    function Pictures() {
      useAppStore((s) => s.query);
      useLayoutEffect(() => {
        drawn.push(document.querySelector('.sound-card img')?.getAttribute('src') ?? null);
      });
      return null;
    }
    show([sound(1, { name: 'Alpha', hasCover: true }), sound(2, { name: 'Bravo', hasCover: true })], { query: 'alpha', after: <Pictures /> });
    await coverDelay();
    const before = pad('Alpha');
    expect(before.querySelector('img.sound-cover')).not.toBeNull();
    drawn.length = 0;
    search('bravo');
    expect(pad('Bravo')).toBe(before);
    expect(drawn).toEqual([null]);
  });
});

describe('SoundCard', () => {
  it('plays on click, Enter and Space, but not from its own buttons', () => {
    const actions = show([sound(1, { favorite: true })]);
    fireEvent.click(pad('Son 1'));
    fireEvent.keyDown(pad('Son 1'), { key: 'Enter' });
    fireEvent.keyDown(pad('Son 1'), { key: ' ' });
    fireEvent.keyDown(pad('Son 1'), { key: 'a' });
    expect(actions.play).toHaveBeenCalledTimes(3);
    fireEvent.click(screen.getByRole('button', { name: 'Favori' }));
    expect(actions.toggleFavorite).toHaveBeenCalledWith(expect.objectContaining({ id: 1, favorite: true }));
    fireEvent.click(screen.getByRole('button', { name: 'Menu' }));
    expect(actions.play).toHaveBeenCalledTimes(3);
  });

  it('a press outside an open menu closes it and plays nothing; the next click plays', async () => {
    const actions = show([sound(1), sound(2)]);
    fireEvent.click(within(pad('Son 1')).getByRole('button', { name: 'Menu' }));
    expect(screen.getByRole('menu')).toBeInTheDocument();
    fireEvent.mouseDown(pad('Son 2'));
    fireEvent.mouseUp(pad('Son 2'));
    fireEvent.click(pad('Son 2'));
    expect(screen.queryByRole('menu')).toBeNull();
    expect(actions.play).not.toHaveBeenCalled();
    await act(async () => { await new Promise((r) => setTimeout(r, 0)); });
    fireEvent.mouseDown(pad('Son 2'));
    fireEvent.mouseUp(pad('Son 2'));
    fireEvent.click(pad('Son 2'));
    expect(actions.play).toHaveBeenCalledTimes(1);
  });

  it('shows author, category, duration and shortcut', () => {
    useAppStore.setState({ categories: [{ id: 3, name: 'Musique', color: '#123456', icon: '🎵' }] });
    show([sound(1, { categoryId: 3, duration: 59.6, shortcut: 'CTRL+NUMPAD5' }), sound(2, { duration: 0 })], { categories: [{ id: 3, name: 'Musique', color: '#123456', icon: '🎵' }] });
    expect(within(pad('Son 1')).getByText('Max · Musique · 1:00')).toBeInTheDocument();
    expect(within(pad('Son 1')).getByText('CTRL+NUMPAD5')).toHaveClass('key-cap');
    expect(within(pad('Son 2')).getByText('Max · Sans catégorie')).toBeInTheDocument();
    expect(within(pad('Son 2')).getByText('—')).toBeInTheDocument();
  });

  it('offers stop while playing, and delete only to the author or an administrator', () => {
    const actions = show([sound(1), mine(2)], { playingIds: [1], playbackDurations: { 1: 2.5 }, playbackTokens: { 1: 7 } });
    expect(pad('Son 1')).toHaveClass('playing');
    expect(pad('Son 1').querySelector<HTMLElement>('.playing-bar')!.style.getPropertyValue('--playback-duration')).toBe('2.5s');
    fireEvent.click(within(pad('Son 1')).getByRole('button', { name: 'Menu' }));
    const items = () => screen.getAllByRole('menuitem').map((i) => i.textContent!.trim());
    expect(items()).toEqual(['Arrêter ce son', 'Préécouter', 'Mon volume · 100%', 'Télécharger', 'Modifier le son']);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Arrêter ce son' }));
    expect(actions.stopSound).toHaveBeenCalledWith(1);
    expect(screen.queryByRole('menu')).toBeNull();
    fireEvent.click(within(pad('Son 2')).getByRole('button', { name: 'Menu' }));
    expect(items()).toEqual(['Préécouter', 'Mon volume · 100%', 'Télécharger', 'Modifier le son', 'Supprimer']);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Préécouter' }));
    expect(actions.play).toHaveBeenCalledWith(expect.objectContaining({ id: 2 }), true);
  });

  it('keeps the delete dialog open on failure and locked while it runs', async () => {
    let fail!: (e: unknown) => void;
    show([mine(1, { name: 'Cri' })], { removeSound: vi.fn(() => new Promise((_, reject) => (fail = reject))) });
    fireEvent.click(screen.getByRole('button', { name: 'Menu' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Supprimer' }));
    const dialog = screen.getByRole('dialog', { name: 'Supprimer ce son ?' });
    expect(dialog).toHaveTextContent('« Cri » sera supprimé pour tous les utilisateurs. Cette action ne peut pas être annulée.');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Supprimer définitivement' }));
    expect(within(dialog).getByRole('button', { name: 'Suppression…' })).toBeDisabled();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Fermer' }));
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    await act(async () => fail({ message: 'Refusé.', status: 403 }));
    expect(within(dialog).getByRole('button', { name: 'Supprimer définitivement' })).toBeEnabled();
    expect(useAppStore.getState().play).not.toHaveBeenCalled();
  });

  it('saves the personal volume and closes on success only', async () => {
    const editSound = vi.fn().mockRejectedValueOnce({ message: 'Non.', status: 500 }).mockResolvedValueOnce(undefined);
    show([sound(1, { volume: 80 })], { editSound });
    fireEvent.click(screen.getByRole('button', { name: 'Menu' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Mon volume · 80%' }));
    const dialog = screen.getByRole('dialog', { name: 'Mon volume pour ce son' });
    fireEvent.change(within(dialog).getByRole('slider'), { target: { value: '150' } });
    expect(dialog).toHaveTextContent('150%');
    await act(async () => fireEvent.click(within(dialog).getByRole('button', { name: 'Enregistrer mon volume' })));
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    await act(async () => fireEvent.click(within(dialog).getByRole('button', { name: 'Enregistrer mon volume' })));
    expect(editSound).toHaveBeenLastCalledWith(1, { volume: 150 });
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('SoundArtwork', () => {
  it('shows the cover with the symbol marked as over it, and the symbol alone without a cover', async () => {
    show([sound(1, { hasCover: true, emoji: '🎺' }), sound(2, { emoji: '🎺' })]);
    await coverDelay();
    expect(pad('Son 1').querySelector('img.sound-cover')).toHaveAttribute('src', expect.stringMatching(/^blob:/));
    expect(pad('Son 1').querySelector('.sound-symbol')).toHaveClass('over-cover');
    expect(pad('Son 2').querySelector('.sound-symbol')).not.toHaveClass('over-cover');
    expect(pad('Son 2').querySelector('.sound-symbol')).toHaveTextContent('🎺');
  });

  it('shows no picture when the cover cannot be fetched', async () => {
    setCoverLoader(async () => Promise.reject(new Error('404')));
    show([sound(1, { hasCover: true })]);
    await coverDelay();
    expect(pad('Son 1').querySelector('img')).toBeNull();
    expect(pad('Son 1').querySelector('.sound-symbol')).toHaveTextContent('🔊');
  });
});

describe('selection and bulk delete', () => {
  it('selects only deletable pads and stops at the first failure', async () => {
    const removeSound = vi.fn(async (id: number) => {
      if (id === 3) throw { message: 'Refusé.', status: 500 };
      useAppStore.setState((s) => ({ sounds: s.sounds.filter((x) => x.id !== id) }));
    });
    show([mine(1), sound(2), mine(3), mine(4)], { removeSound });
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    fireEvent.click(screen.getByRole('button', { name: 'Sélectionner' }));
    expect(screen.getByRole('button', { name: 'Supprimer' })).toBeDisabled();
    // The heart is inert while selecting: no favourite change, no selection.
    fireEvent.click(within(pad('Son 1')).getByRole('button', { name: 'Favori' }));
    expect(screen.getByText('0 sélectionné')).toBeInTheDocument();
    expect(useAppStore.getState().toggleFavorite).not.toHaveBeenCalled();
    for (const n of [4, 2, 1, 3]) fireEvent.click(pad(`Son ${n}`));
    expect(pad('Son 2')).toHaveClass('unselectable');
    expect(screen.getByText('3 sélectionnés')).toBeInTheDocument();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Supprimer' })));
    expect(window.confirm).toHaveBeenCalledWith('Supprimer définitivement 3 son(s) ?');
    expect(removeSound.mock.calls).toEqual([[4, true], [1, true], [3, true]]);
    expect(toasts()).toEqual([['La suppression groupée a été interrompue.', 'error']]);
    expect(screen.getByText('1 sélectionné')).toBeInTheDocument();
    expect(useAppStore.getState().play).not.toHaveBeenCalled();
  });

  it('an administrator deletes other members’ sounds; declining deletes nothing', async () => {
    const actions = show([sound(1), sound(2)], { user: admin });
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true);
    fireEvent.click(screen.getByRole('button', { name: 'Sélectionner' }));
    fireEvent.click(pad('Son 1'));
    fireEvent.click(pad('Son 2'));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Supprimer' })));
    expect(actions.removeSound).not.toHaveBeenCalled();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Supprimer' })));
    expect(confirm).toHaveBeenCalledTimes(2);
    expect(toasts()).toEqual([['2 son(s) supprimé(s).', 'success']]);
    expect(screen.getByRole('heading', { name: 'Aucun son ici' })).toBeInTheDocument();
  });
});
