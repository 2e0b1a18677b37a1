// Test helpers for code that decodes audio: an in-memory decoded buffer and a stand-in for the browser's
// AudioContext (jsdom has no Web Audio), which "decodes" by handing back a buffer chosen by the test.
import { vi } from 'vitest';
import type { DecodedAudio } from './trim';

export class FakeAudioBuffer implements DecodedAudio {
  readonly length: number;
  constructor(
    readonly sampleRate: number,
    private readonly channels: Float32Array[],
  ) {
    this.length = channels[0]?.length ?? 0;
  }
  get duration(): number {
    return this.length / this.sampleRate;
  }
  get numberOfChannels(): number {
    return this.channels.length;
  }
  getChannelData(channel: number): Float32Array {
    return this.channels[channel];
  }
}

// A buffer of `seconds` of a sine per channel (channel c at 220·(c+1) Hz, amplitude 0.5).
export function sineBuffer(seconds: number, sampleRate: number, channelCount: number): FakeAudioBuffer {
  const frames = Math.round(seconds * sampleRate);
  const channels = Array.from({ length: channelCount }, (_, c) => {
    const data = new Float32Array(frames);
    for (let i = 0; i < frames; i += 1) data[i] = 0.5 * Math.sin((2 * Math.PI * 220 * (c + 1) * i) / sampleRate);
    return data;
  });
  return new FakeAudioBuffer(sampleRate, channels);
}

export interface FakeAudioContextControl {
  // What the next decodeAudioData resolves with (a buffer) or rejects with (anything else).
  next: DecodedAudio | Error;
  created: number;
  closed: number;
}

export function installFakeAudioContext(next: DecodedAudio | Error): FakeAudioContextControl {
  const control: FakeAudioContextControl = { next, created: 0, closed: 0 };
  class FakeAudioContext {
    constructor() {
      control.created += 1;
    }
    async decodeAudioData(): Promise<DecodedAudio> {
      if (control.next instanceof Error) throw control.next;
      return control.next;
    }
    async close(): Promise<void> {
      control.closed += 1;
    }
  }
  vi.stubGlobal('AudioContext', FakeAudioContext);
  return control;
}
