// Test helpers for the cover functions: a picture of a given size and canvases that record what is drawn on
// them, with an encoder whose output sizes the test chooses (jsdom has no 2D canvas).
import { type Mock, vi } from 'vitest';
import type { CoverTools, LoadedImage } from './cover';

export function fakeImage(width: number, height: number): LoadedImage & { release: Mock<() => void> } {
  const source = { tag: `image ${width}x${height}` } as unknown as CanvasImageSource;
  return { source, width, height, release: vi.fn<() => void>() };
}

export interface EncodeCall {
  width: number;
  height: number;
  quality: number;
  draws: unknown[][];
}

// `sizes`: the byte size of each successive encoding (the last one repeats); null gives no result.
export function fakeCoverTools(image: LoadedImage, sizes: Array<number | null> = [1000], withContext = true) {
  const calls: EncodeCall[] = [];
  const queue = [...sizes];
  const tools: CoverTools = {
    loadImage: vi.fn(async () => image),
    createCanvas(width, height) {
      const draws: unknown[][] = [];
      const context = { drawImage: (...args: unknown[]) => draws.push(args), imageSmoothingQuality: 'low' };
      return { width, height, draws, getContext: () => (withContext ? context : null) } as unknown as HTMLCanvasElement;
    },
    async encodeWebp(canvas, quality) {
      const { width, height, draws } = canvas as unknown as { width: number; height: number; draws: unknown[][] };
      calls.push({ width, height, quality, draws });
      const size = queue.length > 1 ? queue.shift()! : queue[0];
      return size === null ? null : new Blob([new Uint8Array(size)], { type: 'image/webp' });
    },
  };
  return { tools, calls };
}
