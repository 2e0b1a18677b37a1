// Test helpers for the cover components under jsdom, which has neither object URLs, image decoding nor a 2D
// canvas: object URLs are counted, images "load" with the size the test gives, and canvases record their calls.
import { vi } from 'vitest';

export interface RecordedContext {
  calls: Array<[string, ...unknown[]]>;
  fillStyle: string;
}

export interface CoverDomControl {
  // Size given to the next images that load; null makes them fail.
  imageSize: { width: number; height: number } | null;
  created: string[];
  revoked: string[];
  context: RecordedContext;
  restore(): void;
}

export function installCoverDom(): CoverDomControl {
  const control: CoverDomControl = {
    imageSize: { width: 4000, height: 3000 },
    created: [],
    revoked: [],
    context: { calls: [], fillStyle: '' },
    restore: () => {},
  };
  const original = { create: URL.createObjectURL, revoke: URL.revokeObjectURL };
  URL.createObjectURL = (blob: Blob) => {
    const url = `blob:test/${control.created.length}-${(blob as File).name ?? 'blob'}`;
    control.created.push(url);
    return url;
  };
  URL.revokeObjectURL = (url: string) => {
    control.revoked.push(url);
  };

  class FakeImage {
    onload: (() => void) | null = null;
    onerror: (() => void) | null = null;
    naturalWidth = 0;
    naturalHeight = 0;
    set src(_value: string) {
      const size = control.imageSize;
      queueMicrotask(() => {
        if (!size) {
          this.onerror?.();
          return;
        }
        this.naturalWidth = size.width;
        this.naturalHeight = size.height;
        this.onload?.();
      });
    }
  }
  vi.stubGlobal('Image', FakeImage);

  const record =
    (name: string) =>
    (...args: unknown[]) =>
      control.context.calls.push([name, ...args]);
  const context = new Proxy(control.context, {
    get(target, key) {
      if (key === 'calls' || key === 'fillStyle') return target[key];
      return typeof key === 'string' ? record(key) : undefined;
    },
    set(target, key, value) {
      if (key === 'fillStyle') target.fillStyle = value;
      return true;
    },
  });
  const getContext = vi
    .spyOn(HTMLCanvasElement.prototype, 'getContext')
    .mockImplementation(() => context as unknown as CanvasRenderingContext2D);

  control.restore = () => {
    URL.createObjectURL = original.create;
    URL.revokeObjectURL = original.revoke;
    getContext.mockRestore();
    vi.unstubAllGlobals();
  };
  return control;
}

// A file whose reported size is `size` without allocating it.
export function sizedFile(name: string, size: number, type = 'image/png'): File {
  const file = new File([new Uint8Array(4)], name, { type });
  Object.defineProperty(file, 'size', { value: size });
  return file;
}
