import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useAppStore } from '../../stores/appStore';
import { admin, member } from '../../test/fixtures';
import { Header } from './Header';
import { Sidebar } from './Sidebar';

const initial = useAppStore.getState();
afterEach(() => {
  cleanup();
  act(() => useAppStore.setState(initial, true));
});

describe('Sidebar', () => {
  it.each([
    [member, 'Membre', false],
    [admin, 'Administrateur', true],
  ])('shows the role line and the administration entry for %j', (user, role, hasAdmin) => {
    act(() => useAppStore.setState({ user }));
    render(<Sidebar onUpload={() => {}} />);
    expect(screen.getByText(role)).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Administration' }) !== null).toBe(hasAdmin);
    expect(screen.getByRole('button', { name: 'Soundboard' })).toHaveClass('active');
  });

  it('shows the new-sounds entry while the member has unseen sounds', () => {
    act(() => useAppStore.setState({ user: member, unseenSoundIdsByUser: { '1': [4, 5], '2': [9] } }));
    render(<Sidebar onUpload={() => {}} />);
    expect(screen.getByRole('button', { name: /Nouveaux sons/ })).toHaveTextContent('2');
    act(() => useAppStore.getState().markNewSoundsSeen());
    expect(screen.queryByRole('button', { name: /Nouveaux sons/ })).not.toBeInTheDocument();
  });

  it('navigates, opens the upload window and shows an empty avatar for an empty name', () => {
    const onUpload = vi.fn();
    act(() => useAppStore.setState({ user: { ...member, displayName: '' }, online: false }));
    const { container } = render(<Sidebar onUpload={onUpload} />);
    expect(container.querySelector('.avatar')).toBeEmptyDOMElement();
    expect(screen.getByText('Mode hors ligne')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Favoris' }));
    expect(useAppStore.getState().page).toBe('favorites');
    fireEvent.click(screen.getByRole('button', { name: 'Ajouter un son' }));
    expect(onUpload).toHaveBeenCalledOnce();
  });
});

describe('Header', () => {
  it.each<[boolean, boolean, string]>([
    [true, false, 'À jour'],
    [true, true, 'Synchronisation…'],
    [false, true, 'Bibliothèque locale'],
  ])('online %s, syncing %s reads %s', (online, syncing, text) => {
    act(() => useAppStore.setState({ online, syncing }));
    render(<Header title="Favoris" />);
    expect(screen.getByRole('heading', { name: 'Favoris' })).toBeInTheDocument();
    expect(screen.getByText(text)).toBeInTheDocument();
  });

  it('binds the search, the view switcher and shows the first sort label for an unknown mode', () => {
    act(() => useAppStore.setState({ preferences: { ...initial.preferences, sortMode: 'bogus' as never } }));
    render(<Header title="Soundboard" />);
    fireEvent.change(screen.getByRole('searchbox', { name: 'Rechercher' }), { target: { value: 'gong' } });
    expect(useAppStore.getState().query).toBe('gong');
    expect(screen.getByRole('button', { name: 'Affichage grid' })).toHaveClass('active');
    fireEvent.click(screen.getByRole('button', { name: 'Affichage list' }));
    expect(useAppStore.getState().preferences.viewMode).toBe('list');
    expect(screen.getByRole('button', { expanded: false })).toHaveTextContent('Nom');
  });

  // The list of sort modes as a keyboard works it: the arrows, Home and End move, Enter and Space choose, Escape
  // and Tab close; the focus comes back to the button.
  it('lets the keyboard reach every sort mode', () => {
    render(<Header title="Soundboard" />);
    const opener = screen.getByRole('button', { name: /Nom/ });
    const active = () => screen.getByRole('listbox').getAttribute('aria-activedescendant');
    const activeText = () => document.getElementById(active()!)?.textContent;
    const key = (k: string) => fireEvent.keyDown(document.activeElement!, { key: k });
    const mode = () => useAppStore.getState().preferences.sortMode;

    opener.focus();
    key('ArrowDown');
    expect(screen.getByRole('listbox', { name: 'Trier par' })).toHaveFocus();
    expect(activeText()).toBe('Nom');
    key('ArrowDown');
    key('ArrowDown');
    expect(activeText()).toBe('Ajout récent');
    key('End');
    expect(activeText()).toBe('Durée');
    key('ArrowDown');
    expect(activeText()).toBe('Durée');
    key('Home');
    key('ArrowUp');
    expect(activeText()).toBe('Nom');
    key('ArrowDown');
    key('Enter');
    expect(mode()).toBe('recent');
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(opener).toHaveFocus();

    fireEvent.click(opener);
    expect(activeText()).toBe('Dernière lecture');
    key('ArrowDown');
    key(' ');
    expect(mode()).toBe('newest');
    expect(opener).toHaveFocus();

    fireEvent.click(opener);
    key('ArrowDown');
    key('Escape');
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(mode()).toBe('newest');
    expect(opener).toHaveFocus();

    fireEvent.click(opener);
    key('Tab');
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(opener).toHaveFocus();
    expect(mode()).toBe('newest');
  });
});
