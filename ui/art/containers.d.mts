export function pngSize(png: Buffer): { width: number; height: number };
export function writeIco(pngs: Buffer[]): Buffer;
export function readIco(buf: Buffer): { width: number; height: number; bits: number; png: Buffer }[];
export function writeIcns(pngs: Buffer[]): Buffer;
export function readIcns(buf: Buffer): { type: string; png: Buffer }[];
