/**
 * The core's rule for a skill's name, kept here so that a name it would refuse at the start of a
 * build is refused before the estimate, in the core's own words.
 */

/** How many characters of a value the core quotes in an error. */
const SHOWN_CHARS = 200;

/** A character that the core writes as an escape when it quotes a value. */
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f-\u009f\u2028\u2029]/gu;

const ESCAPES: Record<string, string> = { '\n': '\\n', '\r': '\\r', '\t': '\\t' };

/** A value as the core quotes it in an error: cut after 200 characters with "…", control characters escaped. */
export function shownValue(value: string): string {
  const chars = Array.from(value);
  const head = chars.length > SHOWN_CHARS ? `${chars.slice(0, SHOWN_CHARS).join('')}…` : value;
  return head.replace(CONTROL, (c) => ESCAPES[c] ?? `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
}

/** The core's refusal of a skill's name (trimmed as the core trims it), or null when it takes it. */
export function skillNameRefusal(name: string): string | null {
  if (/^[a-z0-9](?:[a-z0-9-]{0,38}[a-z0-9])?$/.test(name)) return null;
  return `a skill's name is 1 to 40 lowercase letters, digits or hyphens, such as \`ddia\` (got \`${shownValue(name)}\`)`;
}
