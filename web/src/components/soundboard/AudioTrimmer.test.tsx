import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import {
  FakeAudioBuffer,
  ensureBlobArrayBuffer,
  installFakeAudioContext,
  sineBuffer,
} from '../../services/audio/trim.testkit';
import { AudioTrimmer, clampTrimSelection, computeWaveform, endSliderValue } from './AudioTrimmer';

beforeAll(ensureBlobArrayBuffer);
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const audioFile = (name = 'a.wav') => new File([new Uint8Array(8)], name, { type: 'audio/wav' });

describe('trim rules', () => {
  it.each([
    ['start dragged past the end pushes the end', 10, 6, 5, 6, 6.1],
    ['start near the end of the file is held', 10, 9.97, 10, 9.9, 10],
    ['end dragged before the start is held after it', 10, 4, 2, 4, 4.1],
    ['negative start', 10, -1, 5, 0, 5],
    ['end past the file', 10, 0, 12, 0, 10],
    ['file shorter than the minimum', 0.05, 0, 0.05, 0, 0.05],
  ])('%s', (_label, duration, start, end, expectedStart, expectedEnd) => {
    const next = clampTrimSelection(duration, start, end);
    expect(next.start).toBeCloseTo(expectedStart, 10);
    expect(next.end).toBeCloseTo(expectedEnd, 10);
  });

  it('takes the end slider’s last step short of the end as the end itself', () => {
    expect(endSliderValue(2.3, 2.345)).toBe(2.345);
    expect(endSliderValue(2.25, 2.345)).toBe(2.25);
    expect(endSliderValue(9.95, 10)).toBe(9.95);
    expect(endSliderValue(10, 10)).toBe(10);
  });

  it('draws 72 bars of block peaks, at least 8 % high', () => {
    const samples = new Float32Array(72 * 10 + 5);
    samples[0] = -0.5;
    samples[15] = 0.02;
    samples[72 * 10 + 2] = 1; // after the last whole block: not shown
    const bars = computeWaveform(samples);
    expect(bars).toHaveLength(72);
    expect(bars.slice(0, 3)).toEqual([50, 8, 8]);
    expect(Math.max(...bars)).toBe(50);
    expect(computeWaveform(new Float32Array([0.3, 0.9]))).toEqual([30, 90, ...Array(70).fill(8)]);
  });
});

describe('AudioTrimmer', () => {
  it('reports the whole file once decoded and drives the selection through the sliders', async () => {
    installFakeAudioContext(sineBuffer(10, 8_000, 1));
    const onChange = vi.fn();
    render(<AudioTrimmer file={audioFile()} onChange={onChange} />);
    expect(screen.getByText('Analyse du son…')).toHaveClass('trim-loading');
    expect(await screen.findByText('0:10.0 sélectionnées')).toBeInTheDocument();
    expect(onChange).toHaveBeenLastCalledWith({ start: 0, end: 10, duration: 10 });
    const bars = document.querySelectorAll('.waveform i');
    expect(bars).toHaveLength(72);
    expect(document.querySelectorAll('.waveform i.selected')).toHaveLength(72);

    fireEvent.change(screen.getByLabelText('Fin de l’extrait'), { target: { value: '5' } });
    expect(onChange).toHaveBeenLastCalledWith({ start: 0, end: 5, duration: 10 });
    fireEvent.change(screen.getByLabelText('Début de l’extrait'), { target: { value: '7' } });
    const last = onChange.mock.lastCall![0];
    expect(last.start).toBe(7);
    expect(last.end).toBeCloseTo(7.1, 10);
    expect(screen.getByText('0:00.1 sélectionnées')).toBeInTheDocument();
    // Bars between 70 % and 71 % of the strip: 71·0.70 ≤ i ≤ 71·0.71 gives bar 50 alone.
    expect([...bars].map((b, i) => (b.classList.contains('selected') ? i : -1)).filter((i) => i >= 0)).toEqual([50]);
  });

  it('shows only the failure line and never reports a selection for an undecodable file', async () => {
    installFakeAudioContext(new Error('EncodingError'));
    const onChange = vi.fn();
    render(<AudioTrimmer file={audioFile()} onChange={onChange} />);
    expect(await screen.findByText('Impossible de préparer l’aperçu de ce fichier.')).toHaveClass('form-error');
    expect(document.querySelector('.trim-editor')).toBeNull();
    expect(onChange).not.toHaveBeenCalled();
  });

  it('ignores a decoding result that arrives after the file changed', async () => {
    let releaseFirst!: (b: FakeAudioBuffer) => void;
    const ctx = installFakeAudioContext(() => new Promise((resolve) => (releaseFirst = resolve)));
    const onChange = vi.fn();
    const { rerender } = render(<AudioTrimmer file={audioFile('first.wav')} onChange={onChange} />);
    await vi.waitFor(() => expect(releaseFirst).toBeDefined());
    ctx.next = sineBuffer(3, 8_000, 1);
    rerender(<AudioTrimmer file={audioFile('second.wav')} onChange={onChange} />);
    expect(await screen.findByText('0:03.0 sélectionnées')).toBeInTheDocument();
    await act(async () => releaseFirst(sineBuffer(20, 8_000, 1)));
    expect(onChange.mock.calls).toEqual([[{ start: 0, end: 3, duration: 3 }]]);
    expect(screen.getByText('0:03.0 sélectionnées')).toBeInTheDocument();
  });

  it('previews the selection on its own audio context and stops it', async () => {
    const ctx = installFakeAudioContext(sineBuffer(10, 8_000, 2));
    render(<AudioTrimmer file={audioFile()} onChange={vi.fn()} />);
    await screen.findByText('0:10.0 sélectionnées');
    fireEvent.change(screen.getByLabelText('Début de l’extrait'), { target: { value: '2' } });
    fireEvent.change(screen.getByLabelText('Fin de l’extrait'), { target: { value: '6' } });
    const decodes = ctx.created;

    fireEvent.click(screen.getByRole('button', { name: 'Écouter l’extrait' }));
    expect(ctx.created).toBe(decodes + 1);
    const [source] = ctx.sources;
    expect(source.connect).toHaveBeenCalledWith({ kind: 'destination' });
    expect(source.start).toHaveBeenCalledWith(0, 2, 4);

    fireEvent.click(screen.getByRole('button', { name: 'Arrêter' }));
    expect(source.stop).toHaveBeenCalled();
    expect(await screen.findByRole('button', { name: 'Écouter l’extrait' })).toBeInTheDocument();
    await vi.waitFor(() => expect(ctx.closed).toBe(ctx.created));

    // A preview that ends by itself gives the button back and closes its context.
    fireEvent.click(screen.getByRole('button', { name: 'Écouter l’extrait' }));
    await act(async () => ctx.sources[1].onended?.());
    expect(screen.getByRole('button', { name: 'Écouter l’extrait' })).toBeInTheDocument();
    await vi.waitFor(() => expect(ctx.closed).toBe(ctx.created));
  });

  it('stops the preview when the trimmer goes away', async () => {
    const ctx = installFakeAudioContext(sineBuffer(2, 8_000, 1));
    const { unmount } = render(<AudioTrimmer file={audioFile()} onChange={vi.fn()} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Écouter l’extrait' }));
    unmount();
    expect(ctx.sources[0].stop).toHaveBeenCalled();
    await vi.waitFor(() => expect(ctx.closed).toBe(ctx.created));
  });
});
