import { describe, expect, it } from 'vitest';
import { chooseLanguage, fill, formats, langOf, LANGS, TEXTS } from '../src/i18n/texts';
import { en } from '../src/i18n/en';

const placeholders = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('text table', () => {
  const keys = Object.keys(en);

  it('has all 286 keys with a non-empty text in every language', () => {
    expect(keys).toHaveLength(286);
    for (const lang of LANGS) {
      expect(Object.keys(TEXTS[lang]).sort()).toEqual([...keys].sort());
      for (const k of keys) expect(TEXTS[lang][k as keyof typeof en].trim(), `${lang}.${k}`).not.toBe('');
    }
  });

  it('keeps the same placeholders, line breaks and product name in every language', () => {
    for (const k of keys as (keyof typeof en)[]) {
      for (const lang of LANGS) {
        const text = TEXTS[lang][k];
        expect(placeholders(text), `${lang}.${k}`).toEqual(placeholders(en[k]));
        expect(text.split('\n').length, `${lang}.${k}`).toBe(en[k].split('\n').length);
        if (en[k].includes('Harvenorquist')) expect(text, `${lang}.${k}`).toContain('Harvenorquist');
        if (en[k].includes('`uv`')) expect(text).toContain('`uv`');
      }
    }
    expect(placeholders(en.skillsDistilling)).toEqual(['chapter', 'chapters']);
    expect(en.skillsEmptyBody.split('\n')).toHaveLength(2);
  });

  it.each([
    ['chat', 'Chat', 'Conversación', 'Conversa'],
    ['ledger', 'Record', 'Registro', 'Registo'],
    ['settings', 'Settings', 'Ajustes', 'Definições'],
    ['ask', 'Ask before changes', 'Preguntar antes de hacer cambios', 'Perguntar antes de alterar'],
    ['needsApproval', 'Harvenorquist needs your decision', 'Harvenorquist necesita tu decisión', 'O Harvenorquist precisa da sua decisão'],
    ['approve', 'Allow', 'Autorizar', 'Autorizar'],
    ['waitingYou', 'waiting for you', 'a la espera de tu decisión', 'à sua espera'],
    ['loadingView', 'Loading…', 'Cargando…', 'A carregar…'],
    [
      'checklistIncomplete',
      'Some items have no answer. This cannot be approved; refuse it and answer every item.',
      'Quedan puntos sin respuesta. Rechaza la solicitud y responde a todos los puntos para poder autorizarla.',
      'Há itens sem resposta. Isto não pode ser autorizado; recuse e responda a todos os itens.',
    ],
    [
      'limitRaise',
      'Nothing more is sent to the model until the limit is raised:',
      'Para enviar más solicitudes al modelo, aumenta el límite con',
      'Nada mais é enviado ao modelo até o limite ser aumentado:',
    ],
    ['welcome', 'Welcome to Harvenorquist', 'Bienvenido a Harvenorquist', 'Bem-vindo ao Harvenorquist'],
    ['pairPhoneTitle', 'Connect this phone to your computer', 'Conectar este móvil al equipo', 'Ligar este telemóvel ao seu computador'],
    ['thisDevice', 'this device', 'este dispositivo', 'este dispositivo'],
  ] as const)('%s reads as given in each language', (key, e, s, p) => {
    expect([TEXTS.en[key], TEXTS.es[key], TEXTS.pt[key]]).toEqual([e, s, p]);
  });

  it('fills placeholders as plain text', () => {
    expect(fill(TEXTS.es.skillsDistilling, { chapter: 2, chapters: 5 })).toBe('Destilando el capítulo 2 de 5');
    expect(fill(TEXTS.en.skillsReadChapterFailed, { chapter: '<b>3</b>' })).toBe('Could not read chapter <b>3</b>.');
  });
});

describe('language choice', () => {
  it.each([
    ['pt-BR', null, 'en-US', 'pt'],
    ['fr', null, 'fr-FR', 'en'],
    [null, 'es', 'pt-PT', 'es'],
    ['xx', 'garbage', 'PT', 'pt'],
    ['EN-gb', 'es', 'pt', 'en'],
    [null, null, undefined, 'en'],
    ['', '', '', 'en'],
  ] as const)('lang=%s stored=%s browser=%s gives %s', (query, stored, browser, want) => {
    expect(chooseLanguage(query, stored, browser)).toBe(want);
  });

  it('rejects values that only look like a language', () => {
    expect(langOf('esperanto')).toBeNull();
    expect(langOf(42)).toBeNull();
  });

  it('formats Portuguese numbers for Portugal and micro-dollars with four digits', () => {
    expect(formats('pt').micro(2_000_000)).toBe('2,0000');
    expect(formats('en').micro(760_000)).toBe('0.7600');
    expect(formats('en').number(12345)).toBe('12,345');
  });

  it.each([
    ['en', '1 minute', '90 minutes'],
    ['es', '1 minuto', '90 minutos'],
    ['pt', '1 minuto', '90 minutos'],
  ] as const)('counts minutes in the singular and plural of %s', (lang, one, many) => {
    expect([formats(lang).minutes(1), formats(lang).minutes(90)]).toEqual([one, many]);
  });
});
