import { readdirSync, readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const src = resolve(dirname(fileURLToPath(import.meta.url)), '../src');

/** Every script of the page, by its path under src. */
function allSources(dir = src): Map<string, string> {
  return new Map(
    readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
      const path = resolve(dir, e.name);
      if (e.isDirectory()) return [...allSources(path)];
      return /\.tsx?$/.test(e.name) ? [[path.slice(src.length + 1), readFileSync(path, 'utf8')] as [string, string]] : [];
    }),
  );
}

function sources(folder: string): Map<string, string> {
  const dir = resolve(src, folder);
  return new Map(
    readdirSync(dir)
      .filter((f) => /\.tsx?$/.test(f))
      .map((f) => [f.replace(/\.tsx?$/, ''), readFileSync(resolve(dir, f), 'utf8')]),
  );
}

/** Modules of the same folder that a module imports, type-only imports included. */
function siblings(text: string): string[] {
  return [...text.matchAll(/(?:from|import)\s*\(?\s*'\.\/([\w.-]+)'/g)].map((m) => m[1]);
}

/** The folder's modules, each with the siblings it imports, and every import cycle among them. */
function importCycles(folder: string): { graph: Map<string, string[]>; cycles: string[] } {
  const modules = sources(folder);
  const graph = new Map([...modules].map(([name, text]) => [name, siblings(text).filter((n) => modules.has(n))]));
  const cycles: string[] = [];
  const walk = (name: string, path: string[]) => {
    if (path.includes(name)) {
      cycles.push([...path.slice(path.indexOf(name)), name].join(' → '));
      return;
    }
    for (const next of graph.get(name) ?? []) walk(next, [...path, name]);
  };
  for (const name of graph.keys()) walk(name, []);
  return { graph, cycles };
}

describe('structure of the page', () => {
  it('has no import cycle among the application modules', () => {
    const { graph, cycles } = importCycles('app');
    expect(graph.get('controller')?.length).toBeGreaterThan(3);
    expect(cycles).toEqual([]);
  });

  it('has no import cycle among the transport modules, type-only imports included', () => {
    const { graph, cycles } = importCycles('transport');
    expect(graph.get('demo')).toContain('methods');
    expect(cycles).toEqual([]);
  });

  it('keeps the controller out of every feature store', () => {
    const importers = [...sources('app')].filter(([name, text]) => name !== 'context' && siblings(text).includes('controller')).map(([name]) => name);
    expect(importers).toEqual([]);
  });

  it('lets views reach the core only through the stores', () => {
    const calls = [...sources('views')].flatMap(([name, text]) =>
      [...text.matchAll(/\.(?:call|ask|callCore)\(\s*['"`]([^'"`]+)/g)].map((m) => `${name}: ${m[1]}`),
    );
    expect(calls).toEqual([]);
  });

  // The ledger's kinds are declared once, in the core's header; the page, which cannot include it, may name only those.
  it('names no ledger kind that the core does not declare', () => {
    const header = readFileSync(resolve(src, '../../ledger/event_kinds.h'), 'utf8');
    const kinds = new Set([...header.matchAll(/std::string_view k\w+ = "([^"]+)"/g)].map((m) => m[1]));
    // The methods the page may call: the members of the interfaces in methods.ts.
    const methods = readFileSync(resolve(src, 'transport/methods.ts'), 'utf8');
    const methodNames = new Set([...methods.matchAll(/^\s+'([\w.]+)':/gm)].map((m) => m[1]));
    // Dotted names that are neither: the bridge's own commands, the language's storage key, the demonstration's files.
    const others = new Set(['event.listen', 'event.unlisten', 'brenvik.lang']);
    const named = new Set<string>();
    const unknown: string[] = [];
    for (const [file, text] of allSources()) {
      for (const [, name] of text.matchAll(/['"]([a-z]+\.[a-z_]+)['"]/g)) {
        if (methodNames.has(name) || others.has(name) || /\.txt$/.test(name)) continue;
        if (kinds.has(name)) named.add(name);
        else unknown.push(`${file}: ${name}`);
      }
    }
    expect(kinds.size).toBeGreaterThan(40);
    expect(named).toContain('model.response');
    expect(unknown).toEqual([]);
  });
});
