// Start-with-the-session entry, through the shell's autostart facility.
import * as plugin from '../platform/autostart';

export interface Autostart {
  isEnabled(): Promise<boolean>;
  enable(): Promise<void>;
  disable(): Promise<void>;
}

export const autostart: Autostart = plugin;

// Aligns the system's entry with the preference; resolves with the entry's state once it matches, rejects when
// the system refuses or the entry does not stick.
export async function reconcileAutoStart(desired: boolean, system: Autostart = autostart): Promise<boolean> {
  const enabled = await system.isEnabled();
  if (desired && !enabled) await system.enable();
  else if (!desired && enabled) await system.disable();
  const after = await system.isEnabled();
  if (after !== desired) throw new Error('autostart entry did not stick');
  return after;
}
