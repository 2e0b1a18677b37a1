// Theme, motion and the size of the sound cards.
import { useAppStore } from '../../stores/appStore';
import { Slider, TabHeading, ThemeGrid, ToggleSetting } from './controls';

export const CARD_SIZE_MIN = 120;
export const CARD_SIZE_MAX = 200;

export const clampCardSize = (value: number) => Math.max(CARD_SIZE_MIN, Math.min(CARD_SIZE_MAX, value));

export function AppearanceTab() {
  const preferences = useAppStore((s) => s.preferences);
  const setPreferences = useAppStore((s) => s.setPreferences);
  return (
    <section className="settings-tab" aria-label="Apparence">
      <TabHeading title="Apparence" line="Un système de tokens cohérent, adapté à votre ambiance." />
      <ThemeGrid className="settings-themes" value={preferences.theme} onChange={(theme) => setPreferences({ theme })} />
      <div className="settings-group">
        <ToggleSetting
          title="Animations"
          value={preferences.animations}
          onChange={(animations) => setPreferences({ animations })}
        />
        {preferences.theme === 'rgb' && (
          <ToggleSetting
            title="Animation RGB"
            value={preferences.rgbAnimation}
            onChange={(rgbAnimation) => setPreferences({ rgbAnimation })}
          />
        )}
        <Slider
          title="Taille des cartes"
          value={preferences.cardSize}
          onChange={(value) => setPreferences({ cardSize: clampCardSize(value) })}
        />
      </div>
    </section>
  );
}
