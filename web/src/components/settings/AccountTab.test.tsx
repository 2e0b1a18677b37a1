import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { api } from '../../services/api/client';
import { useAppStore } from '../../stores/appStore';
import { member } from '../../test/fixtures';
import { AccountTab } from './AccountTab';

const initial = useAppStore.getState();
const flush = () => act(async () => { await vi.advanceTimersByTimeAsync(0); });
const toasts = () => useAppStore.getState().toasts.map((t) => [t.kind, t.message]);

function fill(current: string, next: string, confirm: string) {
  fireEvent.change(screen.getByPlaceholderText('Mot de passe actuel'), { target: { value: current } });
  fireEvent.change(screen.getByPlaceholderText('Nouveau mot de passe (12 caractères min.)'), { target: { value: next } });
  fireEvent.change(screen.getByPlaceholderText('Confirmer le nouveau mot de passe'), { target: { value: confirm } });
}

const submit = () => fireEvent.click(screen.getByRole('button', { name: 'Modifier le mot de passe' }));

beforeEach(() => {
  vi.useFakeTimers();
  act(() => useAppStore.setState({ user: member }));
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
  act(() => useAppStore.setState(initial, true));
});

describe('account tab', () => {
  it('shows the member and signs out', async () => {
    const logout = vi.fn(async () => undefined);
    act(() => useAppStore.setState({ logout }));
    render(<AccountTab />);
    expect(screen.getByText('Zoé')).toBeInTheDocument();
    expect(screen.getByText('zoe · user')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Déconnexion' }));
    expect(logout).toHaveBeenCalledOnce();
  });

  it('lets the form stop short passwords and sends nothing when the two new ones differ', async () => {
    const change = vi.spyOn(api, 'changePassword').mockResolvedValue();
    render(<AccountTab />);
    const form = document.querySelector<HTMLFormElement>('.account-password')!;
    expect(screen.getByPlaceholderText('Nouveau mot de passe (12 caractères min.)')).toHaveAttribute('minlength', '12');
    expect(screen.getByPlaceholderText('Mot de passe actuel')).toHaveAttribute('autocomplete', 'current-password');
    expect(screen.getByPlaceholderText('Confirmer le nouveau mot de passe')).toHaveAttribute('autocomplete', 'new-password');
    expect(form.querySelectorAll('input[required]')).toHaveLength(3);

    fill('ancien-mot-de-passe', 'nouveau-12-ab', 'nouveau-12-xy');
    submit();
    await flush();
    expect(change).not.toHaveBeenCalled();
    expect(toasts()).toEqual([['error', 'Les deux nouveaux mots de passe ne correspondent pas.']]);
  });

  it('changes the password, empties the form and reloads 1.4 s later', async () => {
    const change = vi.spyOn(api, 'changePassword').mockResolvedValue();
    const reload = vi.fn();
    render(<AccountTab reload={reload} />);
    fill('ancien-mot-de-passe', 'nouveau-12-ab', 'nouveau-12-ab');
    submit();
    await flush();
    expect(change).toHaveBeenCalledWith('ancien-mot-de-passe', 'nouveau-12-ab');
    expect(screen.getByPlaceholderText('Mot de passe actuel')).toHaveValue('');
    expect(toasts()).toEqual([['success', 'Mot de passe modifié. Reconnexion nécessaire.']]);
    expect(document.querySelector('.account-password button')).toBeDisabled();
    await act(async () => { await vi.advanceTimersByTimeAsync(1399); });
    expect(reload).not.toHaveBeenCalled();
    await act(async () => { await vi.advanceTimersByTimeAsync(1); });
    expect(reload).toHaveBeenCalledOnce();
  });

  it('keeps the form usable with its contents after a refusal', async () => {
    vi.spyOn(api, 'changePassword').mockRejectedValue({ message: 'Mot de passe actuel incorrect.', status: 401 });
    render(<AccountTab />);
    fill('faux-mot-de-passe', 'nouveau-12-ab', 'nouveau-12-ab');
    submit();
    await flush();
    expect(toasts()).toEqual([['error', 'Mot de passe actuel incorrect.']]);
    expect(screen.getByPlaceholderText('Mot de passe actuel')).toHaveValue('faux-mot-de-passe');
    expect(screen.getByRole('button', { name: 'Modifier le mot de passe' })).toBeEnabled();
  });
});
