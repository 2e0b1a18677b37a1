// The member's own volume for one sound (0 to 200 %); nobody else hears the difference.
import { useState } from 'react';
import { categoryMap } from '../../services/library/categories';
import { soundSymbol } from '../../services/library/views';
import { useAppStore } from '../../stores/appStore';
import type { Sound } from '../../types';
import { Button } from '../ui/Button';
import { Modal } from '../ui/Modal';
import { VolumeRange } from '../ui/VolumeRange';

export function SoundVolumeModal({ sound, onClose }: { sound: Sound; onClose: () => void }) {
  const categories = useAppStore((s) => s.categories);
  const [volume, setVolume] = useState(sound.volume);
  const [saving, setSaving] = useState(false);

  const save = async () => {
    setSaving(true);
    try {
      await useAppStore.getState().editSound(sound.id, { volume });
      onClose();
    } catch {
      // The store has shown the error; the dialog stays usable.
      setSaving(false);
    }
  };

  return (
    <Modal title="Mon volume pour ce son" onClose={() => !saving && onClose()}>
      <p className="modal-text">Ce réglage est personnel : il ne changera pas le volume entendu par les autres.</p>
      <div className="personal-volume">
        <span className="personal-volume-symbol" aria-hidden="true">
          {soundSymbol(sound, categoryMap(categories))}
        </span>
        <strong className="personal-volume-name">{sound.name}</strong>
        <output className="personal-volume-value">{volume}%</output>
      </div>
      <VolumeRange
        className="personal-volume-slider"
        step={1}
        value={volume}
        aria-label="Mon volume"
        disabled={saving}
        onChange={setVolume}
      />
      <div className="modal-actions">
        <Button variant="secondary" disabled={saving} onClick={onClose}>
          Annuler
        </Button>
        <Button disabled={saving} onClick={() => void save()}>
          {saving ? 'Enregistrement…' : 'Enregistrer mon volume'}
        </Button>
      </div>
    </Modal>
  );
}

export default SoundVolumeModal;
