import { fill, type TextKey } from '../i18n/texts';

type Translate = (key: TextKey) => string;

/**
 * The core's refusals that name a parameter by its key ("`stt_model` is too long: at most 4096
 * bytes", "`host` is not a host name or an IP address"); a form names it by the label the user
 * sees, in the user's language. Each pattern's first group is the key, a second one the bound.
 */
const NAMED_REFUSALS: [RegExp, TextKey][] = [
  [/^`([a-z_]+)` is too long: at most (\d+) bytes$/, 'fieldTooLong'],
  [/^`([a-z_]+)` is not a host name or an IP address$/, 'fieldNotHost'],
];

/**
 * A refusal of the core with its parameter named by the form's label: `labels` maps the keys a
 * form sends to its labels' texts; any other text is shown as it came.
 */
export function namedByLabel(text: string, labels: Partial<Record<string, TextKey>>, t: Translate): string {
  for (const [pattern, key] of NAMED_REFUSALS) {
    const m = pattern.exec(text);
    const label = m ? labels[m[1]] : undefined;
    if (!m || !label) continue;
    // The label opens the sentence.
    const field = t(label);
    return fill(t(key), { field: field.charAt(0).toLocaleUpperCase() + field.slice(1), max: m[2] ?? '' });
  }
  return text;
}

/** Whether an error text names one of the data home's settings files (it does not read, or cannot be written). */
export function namesSettingsFile(text: string, home: string | null | undefined): boolean {
  if (!home) return false;
  const folder = home.endsWith('/') ? home : `${home}/`;
  return text.includes(`${folder}config.json`) || text.includes(`${folder}secrets.json`);
}
