// The page's only way to the native audio engine. Outside the desktop shell no command is sent: plays go through
// browser audio elements and the device queries answer fixed values.
import { APP_CONFIG } from '../../config';
import { invoke, isShell } from '../../platform/core';
import type { AudioDevice, AudioDiagnostics, Sound } from '../../types';

// What the diagnostics answer outside the shell: nothing to watch, everything available.
export const HEALTHY_DIAGNOSTICS: AudioDiagnostics = Object.freeze({
  configured: true,
  bridgeActive: true,
  microphoneAvailable: true,
  monitoringAvailable: true,
  virtualAvailable: true,
  microphoneLevel: 0,
});

export class AudioService {
  private active = new Map<number, HTMLAudioElement>();
  private globalVolume = 1;
  private polyphonic = false;
  private monitoring = true;
  // Counts the member's stops: a play whose press came before a stop is not started after it.
  private stops = 0;

  configure(settings: { globalVolume: number; polyphonic: boolean; monitoring: boolean }): void {
    this.globalVolume = settings.globalVolume / 100;
    this.polyphonic = settings.polyphonic;
    this.monitoring = settings.monitoring;
  }

  async play(sound: Sound, preview = false): Promise<number> {
    const stopsAtPress = this.stops;
    if (!this.polyphonic && !preview) await this.stopEverything();
    // A stop pressed while this play waited for its own would otherwise be overtaken by it.
    if (this.stops !== stopsAtPress) return 0;
    const volume = (sound.volume * this.globalVolume) / 100;
    if (isShell() && sound.localPath) {
      return invoke<number>('play_sound', {
        request: { soundId: sound.id, path: sound.localPath, volume, preview, monitoring: this.monitoring },
      });
    }
    return this.playInBrowser(sound, volume, preview);
  }

  private async playInBrowser(sound: Sound, volume: number, preview: boolean): Promise<number> {
    const element = new Audio(sound.localPath || `${APP_CONFIG.apiUrl}/sounds/${sound.id}/file`);
    element.volume = Math.max(0, Math.min(1, volume));
    element.muted = !this.monitoring && !preview;
    this.active.set(sound.id, element);
    element.addEventListener('ended', () => {
      if (this.active.get(sound.id) === element) this.active.delete(sound.id);
    });
    if (element.readyState < 1) {
      await new Promise<void>((resolve, reject) => {
        element.addEventListener('loadedmetadata', () => resolve(), { once: true });
        element.addEventListener('error', () => reject(new Error('Métadonnées audio illisibles')), { once: true });
      });
    }
    await element.play();
    return Number.isFinite(element.duration) ? element.duration : 0;
  }

  private silence(id?: number): void {
    for (const [soundId, element] of this.active) {
      if (id !== undefined && soundId !== id) continue;
      element.pause();
      element.currentTime = 0;
      this.active.delete(soundId);
    }
  }

  async stopAll(): Promise<void> {
    this.stops += 1;
    await this.stopEverything();
  }

  private async stopEverything(): Promise<void> {
    this.silence();
    if (isShell()) await invoke('stop_all').catch(() => undefined);
  }

  async stopSound(soundId: number): Promise<void> {
    this.silence(soundId);
    if (isShell()) await invoke('stop_sound', { soundId }).catch(() => undefined);
  }

  async shutdown(): Promise<void> {
    this.silence();
    if (isShell()) await invoke('shutdown_audio').catch(() => undefined);
  }

  async devices(): Promise<AudioDevice[]> {
    if (!isShell()) {
      return [
        { id: 'default-input', name: 'Microphone par défaut', kind: 'input', isDefault: true },
        { id: 'default-output', name: 'Sortie par défaut', kind: 'output', isDefault: true },
      ];
    }
    return invoke<AudioDevice[]>('list_audio_devices');
  }

  async setDevices(
    microphoneId: string,
    monitoringDeviceId: string,
    virtualDeviceId: string,
    microphoneVolume = 100,
  ): Promise<void> {
    if (!isShell()) return;
    await invoke('configure_audio', { config: { microphoneId, monitoringDeviceId, virtualDeviceId, microphoneVolume } });
  }

  async testOutput(target: 'monitor' | 'virtual'): Promise<void> {
    if (!isShell()) return;
    await invoke('test_audio_output', { target });
  }

  async diagnostics(): Promise<AudioDiagnostics> {
    if (!isShell()) return { ...HEALTHY_DIAGNOSTICS };
    return invoke<AudioDiagnostics>('audio_diagnostics');
  }
}

export const audioService = new AudioService();
