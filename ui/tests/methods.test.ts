import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CoreMethods, MethodName } from '../src/transport/methods';
import { DemoTransport } from '../src/transport/demo';
import { isObject, type Approval } from '../src/transport/types';
import { untyped } from './untyped';

const here = dirname(fileURLToPath(import.meta.url));

/** Compiles the call-type cases, with or without their expect-error lines, and answers the lines in error. */
function errorLines(strip: boolean): { lines: number[]; expected: number[] } {
  const file = resolve(here, 'types/calls.ts');
  const original = readFileSync(file, 'utf8');
  const expected: number[] = [];
  const text = original
    .split('\n')
    .map((line, i) => {
      if (!line.trim().startsWith('// @ts-expect-error')) return line;
      expected.push(i + 2);
      return strip ? '' : line;
    })
    .join('\n');
  const configPath = resolve(here, '../tsconfig.json');
  const config = ts.parseJsonConfigFileContent(ts.readConfigFile(configPath, ts.sys.readFile).config, ts.sys, dirname(configPath));
  const host = ts.createCompilerHost(config.options);
  const read = host.getSourceFile.bind(host);
  host.getSourceFile = (name, version, ...rest) => (resolve(name) === file ? ts.createSourceFile(name, text, version) : read(name, version, ...rest));
  const program = ts.createProgram([file], { ...config.options, noEmit: true }, host);
  const lines = ts
    .getPreEmitDiagnostics(program)
    .filter((d) => d.file && resolve(d.file.fileName) === file)
    .map((d) => d.file!.getLineAndCharacterOfPosition(d.start ?? 0).line + 1);
  return { lines: [...new Set(lines)].sort((a, b) => a - b), expected };
}

describe('typed calls', () => {
  // The compiler takes seconds; slow machines get a wide margin.
  it('compiles the call cases as they stand, and refuses each marked call without its expect-error line', { timeout: 180_000 }, () => {
    expect(errorLines(false).lines).toEqual([]);
    const { lines, expected } = errorLines(true);
    expect(expected.length).toBeGreaterThan(5);
    expect(lines).toEqual(expected);
  });

  it('names the 55 methods of the core', () => {
    const names = [
      'sessions',
      'session.new',
      'session.mode',
      'send',
      'resume',
      'busy',
      'events',
      'verify',
      'approvals',
      'decide',
      'undo',
      'plan',
      'level',
      'usage',
      'budget',
      'grants',
      'grant.add',
      'grant.revoke',
      'mcp.list',
      'mcp.add',
      'mcp.remove',
      'mcp.trust',
      'memories',
      'memory.remove',
      'schedules',
      'schedule.add',
      'schedule.remove',
      'devices',
      'device.revoke',
      'device.pair',
      'model.detect',
      'model.list_local',
      'model.connect_local',
      'model.connect_anthropic',
      'voice.status',
      'voice.configure',
      'voice.transcribe',
      'voice.speak',
      'demo.start',
      'status',
      'skills',
      'skill.estimate',
      'skill.add',
      'skill.job',
      'skill.stop',
      'skill.show',
      'skill.read',
      'skill.active',
      'skill.export',
      'skill.remove',
      'graph.status',
      'graph.ensure',
      'graph.map',
      'graph.build',
      'graph.cancel',
    ] as const satisfies readonly (keyof CoreMethods)[];
    // Every name of the map is listed: a method missing here fails to compile.
    const complete: Exclude<keyof CoreMethods, (typeof names)[number]> extends never ? true : false = true;
    expect(complete).toBe(true);
    expect(new Set(names).size).toBe(55);
  });
});

// Small shape checks, one per reply type of the map.
type Check = (v: unknown) => boolean;
const str: Check = (v) => typeof v === 'string';
const num: Check = (v) => typeof v === 'number' && Number.isFinite(v);
const bool: Check = (v) => typeof v === 'boolean';
const nul: Check = (v) => v === null;
const lit =
  (x: unknown): Check =>
  (v) =>
    v === x;
const or =
  (...cs: Check[]): Check =>
  (v) =>
    cs.some((c) => c(v));
const list =
  (c: Check): Check =>
  (v) =>
    Array.isArray(v) && v.every(c);
const obj =
  (required: Record<string, Check>, optional: Record<string, Check> = {}): Check =>
  (v) =>
    isObject(v) && Object.entries(required).every(([k, c]) => k in v && c(v[k])) && Object.entries(optional).every(([k, c]) => !(k in v) || c(v[k]));
const strOrNull = or(str, nul);
const numOrNull = or(num, nul);

const ok = obj({ ok: lit(true) });
const session = obj(
  { id: str, mode: str, provider: str, workspace: str },
  { title: strOrNull, created_at: num, updated_at: num, model: strOrNull, scheduled: bool, last_user_seq: num },
);
const notice = obj({ session: str, seq: num, kind: str }, { text: strOrNull, hash: str, call_id: strOrNull, undoable: bool, actor: str, ts: num });
const approval = obj({ request_hash: str, session_id: str }, { call_id: str, request: obj({}), display: or(obj({}), nul), state: str, expires_at: num });
const graphTool = obj({ state: str }, { error: strOrNull });
const mapState = obj({ state: str, workspace: str, mapped: bool, built_at: numOrNull }, { summary: str, error: str });
const voice = obj({
  enabled: bool,
  stt: obj({ base_url: strOrNull, model: strOrNull, local: bool, ready: bool }),
  tts: obj({ provider: str, base_url: strOrNull, model: strOrNull, voice: strOrNull, local: bool, ready: bool }),
  language: strOrNull,
});
const job = obj({ state: str, chapter: num, chapters: num, cost: numOrNull, error: strOrNull });
const limit = obj({ scope: str, action: str, state: str }, { max_cost: numOrNull, spent_cost: numOrNull, why: strOrNull });
const schedule = obj({ id: str, prompt: str, workspace: str, every_ms: num });

const guards: { [M in MethodName]?: Check } = {
  status: or(
    obj({ backend: lit('local'), model: obj({ provider: strOrNull, name: strOrNull, connected: bool }), mode: str, sandbox: bool, graph: graphTool }),
    obj({ backend: lit('remote'), paired: bool }),
  ),
  'model.detect': obj({ connected: bool, note: str }, { note_code: str, note_values: obj({}) }),
  'model.connect_anthropic': obj({ connected: lit(true) }),
  'model.list_local': list(str),
  'model.connect_local': obj({ connected: lit(true) }),
  sessions: list(session),
  'session.new': session,
  'session.mode': ok,
  send: obj({ started: lit(true) }),
  busy: bool,
  events: list(notice),
  verify: or(obj({ ok: lit(true), events: num, head: str, writer: str, approvals: list(obj({ seq: num })) }), obj({ ok: lit(false), seq: num, reason: str })),
  approvals: list(approval),
  decide: obj({ recorded: lit(true) }),
  undo: obj({ result: str }),
  plan: or(nul, obj({ state: str }, { run: str, plan: or(nul, obj({ steps: list(obj({ title: str, status: str })) })) })),
  level: or(nul, obj({ vertical: str, level: or(str, nul) }, { index: num, levels: list(str), until: numOrNull })),
  usage: obj({ calls: num, input_tokens: num, output_tokens: num, ms: num, cost_micro_usd: numOrNull }),
  budget: obj({ currency: str, limits: list(limit) }),
  grants: list(obj({ id: str, scope: obj({ type: str }), active: bool, used: num, expires_at: numOrNull, budget: numOrNull })),
  'grant.add': obj({ id: str }),
  'grant.revoke': ok,
  'mcp.list': list(obj({ name: str, command: str, tools: list(obj({ tool: str, risk: str, changed: bool })) })),
  'mcp.add': obj({ tools: list(str) }),
  'mcp.trust': ok,
  'mcp.remove': ok,
  memories: list(obj({ id: num, text: str, source_seq: num, created_at: num })),
  'memory.remove': ok,
  schedules: list(schedule),
  'schedule.add': schedule,
  'schedule.remove': ok,
  devices: list(obj({ key_id: str, name: str, revoked: bool })),
  'device.revoke': ok,
  'device.pair': obj({ port: num, qr_svg: str, uri: str, valid_minutes: num }),
  'voice.status': voice,
  'voice.configure': voice,
  'voice.transcribe': obj({ ms: num, text: str }),
  'demo.start': session,
  skills: list(obj({ name: str, description: str, source: str, mode: str, kind: str, chapters: num, created_at: num, active: bool, untrusted: bool })),
  'skill.estimate': obj({ calls: num, chapters: num, cost: numOrNull, currency: str, limit: numOrNull }),
  'skill.add': obj({ job: str }),
  'skill.job': job,
  'skill.stop': job,
  'skill.show': obj({ index: str, chapters: list(obj({ title: str, file: str })) }),
  'skill.read': obj({ text: str }),
  'skill.active': ok,
  'skill.export': ok,
  'skill.remove': ok,
  'graph.status': graphTool,
  'graph.ensure': graphTool,
  'graph.map': mapState,
  'graph.build': mapState,
  'graph.cancel': mapState,
  'remote.pair': obj({ paired: bool }),
};

describe('demonstration replies', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('answers every method it imitates in the shape of its type', async () => {
    const t = new DemoTransport('?voice=1&skills=some');
    const seen: [string, unknown][] = [];
    const call = async (method: MethodName, params: Record<string, unknown> = {}) => {
      const reply = await untyped(t)(method, params);
      seen.push([method, reply]);
      return reply as any;
    };
    await call('status');
    await call('model.detect');
    await call('model.list_local', { base_url: 'http://127.0.0.1:11434/v1' });
    await call('model.connect_local', { base_url: 'http://127.0.0.1:11434/v1', model: 'llama3.1' });
    await call('model.connect_anthropic', { key: 'sk-ant-x' });
    const s = await call('session.new', { workspace: '/home/demo' });
    await call('session.mode', { session: s.id, mode: 'read_only' });
    await call('send', { session: s.id, text: 'hello' });
    await call('busy', { session: s.id });
    for (const m of ['plan', 'level', 'usage', 'budget'] as const) await call(m, { session: s.id });
    const tour = await call('demo.start');
    let pending: Approval[] = [];
    for (let i = 0; i < 100 && pending.length === 0; i++) {
      await vi.advanceTimersByTimeAsync(50);
      pending = await call('approvals');
    }
    expect(pending.length).toBe(1);
    await call('plan', { session: tour.id });
    await call('decide', { request_hash: pending[0].request_hash, approve: true });
    await vi.advanceTimersByTimeAsync(3000);
    await call('undo', { call_id: 'call_2' });
    await call('events', { session: tour.id });
    await call('sessions');
    await call('verify');
    await call('grant.add', { kind: 'path', value: '/home/demo', minutes: 60, write: false });
    const grant = (await call('grants'))[0];
    await call('grant.revoke', { id: grant.id });
    await call('mcp.add', { name: 'files', command: ['npx', 'files'] });
    await call('mcp.trust', { server: 'files', tool: 'search', risk: 'read' });
    await call('mcp.list');
    await call('mcp.remove', { name: 'files' });
    const sched = await call('schedule.add', { prompt: 'p', workspace: '/home/demo', every_minutes: 60 });
    await call('schedules');
    await call('schedule.remove', { id: sched.id });
    await call('memories');
    await call('memory.remove', { id: 1 });
    await call('device.pair', { host: '192.168.1.2' });
    await call('devices');
    await call('device.revoke', { key_id: 'k' });
    for (const m of ['graph.status', 'graph.ensure', 'voice.status', 'skills'] as const) await call(m);
    for (const m of ['graph.map', 'graph.build', 'graph.cancel'] as const) await call(m, { session: s.id });
    await call('voice.configure', { enabled: true, stt_base_url: 'http://127.0.0.1:8000/v1' });
    await call('voice.transcribe', { session: s.id, audio: 'AAAA', mime: 'audio/webm' });
    await call('skill.estimate', { path: '/home/demo/book.pdf', kind: 'technical' });
    const started = await call('skill.add', { path: '/home/demo/book.pdf', name: 'book', mode: 'study', kind: 'technical', focus: '' });
    await call('skill.job', { job: started.job });
    await call('skill.stop', { job: started.job });
    await call('skill.show', { name: 'Project handbook' });
    await call('skill.read', { name: 'Project handbook', file: 'chapter-1.md' });
    await call('skill.active', { name: 'Project handbook', active: false });
    await call('skill.export', { name: 'Project handbook', path: '/tmp/handbook.md' });
    await call('skill.remove', { name: 'Project handbook' });
    const remote = new DemoTransport('?remote=1');
    const paired = await untyped(remote)('remote.pair', { uri: 'brenvik://pair?host=h&code=1', name: 'Phone' });
    seen.push(['remote.pair', paired], ['status', await untyped(remote)('status')]);

    const wrong = seen.filter(([m, reply]) => !guards[m as MethodName]!(reply)).map(([m, reply]) => `${m}: ${JSON.stringify(reply)}`);
    expect(wrong).toEqual([]);
    // Every method with a guard was answered at least once.
    const answered = new Set(seen.map(([m]) => m));
    expect(Object.keys(guards).filter((m) => !answered.has(m))).toEqual([]);
  });
});
