import { describe, expect, it } from 'vitest';
import {
  DEFAULT_COVER_CROP,
  MAX_COVER_BYTES,
  MAX_SOURCE_BYTES,
  MESSAGES,
  calculateCoverDraw,
  clampCrop,
  coverFileName,
  createCoverThumbnail,
  prepareCoverImage,
} from './cover';
import { fakeCoverTools, fakeImage } from './cover.testkit';

// A picked file reporting `size` bytes without holding them (only the size is read before decoding).
function picked(name = 'photo.jpg', size = 10): File {
  const file = new File([new Uint8Array(4)], name, { type: 'image/jpeg' });
  Object.defineProperty(file, 'size', { value: size });
  return file;
}

describe('prepareCoverImage', () => {
  it.each([
    [4000, 3000, 1, 1600, 900],
    [1920, 1080, 1, 1600, 900],
    [1280, 720, 1, 1280, 720],
    [1000, 1000, 1, 1000, 563],
    [1080, 1920, 1, 1080, 608],
    [640, 480, 2, 320, 180],
    [1, 1, 1, 1, 1],
  ])('a %ix%i picture at zoom %d is rendered %ix%i', async (w, h, zoom, outW, outH) => {
    const image = fakeImage(w, h);
    const { tools, calls } = fakeCoverTools(image);
    const crop = { ...DEFAULT_COVER_CROP, zoom };
    const file = await prepareCoverImage(picked(), crop, tools);
    expect(calls).toHaveLength(1);
    expect(calls[0]).toMatchObject({ width: outW, height: outH, quality: 0.9 });
    const r = calculateCoverDraw(w, h, outW, outH, crop);
    expect(calls[0].draws).toEqual([[image.source, r.x, r.y, r.width, r.height]]);
    expect(file).toMatchObject({ name: 'photo.webp', type: 'image/webp', size: 1000 });
    expect(image.release).toHaveBeenCalledTimes(1);
  });

  it('shrinks by 0.78 and lowers the quality over at most five encodings, then gives up', async () => {
    const image = fakeImage(4000, 3000);
    const { tools, calls } = fakeCoverTools(image, [MAX_COVER_BYTES + 1]);
    await expect(prepareCoverImage(picked(), DEFAULT_COVER_CROP, tools)).rejects.toThrow(MESSAGES.stillTooLarge);
    expect(calls.map((c) => [c.width, c.height])).toEqual([
      [1600, 900],
      [1248, 702],
      [973, 547],
      [759, 427],
      [592, 333],
    ]);
    [0.9, 0.82, 0.74, 0.66, 0.62].forEach((q, i) => expect(calls[i].quality).toBeCloseTo(q, 10));
    expect(image.release).toHaveBeenCalledTimes(1);
  });

  it('stops at the first encoding within 5 MiB (a size equal to it fits)', async () => {
    const { tools, calls } = fakeCoverTools(fakeImage(1920, 1080), [MAX_COVER_BYTES + 1, MAX_COVER_BYTES, 10]);
    const file = await prepareCoverImage(picked(), DEFAULT_COVER_CROP, tools);
    expect(calls).toHaveLength(2);
    expect(file.size).toBe(MAX_COVER_BYTES);
  });

  it('fails with the member’s words and always releases the picture', async () => {
    const zero = fakeImage(0, 10);
    await expect(prepareCoverImage(picked(), DEFAULT_COVER_CROP, fakeCoverTools(zero).tools)).rejects.toThrow(
      MESSAGES.badDimensions,
    );
    expect(zero.release).toHaveBeenCalled();

    const noCanvas = fakeImage(10, 10);
    await expect(
      prepareCoverImage(picked(), DEFAULT_COVER_CROP, fakeCoverTools(noCanvas, [1], false).tools),
    ).rejects.toThrow(MESSAGES.noCanvas);
    expect(noCanvas.release).toHaveBeenCalled();

    const noResult = fakeImage(10, 10);
    await expect(prepareCoverImage(picked(), DEFAULT_COVER_CROP, fakeCoverTools(noResult, [null]).tools)).rejects.toThrow(
      MESSAGES.encodeFailed,
    );
    expect(noResult.release).toHaveBeenCalled();
  });

  it('refuses a source above 30 MiB before decoding it; exactly 30 MiB is accepted', async () => {
    const over = fakeCoverTools(fakeImage(10, 10));
    await expect(prepareCoverImage(picked('big.png', MAX_SOURCE_BYTES + 1), DEFAULT_COVER_CROP, over.tools)).rejects.toThrow(
      MESSAGES.sourceTooLarge,
    );
    expect(over.tools.loadImage).not.toHaveBeenCalled();
    const limit = fakeCoverTools(fakeImage(10, 10));
    await expect(prepareCoverImage(picked('big.png', MAX_SOURCE_BYTES), DEFAULT_COVER_CROP, limit.tools)).resolves.toBeInstanceOf(File);
  });

  it.each([
    ['Mon image.final.png', 'Mon image.final.webp'],
    ['.png', 'couverture.webp'],
    [`${'a'.repeat(100)}.png`, `${'a'.repeat(80)}.webp`],
    ['sans-extension', 'sans-extension.webp'],
  ])('names %s as %s', (source, name) => {
    expect(coverFileName(source)).toBe(name);
  });
});

describe('framing', () => {
  it('draws a square in the 16:9 preview filling the frame, shifted only as far as its edges', () => {
    expect(calculateCoverDraw(1000, 1000, 480, 270, DEFAULT_COVER_CROP)).toEqual({ x: 0, y: -105, width: 480, height: 480 });
    expect(calculateCoverDraw(1000, 1000, 480, 270, { zoom: 1, offsetX: 1, offsetY: 1 })).toMatchObject({ x: 0, y: 0 });
    expect(calculateCoverDraw(1000, 1000, 480, 270, { zoom: 1, offsetX: 0, offsetY: -1 })).toMatchObject({ y: -210 });
    expect(calculateCoverDraw(1000, 1000, 480, 270, { zoom: 2, offsetX: 1, offsetY: 0 })).toEqual({
      x: 0,
      y: -345,
      width: 960,
      height: 960,
    });
    expect(calculateCoverDraw(4000, 3000, 480, 270, { zoom: 1, offsetX: 0, offsetY: 1 }).y).toBe(0);
    expect(calculateCoverDraw(100, 100, 480, 270, { zoom: 9, offsetX: 0, offsetY: 0 }).width).toBe(1920);
  });

  it('clamps a crop to what the drawing can show, whatever the output size', () => {
    expect(clampCrop({ zoom: 1, offsetX: 0.7, offsetY: 5 }, 1000, 1000)).toEqual({
      zoom: 1,
      offsetX: 0,
      offsetY: 105 / 270,
    });
    expect(clampCrop({ zoom: 2, offsetX: -3, offsetY: 0 }, 1000, 1000)).toMatchObject({ offsetX: -0.5 });
    expect(clampCrop({ zoom: 0.2, offsetX: 0, offsetY: 0 }, 10, 10).zoom).toBe(1);
    expect(clampCrop({ zoom: 7, offsetX: 0, offsetY: 0 }, 10, 10).zoom).toBe(4);

    // The clamped crop asks for exactly the shift the drawing gives, in the preview and in a full-size output.
    const crop = clampCrop({ zoom: 1.6, offsetX: 2, offsetY: -2 }, 4000, 3000);
    for (const [w, h] of [[480, 270], [1600, 900]]) {
      const r = calculateCoverDraw(4000, 3000, w, h, crop);
      expect(r.x).toBeCloseTo((w - r.width) / 2 + crop.offsetX * w, 6);
      expect(r.y).toBeCloseTo((h - r.height) / 2 + crop.offsetY * h, 6);
      expect(r.x).toBeCloseTo(0, 6);
      expect(r.y + r.height).toBeCloseTo(h, 6);
    }
  });
});

describe('createCoverThumbnail', () => {
  it.each([
    [300, 200, 200, 50, 0, 200],
    [1600, 900, 360, 350, 0, 900],
    [200, 500, 200, 0, 150, 200],
  ])('a %ix%i cover gives a %i px square from (%i, %i)', async (w, h, side, left, top, sourceSide) => {
    const image = fakeImage(w, h);
    const { tools, calls } = fakeCoverTools(image, [5]);
    const url = await createCoverThumbnail(new Blob([]), tools);
    expect(url.startsWith('data:image/webp;base64,')).toBe(true);
    expect(calls).toHaveLength(1);
    expect(calls[0]).toMatchObject({ width: side, height: side, quality: 0.72 });
    expect(calls[0].draws).toEqual([[image.source, left, top, sourceSide, sourceSide, 0, 0, side, side]]);
    expect(image.release).toHaveBeenCalled();
  });

  it('reports a missing canvas in its own words', async () => {
    const { tools } = fakeCoverTools(fakeImage(10, 10), [5], false);
    await expect(createCoverThumbnail(new Blob([]), tools)).rejects.toThrow(MESSAGES.noThumbnailCanvas);
  });
});
