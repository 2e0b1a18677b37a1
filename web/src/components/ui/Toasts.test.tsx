import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, expect, it } from 'vitest';
import { useAppStore } from '../../stores/appStore';
import { Toasts } from './Toasts';

const initial = useAppStore.getState();
afterEach(() => {
  cleanup();
  act(() => useAppStore.setState(initial, true));
});

it('shows each message with its kind and dismisses the one clicked', () => {
  render(<Toasts />);
  act(() => {
    useAppStore.getState().toast('Son ajouté.', 'success');
    useAppStore.getState().toast('Serveur injoignable.', 'error');
  });
  expect(screen.getAllByRole('button').map((b) => [b.textContent, b.className])).toEqual([
    ['Son ajouté.', 'success'],
    ['Serveur injoignable.', 'error'],
  ]);
  fireEvent.click(screen.getByRole('button', { name: 'Son ajouté.' }));
  expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['Serveur injoignable.']);
});
