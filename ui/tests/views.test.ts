import { describe, expect, it } from 'vitest';
import { commandWords, fieldNumber, scopeText } from '../src/app/access';
import { DemoTransport } from '../src/transport/demo';
import { untyped } from './untyped';
import { asUsage, asVerify, type Grant } from '../src/transport/types';

describe('permissions helpers', () => {
  it('cuts a command line at every run of white space', () => {
    expect(commandWords('  npx  mcp-files   /home/demo ')).toEqual(['npx', 'mcp-files', '/home/demo']);
    expect(commandWords('   ')).toEqual([]);
    expect(commandWords('a\tb\n c')).toEqual(['a', 'b', 'c']);
  });

  it('reads a number field, empty or odd as null', () => {
    expect(fieldNumber('')).toBeNull();
    expect(fieldNumber('  ')).toBeNull();
    expect(fieldNumber('90')).toBe(90);
    expect(fieldNumber('1e400')).toBeNull();
  });

  it('writes each scope as the list shows it', () => {
    const g = (scope: Grant['scope']): Grant => ({ id: 'g', active: true, scope });
    const cases: [Grant['scope'], string][] = [
      [{ type: 'path', root: '/home/a', write: true }, '/home/a  (may write)'],
      [{ type: 'path', root: '/home/a', write: false }, '/home/a'],
      [{ type: 'command', program: 'git', args: ['status', '-s'] }, 'git status -s'],
      [{ type: 'command', program: 'make' }, 'make'],
      [{ type: 'domain', host: 'example.org' }, 'example.org'],
      [{ type: 'tool', name: 'files.search' }, 'files.search'],
    ];
    for (const [scope, text] of cases) expect(scopeText(g(scope), 'may write')).toBe(text);
  });
});

describe('reply shapes', () => {
  it('keeps a verify result of either kind and drops anything else', () => {
    expect(asVerify({ ok: true, events: 3, head: 'ab', approvals: [{ seq: 5, decision: 'approve', call_id: 'c', by: 'x' }, 7] })).toEqual({
      ok: true,
      events: 3,
      head: 'ab',
      approvals: [{ seq: 5, decision: 'approve', call_id: 'c', by: 'x' }],
    });
    expect(asVerify({ ok: false, seq: 9, reason: 'hash mismatch' })).toEqual({ ok: false, seq: 9, reason: 'hash mismatch' });
    expect(asVerify(null)).toBeNull();
    expect(asVerify({ ok: 'yes' })).toBeNull();
  });

  it('reads a usage whose cost is unknown as null', () => {
    expect(asUsage({ calls: 2, input_tokens: 1, output_tokens: 1, cost_micro_usd: null, ms: 420 })?.cost_micro_usd).toBeNull();
    expect(asUsage({ calls: 2, cost_micro_usd: 7 })).toEqual({ calls: 2, input_tokens: 0, output_tokens: 0, cost_micro_usd: 7, ms: 0 });
  });
});

describe('demo core: schedules', () => {
  it('refuses a missing or small interval after the folder check, as the core does', async () => {
    const t = new DemoTransport('');
    const add = (workspace: string, every: unknown) => untyped(t)('schedule.add', { prompt: 'p', workspace, every_minutes: every });
    await expect(add('relative', null)).rejects.toBe('that folder does not exist');
    for (const every of [null, 0, -5, 1.5, '60']) await expect(add('/home/a', every)).rejects.toBe('`every_minutes` must be at least 1');
    expect(await add('/home/a', 90)).toMatchObject({ every_ms: 5_400_000 });
  });
});

describe('memory and map', () => {
  it('derives the map kind, first rule first', async () => {
    const { mapKind } = await import('../src/logic/map');
    const st = (state: string, installed = false, error: string | null = null) => ({ graph: { state, error }, graph_installed: installed });
    expect(mapKind(true, st('failed'))).toEqual({ kind: 'unavailable', installed: false });
    expect(mapKind(false, st('installing', true))).toEqual({ kind: 'installing' });
    expect(mapKind(false, st('failed', false, 'could not reach the package index'))).toEqual({ kind: 'error', error: 'could not reach the package index' });
    expect(mapKind(false, st('needs_uv'))).toEqual({ kind: 'error', error: null, key: 'graph_needs_uv' });
    expect(mapKind(false, st('ready'))).toEqual({ kind: 'unavailable', installed: true });
    expect(mapKind(false, st('missing', true))).toEqual({ kind: 'unavailable', installed: true });
    expect(mapKind(false, st('missing'))).toEqual({ kind: 'missing' });
    expect(mapKind(false, null)).toEqual({ kind: 'missing' });
  });

  it('searches facts without regard to letter case, and finds the session of a fact', async () => {
    const { matchingFacts, factSession } = await import('../src/logic/map');
    const facts = [
      { id: 1, text: 'Invoices are filed by month', source_seq: 4, created_at: 0 },
      { id: 2, text: 'İstanbul office', source_seq: 9, created_at: 0 },
    ];
    expect(matchingFacts(facts, 'INVOICES', 'en').map((f) => f.id)).toEqual([1]);
    expect(matchingFacts(facts, '   ', 'en').map((f) => f.id)).toEqual([1, 2]);
    expect(matchingFacts(facts, 'nothing', 'en')).toEqual([]);
    const notices = [
      { session: 's_a', seq: 4, kind: 'memory.committed' },
      { session: 's_a', seq: 9, kind: 'tool.finished' },
    ];
    expect(factSession(facts[0], notices)).toBe('s_a');
    expect(factSession(facts[1], notices)).toBeNull();
  });

  it('turns the QR drawing into an image address that carries no markup', async () => {
    const { svgImage } = await import('../src/app/devices');
    const src = svgImage('<svg xmlns="http://www.w3.org/2000/svg"><rect/></svg>');
    expect(src.startsWith('data:image/svg+xml;charset=utf-8,%3Csvg')).toBe(true);
    expect(src).not.toMatch(/[<>"]/);
  });
});

describe('texts', () => {
  it('says "nothing answered at" the same way in every language', async () => {
    const { TEXTS, fill } = await import('../src/i18n/texts');
    for (const lang of ['en', 'es', 'pt'] as const)
      expect(fill(TEXTS[lang].nothingAnswered, { address: 'http://127.0.0.1:11434' })).toBe('nothing answered at http://127.0.0.1:11434');
  });
});
