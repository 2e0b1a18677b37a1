// Audio routing: the devices, their health and the microphone level, volumes, and the output tests.
import { TriangleAlert, Headphones, RefreshCw, Check, Radio } from 'lucide-react';
import { useEffect, useState } from 'react';
import { audioService } from '../../services/audio/audio';
import { describeError } from '../../services/errors';
import { useAppStore } from '../../stores/appStore';
import { useAudioDevices } from './useAudioDevices';
import type { AudioDevice, AudioDiagnostics } from '../../types';
import { Button } from '../ui/Button';
import { Select } from '../ui/Select';
import { Health, Setting, Slider, TabHeading, ToggleSetting } from './controls';

export const DIAGNOSTICS_INTERVAL_MS = 250;
export const LOOP_MESSAGE =
  'Boucle audio détectée : choisis « Mon micro est déjà géré » ou un microphone physique différent.';

type TestTarget = 'monitor' | 'virtual';

// True when the chosen microphone and virtual output are both listed and carry the same name, case aside.
export function loopRisk(devices: readonly AudioDevice[], microphoneId: string, virtualDeviceId: string): boolean {
  const microphone = devices.find((d) => d.id === microphoneId);
  const virtual = devices.find((d) => d.id === virtualDeviceId);
  if (!microphone || !virtual) return false;
  return microphone.name.toLocaleLowerCase() === virtual.name.toLocaleLowerCase();
}

function DeviceRow({
  title,
  description,
  value,
  onChange,
  options,
}: {
  title: string;
  description: string;
  value: string;
  onChange: (value: string) => void;
  options: { value: string; label: string }[];
}) {
  return (
    <Setting title={title} description={description}>
      <Select className="device-list" label={title} value={value} options={options} onChange={onChange} />
    </Setting>
  );
}

export function AudioTab() {
  const preferences = useAppStore((s) => s.preferences);
  const setPreferences = useAppStore((s) => s.setPreferences);
  const toast = useAppStore((s) => s.toast);
  const { microphoneId, monitoringDeviceId, virtualDeviceId, microphoneVolume } = preferences;
  const { devices, loading: refreshing, reload: loadDevices, mounted } = useAudioDevices();
  const [applying, setApplying] = useState(false);
  const [testing, setTesting] = useState<TestTarget | null>(null);
  const [diagnostics, setDiagnostics] = useState<AudioDiagnostics | null>(null);

  // Diagnostics now and every 250 ms while the tab is shown; a late or failed reading changes nothing.
  useEffect(() => {
    let live = true;
    const read = () => {
      audioService.diagnostics().then(
        (reading) => {
          if (live && typeof reading === 'object' && reading !== null) setDiagnostics(reading);
        },
        () => undefined,
      );
    };
    read();
    const timer = setInterval(read, DIAGNOSTICS_INTERVAL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  const external = microphoneId === 'disabled';
  const loop = loopRisk(devices, microphoneId, virtualDeviceId);
  const inputs = devices.filter((d) => d.kind === 'input');
  const outputs = devices.filter((d) => d.kind === 'output');
  const level = Math.round((diagnostics?.microphoneLevel ?? 0) * 100);
  const ok = (field: keyof AudioDiagnostics) => diagnostics?.[field] !== false;

  const configure = () => {
    const p = useAppStore.getState().preferences;
    return audioService.setDevices(p.microphoneId, p.monitoringDeviceId, p.virtualDeviceId, p.microphoneVolume);
  };

  const apply = async () => {
    setApplying(true);
    try {
      await configure();
      toast('Configuration audio appliquée.', 'success');
    } catch (error) {
      toast(describeError(error, 'Impossible d’appliquer cette configuration audio.'), 'error');
    } finally {
      if (mounted.current) setApplying(false);
    }
  };

  const test = async (target: TestTarget) => {
    setTesting(target);
    try {
      await configure();
      await audioService.testOutput(target);
      toast(target === 'monitor' ? 'Son test envoyé dans le casque.' : 'Son test envoyé vers Discord.', 'success');
    } catch (error) {
      toast(describeError(error, 'Le test audio a échoué.'), 'error');
    } finally {
      if (mounted.current) setTesting(null);
    }
  };

  return (
    <section className="settings-tab" aria-label="Audio">
      <TabHeading title="Audio" line="Votre voix et la soundboard sont mixées uniquement vers la sortie virtuelle." />

      <div className="audio-diagnostics">
        {external ? (
          <div className="mic-external">
            <strong>Niveau micro non mesuré</strong>
            <small>Votre voix est gérée par un autre logiciel ; c’est le fonctionnement attendu.</small>
          </div>
        ) : (
          <div className="mic-meter">
            <span className="mic-meter-label">Niveau du microphone</span>
            <div className="mic-meter-track" role="meter" aria-label="Niveau du microphone" aria-valuemin={0} aria-valuemax={100} aria-valuenow={level}>
              <span className="mic-meter-bar" style={{ width: `${level}%` }} />
            </div>
          </div>
        )}
        <div className="device-health">
          <Health ok={ok('microphoneAvailable')} label={external ? 'Micro géré ailleurs' : 'Micro'} />
          <Health ok={ok('monitoringAvailable')} label="Casque" />
          <Health ok={ok('virtualAvailable')} label="Sortie virtuelle" />
          <Health ok={ok('bridgeActive')} label={external ? 'Soundboard active' : 'Pont audio'} />
        </div>
        {diagnostics?.lastError && (
          <p className="audio-last-error">
            <TriangleAlert size={15} aria-hidden="true" />
            {diagnostics.lastError}
          </p>
        )}
      </div>

      <div className="settings-group">
        <DeviceRow
          title="Microphone"
          description="Désactivez l’acheminement si un autre logiciel gère déjà votre voix."
          value={microphoneId}
          onChange={(value) => setPreferences({ microphoneId: value })}
          options={[
            { value: 'disabled', label: 'Ne pas acheminer — mon micro est déjà géré' },
            { value: '', label: 'Périphérique par défaut du système' },
            ...inputs.map((d) => ({ value: d.id, label: d.name })),
          ]}
        />
        <DeviceRow
          title="Sortie de monitoring"
          description="Votre casque ou vos enceintes physiques."
          value={monitoringDeviceId}
          onChange={(value) => setPreferences({ monitoringDeviceId: value })}
          options={[{ value: '', label: 'Périphérique par défaut du système' }, ...outputs.map((d) => ({ value: d.id, label: d.name }))]}
        />
        <DeviceRow
          title="Sortie virtuelle"
          description="Choisissez la sortie virtuelle utilisée par votre logiciel vocal."
          value={virtualDeviceId}
          onChange={(value) => setPreferences({ virtualDeviceId: value })}
          options={[{ value: '', label: 'Non configurée' }, ...outputs.map((d) => ({ value: d.id, label: d.name }))]}
        />
      </div>

      {loop && (
        <p className="form-error audio-loop" role="alert">
          {LOOP_MESSAGE}
        </p>
      )}

      <div className="settings-group">
        {external ? (
          <p className="info-box">
            QuillBarrow enverra uniquement la soundboard. Ton autre logiciel continuera de gérer ta voix.
          </p>
        ) : (
          <Slider
            title="Volume microphone"
            value={microphoneVolume}
            onChange={(value) => setPreferences({ microphoneVolume: value })}
          />
        )}
        <Slider
          title="Volume soundboard"
          value={preferences.soundboardVolume}
          onChange={(value) => setPreferences({ soundboardVolume: value })}
        />
        <ToggleSetting
          title="Monitoring soundboard"
          value={preferences.monitoring}
          onChange={(value) => setPreferences({ monitoring: value })}
        />
        <ToggleSetting
          title="Lecture simultanée"
          description="Autorise plusieurs sons à la fois."
          value={preferences.polyphonic}
          onChange={(value) => setPreferences({ polyphonic: value })}
        />
      </div>

      <div className="audio-test-row">
        <Button variant="ghost" disabled={refreshing || applying || testing !== null} onClick={() => void loadDevices()}>
          <RefreshCw size={16} aria-hidden="true" />
          {refreshing ? 'Actualisation…' : 'Actualiser les périphériques'}
        </Button>
        <Button variant="secondary" disabled={loop || applying || testing !== null} onClick={() => void apply()}>
          <Check size={16} aria-hidden="true" />
          {applying ? 'Application…' : 'Appliquer'}
        </Button>
        <Button variant="secondary" disabled={loop || testing !== null} onClick={() => void test('monitor')}>
          <Headphones size={16} aria-hidden="true" />
          {testing === 'monitor' ? 'Test…' : 'Tester le casque'}
        </Button>
        <Button disabled={loop || virtualDeviceId === '' || testing !== null} onClick={() => void test('virtual')}>
          <Radio size={16} aria-hidden="true" />
          {testing === 'virtual' ? 'Test…' : 'Tester Discord'}
        </Button>
      </div>
    </section>
  );
}
