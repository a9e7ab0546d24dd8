import { describe, expect, it } from 'vitest';
import {
  expiredCalls,
  lastRunCut,
  mergeNotices,
  runMayGoOn,
  lineKind,
  lineText,
  undoneCalls,
  waitingOnModel,
  withExpiredRefusals,
  withInterruptions,
} from '../src/logic/transcript';
import { consumption, levelBadge, panelState, scopeKey, shownStatus, stopLimits } from '../src/logic/plan';
import { answered, confirmedCount, verdict } from '../src/logic/checklist';
import { cutLabel, cutToolNames, cutWords, LABEL_LIMIT, TOOLTIP_LIMIT, tooltipText } from '../src/logic/labels';
import type { Limit, Notice } from '../src/transport/types';

const n = (seq: number, kind = 'tool.proposed', extra: Partial<Notice> = {}): Notice => ({ session: 's_a', seq, kind, text: `t${seq}`, ...extra });

describe('merging ledger notices', () => {
  it('keeps one notice per seq, the newer copy, in ascending order', () => {
    const old = [n(5), n(2), n(3, 'x', { text: 'old' })];
    const merged = mergeNotices(old, 's_a', [n(3, 'x', { text: 'new' }), n(4), n(2)]);
    expect(merged.map((x) => x.seq)).toEqual([2, 3, 4, 5]);
    expect(merged.find((x) => x.seq === 3)?.text).toBe('new');
  });

  it('drops notices of other sessions from both sides', () => {
    const merged = mergeNotices([n(1), n(2, 'k', { session: 's_b' })], 's_a', [n(3, 'k', { session: 's_b' }), n(4)]);
    expect(merged.map((x) => `${x.session}:${x.seq}`)).toEqual(['s_a:1', 's_a:4']);
  });

  it('is idempotent for a notice that arrives by event and by reload', () => {
    const once = mergeNotices([], 's_a', [n(7)]);
    expect(mergeNotices(once, 's_a', [n(7)])).toEqual(once);
  });
});

describe('transcript lines', () => {
  it.each([
    ['msg.user', 'agent', 'you> hi', 'you'],
    ['model.response', 'agent', 'brenvik> hello', 'agent'],
    ['tool.denied', 'system', 'x', 'tool no'],
    ['tool.interrupted', 'system', 'x', 'tool no'],
    ['approval.decided', 'human', '    approved by key abc', 'tool ok'],
    ['approval.decided', 'human', '    refused by key abc', 'tool no'],
    ['policy.decided', 'system', 'x', 'sys'],
    ['tool.finished', 'agent', 'x', 'tool'],
  ])('%s by %s (%s) is a %s line', (kind, actor, text, want) => {
    expect(lineKind({ session: 's', seq: 1, kind, actor, text })).toBe(want);
  });

  it('strips only the leading speaker prefix', () => {
    expect(lineText('you> a you> b')).toBe('a you> b');
    expect(lineText('brenvik> x\ny')).toBe('x\ny');
    expect(lineText('  → read_file')).toBe('  → read_file');
  });

  it('waits on the model only after the kinds that hand it the turn', () => {
    const last = (kind: string) => ({ session: 's', seq: 1, kind });
    expect(waitingOnModel(true, '', false, last('msg.user'))).toBe(true);
    expect(waitingOnModel(true, '', false, last('tool.finished'))).toBe(true);
    expect(waitingOnModel(true, '', false, last('model.response'))).toBe(false);
    expect(waitingOnModel(true, 'streaming', false, last('msg.user'))).toBe(false);
    expect(waitingOnModel(true, '', true, last('msg.user'))).toBe(false);
    expect(waitingOnModel(false, '', false, last('msg.user'))).toBe(false);
    expect(waitingOnModel(true, '', false, undefined)).toBe(false);
  });
});

describe('runs cut off and undone calls', () => {
  // Kinds in order, one letter each: u msg.user, s run.started, e run.ended, r model.response,
  // x run.ended as cut off by a later start (the one end with a line).
  const kinds: Record<string, string> = { u: 'msg.user', s: 'run.started', e: 'run.ended', r: 'model.response', x: 'run.ended' };
  const ledger = (code: string) => [...code].map((c, i) => n(i + 1, kinds[c], c === 's' || c === 'e' ? { text: null } : {}));
  const shown = (items: ReturnType<typeof withInterruptions>) => items.map((x) => ('interrupted' in x ? `!${x.interrupted}` : `${x.seq}`)).join(' ');

  it.each([
    ['a session that never ran', '', false, ''],
    ['a run that ended, then its resumption that ended', 'usrese', false, '1 2 3 4 5 6'],
    ['the last run open while nothing runs it', 'usr', false, '1 2 3 !2'],
    ['the last run open while it may still run', 'usr', true, '1 2 3'],
    ['a run cut off by the next message: the mark goes before that message', 'usrusre', true, '1 2 3 !2 4 5 6 7'],
    ['a run cut off before any answer', 'ususre', false, '1 2 !2 3 4 5 6'],
    ['a resumption without a message, after a cut run', 'usrs', true, '1 2 3 !2 4'],
    ['a run a later start ended as cut off: the mark in place of its end', 'usrx', false, '1 2 3 !2'],
    ['the same while a run may go on', 'usrx', true, '1 2 3 !2'],
    ['such a run, then the next', 'usxusre', false, '1 2 !2 4 5 6 7'],
  ])('%s', (_, code, mayRun, expected) => {
    expect(shown(withInterruptions(ledger(code), mayRun))).toBe(expected);
    // A run ended as cut off is no longer open: the plan's own state tells it.
    expect(lastRunCut(ledger(code), mayRun)).toBe(expected.endsWith(`!${code.lastIndexOf('s') + 1}`) && !code.endsWith('x'));
  });

  it.each([
    ['busy', true, true, false, 'running', true],
    ['not known yet', false, false, false, undefined, true],
    ['waiting for a decision', false, true, true, 'waiting', true],
    // Its request ran out: not cut off by a close, and the next message settles it.
    ['paused on a request that expired', false, true, false, 'expired', true],
    ['open while nothing runs it', false, true, false, 'running', false],
  ])('tells whether a last run %s may go on', (_, busy, known, pending, state, expected) => {
    expect(runMayGoOn(busy, known, pending, state)).toBe(expected);
    expect(lastRunCut(ledger('usr'), runMayGoOn(busy, known, pending, state))).toBe(!expected);
  });

  it.each([
    ['the last run, told ended, its end not recorded', 'usr', [2], '1 2 3'],
    ['the same run when the next begins', 'usrusre', [2], '1 2 3 4 5 6 7'],
    ['another run told ended leaves the last one cut off', 'usrusr', [2], '1 2 3 4 5 6 !5'],
  ])('%s', (_, code, unrecorded, expected) => {
    expect(shown(withInterruptions(ledger(code), false, unrecorded))).toBe(expected);
  });

  it('knows a call undone by its undo notice, or by an undo made here', () => {
    const t = [
      n(1, 'tool.finished', { call_id: 'call_1', undoable: true }),
      n(2, 'undo.applied', { call_id: 'call_1' }),
      n(3, 'undo.applied', { call_id: null }),
    ];
    expect([...undoneCalls(t)]).toEqual(['call_1']);
    expect([...undoneCalls([t[0]], ['call_9'])]).toEqual(['call_9']);
  });
});

describe('calls whose approval request expired', () => {
  // A call asked for approval, then what the record says of it; one letter each: a
  // approval.requested, d approval.decided, n tool.denied, f tool.finished, e run.ended, m msg.user.
  const kinds: Record<string, string> = { a: 'approval.requested', d: 'approval.decided', n: 'tool.denied', f: 'tool.finished', e: 'run.ended', m: 'msg.user' };
  const ledger = (code: string) => [
    n(1, 'tool.proposed', { call_id: 'call_1' }),
    n(2, 'policy.decided', { call_id: 'call_1' }),
    ...[...code].map((c, i) => n(i + 3, kinds[c], c === 'e' || c === 'm' ? { text: null } : { call_id: 'call_1' })),
  ];

  it.each([
    ['the plan says its requests expired', 'a', 'expired', [], ['call_1']],
    ['its request was seen here to run out', 'a', 'running', ['call_1'], ['call_1']],
    ['still asked and not seen to run out', 'a', 'waiting', [], []],
    ['another call ran out', 'a', 'running', ['call_9'], []],
    ['decided in time', 'ad', 'expired', ['call_1'], []],
    ['decided in time and carried out', 'adf', 'expired', ['call_1'], []],
    ['its refusal recorded by the next message', 'anem', 'running', ['call_1'], []],
    ['its run ended by a start', 'ane', 'expired', ['call_1'], []],
    ['a run ended without a word of it', 'ae', 'expired', ['call_1'], []],
    ['never asked', '', 'expired', ['call_1'], []],
  ] as const)('a call %s: %j', (_, code, state, ranOut, want) => {
    expect(expiredCalls(ledger(code), state, ranOut)).toEqual(want);
  });

  it('shows the refusal under the call it belongs to, once', () => {
    const t = [
      n(1, 'tool.proposed', { call_id: 'call_1' }),
      n(2, 'policy.decided', { call_id: 'call_1' }),
      n(3, 'approval.requested', { call_id: 'call_1', text: null }),
      n(4, 'model.response'),
    ];
    const shown = (items: ReturnType<typeof withExpiredRefusals>) =>
      items.map((x) => ('expired' in x ? `x:${x.expired}` : 'interrupted' in x ? '!' : `${x.seq}`));
    expect(shown(withExpiredRefusals(t, ['call_1']))).toEqual(['1', '2', '3', 'x:call_1', '4']);
    expect(shown(withExpiredRefusals(t, []))).toEqual(['1', '2', '3', '4']);
    expect(shown(withExpiredRefusals([...t, { interrupted: 9 }], ['call_1', 'call_2']))).toEqual(['1', '2', '3', 'x:call_1', '4', '!']);
  });
});

describe('plan, level and limits', () => {
  it.each([
    ['in_progress', 'running', true, 'awaiting-authorization'],
    ['in_progress', 'waiting', false, 'running'],
    ['in_progress', 'done', false, 'interrupted'],
    ['in_progress', 'stopped', true, 'interrupted'],
    // Its run paused on a request nobody decided in time.
    ['in_progress', 'expired', false, 'expired'],
    ['done', 'running', false, 'completed'],
    ['skipped', 'running', false, 'skipped'],
  ] as const)('a %s step of a %s plan (approval %s) shows %s', (status, state, pending, want) => {
    expect(shownStatus({ title: 't', status }, state, pending)).toBe(want);
  });

  it('colours the panel by failure first', () => {
    expect(panelState({ state: 'running' }, [{ title: 'a', status: 'failed' }])).toBe('error');
    expect(panelState({ state: 'stopped' }, [])).toBe('error');
    expect(panelState({ state: 'waiting' }, [])).toBe('active');
    expect(panelState({ state: 'done' }, [])).toBe('normal');
  });

  it.each([
    [0, ['simulation', 'bench', 'field'], 'simulation'],
    [1, ['simulation', 'bench', 'field'], 'bench'],
    [2, ['simulation', 'bench', 'field'], 'real-flight'],
    [1, ['simulation', 'bench'], 'bench'],
  ] as const)('level index %i of %j is a %s badge', (index, levels, want) => {
    expect(levelBadge({ level: 'x', index, levels: [...levels] })).toBe(want);
  });

  const limit = (l: Partial<Limit>): Limit => ({ scope: 'day', action: 'stop', state: 'reached', ...l });
  it('reports the cost first, then tokens, else calls', () => {
    expect(consumption(limit({ max_cost: 2, spent_cost: 2, max_tokens: 5, spent_tokens: 9 }))).toEqual({ unit: 'cost', spent: 2, max: 2 });
    expect(consumption(limit({ max_cost: 2, spent_cost: 1, max_tokens: 5, spent_tokens: 9 }))).toEqual({ unit: 'tokens', spent: 9, max: 5 });
    expect(consumption(limit({ max_calls: 5, spent_calls: 5 }))).toEqual({ unit: 'calls', spent: 5, max: 5 });
  });

  it('shows a stop card only for reached stop limits', () => {
    const list = [limit({}), limit({ action: 'warn' }), limit({ state: 'warning' })];
    expect(stopLimits(list)).toHaveLength(1);
    expect(stopLimits(undefined)).toEqual([]);
    expect([scopeKey('day'), scopeKey('schedule:sch_1'), scopeKey('session')]).toEqual(['limitDay', 'limitSchedule', 'limitSession']);
  });
});

describe('checklist', () => {
  const items = [
    { item: 'a', answer: 'yes' },
    { item: 'b', answer: '  (not answered) ' },
    { item: 'c', answer: '' },
    { item: 'd', answer: null },
  ];
  it('treats blank and "(not answered)" as unanswered', () => {
    expect(items.map(answered)).toEqual([true, false, false, false]);
  });
  it('is ready only when every item is answered and ticked', () => {
    const two = [
      { item: 'a', answer: 'x' },
      { item: 'b', answer: 'y' },
    ];
    expect(verdict(two, [true, false])).toBe('confirm');
    expect(verdict(two, [true, true])).toBe('ready');
    expect(verdict(items, [true, true, true, true])).toBe('incomplete');
    expect(confirmedCount(items, [true, true, true, true])).toBe(1);
  });
});

describe('labels of outside text', () => {
  const long = 'm'.repeat(3990) + '-q4_K_M';
  it.each([
    ['a short name stays', 'qwen2.5-coder:7b', 80, 'qwen2.5-coder:7b'],
    ['a name of exactly the limit stays', 'x'.repeat(80), 80, 'x'.repeat(80)],
    ['a long name keeps its start and its end', long, 80, `${'m'.repeat(53)}…${'m'.repeat(19)}-q4_K_M`],
    ['characters beyond 16 bits are never split', '😀'.repeat(10), 7, '😀😀😀😀…😀😀'],
    ['a tiny limit still ends in the ellipsis', 'abcdef', 1, '…'],
  ])('%s', (_, text, limit, want) => {
    const cut = cutLabel(text, limit);
    expect(cut).toBe(want);
    expect(Array.from(cut).length).toBeLessThanOrEqual(limit);
  });

  it('cuts at the default limit', () => {
    expect(Array.from(cutLabel(long)).length).toBe(LABEL_LIMIT);
  });

  it.each([
    ['a short name stays', 'llama3.1', 'llama3.1'],
    ['words of text keep their spaces and get no break', `${'w'.repeat(39)} ${'w'.repeat(39)}`, `${'w'.repeat(39)} ${'w'.repeat(39)}`],
    ['one long word may break every 40 characters', 'W'.repeat(100), `${'W'.repeat(40)}\u200b${'W'.repeat(40)}\u200b${'W'.repeat(20)}`],
  ])('a tooltip: %s', (_, text, want) => {
    expect(tooltipText(text)).toBe(want);
  });

  it('a tooltip holds the whole name of a setting, and is cut past that', () => {
    expect(tooltipText(long).replaceAll('\u200b', '')).toBe(long);
    const huge = tooltipText('W'.repeat(TOOLTIP_LIMIT + 10)).replaceAll('\u200b', '');
    expect(Array.from(huge).length).toBe(TOOLTIP_LIMIT);
    expect(huge.endsWith('W…')).toBe(true);
  });

  it.each([
    ['a sentence of short words stays', 'Call `echo` on MCP server `files`', 'Call `echo` on MCP server `files`'],
    ['a long name in it is cut, its neighbours kept', `Call \`${long}\` on MCP server \`files\``, `Call ${cutLabel(`\`${long}\``)} on MCP server \`files\``],
    ['white space is kept as it was', `a  ${'x'.repeat(70)}\nb`, `a  ${cutLabel('x'.repeat(70))}\nb`],
  ])('words: %s', (_, text, want) => {
    expect(cutWords(text)).toBe(want);
  });

  it.each([
    ['a short tool name stays', '  → mcp__files__search {"q":"a"}  [read · c1]', '  → mcp__files__search {"q":"a"}  [read · c1]'],
    [
      "a tool server's long tool name is cut, the rest stays",
      `  → mcp__files__${long} {"q":"a"}  [exec · c1]`,
      `  → ${cutLabel(`mcp__files__${long}`)} {"q":"a"}  [exec · c1]`,
    ],
    ['other long words stay whole', `  → run_command ${'a'.repeat(300)}`, `  → run_command ${'a'.repeat(300)}`],
    ['a word that only holds the prefix stays', `x${'mcp__'.repeat(30)}`, `x${'mcp__'.repeat(30)}`],
  ])('tool names: %s', (_, text, want) => {
    expect(cutToolNames(text)).toBe(want);
  });
});
