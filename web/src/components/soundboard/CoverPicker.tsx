import { ImagePlus, Trash2 } from 'lucide-react';
import { type ChangeEvent, useRef, useState } from 'react';
import { MAX_SOURCE_BYTES } from '../../services/images/cover';
import { CoverCropEditor, useObjectUrl } from './CoverCropEditor';

export { clampCrop } from '../../services/images/cover';
export { CoverCropEditor, useObjectUrl } from './CoverCropEditor';

export const COVER_ACCEPT = 'image/*,.avif,.bmp,.heic,.heif,.tif,.tiff';
export const SOURCE_TOO_LARGE_MESSAGE = 'L’image source doit faire moins de 30 Mo.';
export const LOAD_EXISTING_FAILURE_MESSAGE = 'Impossible de charger l’image actuelle.';

export interface CoverPickerProps {
  // The prepared cover, owned by the caller.
  value: File | null;
  // The sound's cover as it stands (an address), shown while no new cover is chosen.
  current?: string | null;
  disabled?: boolean;
  // Fetches the sound's current cover for re-framing.
  loadExisting?: () => Promise<File>;
  onChange: (prepared: File | null) => void;
  onError: (message: string) => void;
}

export function CoverPicker({ value, current = null, disabled = false, loadExisting, onChange, onError }: CoverPickerProps) {
  const [editing, setEditing] = useState<File | null>(null);
  const [loadingExisting, setLoadingExisting] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const previewUrl = useObjectUrl(value);

  const frame = (file: File) => {
    if (file.size > MAX_SOURCE_BYTES) {
      onError(SOURCE_TOO_LARGE_MESSAGE);
      return;
    }
    setEditing(file);
  };

  const openChooser = () => input.current?.click();

  const onChosen = (event: ChangeEvent<HTMLInputElement>) => {
    const file = event.target.files?.[0];
    // Emptied so that choosing the same file again is noticed.
    event.target.value = '';
    if (file) frame(file);
  };

  const reframeExisting = async () => {
    if (!loadExisting) return;
    setLoadingExisting(true);
    try {
      frame(await loadExisting());
    } catch {
      onError(LOAD_EXISTING_FAILURE_MESSAGE);
    } finally {
      setLoadingExisting(false);
    }
  };

  let mainLabel: string;
  let mainAction: () => void;
  if (loadingExisting) {
    mainLabel = 'Chargement…';
    mainAction = () => {};
  } else if (value) {
    mainLabel = 'Ajuster à nouveau';
    mainAction = () => frame(value);
  } else if (loadExisting) {
    mainLabel = 'Recadrer l’image actuelle';
    mainAction = () => void reframeExisting();
  } else {
    mainLabel = 'Choisir et cadrer';
    mainAction = openChooser;
  }

  return (
    <div className="cover-picker">
      <div className="cover-picker-copy">
        <strong>Image de couverture</strong>
        <span>Facultatif · cadrage et optimisation automatiques</span>
      </div>
      {previewUrl ? (
        <img src={previewUrl} alt="Aperçu de la couverture cadrée" />
      ) : current ? (
        <img src={current} alt="Couverture actuelle" />
      ) : (
        <div className="cover-picker-placeholder" aria-hidden>
          <ImagePlus size={22} />
        </div>
      )}
      <div className="cover-picker-control">
        <button
          type="button"
          className="button button-secondary"
          onClick={mainAction}
          disabled={disabled || loadingExisting}
        >
          <ImagePlus size={16} aria-hidden /> {mainLabel}
        </button>
        {(value || loadExisting) && (
          <button
            type="button"
            className="button button-ghost"
            onClick={openChooser}
            disabled={disabled || loadingExisting}
          >
            Choisir une autre image
          </button>
        )}
        {value && (
          <button
            type="button"
            className="button button-ghost"
            disabled={disabled}
            onClick={() => {
              setEditing(null);
              onChange(null);
            }}
          >
            <Trash2 size={15} aria-hidden /> Retirer
          </button>
        )}
      </div>
      <input ref={input} type="file" accept={COVER_ACCEPT} hidden onChange={onChosen} />
      {editing && (
        <CoverCropEditor
          source={editing}
          onCancel={() => setEditing(null)}
          onConfirm={(prepared) => {
            onChange(prepared);
            setEditing(null);
          }}
        />
      )}
    </div>
  );
}

export default CoverPicker;
