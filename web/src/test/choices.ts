// The page's own lists of choices (components/ui/Select) worked as a member does: the field opened, an option
// picked.
import { act, fireEvent, screen, within } from '@testing-library/react';

// Opens the list of the field `field` and answers the list.
function openList(field: HTMLElement): HTMLElement {
  act(() => fireEvent.click(field));
  const id = field.getAttribute('aria-controls');
  const lists = screen.getAllByRole('listbox');
  return (id && lists.find((l) => l.id === id)) || lists[lists.length - 1];
}

// Picks the option named `name` in the field's list.
export function choose(field: HTMLElement, name: string | RegExp) {
  const list = openList(field);
  act(() => fireEvent.click(within(list).getByRole('option', { name })));
}

// The field's options as [value, text], in order (the list is closed again after).
export function options(field: HTMLElement): [string, string][] {
  const list = openList(field);
  const found = within(list)
    .getAllByRole('option')
    .map((o): [string, string] => [o.dataset.value ?? '', o.textContent ?? '']);
  act(() => fireEvent.keyDown(list, { key: 'Escape' }));
  return found;
}

// The texts of the field's options, in order.
export const optionTexts = (field: HTMLElement) => options(field).map(([, text]) => text);

// The text the field shows for its current choice.
export const shownChoice = (field: HTMLElement) => field.querySelector('.select-value')?.textContent ?? '';
