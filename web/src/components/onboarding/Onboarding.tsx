// The guided first run of the audio set-up, shown full-screen until its last step marks the member onboarded.
import {
  ArrowLeft,
  ArrowRight,
  Check,
  Headphones,
  Mic,
  Palette,
  Radio,
  RefreshCw,
  Server,
  Sparkles,
  Speaker,
  type LucideIcon,
} from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { audioService } from '../../services/audio/audio';
import { describeError } from '../../services/errors';
import { useAppStore } from '../../stores/appStore';
import { ThemeGrid } from '../settings/controls';
import { useAudioDevices } from '../settings/useAudioDevices';
import { Button } from '../ui/Button';
import { Toasts } from '../ui/Toasts';
import { DeviceSelect } from './DeviceSelect';
import './onboarding.css';

export type AudioProfile = 'managed' | 'cable';

export const STEPS: readonly { title: string; Icon: LucideIcon }[] = [
  { title: 'Bienvenue', Icon: Sparkles },
  { title: 'Serveur', Icon: Server },
  { title: 'Votre installation', Icon: Mic },
  { title: 'Votre casque', Icon: Headphones },
  { title: 'Sortie virtuelle', Icon: Radio },
  { title: 'Tester le son', Icon: Speaker },
  { title: 'Apparence', Icon: Palette },
  { title: 'Terminé', Icon: Check },
];

const LAST = STEPS.length - 1;
const VIRTUAL_STEP = 4;

type TestTarget = 'monitor' | 'virtual';

export function Onboarding() {
  const preferences = useAppStore((s) => s.preferences);
  const setPreferences = useAppStore((s) => s.setPreferences);
  const online = useAppStore((s) => s.online);
  const toast = useAppStore((s) => s.toast);
  const { microphoneId, monitoringDeviceId, virtualDeviceId } = preferences;

  const { devices, loading, reload: loadDevices, mounted } = useAudioDevices();
  const [step, setStep] = useState(0);
  const [applying, setApplying] = useState(false);
  const [testing, setTesting] = useState<TestTarget | null>(null);
  const [profile, setProfile] = useState<AudioProfile>(() => (microphoneId === 'disabled' ? 'managed' : 'cable'));
  // Whether the member has used the virtual output's list (chosen in it, or closed it): until then its missing
  // choice is said as a hint, not as an error.
  const [virtualTouched, setVirtualTouched] = useState(false);
  const footer = useRef<HTMLElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const forward = useRef<HTMLButtonElement>(null);

  // The keyboard keeps its place. When nothing has it (the guide's start, right after the sign-in; the button it
  // was on went disabled while the routing was applied) or it sat in the footer, the step starts on its forward
  // button, so Return goes on; where that button waits for a choice (no virtual output yet), on the step's first
  // control, so Return never goes back.
  useEffect(() => {
    if (applying) return;
    const now = document.activeElement;
    if (now && now !== document.body && !footer.current?.contains(now)) return;
    const target =
      forward.current && !forward.current.disabled
        ? forward.current
        : body.current?.querySelector<HTMLElement>('button:not(:disabled), input:not(:disabled), [tabindex="0"]');
    target?.focus();
  }, [step, applying]);

  const inputs = devices.filter((d) => d.kind === 'input');
  const outputs = devices.filter((d) => d.kind === 'output');

  const choose = (next: AudioProfile) => {
    setProfile(next);
    setPreferences({ microphoneId: next === 'managed' ? 'disabled' : '' });
  };

  const runTest = async (target: TestTarget) => {
    setTesting(target);
    try {
      await audioService.testOutput(target);
      toast(
        target === 'monitor'
          ? 'Le son test a été envoyé dans votre casque.'
          : 'Le son test a été envoyé vers la sortie virtuelle.',
        'success',
      );
    } catch (error) {
      toast(describeError(error, 'Le test audio a échoué.'), 'error');
    } finally {
      if (mounted.current) setTesting(null);
    }
  };

  const next = async () => {
    if (step === VIRTUAL_STEP) {
      const p = useAppStore.getState().preferences;
      setApplying(true);
      try {
        await audioService.setDevices(p.microphoneId, p.monitoringDeviceId, p.virtualDeviceId, p.microphoneVolume);
      } catch (error) {
        toast(describeError(error, 'Impossible d’appliquer cette configuration audio.'), 'error');
        return;
      } finally {
        if (mounted.current) setApplying(false);
      }
    }
    if (mounted.current) setStep((s) => Math.min(LAST, s + 1));
  };

  const { title, Icon } = STEPS[step];

  const content = () => {
    switch (step) {
      case 0:
        return (
          <>
            <p className="onboarding-lead">
              QuillBarrow va préparer votre audio et vérifier chaque sortie en quelques instants.
            </p>
            <ul className="feature-pills">
              <li>Mix micro + sons</li>
              <li>Tests audio</li>
              <li>Mode hors ligne</li>
            </ul>
          </>
        );
      case 1:
        return (
          <>
            {online ? (
              <p className="success-text">Le serveur répond et votre compte est connecté.</p>
            ) : (
              <p className="warning-text">Le serveur est indisponible. La bibliothèque locale reste utilisable.</p>
            )}
            <Button variant="secondary" disabled={loading} onClick={() => void loadDevices()}>
              <RefreshCw size={16} aria-hidden="true" />
              {loading ? 'Détection…' : 'Actualiser les périphériques'}
            </Button>
          </>
        );
      case 2:
        return (
          <>
            <div className="profile-choice">
              <button
                type="button"
                aria-pressed={profile === 'managed'}
                className={profile === 'managed' ? 'selected' : undefined}
                onClick={() => choose('managed')}
              >
                <strong>Mon micro est déjà géré</strong>
                <small>Avec un mélangeur audio, QuillBarrow enverra seulement les sons.</small>
              </button>
              <button
                type="button"
                aria-pressed={profile === 'cable'}
                className={profile === 'cable' ? 'selected' : undefined}
                onClick={() => choose('cable')}
              >
                <strong>J’utilise un câble virtuel</strong>
                <small>QuillBarrow mélangera votre vrai microphone avec les sons vers le câble virtuel.</small>
              </button>
            </div>
            {profile === 'cable' && (
              <DeviceSelect
                label="Votre microphone réel"
                value={microphoneId}
                devices={inputs}
                onChange={(id) => setPreferences({ microphoneId: id })}
              />
            )}
          </>
        );
      case 3:
        return (
          <DeviceSelect
            label="Votre casque ou vos enceintes"
            value={monitoringDeviceId}
            devices={outputs}
            onChange={(id) => setPreferences({ monitoringDeviceId: id })}
          />
        );
      case 4:
        return (
          <>
            <DeviceSelect
              label={profile === 'cable' ? 'Choisissez votre câble virtuel' : 'Sortie virtuelle de votre mélangeur'}
              value={virtualDeviceId}
              devices={outputs}
              onChange={(id) => setPreferences({ virtualDeviceId: id })}
              onClose={() => setVirtualTouched(true)}
            />
            <p className="info-box">
              Dans Discord, choisissez la sortie correspondante comme microphone
              {profile === 'cable' && (
                <>
                  {' '}
                  (généralement <strong>Monitor of virtual_cable</strong>)
                </>
              )}
              .
            </p>
            {virtualDeviceId === '' &&
              (virtualTouched ? (
                <p className="form-error" role="alert">
                  Choisissez une sortie virtuelle pour continuer.
                </p>
              ) : (
                <p className="form-hint">Choisissez une sortie virtuelle pour continuer.</p>
              ))}
          </>
        );
      case 5:
        return (
          <>
            <p className="onboarding-lead">
              Lancez chaque test. Le premier doit être audible dans votre casque ; le second doit faire bouger
              l’indicateur d’entrée de Discord.
            </p>
            <div className="audio-tests">
              <Button variant="secondary" disabled={testing !== null} onClick={() => void runTest('monitor')}>
                <Headphones size={16} aria-hidden="true" />
                {testing === 'monitor' ? 'Test…' : 'Tester le casque'}
              </Button>
              <Button variant="secondary" disabled={testing !== null} onClick={() => void runTest('virtual')}>
                <Radio size={16} aria-hidden="true" />
                {testing === 'virtual' ? 'Test…' : 'Tester Discord'}
              </Button>
            </div>
          </>
        );
      case 6:
        return <ThemeGrid value={preferences.theme} onChange={(theme) => setPreferences({ theme })} />;
      default:
        return (
          <>
            <div className="success-orb" aria-hidden="true">
              <Check size={46} strokeWidth={2.6} />
            </div>
            <p className="onboarding-lead">Tout est prêt. Ces tests resteront disponibles dans Paramètres &gt; Audio.</p>
          </>
        );
    }
  };

  return (
    <main className="onboarding">
      <section className="onboarding-card" aria-labelledby="onboarding-title">
        <ol className="stepper" aria-label={`Étape ${step + 1} sur ${STEPS.length}`}>
          {STEPS.map((s, i) => (
            <li key={s.title} className={i <= step ? 'active' : undefined} />
          ))}
        </ol>
        <div className="onboarding-icon" aria-hidden="true">
          <Icon size={30} />
        </div>
        <h1 id="onboarding-title">{title}</h1>
        <div ref={body} className="onboarding-body">
          {content()}
        </div>
        <footer ref={footer} className="onboarding-footer">
          <Button variant="ghost" disabled={step === 0} onClick={() => setStep((s) => Math.max(0, s - 1))}>
            <ArrowLeft size={16} aria-hidden="true" />
            Retour
          </Button>
          {step < LAST ? (
            <Button
              ref={forward}
              disabled={(step === VIRTUAL_STEP && virtualDeviceId === '') || applying}
              onClick={() => void next()}
            >
              Continuer
              <ArrowRight size={16} aria-hidden="true" />
            </Button>
          ) : (
            <Button ref={forward} onClick={() => setPreferences({ onboarded: true })}>
              Ouvrir QuillBarrow
            </Button>
          )}
        </footer>
      </section>
      {/* The guide is shown alone, without the main layout: its messages are shown here. */}
      <Toasts />
    </main>
  );
}
