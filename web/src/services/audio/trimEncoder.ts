// The MP3 encoder (LAME compiled to WebAssembly, the module carried inline as a data URL). This module is only
// ever imported dynamically from trim.ts, so the bundler puts it and the encoder in a chunk of their own that
// is fetched on the first conversion and never at start-up.
import { createMp3Encoder } from 'wasm-media-encoders';

export interface Mp3EncoderConfig {
  channels: 1 | 2;
  sampleRate: number;
  bitrate: 128;
}

// The operations the conversion relies on. `encode` and `finalize` return views into the encoder's own memory,
// which the next call overwrites: callers copy them at once.
export interface Mp3Encoder {
  configure(config: Mp3EncoderConfig): void;
  encode(samples: readonly Float32Array[]): Uint8Array;
  finalize(): Uint8Array;
}

export async function createEncoder(): Promise<Mp3Encoder> {
  return createMp3Encoder();
}
