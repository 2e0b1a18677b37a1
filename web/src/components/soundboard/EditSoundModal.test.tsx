import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeAudioContext, sineBuffer } from '../../services/audio/trim.testkit';
import { prepareCoverImage } from '../../services/images/cover';
import { useAppStore } from '../../stores/appStore';
import type { Sound } from '../../types';
import { type CoverDomControl, installCoverDom, sizedFile } from './CoverPicker.testkit';
import { EditSoundModal } from './EditSoundModal';
import { setCoverLoader } from './SoundArtwork';
import { addFault, requestLog, useDevServerSession } from './UploadModal.testkit';

vi.mock('../../services/api/client', async (original) =>
  (await import('./UploadModal.testkit')).routedApiModule(await original()),
);
vi.mock('../../services/images/cover', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../../services/images/cover')>()),
  prepareCoverImage: vi.fn(),
}));

const MIB = 1024 * 1024;
const dev = useDevServerSession();
let coverDom: CoverDomControl;

beforeEach(() => {
  // The window's preview of the current cover is served here, so that the server's log holds only the saves.
  setCoverLoader(async () => new Blob(['png'], { type: 'image/png' }));
  coverDom = installCoverDom();
  vi.mocked(prepareCoverImage).mockResolvedValue(new File([new Uint8Array([1, 2, 3])], 'c.webp', { type: 'image/webp' }));
});
afterEach(() => {
  cleanup();
  coverDom.restore();
  vi.unstubAllGlobals();
});

const sound = (name: string): Sound => useAppStore.getState().sounds.find((s) => s.name === name)!;
const toasts = () => useAppStore.getState().toasts.map((t) => `${t.kind}: ${t.message}`);

async function saveAndClose(onClose: ReturnType<typeof vi.fn>) {
  fireEvent.click(screen.getByRole('button', { name: 'Enregistrer' }));
  await waitFor(() => expect(onClose).toHaveBeenCalled());
  expect(toasts()).toEqual(['success: Son enregistré.']);
}

async function prepareNewCover() {
  fireEvent.change(document.querySelector('.cover-picker input[type=file]')!, {
    target: { files: [sizedFile('photo.png', 1_000)] },
  });
  await waitFor(() => expect(screen.queryByText('Chargement de l’image…')).toBeNull());
  fireEvent.click(screen.getByRole('button', { name: 'Valider le cadrage' }));
  await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Cadrer l’image' })).toBeNull());
}

describe('EditSoundModal', () => {
  it('shows the current cover until its removal is ticked, and chooses a replacement as the upload window does', async () => {
    const gong = sound('Gong');
    expect(gong.hasCover).toBe(true);
    render(<EditSoundModal sound={gong} onClose={vi.fn()} />);
    const current = await screen.findByAltText('Couverture actuelle');
    expect(current.getAttribute('src')).toMatch(/^blob:/);
    fireEvent.click(screen.getByRole('checkbox', { name: 'Retirer l’image actuelle' }));
    expect(screen.queryByAltText('Couverture actuelle')).toBeNull();
    // No raw file control: the chooser is a drop zone that opens a hidden one.
    const input = screen.getByLabelText(/Remplacer ou redécouper l’audio/) as HTMLInputElement;
    expect(input.hidden).toBe(true);
    const open = vi.spyOn(input, 'click').mockImplementation(() => {});
    const zone = screen.getByRole('button', { name: /Remplacer ou redécouper l’audio/ });
    expect(zone).toHaveClass('upload-drop');
    fireEvent.click(zone);
    expect(open).toHaveBeenCalledTimes(1);
    fireEvent.drop(zone, { dataTransfer: { files: [sizedFile('cri.wav', 2_000, 'audio/wav')] } });
    expect(zone).toHaveTextContent('cri.wav');
  });

  it('shows no picture for a sound without a cover', async () => {
    render(<EditSoundModal sound={sound('Ding')} onClose={vi.fn()} />);
    await act(async () => { await new Promise((r) => setTimeout(r, 200)); });
    expect(screen.queryByAltText('Couverture actuelle')).toBeNull();
  });

  it('sends nothing for an untouched sound showing its category’s icon', async () => {
    const gong = sound('Gong');
    expect(gong.emoji).toBeNull();
    const onClose = vi.fn();
    render(<EditSoundModal sound={gong} onClose={onClose} />);
    expect(screen.getByLabelText('Emoji')).toHaveValue('🌙');
    await saveAndClose(onClose);
    expect(await requestLog(dev.base)).toEqual([]);
  });

  it('sends the volume alone to the personal-volume endpoint', async () => {
    const onClose = vi.fn();
    render(<EditSoundModal sound={sound('Fanfare')} onClose={onClose} />);
    fireEvent.change(screen.getByLabelText('Mon volume'), { target: { value: '150' } });
    expect(screen.getByText('150% · uniquement pour moi')).toBeInTheDocument();
    await saveAndClose(onClose);
    const id = sound('Fanfare').id;
    expect(await requestLog(dev.base)).toEqual([`POST /api/sounds/${id}/volume`]);
    expect(sound('Fanfare').volume).toBe(150);
  });

  it('sends the details before the volume, only with what changed', async () => {
    const onClose = vi.fn();
    const fanfare = sound('Fanfare');
    render(<EditSoundModal sound={fanfare} onClose={onClose} />);
    fireEvent.change(screen.getByLabelText('Nom'), { target: { value: ' Fanfare 2 ' } });
    fireEvent.change(screen.getByLabelText('Mon volume'), { target: { value: '40' } });
    await saveAndClose(onClose);
    expect(await requestLog(dev.base)).toEqual([
      `POST /api/sounds/${fanfare.id}/details`,
      `POST /api/sounds/${fanfare.id}/volume`,
    ]);
    expect(dev.server.state.sounds.find((s) => s.id === fanfare.id)).toMatchObject({ name: 'Fanfare 2', emoji: '🎺', tags: ['victoire'] });
  });

  it('sends a new cover alone', async () => {
    const onClose = vi.fn();
    const fanfare = sound('Fanfare');
    render(<EditSoundModal sound={fanfare} onClose={onClose} />);
    await prepareNewCover();
    await saveAndClose(onClose);
    expect(await requestLog(dev.base)).toEqual([`POST /api/sounds/${fanfare.id}/cover`]);
    expect(sound('Fanfare').hasCover).toBe(true);
  });

  it('drops a prepared cover when the current one is to be removed', async () => {
    const onClose = vi.fn();
    const gong = sound('Gong');
    render(<EditSoundModal sound={gong} onClose={onClose} />);
    await prepareNewCover();
    fireEvent.click(screen.getByRole('checkbox', { name: 'Retirer l’image actuelle' }));
    expect(screen.queryByAltText('Aperçu de la couverture cadrée')).toBeNull();
    await saveAndClose(onClose);
    expect(await requestLog(dev.base)).toEqual([`DELETE /api/sounds/${gong.id}/cover`]);
    expect(sound('Gong').hasCover).toBe(false);
  });

  it('converts a video replacement above 25 MiB even with the option off, then sends the audio first', async () => {
    installFakeAudioContext(sineBuffer(1.2, 44_100, 1));
    const onClose = vi.fn();
    const ding = sound('Ding');
    render(<EditSoundModal sound={ding} onClose={onClose} />);
    fireEvent.change(screen.getByLabelText(/Remplacer ou redécouper l’audio/), {
      target: { files: [sizedFile('film.mp4', 30 * MIB, 'video/mp4')] },
    });
    await screen.findByText('0:01.2 sélectionnées');
    const option = screen.getByRole('checkbox', { name: /Convertir la vidéo en MP3/ });
    expect(option).toBeChecked();
    expect(option).toBeDisabled();
    fireEvent.change(screen.getByLabelText('Mon volume'), { target: { value: '90' } });
    await saveAndClose(onClose);
    expect(await requestLog(dev.base)).toEqual([`POST /api/sounds/${ding.id}/audio`, `POST /api/sounds/${ding.id}/volume`]);
    const stored = dev.server.state.sounds.find((s) => s.id === ding.id)!;
    expect(stored).toMatchObject({ filename: 'film.mp3', mime: 'audio/mpeg' });
    expect(stored.duration).toBeCloseTo(1.2, 6);
  });

  it('re-trims the current audio downloaded from the server', async () => {
    installFakeAudioContext(sineBuffer(1.6, 8_000, 1));
    const onClose = vi.fn();
    const gong = sound('Gong');
    render(<EditSoundModal sound={gong} onClose={onClose} />);
    fireEvent.click(screen.getByRole('button', { name: /Découper l’audio actuel/ }));
    await screen.findByText('0:01.6 sélectionnées');
    fireEvent.change(screen.getByLabelText('Début de l’extrait'), { target: { value: '0.5' } });
    await saveAndClose(onClose);
    expect(await requestLog(dev.base)).toEqual([`GET /api/sounds/${gong.id}/file`, `POST /api/sounds/${gong.id}/audio`]);
    const stored = dev.server.state.sounds.find((s) => s.id === gong.id)!;
    expect(stored.filename).toBe('gong-extrait.wav');
    expect(stored.duration).toBeCloseTo(1.1, 6);
  });

  it('refuses a replacement video above 400 MiB when chosen', () => {
    render(<EditSoundModal sound={sound('Ding')} onClose={vi.fn()} />);
    fireEvent.change(screen.getByLabelText(/Remplacer ou redécouper l’audio/), {
      target: { files: [sizedFile('film.mp4', 401 * MIB, 'video/mp4')] },
    });
    expect(toasts()).toEqual(['error: La vidéo source doit faire moins de 400 Mo.']);
    expect(document.querySelector('.trim-editor, .trim-loading')).toBeNull();
  });

  it('stops at the first failure, keeps what was done and stays open', async () => {
    const onClose = vi.fn();
    const fanfare = sound('Fanfare');
    await addFault(dev.base, { method: 'POST', path: `/api/sounds/${fanfare.id}/details`, status: 500 });
    render(<EditSoundModal sound={fanfare} onClose={onClose} />);
    await prepareNewCover();
    fireEvent.change(screen.getByLabelText('Nom'), { target: { value: 'Autre' } });
    fireEvent.change(screen.getByLabelText('Mon volume'), { target: { value: '10' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Enregistrer' })));
    await waitFor(() => expect(toasts()).toHaveLength(2));
    expect(toasts()).toEqual(['error: Le serveur rencontre un problème.', 'error: Le serveur rencontre un problème.']);
    expect(await requestLog(dev.base)).toEqual([
      `POST /api/sounds/${fanfare.id}/cover`,
      `POST /api/sounds/${fanfare.id}/details`,
    ]);
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByLabelText('Nom')).toHaveValue('Autre');
    expect(screen.getByRole('button', { name: 'Enregistrer' })).toBeEnabled();
  });
});
