// Row components shared by every settings tab (and the onboarding's theme choice).
import { TriangleAlert, Check } from 'lucide-react';
import { useId, type ReactNode } from 'react';
import type { Theme } from '../../types';
import { VolumeRange } from '../ui/VolumeRange';
import './settings.css';

export function Setting({
  title,
  description,
  children,
  className = '',
}: {
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  className?: string;
}) {
  return (
    <div className={`setting ${className}`.trim()}>
      <div className="setting-text">
        <strong>{title}</strong>
        {description !== undefined && description !== null && description !== '' && <small>{description}</small>}
      </div>
      {children !== undefined && <div className="setting-control">{children}</div>}
    </div>
  );
}

// An on/off switch; a click reports the opposite of the shown value.
export function Toggle({
  value,
  onChange,
  label,
  disabled = false,
}: {
  value: boolean;
  onChange: (next: boolean) => void;
  label: string;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={value}
      aria-label={label}
      disabled={disabled}
      className={value ? 'toggle on' : 'toggle'}
      onClick={() => onChange(!value)}
    />
  );
}

// A row that sets one value, its title naming the control for assistive technology too.
interface ValueSettingProps<T> {
  title: string;
  description?: string;
  value: T;
  onChange: (next: T) => void;
}

export function ToggleSetting({ title, description, value, onChange }: ValueSettingProps<boolean>) {
  return (
    <Setting title={title} description={description}>
      <Toggle label={title} value={value} onChange={onChange} />
    </Setting>
  );
}

// A row whose control is a 0–200 range with the value and "%" beside it.
export function Slider({ title, description, value, onChange }: ValueSettingProps<number>) {
  return (
    <Setting title={title} description={description}>
      <div className="range">
        <VolumeRange value={value} aria-label={title} onChange={onChange} />
        <output>{value}%</output>
      </div>
    </Setting>
  );
}

// A status chip: ok with a check mark, missing with a warning sign.
export function Health({ ok, label }: { ok: boolean; label: string }) {
  return (
    <span className={ok ? 'health ok' : 'health missing'}>
      {ok ? <Check size={14} aria-hidden="true" /> : <TriangleAlert size={14} aria-hidden="true" />}
      {label}
    </span>
  );
}

export function TabHeading({ title, line }: { title: string; line?: string }) {
  return (
    <header className="settings-heading">
      <h2>{title}</h2>
      {line && <p>{line}</p>}
    </header>
  );
}

export const THEMES: readonly Theme[] = ['dark', 'light', 'rgb', 'pink'];

// The four theme buttons, the current one selected.
export function ThemeGrid({
  value,
  onChange,
  className = '',
}: {
  value: Theme;
  onChange: (theme: Theme) => void;
  className?: string;
}) {
  const id = useId();
  return (
    <div className={`theme-grid ${className}`.trim()} role="group" aria-labelledby={id}>
      <span id={id} hidden>
        Thème
      </span>
      {THEMES.map((theme) => (
        <button
          key={theme}
          type="button"
          data-theme={theme}
          aria-pressed={value === theme}
          className={value === theme ? 'theme-option selected' : 'theme-option'}
          onClick={() => onChange(theme)}
        >
          <span className={`swatch swatch-${theme}`} aria-hidden="true" />
          <span className="theme-name">{theme.toUpperCase()}</span>
        </button>
      ))}
    </div>
  );
}
