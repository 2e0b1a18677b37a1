// @vitest-environment node
// The real WebAssembly WebP encoder, fed from a canvas whose own encoder does not write WebP (as in WebKitGTK).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { beforeAll, describe, expect, it, vi } from 'vitest';
import { init } from '@jsquash/webp/encode';
import { simd } from 'wasm-feature-detect';
import { canvasToWebp } from './cover';

const isWebp = (bytes: Uint8Array) =>
  String.fromCharCode(...bytes.subarray(0, 4)) === 'RIFF' && String.fromCharCode(...bytes.subarray(8, 12)) === 'WEBP';

function fakeCanvas(nativeType: string | null, width = 32, height = 18) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let i = 0; i < data.length; i += 4) data.set([i % 251, (i * 7) % 253, 90, 255], i);
  const getImageData = vi.fn(() => ({ data, width, height, colorSpace: 'srgb' }) as ImageData);
  const canvas = {
    width,
    height,
    toBlob: (cb: BlobCallback, _type?: string, _quality?: number) =>
      cb(nativeType ? new Blob([new Uint8Array([1, 2, 3])], { type: nativeType }) : null),
    getContext: () => ({ getImageData }),
  };
  return { canvas: canvas as unknown as HTMLCanvasElement, getImageData };
}

beforeAll(async () => {
  // In node the encoder cannot fetch its module next to its script: hand it the compiled one it will use.
  const pkg = dirname(createRequire(import.meta.url).resolve('@jsquash/webp/package.json'));
  const file = (await simd()) ? 'webp_enc_simd.wasm' : 'webp_enc.wasm';
  await init(await WebAssembly.compile(readFileSync(join(pkg, 'codec', 'enc', file))));
});

describe('canvasToWebp', () => {
  it.each(['image/png', null])('re-encodes a canvas whose own encoder gives %s into real WebP', async (type) => {
    const { canvas, getImageData } = fakeCanvas(type);
    const blob = await canvasToWebp(canvas, 0.82);
    expect(blob?.type).toBe('image/webp');
    const bytes = new Uint8Array(await blob!.arrayBuffer());
    expect(isWebp(bytes)).toBe(true);
    expect(getImageData).toHaveBeenCalledWith(0, 0, 32, 18);
  });

  it('keeps the web view’s own output when it is WebP', async () => {
    const { canvas, getImageData } = fakeCanvas('image/webp');
    const blob = await canvasToWebp(canvas, 0.9);
    expect(blob?.size).toBe(3);
    expect(getImageData).not.toHaveBeenCalled();
  });
});
