import { fill, type TextKey } from '../i18n/texts';

type Translate = (key: TextKey) => string;

/**
 * The core's size refusal ("`stt_model` is too long: at most 4096 bytes") names its setting by
 * the core's key; a form names it by the label the user sees, in the user's language. `labels`
 * maps the keys a form sends to its labels' texts; any other text is shown as it came.
 */
export function namedByLabel(text: string, labels: Partial<Record<string, TextKey>>, t: Translate): string {
  const m = /^`([a-z_]+)` is too long: at most (\d+) bytes$/.exec(text);
  const label = m ? labels[m[1]] : undefined;
  if (!m || !label) return text;
  // The label opens the sentence.
  const field = t(label);
  return fill(t('fieldTooLong'), { field: field.charAt(0).toLocaleUpperCase() + field.slice(1), max: m[2] });
}

/** Whether an error text names one of the data home's settings files (it does not read, or cannot be written). */
export function namesSettingsFile(text: string, home: string | null | undefined): boolean {
  if (!home) return false;
  const folder = home.endsWith('/') ? home : `${home}/`;
  return text.includes(`${folder}config.json`) || text.includes(`${folder}secrets.json`);
}
