import { Pause, Play, Scissors } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { type TrimSelection, decodeAudioFile, formatAudioTime, UNPREPARED_MESSAGE } from '../../services/audio/trim';
import './AudioTrimmer.css';

export const WAVEFORM_BARS = 72;
export const MIN_SELECTION_SECONDS = 0.1;
export const SLIDER_STEP_SECONDS = 0.05;
export const PREVIEW_FAILURE_MESSAGE = UNPREPARED_MESSAGE;

// Bar heights (percent of the strip) from the first channel: the peak of each of `bars` equal blocks; samples
// after the last whole block are not shown.
export function computeWaveform(samples: Float32Array, bars: number = WAVEFORM_BARS): number[] {
  const block = Math.max(1, Math.floor(samples.length / bars));
  const heights: number[] = [];
  for (let b = 0; b < bars; b += 1) {
    const end = Math.min(samples.length, (b + 1) * block);
    let peak = 0;
    for (let i = b * block; i < end; i += 1) {
      const value = Math.abs(samples[i]);
      if (value > peak) peak = value;
    }
    heights.push(Math.max(8, Math.round(peak * 100)));
  }
  return heights;
}

// The end slider moves in steps from 0, so its last step usually falls short of a duration that is not a whole
// number of steps: a value within one step of the end means the end itself (otherwise a selection dragged fully
// to the right would still count as cut, and be sent as a WAV extract instead of the file itself).
export function endSliderValue(value: number, duration: number): number {
  return value > duration - SLIDER_STEP_SECONDS ? duration : value;
}

// The one rule every slider change goes through: at least 0.1 s selected unless the file is shorter.
export function clampTrimSelection(duration: number, start: number, end: number): { start: number; end: number } {
  const nextStart = Math.max(0, Math.min(start, duration - MIN_SELECTION_SECONDS));
  const nextEnd = Math.min(duration, Math.max(end, nextStart + MIN_SELECTION_SECONDS));
  return { start: nextStart, end: nextEnd };
}

interface TrimSliderProps {
  label: string;
  accessibleName: string;
  value: number;
  duration: number;
  onChange: (value: number) => void;
}

function TrimSlider({ label, accessibleName, value, duration, onChange }: TrimSliderProps) {
  return (
    <label className="trim-control">
      <span>
        {label} <strong>{formatAudioTime(value)}</strong>
      </span>
      <input
        type="range"
        min={0}
        max={duration}
        step={SLIDER_STEP_SECONDS}
        value={value}
        aria-label={accessibleName}
        onChange={(event) => onChange(Number(event.target.value))}
      />
    </label>
  );
}

interface Preview {
  context: AudioContext;
  source: AudioBufferSourceNode;
}

export interface AudioTrimmerProps {
  file: File;
  // Called with every selection set; keep its identity across renders (each identity change decodes again).
  onChange: (selection: TrimSelection) => void;
}

export function AudioTrimmer({ file, onChange }: AudioTrimmerProps) {
  const [buffer, setBuffer] = useState<AudioBuffer | null>(null);
  const [start, setStart] = useState(0);
  const [end, setEnd] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [playing, setPlaying] = useState(false);
  const preview = useRef<Preview | null>(null);

  const stopPreview = useCallback(() => {
    const current = preview.current;
    if (!current) return;
    preview.current = null;
    try {
      current.source.stop();
    } catch {
      // already ended
    }
    void current.context.close().catch(() => {});
    setPlaying(false);
  }, []);

  useEffect(() => {
    let cancelled = false;
    setBuffer(null);
    setStart(0);
    setEnd(0);
    setError(null);
    stopPreview();
    decodeAudioFile(file).then(
      (decoded) => {
        if (cancelled) return;
        setBuffer(decoded);
        setEnd(decoded.duration);
        onChange({ start: 0, end: decoded.duration, duration: decoded.duration });
      },
      () => {
        if (!cancelled) setError(PREVIEW_FAILURE_MESSAGE);
      },
    );
    return () => {
      cancelled = true;
      stopPreview();
    };
  }, [file, onChange, stopPreview]);

  const bars = useMemo(() => (buffer ? computeWaveform(buffer.getChannelData(0)) : []), [buffer]);

  if (error) return <p className="form-error">{error}</p>;
  if (!buffer) return <p className="trim-loading">Analyse du son…</p>;

  const duration = buffer.duration;
  const apply = (nextStart: number, nextEnd: number) => {
    const next = clampTrimSelection(duration, nextStart, nextEnd);
    setStart(next.start);
    setEnd(next.end);
    onChange({ ...next, duration });
  };

  const togglePreview = () => {
    if (preview.current) {
      stopPreview();
      return;
    }
    const context = new AudioContext();
    const source = context.createBufferSource();
    source.buffer = buffer;
    source.connect(context.destination);
    const current: Preview = { context, source };
    source.onended = () => {
      if (preview.current !== current) return;
      preview.current = null;
      setPlaying(false);
      void context.close().catch(() => {});
    };
    preview.current = current;
    source.start(0, start, end - start);
    setPlaying(true);
  };

  const from = (start / duration) * 100;
  const to = (end / duration) * 100;
  return (
    <section className="trim-editor">
      <div className="trim-title">
        <span>
          <Scissors size={16} aria-hidden /> Découper le son
        </span>
        <strong>{formatAudioTime(end - start)} sélectionnées</strong>
      </div>
      <div className="waveform" aria-hidden>
        {bars.map((height, i) => {
          const position = (i / Math.max(1, WAVEFORM_BARS - 1)) * 100;
          const selected = position >= from && position <= to;
          return <i key={i} className={selected ? 'selected' : undefined} style={{ height: `${height}%` }} />;
        })}
      </div>
      <TrimSlider
        label="Début"
        accessibleName="Début de l’extrait"
        value={start}
        duration={duration}
        onChange={(value) => apply(value, end)}
      />
      <TrimSlider
        label="Fin"
        accessibleName="Fin de l’extrait"
        value={end}
        duration={duration}
        onChange={(value) => apply(start, endSliderValue(value, duration))}
      />
      <button type="button" className="button button-secondary trim-preview" onClick={togglePreview}>
        {playing ? <Pause size={16} aria-hidden /> : <Play size={16} aria-hidden />}
        {playing ? 'Arrêter' : 'Écouter l’extrait'}
      </button>
    </section>
  );
}

export default AudioTrimmer;
