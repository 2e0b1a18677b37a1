import { afterEach, describe, expect, it, vi } from 'vitest';
import { APP_CONFIG } from '../../config';
import type { Sound } from '../../types';
import { installBridge } from '../../test/fakeBridge';
import { sound } from '../../test/fixtures';
import { AudioService } from './audio';

afterEach(() => {
  delete window.__QB__;
});

describe('AudioService in the shell', () => {
  it.each<[string, number, number, boolean, boolean, string[], number]>([
    ['100 % and 100 %', 100, 100, false, false, ['stop_all', 'play_sound'], 1],
    ['150 % and 50 %', 150, 50, false, false, ['stop_all', 'play_sound'], 0.75],
    ['200 % and 200 %', 200, 200, false, false, ['stop_all', 'play_sound'], 4],
    ['polyphonic', 100, 100, true, false, ['play_sound'], 1],
    ['preview', 100, 100, false, true, ['play_sound'], 1],
  ])('%s', async (_label, personal, board, polyphonic, preview, commands, volume) => {
    const bridge = installBridge({ play_sound: () => 2.5 });
    const service = new AudioService();
    service.configure({ globalVolume: board, polyphonic, monitoring: false });
    const answered = await service.play(sound(3, { volume: personal, localPath: '/c/3' }), preview);
    expect(answered).toBe(2.5);
    expect(bridge.names()).toEqual(commands);
    expect(bridge.named('play_sound')[0].args).toEqual({
      request: { soundId: 3, path: '/c/3', volume, preview, monitoring: false },
    });
  });

  it('a stop pressed while a play waits for its own stop is not overtaken by that play', async () => {
    let release: () => void = () => undefined;
    let stops = 0;
    const bridge = installBridge({
      // The play's own stop is slow to answer; the member's stop answers at once.
      stop_all: () => (++stops === 1 ? new Promise<null>((resolve) => (release = () => resolve(null))) : null),
      play_sound: () => 2.5,
    });
    const service = new AudioService();
    const played = service.play(sound(3, { localPath: '/c/3' }));
    await service.stopAll();
    release();
    expect(await played).toBe(0);
    expect(bridge.names()).toEqual(['stop_all', 'stop_all']);
    // The next press plays as usual.
    expect(await service.play(sound(3, { localPath: '/c/3' }))).toBe(2.5);
    expect(bridge.names()).toEqual(['stop_all', 'stop_all', 'stop_all', 'play_sound']);
  });

  it('ignores refused stops and sends the routing', async () => {
    const bridge = installBridge({ stop_all: () => Promise.reject('x'), shutdown_audio: () => Promise.reject('x') });
    const service = new AudioService();
    await expect(service.stopAll()).resolves.toBeUndefined();
    await expect(service.shutdown()).resolves.toBeUndefined();
    await service.setDevices('disabled', '', 'output:virtual_cable');
    expect(bridge.named('configure_audio')[0].args).toEqual({
      config: { microphoneId: 'disabled', monitoringDeviceId: '', virtualDeviceId: 'output:virtual_cable', microphoneVolume: 100 },
    });
  });
});

describe('AudioService in a browser', () => {
  it('answers fixed devices and healthy diagnostics without any command', async () => {
    const service = new AudioService();
    expect((await service.devices()).map((d) => d.id)).toEqual(['default-input', 'default-output']);
    expect(await service.diagnostics()).toMatchObject({ configured: true, bridgeActive: true, microphoneLevel: 0 });
    await expect(service.setDevices('a', 'b', 'c')).resolves.toBeUndefined();
  });
});

describe('AudioService plays through audio elements outside the shell', () => {
  class FakeAudio extends EventTarget {
    static made: FakeAudio[] = [];
    static metadata: 'load' | 'error' = 'load';
    volume = 1;
    muted = false;
    readyState = 0;
    duration = 2.5;
    currentTime = 7;
    paused = true;
    constructor(public src: string) {
      super();
      FakeAudio.made.push(this);
      queueMicrotask(() => this.dispatchEvent(new Event(FakeAudio.metadata === 'load' ? 'loadedmetadata' : 'error')));
    }
    async play() {
      this.paused = false;
    }
    pause() {
      this.paused = true;
    }
  }

  const withFakeAudio = () => {
    FakeAudio.made = [];
    FakeAudio.metadata = 'load';
    vi.stubGlobal('Audio', FakeAudio);
  };
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it.each<[string, Partial<Sound>, number, boolean, boolean, string, number, boolean]>([
    ['cached path, 150 % × 100 %', { localPath: '/c/3', volume: 150 }, 100, true, false, '/c/3', 1, false],
    ['server file, 80 % × 50 %', { volume: 80 }, 50, true, false, `${APP_CONFIG.apiUrl}/sounds/3/file`, 0.4, false],
    ['monitoring off mutes a play', {}, 100, false, false, `${APP_CONFIG.apiUrl}/sounds/3/file`, 1, true],
    ['monitoring off still lets a preview be heard', {}, 100, false, true, `${APP_CONFIG.apiUrl}/sounds/3/file`, 1, false],
  ])('%s', async (_label, extra, board, monitoring, preview, src, volume, muted) => {
    withFakeAudio();
    const service = new AudioService();
    service.configure({ globalVolume: board, polyphonic: true, monitoring });
    expect(await service.play(sound(3, extra), preview)).toBe(2.5);
    expect(FakeAudio.made.map((a) => [a.src, a.volume, a.muted, a.paused])).toEqual([[src, volume, muted, false]]);
  });

  it('stops the elements it plays and rejects unreadable metadata', async () => {
    withFakeAudio();
    const service = new AudioService();
    await service.play(sound(1));
    await service.play(sound(2), true);
    await service.stopSound(1);
    expect(FakeAudio.made.map((a) => [a.paused, a.currentTime])).toEqual([[true, 0], [false, 7]]);
    await service.stopAll();
    expect(FakeAudio.made[1]).toMatchObject({ paused: true, currentTime: 0 });
    FakeAudio.metadata = 'error';
    await expect(service.play(sound(4))).rejects.toThrow('Métadonnées audio illisibles');
  });
});
