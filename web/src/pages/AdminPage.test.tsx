import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { api } from '../services/api/client';
import { useAppStore } from '../stores/appStore';
import { choose, shownChoice } from '../test/choices';
import { installBridge } from '../test/fakeBridge';
import { admin, member, sound } from '../test/fixtures';
import type { User } from '../types';
import { AdminPage } from './AdminPage';
import { CategoriesPage } from './CategoriesPage';

const initial = useAppStore.getState();
const accounts: User[] = [admin, { ...member, active: false }];
const toasts = () => useAppStore.getState().toasts.map((t) => [t.message, t.kind]);

async function open(users: () => Promise<User[]> = async () => accounts) {
  const loadLibrary = vi.fn(async () => {});
  useAppStore.setState({ ...initial, user: admin, toasts: [], loadLibrary, categories: [{ id: 1, name: 'Musique', color: '#20D9EF', icon: '🎵' }] });
  const list = vi.spyOn(api, 'users').mockImplementation(users);
  render(<AdminPage />);
  await act(async () => {});
  return { list, loadLibrary };
}

const fill = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

beforeEach(() => {
  vi.useRealTimers();
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  delete window.__QB__;
});

describe('AdminPage accounts', () => {
  it('lists accounts and switches a deactivated one on', async () => {
    const { list } = await open();
    const rows = within(screen.getByRole('table')).getAllByRole('row').slice(1);
    expect(rows.map((r) => [...r.querySelectorAll('td')].slice(0, 3).map((c) => c.textContent))).toEqual([
      ['Max@max', 'admin', 'Actif'],
      ['Zoé@zoe', 'user', 'Désactivé'],
    ]);
    const toggle = vi.spyOn(api, 'setUserActive').mockResolvedValue();
    await act(async () => fireEvent.click(within(rows[1]).getByRole('button', { name: 'Activer' })));
    expect(toggle).toHaveBeenCalledWith(member.id, true);
    expect(list).toHaveBeenCalledTimes(2);
  });

  it('offers no switch on one’s own row, and asks before deactivating anyone', async () => {
    let server = [admin, member];
    const { list } = await open(async () => server.map((u) => ({ ...u })));
    const row = (name: string) => within(screen.getByRole('table')).getByText(name).closest('tr')!;
    expect(within(row('Max')).queryByRole('button', { name: /Désactiver|Activer/ })).toBeNull();
    const toggle = vi.spyOn(api, 'setUserActive').mockImplementation(async (id, active) => {
      server = server.map((u) => (u.id === id ? { ...u, active } : u));
    });
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true);
    await act(async () => fireEvent.click(within(row('Zoé')).getByRole('button', { name: 'Désactiver' })));
    expect(confirm).toHaveBeenLastCalledWith('Désactiver le compte de Zoé ? Ce membre ne pourra plus se connecter.');
    expect(toggle).not.toHaveBeenCalled();
    await act(async () => fireEvent.click(within(row('Zoé')).getByRole('button', { name: 'Désactiver' })));
    expect(toggle).toHaveBeenCalledWith(member.id, false);
    expect(list).toHaveBeenCalledTimes(2);
    expect(within(row('Zoé')).getByText('Désactivé')).toBeInTheDocument();
    expect(within(row('Zoé')).getByRole('button', { name: 'Activer' })).toBeInTheDocument();
  });

  it('reads the list again after a refused switch, so the row shows the server’s state', async () => {
    let server = [admin, member];
    const { list } = await open(async () => server.map((u) => ({ ...u })));
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    vi.spyOn(api, 'setUserActive').mockImplementation(async () => {
      server = [admin, { ...member, active: false }]; // applied, but the answer was lost
      throw { message: 'La requête a échoué.', status: 0 };
    });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Désactiver' })));
    expect(list).toHaveBeenCalledTimes(2);
    expect(screen.getByRole('button', { name: 'Activer' })).toBeInTheDocument();
    expect(toasts()).toEqual([['La requête a échoué.', 'error']]);
  });

  // The browser refuses a typed password below 12 characters (minLength; checked in the browser tests).
  it('asks for 12 password characters and creates the account', async () => {
    const { list } = await open();
    const create = vi.spyOn(api, 'createUser').mockResolvedValue();
    fill('Identifiant', 'lea');
    fill('Nom affiché', 'Léa');
    expect(screen.getByLabelText('Mot de passe (12 caractères min.)')).toHaveAttribute('minlength', '12');
    fill('Mot de passe (12 caractères min.)', 'x'.repeat(12));
    const form = screen.getByRole('button', { name: 'Créer le compte' }).closest('form')!;
    choose(screen.getByLabelText('Rôle'), 'Administrateur');
    expect(form.checkValidity()).toBe(true);
    await act(async () => fireEvent.submit(form));
    expect(create).toHaveBeenCalledWith({ username: 'lea', displayName: 'Léa', password: 'x'.repeat(12), role: 'admin' });
    expect(list).toHaveBeenCalledTimes(2);
    expect(screen.getByLabelText('Identifiant')).toHaveValue('');
    expect(shownChoice(screen.getByLabelText('Rôle'))).toBe('Utilisateur');
    expect(toasts()).toEqual([['Compte créé.', 'success']]);
  });

  it.each<[string, () => void, string]>([
    ['the list', () => undefined, 'Pas autorisé.'],
    ['a creation', () => vi.spyOn(api, 'createUser').mockRejectedValue({ message: 'Identifiant déjà pris.', status: 409 }), 'Identifiant déjà pris.'],
    ['a switch', () => vi.spyOn(api, 'setUserActive').mockRejectedValue({}), 'Impossible de modifier ce compte.'],
  ])('a failure of %s shows an error toast and keeps what was there', async (label, arrange, message) => {
    if (label === 'the list') {
      await open(async () => Promise.reject({ message: 'Pas autorisé.', status: 403 }));
      expect(within(screen.getByRole('table')).getAllByRole('row')).toHaveLength(1);
    } else {
      await open(async () => [admin, member]);
      arrange();
      vi.spyOn(window, 'confirm').mockReturnValue(true);
      if (label === 'a creation') {
        fill('Identifiant', 'lea');
        await act(async () => fireEvent.submit(screen.getByRole('button', { name: 'Créer le compte' }).closest('form')!));
        expect(screen.getByLabelText('Identifiant')).toHaveValue('lea');
      } else {
        await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Désactiver' })));
      }
    }
    expect(toasts()).toEqual([[message, 'error']]);
  });

  it.each<[string, string | null, 'ok' | 'fail' | null, [string, string][]]>([
    ['cancelled', null, null, []],
    ['empty', '', null, []],
    ['accepted', 'nouveau-mot-de-passe', 'ok', [['Mot de passe réinitialisé. Les anciennes sessions ont été fermées.', 'success']]],
    ['refused', 'court', 'fail', [['Mot de passe trop court.', 'error']]],
  ])('password reset %s', async (_label, answer, outcome, expected) => {
    await open();
    const prompt = vi.spyOn(window, 'prompt').mockReturnValue(answer);
    const reset = vi.spyOn(api, 'resetUserPassword');
    if (outcome === 'fail') reset.mockRejectedValue({ message: 'Mot de passe trop court.', status: 400 });
    else reset.mockResolvedValue();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Réinitialiser le mot de passe de Zoé' })));
    expect(prompt).toHaveBeenCalledWith('Nouveau mot de passe pour Zoé (12 caractères minimum)');
    expect(reset).toHaveBeenCalledTimes(outcome ? 1 : 0);
    expect(toasts()).toEqual(expected);
  });
});

describe('AdminPage categories and backup', () => {
  it('creates a category, reloads the library and shows the chips', async () => {
    const { loadLibrary } = await open();
    expect(screen.getByText('🎵 Musique')).toHaveStyle({ borderColor: '#20D9EF' });
    const create = vi.spyOn(api, 'createCategory').mockResolvedValue();
    fill('Nom', 'Films');
    fill('Icône', '🎬');
    await act(async () => fireEvent.submit(screen.getByRole('button', { name: 'Ajouter' }).closest('form')!));
    expect(create).toHaveBeenCalledWith({ name: 'Films', color: '#7C6FF1', icon: '🎬' });
    expect(loadLibrary).toHaveBeenCalled();
    expect(screen.getByLabelText('Icône')).toHaveValue('♪');
    expect(toasts()).toEqual([['Catégorie créée.', 'success']]);
  });

  it('exports through the save dialog and the native download, or says the session is missing', async () => {
    const bridge = installBridge({ 'dialog:save': () => '/home/admin/b.zip' });
    await open();
    vi.spyOn(api, 'token').mockReturnValueOnce(null).mockReturnValue('tok');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Exporter' })));
    expect(toasts()).toEqual([['Session absente', 'error']]);
    expect(bridge.named('download_authenticated_file')).toEqual([]);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Exporter' })));
    expect(bridge.named('download_authenticated_file')[0].args).toMatchObject({ token: 'tok', path: '/home/admin/b.zip' });
    expect(toasts().at(-1)).toEqual(['Sauvegarde complète enregistrée.', 'success']);
  });

  it('restores a backup chosen by a path ending in a separator as backup.zip', async () => {
    installBridge({ 'dialog:open': () => '/home/admin/', 'fs:read_file': () => new Uint8Array([80, 75]).buffer });
    await open();
    vi.useFakeTimers();
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const restore = vi.spyOn(api, 'restoreBackup').mockResolvedValue();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Restaurer' })));
    await act(async () => { await vi.advanceTimersByTimeAsync(0); });
    expect((restore.mock.calls[0][0] as File).name).toBe('backup.zip');
    expect(toasts()).toEqual([['Sauvegarde restaurée. Reconnexion nécessaire.', 'success']]);
  });
});

describe('CategoriesPage', () => {
  it('lists every sound, then the categories in the server’s order with their counts', () => {
    useAppStore.setState({
      ...initial,
      categoryId: 2,
      sounds: [sound(1, { categoryId: 2 }), sound(2, { categoryId: 2 }), sound(3)],
      categories: [
        { id: 2, name: 'Réactions', color: '#f00', icon: '' },
        { id: 1, name: 'Vide', color: '#0f0', icon: '🌙' },
      ],
    });
    render(<CategoriesPage />);
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['Tous les sons3 sons', '♪Réactions2 sons', '🌙Vide0 sons']);
    fireEvent.click(screen.getByRole('button', { name: /Vide/ }));
    expect(useAppStore.getState()).toMatchObject({ categoryId: 1, page: 'soundboard' });
    fireEvent.click(screen.getByRole('button', { name: /Tous les sons/ }));
    expect(useAppStore.getState().categoryId).toBeNull();
  });
});
