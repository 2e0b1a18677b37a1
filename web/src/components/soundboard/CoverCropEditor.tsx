import { Move, RotateCcw, X, ZoomIn } from 'lucide-react';
import { type PointerEvent as ReactPointerEvent, useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import {
  type CoverCrop,
  DEFAULT_COVER_CROP,
  PREVIEW_HEIGHT,
  PREVIEW_WIDTH,
  calculateCoverDraw,
  clampCrop,
  prepareCoverImage,
} from '../../services/images/cover';
import { useDialogFocus } from '../ui/dialogFocus';
import './CoverPicker.css';

export const DISPLAY_FAILURE_MESSAGE = 'Cette image ne peut pas être affichée sur cet ordinateur.';
export const PREPARE_FAILURE_MESSAGE = 'La préparation de l’image a échoué.';
const GUIDE_COLOUR = 'rgba(255, 255, 255, 0.38)';

// An object URL for the blob while it is shown; revoked when the blob changes or the component goes.
export function useObjectUrl(blob: Blob | null | undefined): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (!blob) {
      setUrl(null);
      return undefined;
    }
    const next = URL.createObjectURL(blob);
    setUrl(next);
    return () => URL.revokeObjectURL(next);
  }, [blob]);
  return url;
}

interface Drag {
  pointerId: number;
  x: number;
  y: number;
  crop: CoverCrop;
}

export interface CoverCropEditorProps {
  source: File;
  onCancel: () => void;
  onConfirm: (prepared: File) => void;
}

// Pan (drag) and zoom a picture in a 16:9 frame, then render the framed area as the prepared cover.
export function CoverCropEditor({ source, onCancel, onConfirm }: CoverCropEditorProps) {
  const url = useObjectUrl(source);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [image, setImage] = useState<HTMLImageElement | null>(null);
  const [crop, setCrop] = useState<CoverCrop>(DEFAULT_COVER_CROP);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const drag = useRef<Drag | null>(null);
  const dialog = useRef<HTMLDivElement>(null);
  useDialogFocus(dialog);

  useEffect(() => {
    setImage(null);
    if (!url) return undefined;
    let current = true;
    const element = new Image();
    element.onload = () => {
      if (!current) return;
      setImage(element);
      setCrop(DEFAULT_COVER_CROP);
      setError(null);
    };
    element.onerror = () => {
      if (current) setError(DISPLAY_FAILURE_MESSAGE);
    };
    element.src = url;
    return () => {
      current = false;
    };
  }, [url]);

  useEffect(() => {
    const context = canvasRef.current?.getContext('2d');
    if (!context || !image) return;
    context.clearRect(0, 0, PREVIEW_WIDTH, PREVIEW_HEIGHT);
    context.imageSmoothingEnabled = true;
    context.imageSmoothingQuality = 'high';
    const rect = calculateCoverDraw(image.naturalWidth, image.naturalHeight, PREVIEW_WIDTH, PREVIEW_HEIGHT, crop);
    context.drawImage(image, rect.x, rect.y, rect.width, rect.height);
    context.fillStyle = GUIDE_COLOUR;
    for (const x of [PREVIEW_WIDTH / 3, (PREVIEW_WIDTH * 2) / 3]) context.fillRect(x, 0, 1, PREVIEW_HEIGHT);
    for (const y of [PREVIEW_HEIGHT / 3, (PREVIEW_HEIGHT * 2) / 3]) context.fillRect(0, y, PREVIEW_WIDTH, 1);
  }, [image, crop]);

  const clampFor = (next: CoverCrop) => (image ? clampCrop(next, image.naturalWidth, image.naturalHeight) : next);

  const onPointerDown = (event: ReactPointerEvent<HTMLCanvasElement>) => {
    if (!image || busy) return;
    event.currentTarget.setPointerCapture?.(event.pointerId);
    drag.current = { pointerId: event.pointerId, x: event.clientX, y: event.clientY, crop };
  };

  const onPointerMove = (event: ReactPointerEvent<HTMLCanvasElement>) => {
    const start = drag.current;
    if (!start || start.pointerId !== event.pointerId) return;
    // Divide by the displayed size: the canvas may be shown smaller than 480 × 270 in a narrow window.
    const box = event.currentTarget.getBoundingClientRect();
    const width = box.width || PREVIEW_WIDTH;
    const height = box.height || PREVIEW_HEIGHT;
    setCrop(
      clampFor({
        zoom: start.crop.zoom,
        offsetX: start.crop.offsetX + (event.clientX - start.x) / width,
        offsetY: start.crop.offsetY + (event.clientY - start.y) / height,
      }),
    );
  };

  const endDrag = (event: ReactPointerEvent<HTMLCanvasElement>) => {
    if (drag.current?.pointerId !== event.pointerId) return;
    drag.current = null;
    if (event.currentTarget.hasPointerCapture?.(event.pointerId)) {
      event.currentTarget.releasePointerCapture(event.pointerId);
    }
  };

  const confirm = async () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      const prepared = await prepareCoverImage(source, crop);
      onConfirm(prepared);
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : PREPARE_FAILURE_MESSAGE);
    } finally {
      setBusy(false);
    }
  };

  return createPortal(
    <div className="cover-crop-backdrop">
      <div ref={dialog} className="cover-crop-modal" role="dialog" aria-modal="true" aria-label="Cadrer l’image">
        <header>
          <div>
            <h2>Cadrer l’image</h2>
            <p>Déplacez l’image et zoomez pour choisir la zone visible.</p>
          </div>
          <button type="button" className="icon-button" aria-label="Fermer" onClick={onCancel} disabled={busy}>
            <X size={18} aria-hidden />
          </button>
        </header>
        <div className="cover-crop-stage">
          <canvas
            ref={canvasRef}
            width={PREVIEW_WIDTH}
            height={PREVIEW_HEIGHT}
            onPointerDown={onPointerDown}
            onPointerMove={onPointerMove}
            onPointerUp={endDrag}
            onPointerCancel={endDrag}
          />
          {!image && <div className="cover-crop-loading">Chargement de l’image…</div>}
          <span className="cover-crop-move-hint">
            <Move size={14} aria-hidden /> Faites glisser l’image
          </span>
        </div>
        <div className="cover-crop-zoom">
          <label>
            <ZoomIn size={16} aria-hidden />
            <span>Zoom</span>
            <input
              type="range"
              min={1}
              max={4}
              step={0.01}
              value={crop.zoom}
              aria-label="Zoom"
              disabled={busy || !image}
              onChange={(event) => setCrop((current) => clampFor({ ...current, zoom: Number(event.target.value) }))}
            />
            <strong>{Math.round(crop.zoom * 100)}%</strong>
          </label>
          <button
            type="button"
            className="button button-ghost cover-crop-reset"
            disabled={busy || !image}
            onClick={() => setCrop(DEFAULT_COVER_CROP)}
          >
            <RotateCcw size={15} aria-hidden /> Recentrer
          </button>
        </div>
        {error && <p className="form-error">{error}</p>}
        <div className="modal-actions">
          <button type="button" className="button button-secondary" onClick={onCancel} disabled={busy}>
            Annuler
          </button>
          <button type="button" className="button button-primary" onClick={confirm} disabled={busy}>
            {busy ? 'Préparation…' : 'Valider le cadrage'}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}

export default CoverCropEditor;
