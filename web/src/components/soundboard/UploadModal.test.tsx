import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeAudioContext, sineBuffer } from '../../services/audio/trim.testkit';
import { useAppStore } from '../../stores/appStore';
import { sizedFile } from './CoverPicker.testkit';
import { UploadModal } from './UploadModal';
import { requestLog, useDevServerSession } from './UploadModal.testkit';

vi.mock('../../services/api/client', async (original) =>
  (await import('./UploadModal.testkit')).routedApiModule(await original()),
);

const MIB = 1024 * 1024;
const dev = useDevServerSession();

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const mp3Bytes = (seed: number, length = 600) =>
  Uint8Array.from({ length }, (_, i) => (i < 2 ? [0xff, 0xfb][i] : (i * 31 + seed) % 256));
const chooser = () => document.querySelector('.upload-drop input[type=file]') as HTMLInputElement;
const choose = (...files: File[]) => fireEvent.change(chooser(), { target: { files } });
const storedByName = (name: string) => dev.server.state.sounds.find((s) => s.name === name);

describe('UploadModal', () => {
  it('sends a single untouched MP3 byte for byte with its decoded length, tags and emoji', async () => {
    installFakeAudioContext(sineBuffer(2.5, 8_000, 2));
    const onClose = vi.fn();
    render(<UploadModal onClose={onClose} />);
    expect(screen.getByText('Déposez un ou plusieurs sons ici')).toBeInTheDocument();
    expect(screen.getByText('Audio : 25 Mo max. · Vidéo MP4 : 400 Mo avant conversion')).toBeInTheDocument();
    const bytes = mp3Bytes(1);
    choose(new File([bytes], 'Cri.final.mp3', { type: 'audio/mpeg' }));
    expect(await screen.findByText('0:02.5 sélectionnées')).toBeInTheDocument();
    expect(screen.getByLabelText('Nom')).toHaveValue('Cri.final');
    fireEvent.change(screen.getByPlaceholderText('meme, drôle, voix'), { target: { value: '  meme , drôle,, voix ' } });
    fireEvent.click(screen.getByRole('button', { name: '🔥' }));
    fireEvent.click(screen.getByRole('button', { name: 'Ajouter le son' }));

    await waitFor(() => expect(onClose).toHaveBeenCalled());
    const stored = storedByName('Cri.final')!;
    expect([...stored.audio]).toEqual([...bytes]);
    expect(stored).toMatchObject({ filename: 'Cri.final.mp3', duration: 2.5, tags: ['meme', 'drôle', 'voix'], emoji: '🔥' });
    expect(await requestLog(dev.base)).toEqual(['POST /api/sounds']);
    const state = useAppStore.getState();
    expect(state.sounds[0]).toMatchObject({ id: stored.id, name: 'Cri.final' });
    expect(state.toasts.map((t) => [t.message, t.kind])).toEqual([['Son ajouté.', 'success']]);
  });

  it('sends a moved selection as a WAV extract', async () => {
    installFakeAudioContext(sineBuffer(3, 8_000, 1));
    const onClose = vi.fn();
    render(<UploadModal onClose={onClose} />);
    choose(new File([mp3Bytes(2)], 'cri.mp3', { type: 'audio/mpeg' }));
    await screen.findByText('0:03.0 sélectionnées');
    fireEvent.change(screen.getByLabelText('Début de l’extrait'), { target: { value: '0.05' } });
    fireEvent.click(screen.getByRole('button', { name: 'Ajouter le son' }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    const stored = storedByName('cri')!;
    expect(stored.filename).toBe('cri-extrait.wav');
    expect(stored.mime).toBe('audio/wav');
    expect(stored.duration).toBeCloseTo(2.95, 10);
    expect(String.fromCharCode(...stored.audio.subarray(0, 4))).toBe('RIFF');
  });

  it('keeps the files sent before a failing one of a batch and says why it stopped', async () => {
    render(<UploadModal onClose={vi.fn()} />);
    choose(
      new File([mp3Bytes(3)], 'un.mp3', { type: 'audio/mpeg' }),
      new File([mp3Bytes(4)], 'deux.mp3', { type: 'audio/mpeg' }),
      new File([], 'trois.mp3', { type: 'audio/mpeg' }),
    );
    expect(screen.getByRole('heading', { name: 'Ajouter 3 sons' })).toBeInTheDocument();
    expect(screen.getByText('3 fichiers prêts')).toBeInTheDocument();
    expect(screen.queryByLabelText('Nom')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Ajouter les 3 sons' }));

    expect(await screen.findByText('Fichier audio vide.')).toHaveClass('form-error');
    expect(await requestLog(dev.base)).toEqual(['POST /api/sounds', 'POST /api/sounds', 'POST /api/sounds']);
    expect(storedByName('un')).toMatchObject({ filename: 'un.mp3' });
    expect(storedByName('deux')).toBeDefined();
    expect(useAppStore.getState().sounds.slice(0, 2).map((s) => s.name)).toEqual(['deux', 'un']);
    // The third upload reported 0 when it failed: (2 + 0) / 3 of the bar.
    expect((document.querySelector('.progress span') as HTMLElement).style.width).toMatch(/^66\.66/);
    expect(document.querySelector('.upload-status')).toHaveTextContent(/^$/);
    expect(screen.getByRole('button', { name: 'Ajouter les 3 sons' })).toBeEnabled();
  });

  it('screens chosen files, counts the ignored ones and fixes the conversion of big videos', async () => {
    installFakeAudioContext(sineBuffer(1, 8_000, 1));
    render(<UploadModal onClose={vi.fn()} />);
    choose(sizedFile('b.flac', MIB), sizedFile('c.mp4', 450 * MIB, 'video/mp4'));
    expect(screen.getByText('b.flac (format non pris en charge) · c.mp4 (taille source supérieure à 400 Mo)')).toBeInTheDocument();
    expect(screen.getByText('Déposez un ou plusieurs sons ici')).toBeInTheDocument();

    choose(sizedFile('a.mp3', MIB, 'audio/mpeg'), sizedFile('big.wav', 30 * MIB, 'audio/wav'), sizedFile('film.mp4', 300 * MIB, 'video/mp4'));
    expect(screen.getByText('1 fichier(s) ignoré(s) : big.wav (taille source supérieure à 25 Mo)')).toBeInTheDocument();
    expect(screen.getByText('2 fichiers prêts')).toBeInTheDocument();
    const option = screen.getByRole('checkbox', { name: /Convertir la vidéo en MP3/ });
    expect(option).toBeChecked();
    expect(option).toBeDisabled();

    fireEvent.click(screen.getByRole('button', { name: 'Retirer film.mp4' }));
    expect(screen.getByRole('heading', { name: 'Ajouter un son' })).toBeInTheDocument();
    expect(screen.getByLabelText('Nom')).toHaveValue('a');
    expect(screen.queryByRole('checkbox', { name: /Convertir la vidéo en MP3/ })).toBeNull();
  });

  it('converts a video to MP3 with the real encoder and never sends the video', async () => {
    installFakeAudioContext(sineBuffer(1.5, 44_100, 2));
    const onClose = vi.fn();
    render(<UploadModal onClose={onClose} />);
    choose(new File([new Uint8Array(64)], 'clip.final.mp4', { type: 'video/mp4' }));
    await screen.findByText('0:01.5 sélectionnées');
    fireEvent.change(screen.getByLabelText('Fin de l’extrait'), { target: { value: '1' } });
    fireEvent.click(screen.getByRole('button', { name: 'Ajouter le son' }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    const stored = storedByName('clip.final')!;
    expect(stored).toMatchObject({ filename: 'clip.final.mp3', mime: 'audio/mpeg', duration: 1 });
    expect(stored.audio[0]).toBe(0xff);
    expect(stored.audio[1] & 0xe0).toBe(0xe0);
  });

  it('takes dropped files, and ignores drops and clicks while sending', async () => {
    installFakeAudioContext(sineBuffer(1, 8_000, 1));
    const onClose = vi.fn();
    render(<UploadModal onClose={onClose} />);
    const zone = document.querySelector('.upload-drop')!;
    fireEvent.drop(zone, { dataTransfer: { files: [new File([mp3Bytes(6)], 'lache.mp3', { type: 'audio/mpeg' })] } });
    await screen.findByText('0:01.0 sélectionnées');
    expect(screen.getByText('lache.mp3')).toBeInTheDocument();
    const click = vi.spyOn(chooser(), 'click');
    fireEvent.click(screen.getByRole('button', { name: 'Ajouter le son' }));
    fireEvent.drop(zone, { dataTransfer: { files: [new File([mp3Bytes(7)], 'autre.mp3')] } });
    expect(screen.queryByText('autre.mp3')).toBeNull();
    fireEvent.click(zone);
    expect(click).not.toHaveBeenCalled();
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(dev.server.state.sounds.some((s) => s.name === 'autre')).toBe(false);
    expect(dev.server.state.sounds.some((s) => s.name === 'lache')).toBe(true);
  });

  it('ignores the frame’s close while sending', async () => {
    installFakeAudioContext(sineBuffer(1, 8_000, 1));
    const onClose = vi.fn();
    render(<UploadModal onClose={onClose} />);
    choose(new File([mp3Bytes(5)], 'x.mp3', { type: 'audio/mpeg' }));
    await screen.findByText('0:01.0 sélectionnées');
    fireEvent.click(screen.getByRole('button', { name: 'Ajouter le son' }));
    expect(screen.getByRole('button', { name: /Préparation du son…|Envoi…|Mise en cache/ })).toBeDisabled();
    fireEvent.click(screen.getByRole('button', { name: 'Fermer' }));
    expect(onClose).not.toHaveBeenCalled();
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
  });
});
