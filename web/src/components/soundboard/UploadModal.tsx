import { FileAudio, Film, Upload, X } from 'lucide-react';
import { type ChangeEvent, type DragEvent, type FormEvent, useRef, useState } from 'react';
import { APP_CONFIG } from '../../config';
import { api } from '../../services/api/client';
import {
  EMPTY_TRIM,
  type TrimSelection,
  baseName,
  convertVideoToMp3,
  isVideoSource,
} from '../../services/audio/trim';
import { describeError } from '../../services/errors';
import { cacheLibrary } from '../../services/sync/sync';
import { useAppStore } from '../../stores/appStore';
import type { UploadMetadata } from '../../types';
import { Button } from '../ui/Button';
import { Modal } from '../ui/Modal';
import { AudioTrimmer } from './AudioTrimmer';
import { CoverPicker } from './CoverPicker';
import { type SoundDetails, SoundDetailsFields, VideoConversionOption } from './UploadModal.fields';
import {
  AUDIO_ACCEPT,
  DEFAULT_EMOJI,
  batchProgress,
  formatSize,
  megabytes,
  needsConversion,
  parseTags,
  prepareSelectedAudio,
  screenUploadFiles,
  selectionMessage,
} from './UploadModal.helpers';
import './UploadModal.css';

export const UPLOAD_FALLBACK = 'Impossible d’envoyer le fichier.';

export function UploadModal({ onClose }: { onClose: () => void }) {
  const categories = useAppStore((s) => s.categories);
  const upsertSound = useAppStore((s) => s.upsertSound);
  const toast = useAppStore((s) => s.toast);

  const [files, setFiles] = useState<File[]>([]);
  const [selection, setSelection] = useState<TrimSelection>(EMPTY_TRIM);
  const [name, setName] = useState('');
  const [details, setDetails] = useState<SoundDetails>({
    emoji: DEFAULT_EMOJI,
    categoryId: null,
    tagsText: '',
    volume: 100,
  });
  const [cover, setCover] = useState<File | null>(null);
  const [convert, setConvert] = useState(true);
  const [progress, setProgress] = useState(0);
  const [status, setStatus] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const chooser = useRef<HTMLInputElement>(null);

  const maxUpload = APP_CONFIG.maxUploadBytes;
  const single = files.length === 1;
  const hasVideo = files.some((file) => isVideoSource(file));
  const conversionForced = files.some((file) => isVideoSource(file) && file.size > maxUpload);
  const canSubmit = files.length > 0 && !busy && (!single || (name.trim() !== '' && selection.duration > 0));

  const choose = (list: File[]) => {
    const result = screenUploadFiles(list, APP_CONFIG);
    if (result.accepted.length === 0) {
      setError(selectionMessage(result));
      return;
    }
    setFiles(result.accepted);
    setConvert(true);
    setSelection(EMPTY_TRIM);
    setName(result.accepted.length === 1 ? baseName(result.accepted[0].name) : '');
    setError(selectionMessage(result));
  };

  const onChosen = (event: ChangeEvent<HTMLInputElement>) => {
    const list = Array.from(event.target.files ?? []);
    event.target.value = '';
    choose(list);
  };

  const onDrop = (event: DragEvent<HTMLDivElement>) => {
    event.preventDefault();
    if (busy) return;
    choose(Array.from(event.dataTransfer.files));
  };

  const remove = (index: number) => {
    const remaining = files.filter((_, i) => i !== index);
    setFiles(remaining);
    setSelection(EMPTY_TRIM);
    if (remaining.length === 1) setName(baseName(remaining[0].name));
  };

  const submit = async (event?: FormEvent) => {
    event?.preventDefault();
    if (!canSubmit) return;
    const count = files.length;
    setBusy(true);
    setError(null);
    setProgress(1);
    try {
      for (let i = 1; i <= count; i += 1) {
        const file = files[i - 1];
        setStatus(single ? 'Préparation du son…' : `Envoi de ${i}/${count} : ${file.name}`);
        let uploadName = baseName(file.name);
        let prepared = file;
        if (single) {
          uploadName = name.trim();
          prepared = await prepareSelectedAudio(file, selection, convert, maxUpload, () =>
            setStatus('Conversion de la vidéo en MP3…'),
          );
        } else if (needsConversion(file, convert, maxUpload)) {
          setStatus(`Conversion MP3 de ${i}/${count} : ${file.name}`);
          prepared = await convertVideoToMp3(file);
        }
        if (prepared.size > maxUpload) {
          throw new Error(`${uploadName} dépasse ${megabytes(maxUpload)} Mo après préparation.`);
        }
        const { emoji, categoryId, tagsText, volume } = details;
        const metadata: UploadMetadata = { name: uploadName, categoryId, tags: parseTags(tagsText), volume, emoji };
        if (single) metadata.duration = selection.end - selection.start;
        let sound = await api.uploadSound(prepared, metadata, (value) => setProgress(batchProgress(i, count, value)));
        if (single && cover) sound = await api.replaceSoundCover(sound.id, cover);
        setStatus(`Mise en cache de ${uploadName}…`);
        const [cached] = await cacheLibrary([sound]);
        upsertSound(cached ?? sound);
        setProgress((i / count) * 100);
      }
      toast(count > 1 ? `${count} sons ajoutés.` : 'Son ajouté.', 'success');
      onClose();
    } catch (failure) {
      setError(describeError(failure, UPLOAD_FALLBACK));
      setStatus('');
      setBusy(false);
    }
  };

  const title = files.length > 1 ? `Ajouter ${files.length} sons` : 'Ajouter un son';
  const submitLabel = busy ? status || 'Envoi…' : files.length > 1 ? `Ajouter les ${files.length} sons` : 'Ajouter le son';

  return (
    <Modal title={title} onClose={() => !busy && onClose()} wide>
      <form className="upload-form" onSubmit={submit}>
        <div
          className="upload-drop"
          role="button"
          tabIndex={0}
          aria-disabled={busy}
          onClick={() => !busy && chooser.current?.click()}
          onKeyDown={(e) => {
            if (!busy && (e.key === 'Enter' || e.key === ' ')) {
              e.preventDefault();
              chooser.current?.click();
            }
          }}
          onDragOver={(e) => e.preventDefault()}
          onDrop={onDrop}
        >
          <Upload size={26} aria-hidden />
          {files.length === 0 && (
            <>
              <strong>Déposez un ou plusieurs sons ici</strong>
              <span>
                Audio : {megabytes(maxUpload)} Mo max. · Vidéo MP4 : {megabytes(APP_CONFIG.maxSourceVideoBytes)} Mo avant
                conversion
              </span>
            </>
          )}
          {single && (
            <>
              <strong>{files[0].name}</strong>
              <span>{formatSize(files[0].size)}</span>
            </>
          )}
          {files.length > 1 && (
            <>
              <strong>{files.length} fichiers prêts</strong>
              <span>Cliquez pour modifier la sélection</span>
            </>
          )}
          <input ref={chooser} type="file" multiple accept={AUDIO_ACCEPT} hidden onChange={onChosen} />
        </div>

        {files.length > 1 && (
          <ul className="upload-queue">
            {files.map((file, index) => (
              <li key={`${index}-${file.name}`}>
                {isVideoSource(file) ? <Film size={16} aria-hidden /> : <FileAudio size={16} aria-hidden />}
                <span>{baseName(file.name)}</span>
                <small>{formatSize(file.size)}</small>
                <button
                  type="button"
                  className="icon-button"
                  aria-label={`Retirer ${file.name}`}
                  disabled={busy}
                  onClick={() => remove(index)}
                >
                  <X size={16} aria-hidden />
                </button>
              </li>
            ))}
          </ul>
        )}

        {single && <AudioTrimmer file={files[0]} onChange={setSelection} />}

        {hasVideo && (
          <VideoConversionOption checked={convert} forced={conversionForced} onChange={setConvert}>
            Recommandé pour économiser le stockage. Obligatoire au-delà de {megabytes(maxUpload)} Mo ; seule la piste
            audio finale sera envoyée.
          </VideoConversionOption>
        )}

        {files.length > 0 && (
          <div className="form-grid">
            {single && (
              <label>
                <span>Nom</span>
                <input value={name} maxLength={100} onChange={(e) => setName(e.target.value)} />
              </label>
            )}
            <SoundDetailsFields
              categories={categories}
              value={details}
              onChange={setDetails}
              tagsNote="(appliqués à tous les fichiers)"
              volumeLabel="Volume par défaut"
              volumeSuffix="%"
            />
            {single && (
              <CoverPicker value={cover} disabled={busy} onChange={setCover} onError={(message) => setError(message)} />
            )}
          </div>
        )}

        {progress > 0 && (
          <>
            <div className="progress" role="progressbar" aria-valuenow={Math.round(progress)} aria-valuemin={0} aria-valuemax={100}>
              <span style={{ width: `${progress}%` }} />
            </div>
            <p className="upload-status">{status}</p>
          </>
        )}

        {error && <p className="form-error">{error}</p>}
        <div className="modal-actions">
          <Button variant="secondary" onClick={onClose} disabled={busy}>
            Annuler
          </Button>
          <Button type="submit" disabled={!canSubmit}>
            {submitLabel}
          </Button>
        </div>
      </form>
    </Modal>
  );
}

export default UploadModal;
