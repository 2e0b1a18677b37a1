import { afterEach, describe, expect, it } from 'vitest';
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
