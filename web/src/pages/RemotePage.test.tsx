import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RemoteSound } from '../services/remote/layout';
import { emptySlots, type RemotePage } from '../services/remote/pages';
import { useAppStore } from '../stores/appStore';
import { sound } from '../test/fixtures';
import { RemoteEditor, RemotePage as StoreRemotePage, type RemoteEditorServices, type RemotePreferences } from './RemotePage';

const initialStore = useAppStore.getState();

const sounds: RemoteSound[] = [
  { id: 1, name: 'Klaxon', emoji: '📢', category: null },
  { id: 2, name: 'Rire', emoji: null, category: { icon: '🎵', color: '#7C6FF1' } },
  { id: 3, name: 'Cri', emoji: null, category: null },
];

const page = (id: string, name: string, filled: Record<number, number> = {}): RemotePage => {
  const slots = emptySlots();
  for (const [i, v] of Object.entries(filled)) slots[Number(i)] = v;
  return { id, name, slots };
};

function fakeDataTransfer() {
  const data = new Map<string, string>();
  return {
    data,
    setData: (type: string, value: string) => void data.set(type, value),
    getData: (type: string) => data.get(type) ?? '',
    setDragImage: vi.fn(),
    effectAllowed: 'none',
    dropEffect: 'none',
  };
}

interface Harness {
  prefs: () => RemotePreferences;
  toast: ReturnType<typeof vi.fn>;
  services: RemoteEditorServices;
}

function setup(
  { pushFailure = null, ...initial }: Partial<RemotePreferences> & { pushFailure?: string | null } = {},
  serviceOverrides: Partial<RemoteEditorServices> = {},
): Harness {
  let current: RemotePreferences = {
    remoteEnabled: false,
    remoteToken: '',
    remotePreviewDevice: 'phone',
    remotePages: [page('page-1', 'Page 1')],
    ...initial,
  };
  const toast = vi.fn();
  let uuids = 0;
  const services: RemoteEditorServices = {
    isShell: () => true,
    remoteStatus: vi.fn(async () => ({ running: true, url: 'http://192.168.1.20:37821' })),
    qrCode: vi.fn(async (text: string) => `data:image/png;qr,${text}`),
    writeClipboard: vi.fn(async () => {}),
    makeToken: vi.fn(() => 'ab'.repeat(20)),
    uuid: () => `uuid-${++uuids}`,
    ...serviceOverrides,
  };
  function Host() {
    const [prefs, setPrefs] = useState(current);
    current = prefs;
    return (
      <RemoteEditor
        sounds={sounds}
        preferences={prefs}
        setPreferences={(patch) => setPrefs((p) => ({ ...p, ...patch }))}
        toast={toast}
        services={services}
        pushFailure={pushFailure}
      />
    );
  }
  render(<Host />);
  return { prefs: () => current, toast, services };
}

const slot = (n: number) => document.querySelector(`.phone-slot[data-slot="${n}"]`) as HTMLElement;
const libraryItem = (name: string) => screen.getByText(name, { selector: '.remote-library .remote-sound-name' }).closest('.remote-sound-item') as HTMLElement;
const flush = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));

describe('RemoteEditor', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it('first switch-on makes the token, shows the QR code of the pairing link, and keeps the token across off/on', async () => {
    const h = setup();
    fireEvent.click(screen.getByRole('button', { name: 'Activer' }));
    expect(h.prefs()).toMatchObject({ remoteEnabled: true, remoteToken: 'ab'.repeat(20) });
    await flush();
    const link = `http://192.168.1.20:37821/#${'ab'.repeat(20)}`;
    expect(h.services.qrCode).toHaveBeenLastCalledWith(link);
    expect(screen.getByAltText('QR code d’appairage')).toHaveAttribute('src', `data:image/png;qr,${link}`);
    expect(screen.getByText('● Télécommande prête')).toHaveClass('remote-ok');

    fireEvent.click(screen.getByRole('button', { name: 'Désactiver' }));
    expect(h.prefs()).toMatchObject({ remoteEnabled: false, remoteToken: 'ab'.repeat(20) });
    expect(document.querySelector('.pairing-card')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Activer' }));
    expect(h.services.makeToken).toHaveBeenCalledTimes(1);
  });

  // While the server is not listening (starting, or its port held by another program) there is no pairing code
  // and no address: they would lead the phone to whatever holds the port.
  it.each<[string, string | null, string]>([
    ['starting', null, '○ Démarrage…'],
    [
      'the port held by another program',
      'Impossible d’ouvrir le port 37821 : Address already in use (os error 98)',
      '○ Télécommande indisponible : Impossible d’ouvrir le port 37821 : Address already in use (os error 98)',
    ],
  ])('polls the status every 2 s; no code nor address until the server runs — %s', async (_, pushFailure, line) => {
    const remoteStatus = vi
      .fn()
      .mockResolvedValueOnce({ running: false, url: 'http://10.0.0.2:37821' })
      .mockResolvedValue({ running: true, url: 'http://10.0.0.2:37821' });
    const h = setup({ remoteEnabled: true, remoteToken: 'cd'.repeat(20), pushFailure }, { remoteStatus });
    // Before the first status: the address is looked for, unless the server could not start (then nothing is).
    expect(screen.queryByText('Recherche de l’adresse locale…') !== null).toBe(pushFailure === null);
    await flush();
    expect(screen.queryByText('http://10.0.0.2:37821')).toBeNull();
    expect(screen.queryByText('Recherche de l’adresse locale…')).toBeNull();
    expect(screen.queryByAltText('QR code d’appairage')).toBeNull();
    expect(h.services.qrCode).not.toHaveBeenCalled();
    expect(screen.getByRole('button', { name: 'Copier le lien complet' })).toBeDisabled();
    expect(screen.getByText(line)).toHaveClass('remote-wait');
    await act(async () => void (await vi.advanceTimersByTimeAsync(2_000)));
    expect(remoteStatus).toHaveBeenCalledTimes(2);
    expect(screen.getByText('● Télécommande prête')).toBeInTheDocument();
    expect(screen.getByText('http://10.0.0.2:37821')).toBeInTheDocument();
    expect(screen.getByAltText('QR code d’appairage')).toBeInTheDocument();
  });

  it('outside the shell: no status, no link, no copy', async () => {
    const h = setup({ remoteEnabled: true, remoteToken: 'cd'.repeat(20) }, { isShell: () => false });
    await flush();
    expect(h.services.remoteStatus).not.toHaveBeenCalled();
    expect(screen.getByText('Préparation…')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Copier le lien complet' })).toBeDisabled();
  });

  it('"Lien copié." only after the clipboard write succeeds', async () => {
    let finish!: () => void;
    let fail!: (e: unknown) => void;
    const writeClipboard = vi
      .fn()
      .mockImplementationOnce(() => new Promise<void>((resolve) => (finish = resolve)))
      .mockImplementationOnce(() => new Promise<void>((_, reject) => (fail = reject)));
    const h = setup({ remoteEnabled: true, remoteToken: 'cd'.repeat(20) }, { writeClipboard });
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Copier le lien complet' }));
    expect(writeClipboard).toHaveBeenCalledWith(`http://192.168.1.20:37821/#${'cd'.repeat(20)}`);
    expect(h.toast).not.toHaveBeenCalled();
    await act(async () => finish());
    expect(h.toast).toHaveBeenCalledWith('Lien copié.');
    fireEvent.click(screen.getByRole('button', { name: 'Copier le lien complet' }));
    await act(async () => fail(new DOMException('Refusé', 'NotAllowedError')));
    expect(h.toast).toHaveBeenCalledTimes(1);
  });

  it('drag and drop: moving a sound within the page empties its old slot; the drop flashes for 420 ms', () => {
    const h = setup({ remotePages: [page('page-1', 'Page 1', { 2: 1 }), page('p2', 'Autre', { 2: 1 })] });
    const dt = fakeDataTransfer();
    fireEvent.dragStart(libraryItem('Klaxon'), { dataTransfer: dt });
    expect(dt.data.get('sound-id')).toBe('1');
    expect(dt.data.get('text/plain')).toBe('1');
    expect(dt.effectAllowed).toBe('move');
    expect(dt.setDragImage).toHaveBeenCalledWith(expect.any(HTMLElement), 24, 24);
    expect(libraryItem('Klaxon')).toHaveClass('selected', 'dragging');

    fireEvent.dragOver(slot(7), { dataTransfer: dt });
    expect(slot(7)).toHaveClass('drag-target');
    fireEvent.drop(slot(7), { dataTransfer: dt });
    expect(h.prefs().remotePages[0].slots[2]).toBeNull();
    expect(h.prefs().remotePages[0].slots[6]).toBe(1);
    expect(h.prefs().remotePages[1].slots[2]).toBe(1); // the other page keeps it
    expect(slot(7)).toHaveClass('just-dropped');
    expect(slot(7)).not.toHaveClass('drag-target');
    expect(libraryItem('Klaxon')).not.toHaveClass('selected');
    act(() => void vi.advanceTimersByTime(420));
    expect(slot(7)).not.toHaveClass('just-dropped');
  });

  it('a drop reads "text/plain" when "sound-id" is missing and ignores a non-number', () => {
    const h = setup();
    fireEvent.drop(slot(1), { dataTransfer: { getData: (t: string) => (t === 'text/plain' ? '3' : '') } });
    expect(h.prefs().remotePages[0].slots[0]).toBe(3);
    fireEvent.drop(slot(2), { dataTransfer: { getData: () => 'abc' } });
    expect(h.prefs().remotePages[0].slots[1]).toBeNull();
  });

  it('a drag ending without a drop keeps the pick', () => {
    setup();
    const dt = fakeDataTransfer();
    fireEvent.dragStart(libraryItem('Rire'), { dataTransfer: dt });
    fireEvent.dragEnd(libraryItem('Rire'), { dataTransfer: dt });
    expect(libraryItem('Rire')).toHaveClass('selected');
    expect(libraryItem('Rire')).not.toHaveClass('dragging');
    expect(within(slot(1)).getByText('Cliquer ici')).toBeInTheDocument();
  });

  it('pick then click: assigns, replaces a filled slot, and "×" empties a slot without clicking it', () => {
    const h = setup({ remotePages: [page('page-1', 'Page 1', { 4: 3 })] });
    expect(within(slot(1)).getByText('Déposer ici')).toBeInTheDocument();
    fireEvent.click(libraryItem('Rire'));
    fireEvent.click(libraryItem('Rire')); // unpicks
    expect(libraryItem('Rire')).not.toHaveClass('selected');
    fireEvent.keyDown(libraryItem('Rire'), { key: 'Enter' });
    fireEvent.click(slot(5));
    expect(h.prefs().remotePages[0].slots[4]).toBe(2);
    expect(libraryItem('Rire')).not.toHaveClass('selected');

    fireEvent.click(slot(6)); // nothing picked: nothing happens
    expect(h.prefs().remotePages[0].slots[5]).toBeNull();

    fireEvent.click(libraryItem('Klaxon'));
    fireEvent.click(within(slot(5)).getByTitle('Retirer'));
    expect(h.prefs().remotePages[0].slots[4]).toBeNull();
    expect(libraryItem('Klaxon')).toHaveClass('selected'); // the remove button did not click the slot
  });

  it('a slot holding a deleted sound shows as empty', () => {
    setup({ remotePages: [page('page-1', 'Page 1', { 0: 99 })] });
    expect(within(slot(1)).getByText('Déposer ici')).toBeInTheDocument();
  });

  it('phone views appear only when slots 13 to 20 hold a sound; the tablet shows all 20', () => {
    const h = setup({ remotePages: [page('page-1', 'Page 1', { 0: 1 })] });
    expect(screen.queryByRole('button', { name: 'Vue 2' })).toBeNull();
    expect(document.querySelectorAll('.phone-slot[data-slot]')).toHaveLength(12);

    fireEvent.click(libraryItem('Cri'));
    fireEvent.click(slot(12));
    fireEvent.click(libraryItem('Cri'));
    act(() => void vi.advanceTimersByTime(420));
    // Slot 12 is the last of the first view: still no second view.
    expect(screen.queryByRole('button', { name: 'Vue 2' })).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Tablette' }));
    expect(h.prefs().remotePreviewDevice).toBe('tablet');
    expect(document.querySelector('.phone-editor')).toHaveClass('tablet-preview');
    expect(document.querySelectorAll('.phone-slot[data-slot]')).toHaveLength(20);
    fireEvent.click(slot(20));
    expect(h.prefs().remotePages[0].slots[19]).toBe(3);
    expect(h.prefs().remotePages[0].slots[11]).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Téléphone' }));
    fireEvent.click(screen.getByRole('button', { name: 'Vue 2' }));
    const cells = document.querySelectorAll('.phone-grid > *');
    expect(cells).toHaveLength(12);
    expect(document.querySelectorAll('.phone-slot.slot-placeholder')).toHaveLength(4);
    expect(slot(13)).not.toBeNull();
    expect(slot(1)).toBeNull();
  });

  it('page operations at their limits, rename and selection', () => {
    const h = setup();
    const names = () => h.prefs().remotePages.map((p) => p.name);
    const add = screen.getByRole('button', { name: 'Page' });
    const remove = screen.getByRole('button', { name: 'Supprimer la page' });
    expect(remove).toBeDisabled();
    for (let i = 0; i < 7; i++) fireEvent.click(add);
    expect(names()).toEqual(['Page 1', 'Page 2', 'Page 3', 'Page 4', 'Page 5', 'Page 6', 'Page 7', 'Page 8']);
    expect(add).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Page 8', pressed: true })).toBeInTheDocument();

    fireEvent.click(screen.getByRole('button', { name: 'Déplacer →' })); // last page: nothing
    fireEvent.click(screen.getByRole('button', { name: '← Déplacer' }));
    expect(names().slice(-2)).toEqual(['Page 8', 'Page 7']);
    expect(screen.getByRole('button', { name: 'Page 8', pressed: true })).toBeInTheDocument();

    fireEvent.change(screen.getByLabelText('Nom de la page'), { target: { value: 'Mèmes' } });
    expect(names()[6]).toBe('Mèmes');

    fireEvent.click(screen.getByRole('button', { name: 'Page 1' }));
    fireEvent.click(screen.getByRole('button', { name: '← Déplacer' })); // first page: nothing
    fireEvent.click(remove);
    expect(names()[0]).toBe('Page 2');
    expect(screen.getByRole('button', { name: 'Page 2', pressed: true })).toBeInTheDocument();
    expect(add).toBeEnabled();
  });

  it('an empty stored list shows one new page, stored at its first change', () => {
    const h = setup({ remotePages: [] });
    expect(screen.getByLabelText('Nom de la page')).toHaveValue('Page 1');
    expect(h.prefs().remotePages).toEqual([]);
    fireEvent.click(libraryItem('Klaxon'));
    fireEvent.click(slot(1));
    expect(h.prefs().remotePages).toEqual([{ id: 'uuid-1', name: 'Page 1', slots: [1, ...Array(19).fill(null)] }]);
  });
});

describe('RemotePage', () => {
  afterEach(() => {
    cleanup();
    act(() => useAppStore.setState(initialStore, true));
  });

  it('lists "Sons disponibles" by name, whatever the library’s own order', () => {
    act(() => useAppStore.setState({ sounds: [sound(1, { name: 'Rire' }), sound(2, { name: 'écho' }), sound(3, { name: 'Klaxon' })] }));
    render(<StoreRemotePage />);
    const names = () => [...document.querySelectorAll('.remote-library .remote-sound-name')].map((e) => e.textContent);
    expect(names()).toEqual(['écho', 'Klaxon', 'Rire']);
    act(() => useAppStore.setState((s) => ({ sounds: [...s.sounds].reverse() })));
    expect(names()).toEqual(['écho', 'Klaxon', 'Rire']);
  });
});
