import { en, type TextKey } from './en';
import { es } from './es';
import { pt } from './pt';

export type { TextKey };
export type Lang = 'en' | 'es' | 'pt';
export const LANGS: readonly Lang[] = ['en', 'es', 'pt'];
export const TEXTS: Record<Lang, Record<TextKey, string>> = { en, es, pt };
export const STORAGE_KEY = 'brenvik.lang';

/** The language a value names: lower-cased and cut at the first "-" (so pt-BR is pt). */
export function langOf(value: unknown): Lang | null {
  if (typeof value !== 'string') return null;
  const head = value.toLowerCase().split('-')[0];
  return (LANGS as readonly string[]).includes(head) ? (head as Lang) : null;
}

/** First supported one of: address parameter, stored choice, browser preference; else English. */
export function chooseLanguage(query: string | null, stored: string | null, browser: string | null | undefined): Lang {
  return langOf(query) ?? langOf(stored) ?? langOf(browser) ?? 'en';
}

export function lookup(lang: Lang, key: TextKey): string {
  return TEXTS[lang][key];
}

/** Fills {name} placeholders once each, as plain text. */
export function fill(text: string, values: Record<string, string | number>): string {
  let out = text;
  for (const [name, value] of Object.entries(values)) out = out.replace(`{${name}}`, String(value));
  return out;
}

export function locale(lang: Lang): string {
  return lang === 'pt' ? 'pt-PT' : lang;
}

export interface Formats {
  number(n: number): string;
  percent(share: number): string;
  amount(n: number): string;
  usd(n: number): string;
  micro(microDollars: number): string;
  seconds(s: number): string;
  /** A count of minutes with the unit in the language's singular or plural. */
  minutes(n: number): string;
  time(ms: number): string;
  dateTime(ms: number): string;
  localDateTime(ms: number): string;
}

export function formats(lang: Lang): Formats {
  const loc = locale(lang);
  const num = new Intl.NumberFormat(loc);
  const pct = new Intl.NumberFormat(loc, { style: 'percent' });
  const amt = new Intl.NumberFormat(loc, { minimumFractionDigits: 4, maximumFractionDigits: 4 });
  const usd = new Intl.NumberFormat(loc, { style: 'currency', currency: 'USD', minimumFractionDigits: 4, maximumFractionDigits: 4 });
  const sec = new Intl.NumberFormat(loc, { style: 'unit', unit: 'second', unitDisplay: 'narrow', minimumFractionDigits: 1, maximumFractionDigits: 1 });
  const min = new Intl.NumberFormat(loc, { style: 'unit', unit: 'minute', unitDisplay: 'long' });
  const time = new Intl.DateTimeFormat(loc, { hour: '2-digit', minute: '2-digit' });
  const dateTime = new Intl.DateTimeFormat(loc, { dateStyle: 'medium', timeStyle: 'short' });
  const local = new Intl.DateTimeFormat(loc, { dateStyle: 'short', timeStyle: 'short' });
  return {
    number: (n) => num.format(n),
    percent: (s) => pct.format(s),
    amount: (n) => amt.format(n),
    usd: (n) => usd.format(n),
    micro: (m) => amt.format(m / 1_000_000),
    seconds: (s) => sec.format(s),
    minutes: (n) => min.format(n),
    time: (ms) => time.format(new Date(ms)),
    dateTime: (ms) => dateTime.format(new Date(ms)),
    localDateTime: (ms) => local.format(new Date(ms)),
  };
}
