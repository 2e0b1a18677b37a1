// A labelled device list whose first choice is the system's default device.
import { useId } from 'react';
import type { AudioDevice } from '../../types';

export const DEFAULT_DEVICE_LABEL = 'Périphérique par défaut du système';
export const NO_DEVICE_NOTE = 'Aucun périphérique détecté. Vérifiez le serveur de son puis actualisez à l’étape précédente.';

export function DeviceSelect({
  value,
  devices,
  onChange,
  label,
}: {
  value: string;
  devices: readonly AudioDevice[];
  onChange: (id: string) => void;
  label: string;
}) {
  const id = useId();
  return (
    <div className="device-select">
      <label htmlFor={id}>{label}</label>
      <select id={id} value={value} onChange={(e) => onChange(e.target.value)}>
        <option value="">{DEFAULT_DEVICE_LABEL}</option>
        {devices.map((d) => (
          <option key={d.id} value={d.id}>
            {d.isDefault ? `${d.name} (par défaut)` : d.name}
          </option>
        ))}
      </select>
      {devices.length === 0 && <small className="device-select-note">{NO_DEVICE_NOTE}</small>}
    </div>
  );
}
