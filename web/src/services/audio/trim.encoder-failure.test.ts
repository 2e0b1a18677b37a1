// @vitest-environment node
import { afterEach, expect, it, vi } from 'vitest';
import { ENCODER_START_MESSAGE, convertAudioToMp3 } from './trim';
import { installFakeAudioContext, sineBuffer } from './trim.testkit';

vi.mock('./trimEncoder', () => ({
  createEncoder: () => Promise.reject(new Error('CompileError: WebAssembly.instantiate() refused')),
}));

afterEach(() => {
  vi.unstubAllGlobals();
});

it('reports an encoder that cannot start in the member’s words', async () => {
  installFakeAudioContext(sineBuffer(1, 8_000, 1));
  await expect(convertAudioToMp3(new File([], 'a.wav'))).rejects.toThrow(ENCODER_START_MESSAGE);
});
