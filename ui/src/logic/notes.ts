import { fill, type TextKey } from '../i18n/texts';
import { isObject } from '../transport/types';
import { cutLabel } from './labels';

type Translate = (key: TextKey) => string;

/** What the core's look for a model found: the note's code and the values it quotes. */
export interface DetectFinding {
  code: string;
  values: Record<string, unknown>;
}

/** The finding of a `model.detect` reply, when the core named one. */
export function detectFinding(reply: unknown): DetectFinding | null {
  if (!isObject(reply) || typeof reply.note_code !== 'string') return null;
  return { code: reply.note_code, values: isObject(reply.note_values) ? reply.note_values : {} };
}

const text = (v: unknown): v is string => typeof v === 'string';

/** A model name from a server, cut as other outside texts are. */
const modelName = (name: string) => cutLabel(name);

/**
 * Each note the window says in its own words: its text and the values it needs, or null when
 * the values are not what the note quotes.
 */
const NOTES: Record<string, (v: Record<string, unknown>) => [TextKey, Record<string, string | number>] | null> = {
  key_works: () => ['detectKeyWorks', {}],
  key_problem: (v) => (text(v.problem) ? ['detectKeyProblem', { problem: v.problem }] : null),
  local_model: (v) => (text(v.model) ? ['detectLocalModel', { model: modelName(v.model) }] : null),
  local_without_tools: (v) =>
    Array.isArray(v.models) && v.models.every(text) && text(v.suggested)
      ? ['detectLocalWithoutTools', { models: v.models.map(modelName).join(', '), suggested: v.suggested }]
      : null,
  nothing_found: () => ['detectNothingFound', {}],
  names_too_long: (v) => (typeof v.limit === 'number' ? ['detectNamesTooLong', { limit: v.limit }] : null),
};

/** The look's note in the page's language; a note the window has no words for, as the core wrote it. */
export function detectNoteText(note: string, finding: DetectFinding | null, t: Translate): string {
  const words = finding && Object.hasOwn(NOTES, finding.code) ? NOTES[finding.code](finding.values) : null;
  return words ? fill(t(words[0]), words[1]) : note;
}

/**
 * The welcome's note while no model is connected: what the look found, unless it found no model
 * (or could not tell) and a model the person found on this computer since stands in its place.
 */
export function welcomeNote(note: string, finding: DetectFinding | null, found: string, t: Translate): string {
  if (found !== '' && (finding === null || finding.code === 'nothing_found')) return fill(t('detectLocalModel'), { model: modelName(found) });
  return detectNoteText(note, finding, t);
}

/** Why a session cannot run now, for the causes the window has words of its own for. */
const DEFERRED: [(reason: string) => boolean, TextKey][] = [
  [(r) => r === 'connect a model first', 'deferredNoModel'],
  [(r) => r.startsWith('no Anthropic API key:'), 'deferredNoKey'],
  [(r) => r.startsWith('--base-url is required'), 'deferredNoAddress'],
];

/** The reason a decision waits, in the page's language; any other cause as the core says it. */
export function deferredReason(reason: string, t: Translate): string {
  const known = DEFERRED.find(([matches]) => matches(reason));
  return known ? t(known[1]) : reason;
}
