import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { pngSize, readIcns, readIco, writeIcns, writeIco } from '../art/containers.mjs';

const icons = new URL('../art/icons/', import.meta.url);
const file = (name: string) => readFileSync(new URL(name, icons));

describe('window icons', () => {
  it('icon.ico holds PNG entries of 16, 32, 48 and 256 px', () => {
    const entries = readIco(file('icon.ico'));
    expect(entries.map((e) => [e.width, e.height, e.bits])).toEqual([
      [16, 16, 32],
      [32, 32, 32],
      [48, 48, 32],
      [256, 256, 32],
    ]);
    for (const e of entries) expect(pngSize(e.png)).toEqual({ width: e.width, height: e.height });
    expect(entries[1].png.equals(file('32x32.png'))).toBe(true);
  });

  it('icon.icns holds PNG entries of 128, 256 and 512 px', () => {
    const entries = readIcns(file('icon.icns'));
    expect(entries.map((e) => [e.type, pngSize(e.png).width])).toEqual([
      ['ic07', 128],
      ['ic08', 256],
      ['ic09', 512],
    ]);
    expect(entries[0].png.equals(file('128x128.png'))).toBe(true);
    expect(entries[1].png.equals(file('128x128@2x.png'))).toBe(true);
  });

  it('refuses what it cannot hold and reads back what it wrote', () => {
    const png = file('32x32.png');
    expect(() => writeIcns([png.subarray(0, 10)])).toThrow('not a PNG image');
    expect(() => writeIcns([file('icon.ico')])).toThrow('not a PNG image');
    const ico = writeIco([png]);
    expect(readIco(ico)[0].png.equals(png)).toBe(true);
    expect(() => readIco(ico.subarray(0, ico.length - 1))).toThrow('runs past the end');
    const icns = writeIcns([file('128x128.png')]);
    expect(() => readIcns(icns.subarray(0, 20))).toThrow('not an .icns file');
  });
});
