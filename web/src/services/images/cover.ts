import { APP_CONFIG } from '../../config';

// Cover images: the framed area of a picked picture rendered into a WebP file of at most 1600 px wide and at most
// 5 MiB, and small square WebP thumbnails (data URLs) for the phone remote. Pictures are decoded by the web view
// (image bitmaps, image elements) and drawn on a 2D canvas. The web view's canvas encoder may answer a WebP
// request with another format (WebKitGTK silently writes PNG): such output is re-encoded with the WebAssembly
// WebP encoder, loaded on first need, so what leaves this module is always real WebP.

export interface CoverCrop {
  // Factor from 1 to 4 on top of the smallest scale that fills the frame.
  zoom: number;
  // Shifts in fractions of the frame's width and height; positive moves the picture right and down.
  offsetX: number;
  offsetY: number;
}

export const DEFAULT_COVER_CROP: CoverCrop = { zoom: 1, offsetX: 0, offsetY: 0 };

export const MAX_SOURCE_BYTES = 30 * 1024 * 1024;
export const MAX_DIMENSION = 1600;
export const MAX_COVER_BYTES = APP_CONFIG.maxCoverBytes;
export const PREVIEW_WIDTH = 480;
export const PREVIEW_HEIGHT = 270;
const MIN_ZOOM = 1;
const MAX_ZOOM = 4;
const MAX_ATTEMPTS = 5;
const THUMBNAIL_SIDE = 360;
const THUMBNAIL_QUALITY = 0.72;

export const MESSAGES = {
  sourceTooLarge: 'L’image source dépasse 30 Mo.',
  unreadable: 'Impossible de lire les données de cette image.',
  undecodable: 'Cette image ne peut pas être décodée sur cet ordinateur.',
  badDimensions: 'Les dimensions de cette image sont invalides.',
  noCanvas: 'La préparation de l’image est indisponible.',
  encodeFailed: 'La conversion de l’image a échoué.',
  stillTooLarge: 'L’image reste trop volumineuse après conversion.',
  noThumbnailCanvas: 'La préparation de la miniature est indisponible.',
} as const;

// A drawable picture with its pixel size; `release` closes an image bitmap (nothing to do for an element).
export interface LoadedImage {
  source: CanvasImageSource;
  width: number;
  height: number;
  release(): void;
}

export interface DrawRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

// What the image functions need from the web view; tests replace parts of it.
export interface CoverTools {
  loadImage(blob: Blob): Promise<LoadedImage>;
  createCanvas(width: number, height: number): HTMLCanvasElement;
  // The canvas as WebP at the given quality (0..1), or null when it cannot be encoded.
  encodeWebp(canvas: HTMLCanvasElement, quality: number): Promise<Blob | null>;
}

const clamp = (value: number, min: number, max: number) => Math.min(max, Math.max(min, value));

// Where the whole source is drawn on an output of the given size so that the frame is always covered.
export function calculateCoverDraw(
  sourceWidth: number,
  sourceHeight: number,
  outputWidth: number,
  outputHeight: number,
  crop: CoverCrop,
): DrawRect {
  const zoom = clamp(crop.zoom, MIN_ZOOM, MAX_ZOOM);
  const scale = Math.max(outputWidth / sourceWidth, outputHeight / sourceHeight) * zoom;
  const width = sourceWidth * scale;
  const height = sourceHeight * scale;
  const maxX = Math.max(0, (width - outputWidth) / 2);
  const maxY = Math.max(0, (height - outputHeight) / 2);
  const shiftX = clamp(crop.offsetX * outputWidth, -maxX, maxX);
  const shiftY = clamp(crop.offsetY * outputHeight, -maxY, maxY);
  return { x: (outputWidth - width) / 2 + shiftX, y: (outputHeight - height) / 2 + shiftY, width, height };
}

// Keeps a crop within what calculateCoverDraw can show, so that dragging past an edge and back moves the picture
// again at once. Units: the frame is 1 wide and 270/480 high.
export function clampCrop(crop: CoverCrop, imageWidth: number, imageHeight: number): CoverCrop {
  const frameHeight = PREVIEW_HEIGHT / PREVIEW_WIDTH;
  const zoom = clamp(crop.zoom, MIN_ZOOM, MAX_ZOOM);
  const scale = Math.max(1 / imageWidth, frameHeight / imageHeight) * zoom;
  const maxX = Math.max(0, (imageWidth * scale - 1) / 2);
  const maxY = Math.max(0, (imageHeight * scale - frameHeight) / 2);
  return {
    zoom,
    offsetX: clamp(crop.offsetX, -maxX, maxX),
    offsetY: clamp(crop.offsetY, -maxY / frameHeight, maxY / frameHeight),
  };
}

// First output size: never wider than the pixels the framed area really holds, nor than 1600 px; 16:9.
export function coverOutputSize(imageWidth: number, imageHeight: number, zoom: number): { width: number; height: number } {
  const width = Math.max(
    1,
    Math.min(MAX_DIMENSION, Math.floor(Math.min(imageWidth, (imageHeight * 16) / 9) / Math.max(1, zoom))),
  );
  return { width, height: Math.max(1, Math.round((width * 9) / 16)) };
}

// The source's name without its last extension, cut to 80 characters ("couverture" when empty), + ".webp".
export function coverFileName(sourceName: string): string {
  const dot = sourceName.lastIndexOf('.');
  const base = (dot >= 0 && dot < sourceName.length - 1 ? sourceName.slice(0, dot) : sourceName).slice(0, 80);
  return `${base || 'couverture'}.webp`;
}

function readAsDataUrl(blob: Blob, failure: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === 'string' ? resolve(reader.result) : reject(new Error(failure)));
    reader.onerror = () => reject(new Error(failure));
    reader.readAsDataURL(blob);
  });
}

// Decodes as an image bitmap; when the web view refuses (it does for some WebP files), through an image element.
export async function loadImage(blob: Blob): Promise<LoadedImage> {
  if (typeof createImageBitmap === 'function') {
    try {
      const bitmap = await createImageBitmap(blob);
      return { source: bitmap, width: bitmap.width, height: bitmap.height, release: () => bitmap.close() };
    } catch {
      // fall through to the image element
    }
  }
  const url = await readAsDataUrl(blob, MESSAGES.unreadable);
  const image = new Image();
  await new Promise<void>((resolve, reject) => {
    image.onload = () => resolve();
    image.onerror = () => reject(new Error(MESSAGES.undecodable));
    image.src = url;
  });
  return { source: image, width: image.naturalWidth, height: image.naturalHeight, release: () => {} };
}

// Encodes RGBA pixels with the WebAssembly WebP encoder (loaded on first use); quality 0..1.
export async function encodeWebpWasm(pixels: ImageData, quality: number): Promise<Blob> {
  const { default: encode } = await import('@jsquash/webp/encode');
  const bytes = await encode(pixels, { quality: Math.round(clamp(quality, 0, 1) * 100) });
  return new Blob([bytes], { type: 'image/webp' });
}

function canvasToBlob(canvas: HTMLCanvasElement, type: string, quality: number): Promise<Blob | null> {
  return new Promise((resolve) => {
    try {
      canvas.toBlob(resolve, type, quality);
    } catch {
      resolve(null);
    }
  });
}

// The web view's own encoder first; anything that is not WebP is re-encoded from the canvas pixels.
export async function canvasToWebp(canvas: HTMLCanvasElement, quality: number): Promise<Blob | null> {
  const native = await canvasToBlob(canvas, 'image/webp', quality);
  if (native && native.type === 'image/webp') return native;
  try {
    const context = canvas.getContext('2d');
    if (!context) return null;
    return await encodeWebpWasm(context.getImageData(0, 0, canvas.width, canvas.height), quality);
  } catch {
    return null;
  }
}

export const defaultCoverTools: CoverTools = {
  loadImage,
  createCanvas(width, height) {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    return canvas;
  },
  encodeWebp: canvasToWebp,
};

export async function prepareCoverImage(
  file: File,
  crop: CoverCrop = DEFAULT_COVER_CROP,
  tools: Partial<CoverTools> = {},
): Promise<File> {
  const { loadImage: load, createCanvas, encodeWebp } = { ...defaultCoverTools, ...tools };
  if (file.size > MAX_SOURCE_BYTES) throw new Error(MESSAGES.sourceTooLarge);
  const image = await load(file);
  try {
    if (!image.width || !image.height) throw new Error(MESSAGES.badDimensions);
    let { width, height } = coverOutputSize(image.width, image.height, crop.zoom);
    let quality = 0.9;
    let result: Blob | null = null;
    for (let attempt = 0; attempt < MAX_ATTEMPTS; attempt += 1) {
      if (attempt > 0) {
        width = Math.max(1, Math.round(width * 0.78));
        height = Math.max(1, Math.round((width * 9) / 16));
        quality = Math.max(0.62, quality - 0.08);
      }
      const canvas = createCanvas(width, height);
      const context = canvas.getContext('2d');
      if (!context) throw new Error(MESSAGES.noCanvas);
      context.imageSmoothingEnabled = true;
      context.imageSmoothingQuality = 'high';
      const rect = calculateCoverDraw(image.width, image.height, width, height, crop);
      context.drawImage(image.source, rect.x, rect.y, rect.width, rect.height);
      result = await encodeWebp(canvas, quality);
      if (!result) throw new Error(MESSAGES.encodeFailed);
      if (result.size <= MAX_COVER_BYTES) break;
    }
    if (!result || result.size > MAX_COVER_BYTES) throw new Error(MESSAGES.stillTooLarge);
    return new File([result], coverFileName(file.name), { type: 'image/webp' });
  } finally {
    image.release();
  }
}

// A square WebP thumbnail (at most 360 px) of the picture's centre, as a data URL.
export async function createCoverThumbnail(blob: Blob, tools: Partial<CoverTools> = {}): Promise<string> {
  const { loadImage: load, createCanvas, encodeWebp } = { ...defaultCoverTools, ...tools };
  const image = await load(blob);
  try {
    const side = Math.min(THUMBNAIL_SIDE, image.width, image.height);
    const sourceSide = Math.min(image.width, image.height);
    const left = Math.max(0, (image.width - sourceSide) / 2);
    const top = Math.max(0, (image.height - sourceSide) / 2);
    const canvas = createCanvas(side, side);
    const context = canvas.getContext('2d');
    if (!context) throw new Error(MESSAGES.noThumbnailCanvas);
    context.imageSmoothingEnabled = true;
    context.imageSmoothingQuality = 'high';
    context.drawImage(image.source, left, top, sourceSide, sourceSide, 0, 0, side, side);
    const webp = await encodeWebp(canvas, THUMBNAIL_QUALITY);
    if (!webp) throw new Error(MESSAGES.encodeFailed);
    return await readAsDataUrl(webp, MESSAGES.encodeFailed);
  } finally {
    image.release();
  }
}
