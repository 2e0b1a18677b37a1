// A labelled device list whose first choice is the system's default device.
import { useId } from 'react';
import type { AudioDevice } from '../../types';
import { Select } from '../ui/Select';

export const DEFAULT_DEVICE_LABEL = 'Périphérique par défaut du système';
export const NO_DEVICE_NOTE = 'Aucun périphérique détecté. Vérifiez le serveur de son puis actualisez à l’étape précédente.';

export function DeviceSelect({
  value,
  devices,
  onChange,
  onClose,
  label,
}: {
  value: string;
  devices: readonly AudioDevice[];
  onChange: (id: string) => void;
  onClose?: () => void;
  label: string;
}) {
  const id = useId();
  const options = [
    { value: '', label: DEFAULT_DEVICE_LABEL },
    ...devices.map((d) => ({ value: d.id, label: d.isDefault ? `${d.name} (par défaut)` : d.name })),
  ];
  return (
    <div className="device-select">
      <label id={`${id}-label`} htmlFor={id}>
        {label}
      </label>
      <Select id={id} labelledBy={`${id}-label`} value={value} options={options} onChange={onChange} onClose={onClose} />
      {devices.length === 0 && <small className="device-select-note">{NO_DEVICE_NOTE}</small>}
    </div>
  );
}
