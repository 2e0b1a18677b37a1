// Test helpers for code that decodes audio: an in-memory decoded buffer and a stand-in for the browser's
// AudioContext (jsdom has no Web Audio), which "decodes" by handing back a buffer chosen by the test.
import { vi } from 'vitest';
import { lengthReader, type DecodedAudio } from './trim';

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

type DecodeOutcome = DecodedAudio | Error | (() => Promise<DecodedAudio>);

export interface FakeSource {
  buffer: unknown;
  onended: (() => void) | null;
  connect: ReturnType<typeof vi.fn>;
  start: ReturnType<typeof vi.fn>;
  stop: ReturnType<typeof vi.fn>;
}

export interface FakeAudioContextControl {
  // What the next decodeAudioData gives: a buffer, an error to reject with, or a function making the promise.
  next: DecodeOutcome;
  created: number;
  closed: number;
  sources: FakeSource[];
}

export function installFakeAudioContext(next: DecodeOutcome): FakeAudioContextControl {
  const control: FakeAudioContextControl = { next, created: 0, closed: 0, sources: [] };
  // The test's bytes are made up: the length checked before decoding is the stand-in buffer's.
  lengthReader.probe = () => {
    const outcome = control.next;
    const known = !(outcome instanceof Error) && typeof outcome !== 'function';
    return { format: 'wav', seconds: known ? outcome.duration : 0, channels: known ? outcome.numberOfChannels : 1 };
  };
  class FakeAudioContext {
    readonly destination = { kind: 'destination' };
    constructor() {
      control.created += 1;
    }
    async decodeAudioData(): Promise<DecodedAudio> {
      const outcome = control.next;
      if (outcome instanceof Error) throw outcome;
      if (typeof outcome === 'function') return outcome();
      return outcome;
    }
    createBufferSource(): FakeSource {
      const source: FakeSource = {
        buffer: null,
        onended: null,
        connect: vi.fn(),
        start: vi.fn(),
        // A stopped source reports its end, as the Web Audio API does.
        stop: vi.fn(() => queueMicrotask(() => source.onended?.())),
      };
      control.sources.push(source);
      return source;
    }
    async close(): Promise<void> {
      control.closed += 1;
    }
  }
  vi.stubGlobal('AudioContext', FakeAudioContext);
  return control;
}

// jsdom's Blob has no arrayBuffer(); web views and node have it. Read through FileReader where it is missing.
export function ensureBlobArrayBuffer(): void {
  if (typeof Blob.prototype.arrayBuffer === 'function') return;
  Blob.prototype.arrayBuffer = function arrayBuffer(this: Blob): Promise<ArrayBuffer> {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result as ArrayBuffer);
      reader.onerror = () => reject(reader.error);
      reader.readAsArrayBuffer(this);
    });
  };
}
