import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Modal } from './Modal';
import { Select } from './Select';
import { resetPointerForTests, useSteadyBand } from './steadyBand';

const elementFromPoint = Object.getOwnPropertyDescriptor(document, 'elementFromPoint');
afterEach(() => {
  cleanup();
  resetPointerForTests();
  vi.restoreAllMocks();
  if (elementFromPoint) Object.defineProperty(document, 'elementFromPoint', elementFromPoint);
  else delete (document as { elementFromPoint?: unknown }).elementFromPoint;
});

const key = (k: string, options: Partial<KeyboardEventInit> = {}) => fireEvent.keyDown(document.activeElement!, { key: k, ...options });

describe('Select', () => {
  const OPTIONS = [
    { value: 'disabled', label: 'Ne pas acheminer — mon micro est déjà géré' },
    { value: '', label: 'Périphérique par défaut du système' },
    { value: 'input:usb', label: 'Micro USB' },
  ];
  function Field({ onClose }: { onClose?: () => void }) {
    const [value, setValue] = useState('');
    return (
      <>
        <Select label="Microphone" value={value} options={OPTIONS} onChange={setValue} onClose={onClose} />
        <output>{value}</output>
      </>
    );
  }

  it('is worked by the keyboard and tells each closing', () => {
    const closed = vi.fn();
    render(<Field onClose={closed} />);
    const field = screen.getByRole('button', { name: 'Microphone' });
    expect(field).toHaveTextContent('Périphérique par défaut du système');
    field.focus();
    key('ArrowDown');
    const list = screen.getByRole('listbox', { name: 'Microphone' });
    expect(list).toHaveFocus();
    expect(field).toHaveAttribute('aria-expanded', 'true');
    // The list starts on the current choice; the whole option text is there.
    expect(document.getElementById(list.getAttribute('aria-activedescendant')!)).toHaveTextContent('Périphérique par défaut du système');
    key('Home');
    key('Enter');
    expect(screen.getByRole('status')).toHaveTextContent('disabled');
    expect(field).toHaveFocus();
    expect(closed).toHaveBeenCalledTimes(1);

    key('ArrowUp');
    key('End');
    key(' ');
    expect(screen.getByRole('status')).toHaveTextContent('input:usb');
    expect(field).toHaveTextContent('Micro USB');

    // Escape closes the list alone: the window around it does not hear it.
    const around = vi.fn((event: KeyboardEvent) => event.key);
    window.addEventListener('keydown', around);
    fireEvent.click(field);
    key('ArrowUp');
    key('Escape');
    window.removeEventListener('keydown', around);
    expect(around.mock.results.map((r) => r.value)).not.toContain('Escape');
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(screen.getByRole('status')).toHaveTextContent('input:usb');
    expect(closed).toHaveBeenCalledTimes(3);
  });

  it('shows nothing chosen for a value that is not among its options', () => {
    render(<Select label="Sortie" value="output:gone" options={OPTIONS} onChange={() => {}} />);
    expect(screen.getByRole('button', { name: 'Sortie' }).querySelector('.select-value')).toBeEmptyDOMElement();
  });
});

describe('Modal', () => {
  function Page() {
    const [open, setOpen] = useState(false);
    return (
      <>
        <button type="button" onClick={() => setOpen(true)}>
          Mon volume
        </button>
        {open && (
          <Modal title="Mon volume pour ce son" onClose={() => setOpen(false)}>
            <input aria-label="Volume" type="range" />
            <button type="button">Annuler</button>
            <button type="button" onClick={() => setOpen(false)}>
              Enregistrer
            </button>
          </Modal>
        )}
        <button type="button">Derrière</button>
      </>
    );
  }

  it('takes the focus, keeps Tab inside and gives the focus back to its opener', () => {
    render(<Page />);
    const opener = screen.getByRole('button', { name: 'Mon volume' });
    opener.focus();
    fireEvent.click(opener);
    const volume = screen.getByRole('slider', { name: 'Volume' });
    // The first control after the title bar.
    expect(volume).toHaveFocus();
    const save = screen.getByRole('button', { name: 'Enregistrer' });
    save.focus();
    key('Tab');
    expect(screen.getByRole('button', { name: 'Fermer' })).toHaveFocus();
    key('Tab', { shiftKey: true });
    expect(save).toHaveFocus();
    // Focus sent behind the dialog comes back into it.
    act(() => screen.getByRole('button', { name: 'Derrière' }).focus());
    expect(volume).toHaveFocus();
    fireEvent.click(save);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(opener).toHaveFocus();
  });
});

describe('steady bands', () => {
  function Board({ wanted, page }: { wanted: boolean; page: string }) {
    const shown = useSteadyBand(wanted, '.page-content', page);
    return (
      <main className="page-content">
        {shown && <section>bandeau</section>}
        <button type="button">pad</button>
      </main>
    );
  }

  it('waits while the pointer rests on the content it would move', () => {
    const { rerender } = render(<Board wanted={false} page="soundboard" />);
    const pad = screen.getByRole('button', { name: 'pad' });
    const under = vi.fn<() => Element | null>(() => pad);
    document.elementFromPoint = under;
    fireEvent.pointerMove(pad, { clientX: 40, clientY: 300 });

    rerender(<Board wanted page="soundboard" />);
    expect(screen.queryByText('bandeau')).toBeNull();
    // Still on the page: still waiting.
    fireEvent.pointerMove(pad, { clientX: 60, clientY: 320 });
    expect(screen.queryByText('bandeau')).toBeNull();
    // Out of the page: shown.
    under.mockReturnValue(document.body);
    fireEvent.pointerMove(document.body, { clientX: 10, clientY: 10 });
    expect(screen.getByText('bandeau')).toBeInTheDocument();

    // Going away is never held.
    under.mockReturnValue(pad);
    fireEvent.pointerMove(pad, { clientX: 40, clientY: 300 });
    rerender(<Board wanted={false} page="soundboard" />);
    expect(screen.queryByText('bandeau')).toBeNull();
    // Held again, then shown with another page, or when the pointer leaves the window.
    rerender(<Board wanted page="soundboard" />);
    expect(screen.queryByText('bandeau')).toBeNull();
    rerender(<Board wanted page="favorites" />);
    expect(screen.getByText('bandeau')).toBeInTheDocument();
    rerender(<Board wanted={false} page="favorites" />);
    rerender(<Board wanted page="favorites" />);
    expect(screen.queryByText('bandeau')).toBeNull();
    fireEvent.mouseOut(document.body, { relatedTarget: null });
    expect(screen.getByText('bandeau')).toBeInTheDocument();
  });

  it('with no area (a page of forms), waits for the next page wherever the pointer is', () => {
    function Forms({ wanted, page }: { wanted: boolean; page: string }) {
      const shown = useSteadyBand(wanted, null, page);
      return <main>{shown && <section>bandeau</section>}</main>;
    }
    document.elementFromPoint = () => document.body;
    fireEvent.pointerMove(document.body, { clientX: 5, clientY: 5 });
    const { rerender } = render(<Forms wanted={false} page="settings" />);
    rerender(<Forms wanted page="settings" />);
    expect(screen.queryByText('bandeau')).toBeNull();
    fireEvent.mouseOut(document.body, { relatedTarget: null });
    expect(screen.queryByText('bandeau')).toBeNull();
    rerender(<Forms wanted page="soundboard" />);
    expect(screen.getByText('bandeau')).toBeInTheDocument();
  });

  it('comes at once when the pointer is elsewhere', () => {
    const { rerender } = render(<Board wanted={false} page="soundboard" />);
    document.elementFromPoint = () => document.body;
    fireEvent.pointerMove(document.body, { clientX: 5, clientY: 5 });
    rerender(<Board wanted page="soundboard" />);
    expect(screen.getByText('bandeau')).toBeInTheDocument();
  });
});
