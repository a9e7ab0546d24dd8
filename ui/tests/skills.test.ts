import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SkillsModel, exportFileName, failureText, isDocument, mapError, money, slug, validEstimate, withoutExtension } from '../src/app/skills';
import { lookup, type TextKey } from '../src/i18n/texts';
import { DemoTransport } from '../src/transport/demo';
import type { Transport } from '../src/transport/methods';
import { replaceCall, untyped } from './untyped';

const t = (k: TextKey) => lookup('en', k);

describe('skills helpers', () => {
  it('accepts the supported documents in any letter case', () => {
    for (const name of ['a.pdf', 'B.EPUB', 'c.docx', 'd.htm', 'e.html', 'f.md', 'g.Markdown', 'h.txt']) expect(isDocument(name)).toBe(true);
    for (const name of ['a.odt', 'pdf', 'a.pdf.zip', 'notes']) expect(isDocument(name)).toBe(false);
  });

  it('makes skill names and export names from file names', () => {
    expect(slug('My Report (final).PDF')).toBe('my-report-final');
    expect(slug('--Über große Dinge--.md')).toBe('ber-gro-e-dinge');
    expect(slug(`${'a'.repeat(39)} b.txt`)).toBe('a'.repeat(39));
    expect(withoutExtension('My Report (final).PDF')).toBe('My Report (final)');
    expect(withoutExtension('.profile')).toBe('.profile');
    expect(exportFileName('a/b\\c:d*e?f"g<h>i|j\u0001k')).toBe('a_b_c_d_e_f_g_h_i_j_k.md');
  });

  it('maps three core texts into its own words', () => {
    expect(mapError('A skill with that name already exists', t)).toBe('A skill with that name already exists.');
    expect(mapError('Spending limit reached', t)).toBe('Spending limit reached.');
    expect(mapError('Could not read chapter 12', t)).toBe('Could not read chapter 12.');
    expect(mapError('Could not read chapter twelve', t)).toBe('Could not read chapter twelve');
    expect(failureText(new Error(''), t)).toBe('Could not complete this action.');
    expect(failureText({ message: 'Unknown skill' }, t)).toBe('Unknown skill');
  });

  it('checks an estimate before showing it', () => {
    const ok = { chapters: 4, calls: 6, cost: 0.06, currency: 'USD', limit: null };
    expect(validEstimate(ok)).toEqual(ok);
    for (const bad of [{ calls: 2.5 }, { chapters: -1 }, { cost: -0.01 }, { cost: Infinity }, { currency: '' }, { limit: '1' }, { calls: undefined }]) {
      expect(validEstimate({ ...ok, ...bad })).toBeNull();
    }
    expect(validEstimate(null)).toBeNull();
  });

  it('formats money, falling back for an odd currency and a missing amount', () => {
    expect(money(0.06, 'USD', 'en', t)).toBe('$0.06');
    expect(money(0.000123, 'USD', 'en', t)).toBe('$0.000123');
    expect(money(1.5, 'XXXX', 'pt', t)).toBe('1,5 XXXX');
    expect(money(null, 'USD', 'en', t)).toBe('Unavailable');
  });
});

describe('skills page model against the demonstration core', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  async function ready(search = '') {
    const model = new SkillsModel(new DemoTransport(search), t);
    model.mount();
    await vi.advanceTimersByTimeAsync(0);
    return model;
  }

  async function choose(model: SkillsModel, name: string) {
    model.openForm();
    model.set({ path: 'guide.md', shown: 'guide.md', name });
    await model.estimate();
    await model.start();
  }

  it('follows a job to ready by its polls and reloads the list', async () => {
    const model = await ready();
    expect(model.state.loaded).toBe(true);
    await choose(model, 'guide');
    expect(model.state.mode).toBe('job');
    expect(model.jobActive).toBe(true);
    await vi.advanceTimersByTimeAsync(3000);
    expect(model.state.job?.state).toBe('ready');
    expect(model.jobActive).toBe(false);
    expect(model.state.skills.map((s) => s.name)).toEqual(['guide']);
    model.unmount();
  });

  it('drops a poll reply that a stop has overtaken', async () => {
    const model = await ready('?skill=slow');
    await choose(model, 'guide');
    await vi.advanceTimersByTimeAsync(900);
    await model.stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(model.state.job?.state).toBe('stopped');
    await vi.advanceTimersByTimeAsync(5000);
    expect(model.state.job?.state).toBe('stopped');
    model.unmount();
  });

  it('closes the details of a removed skill and names it', async () => {
    const model = await ready('?skills=some');
    await model.openDetails('Project handbook');
    expect(model.state.details?.chapters).toHaveLength(3);
    await model.act('Project handbook', 'remove');
    expect(model.state.detailsName).toBeNull();
    expect(model.state.removed).toBe('Project handbook');
    await vi.advanceTimersByTimeAsync(0);
    expect(model.state.skills).toEqual([]);
    model.unmount();
  });

  it('refuses at "Review estimate" a name the core refuses at "Confirm and start", in the same words', async () => {
    const transport = new DemoTransport('');
    const calls: string[] = [];
    const call = untyped(transport);
    replaceCall(transport, (m, p) => (calls.push(m), call(m, p)));
    const model = new SkillsModel(transport, t);
    model.mount();
    await vi.advanceTimersByTimeAsync(0);
    const refusal = (shown: string) => `a skill's name is 1 to 40 lowercase letters, digits or hyphens, such as \`ddia\` (got \`${shown}\`)`;
    const cases: [string, string | null][] = [
      ['../../evil', refusal('../../evil')],
      ['My Report (final)', refusal('My Report (final)')],
      ['-guide', refusal('-guide')],
      ['guide-', refusal('guide-')],
      ['a_b', refusal('a_b')],
      ['über', refusal('über')],
      ['a'.repeat(41), refusal('a'.repeat(41))],
      // Quoted as the core quotes a value: trimmed, cut after 200 characters, control characters escaped.
      ['  x\ny  ', refusal('x\\ny')],
      ['x'.repeat(300), refusal(`${'x'.repeat(200)}…`)],
      ['guide', null],
      ['  guide  ', null],
      ['a'.repeat(40), null],
      ['9-to-5', null],
    ];
    for (const [name, error] of cases) {
      calls.length = 0;
      model.openForm();
      model.set({ path: 'guide.md', shown: 'guide.md', name });
      await model.estimate();
      expect(model.state.formError, name).toBe(error ?? '');
      expect(model.state.mode, name).toBe(error ? 'form' : 'estimate');
      expect(calls, name).toEqual(error ? [] : ['skill.estimate']);
    }
    // A name taken by a skill of the list is refused there too.
    model.openForm();
    model.set({ path: 'guide.md', shown: 'guide.md', name: 'guide' });
    await model.estimate();
    await model.start();
    await vi.advanceTimersByTimeAsync(3000);
    expect(model.state.skills.map((s) => s.name)).toEqual(['guide']);
    model.openForm();
    model.set({ path: 'guide.md', shown: 'guide.md', name: ' guide ' });
    await model.estimate();
    expect(mapError(model.state.formError, t)).toBe('A skill with that name already exists.');
    expect(model.state.mode).toBe('form');
    model.unmount();
  });

  it('does nothing when the transport offers no skills', async () => {
    const calls: string[] = [];
    const transport: Transport = { call: async () => [], on: async () => () => {} };
    replaceCall(transport, async (m) => (calls.push(m), []));
    const model = new SkillsModel(transport, t);
    model.mount();
    await model.load();
    model.openForm();
    expect(calls).toEqual([]);
    expect(model.state.mode).toBe('list');
  });
});
