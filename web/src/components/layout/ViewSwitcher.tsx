import { Grid3x3, LayoutGrid, List } from 'lucide-react';
import { useAppStore } from '../../stores/appStore';
import type { ViewMode } from '../../types';

const modes: { mode: ViewMode; Icon: typeof List }[] = [
  { mode: 'compact', Icon: Grid3x3 },
  { mode: 'grid', Icon: LayoutGrid },
  { mode: 'list', Icon: List },
];

export function ViewSwitcher() {
  const viewMode = useAppStore((s) => s.preferences.viewMode);
  const setPreferences = useAppStore((s) => s.setPreferences);
  return (
    <div className="view-switcher">
      {modes.map(({ mode, Icon }) => (
        <button
          key={mode}
          type="button"
          className={mode === viewMode ? 'icon-button active' : 'icon-button'}
          aria-label={`Affichage ${mode}`}
          aria-pressed={mode === viewMode}
          onClick={() => setPreferences({ viewMode: mode })}
        >
          <Icon size={16} />
        </button>
      ))}
    </div>
  );
}
