import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

const icons = new URL('../art/icons/', import.meta.url);

/** The width and height in a PNG's header chunk. */
function pngSize(png: Buffer): { width: number; height: number } {
  const sig = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (png.length < 24 || sig.some((b, i) => png[i] !== b) || png.toString('latin1', 12, 16) !== 'IHDR') throw new Error('not a PNG image');
  return { width: png.readUInt32BE(16), height: png.readUInt32BE(20) };
}

describe('window icons', () => {
  it.each([
    ['32x32.png', 32],
    ['128x128.png', 128],
    ['128x128@2x.png', 256],
  ])('%s is a PNG image of %i px', (name, size) => {
    expect(pngSize(readFileSync(new URL(name, icons)))).toEqual({ width: size, height: size });
  });
});
