// multipart/form-data bodies built by hand: the web view cannot read back a FormData holding a File, and the
// shell's HTTP facility needs the bytes.

export type MultipartPart =
  | { name: string; value: string }
  | { name: string; file: Blob; filename: string; type?: string };

const encoder = new TextEncoder();

// Quotes and line breaks in names are percent-escaped, as browsers do for form submissions.
function escapeName(value: string): string {
  return value.replace(/\r/g, '%0D').replace(/\n/g, '%0A').replace(/"/g, '%22');
}

function randomBoundary(): string {
  const bytes = new Uint8Array(12);
  crypto.getRandomValues(bytes);
  return '----QuillBarrowBoundary' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

async function blobBytes(blob: Blob): Promise<Uint8Array> {
  if (typeof blob.arrayBuffer === 'function') return new Uint8Array(await blob.arrayBuffer());
  return new Uint8Array(
    await new Promise<ArrayBuffer>((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result as ArrayBuffer);
      reader.onerror = () => reject(reader.error);
      reader.readAsArrayBuffer(blob);
    }),
  );
}

export async function buildMultipart(
  parts: MultipartPart[],
  boundary = randomBoundary(),
): Promise<{ body: Uint8Array; contentType: string }> {
  const chunks: Uint8Array[] = [];
  for (const part of parts) {
    let head = `--${boundary}\r\nContent-Disposition: form-data; name="${escapeName(part.name)}"`;
    if ('file' in part) {
      const type = part.type || part.file.type || 'application/octet-stream';
      head += `; filename="${escapeName(part.filename)}"\r\nContent-Type: ${type}\r\n\r\n`;
      chunks.push(encoder.encode(head), await blobBytes(part.file));
    } else {
      chunks.push(encoder.encode(head + '\r\n\r\n'), encoder.encode(part.value));
    }
    chunks.push(encoder.encode('\r\n'));
  }
  chunks.push(encoder.encode(`--${boundary}--\r\n`));
  const body = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
  let offset = 0;
  for (const c of chunks) {
    body.set(c, offset);
    offset += c.length;
  }
  return { body, contentType: `multipart/form-data; boundary=${boundary}` };
}
