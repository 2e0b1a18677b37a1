// Behaviour of the application on this computer: close to the tray, start with the session, the first-run guide.
import { RotateCcw } from 'lucide-react';
import { useRef, useState } from 'react';
import { autostart as systemAutostart, type Autostart } from '../../app/autostart';
import { isShell } from '../../platform/core';
import { useAppStore } from '../../stores/appStore';
import { Button } from '../ui/Button';
import { Setting, TabHeading, Toggle } from './controls';

export const AUTOSTART_FAILED = 'Impossible de modifier le démarrage automatique de la session.';

export function GeneralTab({ system = systemAutostart }: { system?: Autostart }) {
  const closeToTray = useAppStore((s) => s.preferences.closeToTray);
  const autoStart = useAppStore((s) => s.preferences.autoStart);
  const setPreferences = useAppStore((s) => s.setPreferences);
  const toast = useAppStore((s) => s.toast);
  const [changing, setChanging] = useState(false);
  const running = useRef(false);

  const changeAutoStart = async (wanted: boolean) => {
    if (running.current) return;
    if (!isShell()) {
      setPreferences({ autoStart: wanted });
      return;
    }
    running.current = true;
    setChanging(true);
    try {
      if (wanted) await system.enable();
      else await system.disable();
      const enabled = await system.isEnabled();
      if (enabled !== wanted) {
        toast(AUTOSTART_FAILED, 'error');
      } else {
        setPreferences({ autoStart: enabled });
        toast(enabled ? 'QuillBarrow démarrera à l’ouverture de session.' : 'Démarrage automatique désactivé.', 'success');
      }
    } catch {
      toast(AUTOSTART_FAILED, 'error');
    } finally {
      running.current = false;
      setChanging(false);
    }
  };

  return (
    <section className="settings-tab" aria-label="Général">
      <TabHeading title="Général" line="Comportement de QuillBarrow sur cet ordinateur." />
      <div className="settings-group">
        <Setting title="Réduire dans la zone de notification" description="Garde les raccourcis actifs à la fermeture.">
          <Toggle
            label="Réduire dans la zone de notification"
            value={closeToTray}
            onChange={(next) => setPreferences({ closeToTray: next })}
          />
        </Setting>
        <Setting
          title="Lancer à l’ouverture de session"
          description="Vérifié automatiquement à chaque lancement pour que QuillBarrow soit prêt avant Discord."
        >
          <span className={changing ? 'setting-control-busy' : undefined} aria-busy={changing}>
            <Toggle label="Lancer à l’ouverture de session" value={autoStart} onChange={(next) => void changeAutoStart(next)} />
          </span>
        </Setting>
        <Setting title="Relancer l’onboarding">
          <Button variant="secondary" onClick={() => setPreferences({ onboarded: false })}>
            <RotateCcw size={16} aria-hidden="true" />
            Relancer
          </Button>
        </Setting>
      </div>
    </section>
  );
}
