import { Scissors, Upload } from 'lucide-react';
import { type ChangeEvent, type DragEvent, type FormEvent, useRef, useState } from 'react';
import { APP_CONFIG } from '../../config';
import { api } from '../../services/api/client';
import { EMPTY_TRIM, type TrimSelection, isVideoSource } from '../../services/audio/trim';
import { describeError } from '../../services/errors';
import { useAppStore } from '../../stores/appStore';
import type { Sound } from '../../types';
import { Button } from '../ui/Button';
import { Modal } from '../ui/Modal';
import { AudioTrimmer } from './AudioTrimmer';
import { CoverPicker } from './CoverPicker';
import { useCoverUrl } from './SoundArtwork';
import { buildDetailsChange, initialEmoji } from './EditSoundModal.helpers';
import { type SoundDetails, SoundDetailsFields, VideoConversionOption } from './UploadModal.fields';
import { AUDIO_ACCEPT, formatSize, megabytes, prepareSelectedAudio } from './UploadModal.helpers';
import './UploadModal.css';

export const SAVE_FALLBACK = 'Impossible d’enregistrer ce son.';
export const CURRENT_AUDIO_FALLBACK = 'Impossible de télécharger l’audio actuel.';
export const REPLACEMENT_TOO_LARGE = 'Le nouvel extrait dépasse la taille maximale.';
export const SOURCE_VIDEO_TOO_LARGE = 'La vidéo source doit faire moins de 400 Mo.';

export function EditSoundModal({ sound, onClose }: { sound: Sound; onClose: () => void }) {
  const categories = useAppStore((s) => s.categories);
  const toast = useAppStore((s) => s.toast);
  const editSound = useAppStore((s) => s.editSound);
  const replaceSoundAudio = useAppStore((s) => s.replaceSoundAudio);
  const replaceSoundCover = useAppStore((s) => s.replaceSoundCover);
  const removeSoundCover = useAppStore((s) => s.removeSoundCover);

  const [startingEmoji] = useState(() => initialEmoji(sound));
  const [name, setName] = useState(sound.name);
  const [details, setDetails] = useState<SoundDetails>(() => ({
    emoji: startingEmoji,
    categoryId: sound.categoryId,
    tagsText: sound.tags.join(', '),
    volume: sound.volume,
  }));
  const { emoji, categoryId, tagsText, volume } = details;
  const [cover, setCover] = useState<File | null>(null);
  const [removeCover, setRemoveCover] = useState(false);
  const [busy, setBusy] = useState(false);
  const [replacement, setReplacement] = useState<File | null>(null);
  const [convert, setConvert] = useState(true);
  const [selection, setSelection] = useState<TrimSelection>(EMPTY_TRIM);
  const [loadingCurrent, setLoadingCurrent] = useState(false);
  const replacementChooser = useRef<HTMLInputElement>(null);
  const currentCover = useCoverUrl(sound);

  const maxUpload = APP_CONFIG.maxUploadBytes;
  const replacementIsVideo = replacement !== null && isVideoSource(replacement);
  const canSave = !busy && name.trim() !== '' && (!replacement || selection.duration > 0);

  const takeReplacement = (file: File) => {
    setReplacement(file);
    setConvert(true);
    setSelection(EMPTY_TRIM);
  };

  const onReplacementChosen = (event: ChangeEvent<HTMLInputElement>) => chooseReplacement(event.target.files?.[0]);

  const onReplacementDropped = (event: DragEvent<HTMLDivElement>) => {
    event.preventDefault();
    if (!busy) chooseReplacement(event.dataTransfer.files?.[0]);
  };

  const openReplacementChooser = () => {
    if (!busy) replacementChooser.current?.click();
  };

  const chooseReplacement = (file: File | undefined) => {
    if (!file) {
      setReplacement(null);
      return;
    }
    if (isVideoSource(file) && file.size > APP_CONFIG.maxSourceVideoBytes) {
      toast(SOURCE_VIDEO_TOO_LARGE, 'error');
      setReplacement(null);
      return;
    }
    takeReplacement(file);
  };

  const loadCurrentAudio = async () => {
    setLoadingCurrent(true);
    try {
      const blob = await api.downloadSound(sound.id);
      takeReplacement(new File([blob], sound.filename, { type: blob.type || 'application/octet-stream' }));
    } catch (failure) {
      toast(describeError(failure, CURRENT_AUDIO_FALLBACK), 'error');
    } finally {
      setLoadingCurrent(false);
    }
  };

  const loadExistingCover = sound.hasCover
    ? async () => {
        const blob = await api.downloadCover(sound.id);
        return new File([blob], `${sound.name}-couverture.webp`, { type: blob.type || 'image/webp' });
      }
    : undefined;

  const save = async (event?: FormEvent) => {
    event?.preventDefault();
    if (!canSave) return;
    setBusy(true);
    const details = buildDetailsChange(sound, { name, categoryId, tagsText, emoji }, startingEmoji);
    try {
      if (replacement) {
        const file = await prepareSelectedAudio(replacement, selection, convert, maxUpload);
        if (file.size > maxUpload) throw new Error(REPLACEMENT_TOO_LARGE);
        await replaceSoundAudio(sound.id, file, selection.end - selection.start, true);
      }
      if (cover) await replaceSoundCover(sound.id, cover, true);
      else if (removeCover && sound.hasCover) await removeSoundCover(sound.id, true);
      if (Object.keys(details).length > 0) await editSound(sound.id, details, true);
      if (volume !== sound.volume) await editSound(sound.id, { volume }, true);
      toast('Son enregistré.', 'success');
      onClose();
    } catch (failure) {
      toast(describeError(failure, SAVE_FALLBACK), 'error');
      setBusy(false);
    }
  };

  return (
    <Modal title="Modifier le son" onClose={() => !busy && onClose()} wide>
      <form className="edit-form" onSubmit={save}>
        <div className="form-grid">
          <label className="full">
            <span>Nom</span>
            <input value={name} required maxLength={100} onChange={(e) => setName(e.target.value)} />
          </label>
          <SoundDetailsFields
            categories={categories}
            value={details}
            onChange={setDetails}
            tagsNote="(séparés par des virgules)"
            volumeLabel="Mon volume"
            volumeSuffix="% · uniquement pour moi"
          />
          <CoverPicker
            value={cover}
            current={removeCover ? null : currentCover}
            disabled={busy}
            loadExisting={loadExistingCover}
            onChange={(file) => {
              setCover(file);
              if (file) setRemoveCover(false);
            }}
            onError={(message) => toast(message, 'error')}
          />
          {sound.hasCover && (
            <label className="remove-cover">
              <input
                type="checkbox"
                checked={removeCover}
                onChange={(e) => {
                  setRemoveCover(e.target.checked);
                  if (e.target.checked) setCover(null);
                }}
              />
              <span>Retirer l’image actuelle</span>
            </label>
          )}
          {/* The same chooser as the upload window's: a click or a drop, never the raw file control. */}
          <div
            className="upload-drop replacement-file"
            role="button"
            tabIndex={0}
            aria-disabled={busy}
            onClick={openReplacementChooser}
            onKeyDown={(e) => {
              if (e.key === 'Enter' || e.key === ' ') {
                e.preventDefault();
                openReplacementChooser();
              }
            }}
            onDragOver={(e) => e.preventDefault()}
            onDrop={onReplacementDropped}
          >
            <Upload size={20} aria-hidden />
            <strong>
              Remplacer ou redécouper l’audio <small>(facultatif)</small>
            </strong>
            <span>{replacement ? `${replacement.name} · ${formatSize(replacement.size)}` : 'Déposez un fichier ici ou cliquez pour le choisir'}</span>
            <input
              ref={replacementChooser}
              type="file"
              accept={AUDIO_ACCEPT}
              hidden
              aria-label="Remplacer ou redécouper l’audio (facultatif)"
              onChange={onReplacementChosen}
            />
          </div>
          {replacementIsVideo && (
            <VideoConversionOption
              checked={convert}
              forced={replacement.size > maxUpload}
              onChange={setConvert}
            >
              Recommandé pour économiser le stockage. Obligatoire au-delà de {megabytes(maxUpload)} Mo.
            </VideoConversionOption>
          )}
          <Button
            variant="secondary"
            className="current-audio"
            disabled={loadingCurrent || busy}
            onClick={() => void loadCurrentAudio()}
          >
            <Scissors size={16} aria-hidden /> {loadingCurrent ? 'Chargement…' : 'Découper l’audio actuel'}
          </Button>
        </div>
        {replacement && <AudioTrimmer file={replacement} onChange={setSelection} />}
        <div className="modal-actions">
          <Button variant="secondary" onClick={onClose} disabled={busy}>
            Annuler
          </Button>
          <Button type="submit" disabled={!canSave}>
            {busy ? 'Enregistrement…' : 'Enregistrer'}
          </Button>
        </div>
      </form>
    </Modal>
  );
}

export default EditSoundModal;
