import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { calculateCoverDraw, prepareCoverImage } from '../../services/images/cover';
import { CoverCropEditor } from './CoverCropEditor';
import { CoverPicker } from './CoverPicker';
import { type CoverDomControl, installCoverDom, sizedFile } from './CoverPicker.testkit';

vi.mock('../../services/images/cover', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../../services/images/cover')>()),
  prepareCoverImage: vi.fn(),
}));
const prepare = vi.mocked(prepareCoverImage);

let dom: CoverDomControl;
beforeEach(() => {
  dom = installCoverDom();
  prepare.mockReset();
});
afterEach(() => {
  cleanup();
  dom.restore();
});

const lastDraw = () => dom.context.calls.filter(([name]) => name === 'drawImage').at(-1)!;
const canvas = () => document.querySelector('.cover-crop-stage canvas') as HTMLCanvasElement;
const drag = (from: [number, number], to: [number, number], pointerId = 1) => {
  fireEvent.pointerDown(canvas(), { pointerId, clientX: from[0], clientY: from[1] });
  fireEvent.pointerMove(canvas(), { pointerId, clientX: to[0], clientY: to[1] });
  fireEvent.pointerUp(canvas(), { pointerId, clientX: to[0], clientY: to[1] });
};

describe('CoverCropEditor', () => {
  it('draws the framed picture with four guides once it has loaded', async () => {
    render(<CoverCropEditor source={sizedFile('a.png', 10)} onCancel={vi.fn()} onConfirm={vi.fn()} />);
    expect(screen.getByRole('dialog', { name: 'Cadrer l’image' })).toBeInTheDocument();
    expect(screen.getByText('Chargement de l’image…')).toBeInTheDocument();
    await waitFor(() => expect(screen.queryByText('Chargement de l’image…')).toBeNull());
    // The first frame is drawn just after the loading text goes: on a busy machine, wait for it.
    await waitFor(() => expect(lastDraw()).toBeDefined());
    const rect = calculateCoverDraw(4000, 3000, 480, 270, { zoom: 1, offsetX: 0, offsetY: 0 });
    expect(lastDraw().slice(2)).toEqual([rect.x, rect.y, rect.width, rect.height]);
    expect(dom.context.calls.filter(([name]) => name === 'fillRect').slice(-4)).toEqual([
      ['fillRect', 160, 0, 1, 270],
      ['fillRect', 320, 0, 1, 270],
      ['fillRect', 0, 90, 480, 1],
      ['fillRect', 0, 180, 480, 1],
    ]);
    expect(dom.context.fillStyle).toBe('rgba(255, 255, 255, 0.38)');
  });

  it('pans within the picture’s edges, by the displayed size of the canvas', async () => {
    dom.imageSize = { width: 1000, height: 1000 };
    render(<CoverCropEditor source={sizedFile('a.png', 10)} onCancel={vi.fn()} onConfirm={vi.fn()} />);
    await waitFor(() => expect(screen.queryByText('Chargement de l’image…')).toBeNull());
    // A square at zoom 1 fills the width: it cannot move sideways and moves at most 105 px down.
    drag([100, 100], [300, 900]);
    expect(lastDraw().slice(2, 4)).toEqual([0, 0]);
    // Dragging back up moves it again at once (the stored crop never asks for more than can be shown).
    drag([100, 100], [100, 80]);
    expect(lastDraw()[3]).toBeCloseTo(-20, 6);

    fireEvent.change(screen.getByLabelText('Zoom'), { target: { value: '2' } });
    expect(screen.getByText('200%')).toBeInTheDocument();
    vi.spyOn(canvas(), 'getBoundingClientRect').mockReturnValue({ width: 240, height: 135 } as DOMRect);
    drag([0, 0], [60, 0]); // 60 displayed px = 120 preview px to the right
    expect(lastDraw()[2]).toBeCloseTo((480 - 960) / 2 + 120, 6);

    fireEvent.click(screen.getByRole('button', { name: /Recentrer/ }));
    expect(screen.getByText('100%')).toBeInTheDocument();
    expect(lastDraw().slice(2)).toEqual([0, -105, 480, 480]);
  });

  it('hands the prepared file over, and shows a failure in its own line', async () => {
    const onConfirm = vi.fn();
    const source = sizedFile('a.png', 10);
    render(<CoverCropEditor source={source} onCancel={vi.fn()} onConfirm={onConfirm} />);
    await waitFor(() => expect(screen.queryByText('Chargement de l’image…')).toBeNull());
    fireEvent.change(screen.getByLabelText('Zoom'), { target: { value: '1.5' } });

    let finish!: (f: File) => void;
    prepare.mockImplementationOnce(() => new Promise((resolve) => (finish = resolve)));
    fireEvent.click(screen.getByRole('button', { name: 'Valider le cadrage' }));
    expect(screen.getByRole('button', { name: 'Préparation…' })).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Annuler' })).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Fermer' })).toBeDisabled();
    expect(screen.getByLabelText('Zoom')).toBeDisabled();
    expect(prepare).toHaveBeenCalledWith(source, { zoom: 1.5, offsetX: 0, offsetY: 0 });
    const prepared = new File([], 'a.webp', { type: 'image/webp' });
    await act(async () => finish(prepared));
    expect(onConfirm).toHaveBeenCalledWith(prepared);

    prepare.mockRejectedValueOnce(new Error('L’image reste trop volumineuse après conversion.'));
    fireEvent.click(screen.getByRole('button', { name: 'Valider le cadrage' }));
    expect(await screen.findByText('L’image reste trop volumineuse après conversion.')).toHaveClass('form-error');
    prepare.mockRejectedValueOnce('nope');
    fireEvent.click(screen.getByRole('button', { name: 'Valider le cadrage' }));
    expect(await screen.findByText('La préparation de l’image a échoué.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Valider le cadrage' })).toBeEnabled();
  });

  it('tells when the picture cannot be shown and revokes its object URL when closed', async () => {
    dom.imageSize = null;
    const { unmount } = render(<CoverCropEditor source={sizedFile('a.png', 10)} onCancel={vi.fn()} onConfirm={vi.fn()} />);
    expect(await screen.findByText('Cette image ne peut pas être affichée sur cet ordinateur.')).toBeInTheDocument();
    expect(screen.getByText('Chargement de l’image…')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: /Recentrer/ })).toBeDisabled();
    unmount();
    expect(dom.revoked).toEqual(dom.created);
  });
});

describe('CoverPicker', () => {
  const chooseFile = (file: File) => {
    const input = document.querySelector('.cover-picker input[type=file]') as HTMLInputElement;
    expect(input.accept).toBe('image/*,.avif,.bmp,.heic,.heif,.tif,.tiff');
    fireEvent.change(input, { target: { files: [file] } });
  };

  it('refuses a picture above 30 MiB before framing; exactly 30 MiB opens the editor', () => {
    const onError = vi.fn();
    render(<CoverPicker value={null} onChange={vi.fn()} onError={onError} />);
    expect(screen.getByRole('button', { name: /Choisir et cadrer/ })).toBeInTheDocument();
    chooseFile(sizedFile('big.png', 31_457_281));
    expect(onError).toHaveBeenCalledWith('L’image source doit faire moins de 30 Mo.');
    expect(screen.queryByRole('dialog')).toBeNull();
    chooseFile(sizedFile('ok.png', 31_457_280));
    expect(screen.getByRole('dialog', { name: 'Cadrer l’image' })).toBeInTheDocument();
  });

  it('frames the current cover fetched on demand, and reports a failed fetch', async () => {
    let deliver!: (f: File) => void;
    const loadExisting = vi.fn(() => new Promise<File>((resolve) => (deliver = resolve)));
    const onError = vi.fn();
    render(<CoverPicker value={null} loadExisting={loadExisting} onChange={vi.fn()} onError={onError} />);
    fireEvent.click(screen.getByRole('button', { name: /Recadrer l’image actuelle/ }));
    expect(screen.getByRole('button', { name: /Chargement…/ })).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Choisir une autre image' })).toBeDisabled();
    await act(async () => deliver(sizedFile('Son-couverture.webp', 100, 'image/webp')));
    expect(screen.getByRole('dialog', { name: 'Cadrer l’image' })).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Annuler' }));
    expect(screen.queryByRole('dialog')).toBeNull();

    loadExisting.mockRejectedValueOnce(new Error('404'));
    fireEvent.click(screen.getByRole('button', { name: /Recadrer l’image actuelle/ }));
    await waitFor(() => expect(onError).toHaveBeenCalledWith('Impossible de charger l’image actuelle.'));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('shows the prepared cover, re-frames it, replaces it and removes it', async () => {
    const onChange = vi.fn();
    const value = new File([new Uint8Array(3)], 'a.webp', { type: 'image/webp' });
    render(<CoverPicker value={value} onChange={onChange} onError={vi.fn()} />);
    expect(screen.getByAltText('Aperçu de la couverture cadrée')).toHaveAttribute('src', dom.created[0]);

    fireEvent.click(screen.getByRole('button', { name: /Ajuster à nouveau/ }));
    await waitFor(() => expect(screen.queryByText('Chargement de l’image…')).toBeNull());
    const reframed = new File([new Uint8Array(2)], 'a.webp', { type: 'image/webp' });
    prepare.mockResolvedValueOnce(reframed);
    fireEvent.click(screen.getByRole('button', { name: 'Valider le cadrage' }));
    await waitFor(() => expect(onChange).toHaveBeenCalledWith(reframed));
    expect(prepare.mock.calls[0][0]).toBe(value);
    expect(screen.queryByRole('dialog')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: /Retirer/ }));
    expect(onChange).toHaveBeenLastCalledWith(null);
  });

  it('disables its buttons when asked', () => {
    const value = new File([], 'a.webp');
    render(<CoverPicker value={value} disabled onChange={vi.fn()} onError={vi.fn()} />);
    for (const name of [/Ajuster à nouveau/, 'Choisir une autre image', /Retirer/]) {
      expect(screen.getByRole('button', { name })).toBeDisabled();
    }
  });
});
