// The machine's audio devices, loaded once when the view opens and again on demand. A failure keeps the list
// as it was and says why; an answer that is not a list counts as no device.
import { useCallback, useEffect, useState } from 'react';
import { audioService } from '../../services/audio/audio';
import { describeError } from '../../services/errors';
import { useAppStore } from '../../stores/appStore';
import type { AudioDevice } from '../../types';
import { useMounted } from '../ui/useMounted';

export const DEVICES_FAILED = 'Impossible de détecter les périphériques audio.';

// `mounted` tells the caller's own asynchronous work whether the view is still shown.
export function useAudioDevices() {
  const toast = useAppStore((s) => s.toast);
  const [devices, setDevices] = useState<AudioDevice[]>([]);
  const [loading, setLoading] = useState(false);
  const mounted = useMounted();

  const reload = useCallback(async () => {
    setLoading(true);
    try {
      const list = await audioService.devices();
      if (mounted.current) setDevices(Array.isArray(list) ? list : []);
    } catch (error) {
      if (mounted.current) toast(describeError(error, DEVICES_FAILED), 'error');
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, [toast]);

  useEffect(() => {
    void reload();
  }, [reload]);

  return { devices, loading, reload, mounted };
}
