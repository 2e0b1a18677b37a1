import type { InputHTMLAttributes } from 'react';

type RangeAttributes = Omit<InputHTMLAttributes<HTMLInputElement>, 'type' | 'min' | 'max' | 'value' | 'onChange'>;

// A volume in percent on the page's one scale, 0 to 200.
export function VolumeRange({
  value,
  onChange,
  ...rest
}: RangeAttributes & { value: number; onChange: (volume: number) => void }) {
  return (
    <input type="range" min={0} max={200} value={value} onChange={(e) => onChange(Number(e.target.value))} {...rest} />
  );
}
