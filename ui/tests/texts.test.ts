import { describe, expect, it } from 'vitest';
import { chooseLanguage, fill, formats, langOf, LANGS, TEXTS } from '../src/i18n/texts';
import { en } from '../src/i18n/en';
import { cutLabel } from '../src/logic/labels';
import { deferredReason, detectFinding, detectNoteText, welcomeNote } from '../src/logic/notes';

const placeholders = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('text table', () => {
  const keys = Object.keys(en);

  it('has all 297 keys with a non-empty text in every language', () => {
    expect(keys).toHaveLength(297);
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
      'step_expired',
      'Expired: the approval request ran out before this step was done',
      'Caducado: la solicitud de autorización caducó antes de completar este paso',
      'Expirado: o pedido de autorização expirou antes de este passo estar concluído',
    ],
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

describe("the core's notes in the window's words", () => {
  const t = (lang: 'en' | 'es' | 'pt') => (key: keyof typeof en) => TEXTS[lang][key];
  const WITHOUT_TOOLS =
    'Found gemma:2b, tinyllama on this computer, but it cannot use tools, which Brenvik needs to read and change files. In a terminal, run `ollama pull llama3.2` (about 2 GB) and look again, or paste an Anthropic key.';

  it.each([
    ['en', 'nothing_found', {}, 'No model found on this computer.', 'No model found on this computer.'],
    ['es', 'nothing_found', {}, 'No model found on this computer.', 'No se ha encontrado ningún modelo en este equipo.'],
    ['pt', 'nothing_found', {}, 'No model found on this computer.', 'Não foi encontrado nenhum modelo neste computador.'],
    ['es', 'key_works', {}, 'Found your Anthropic key and it works.', 'Se ha encontrado tu clave de Anthropic y funciona.'],
    [
      'pt',
      'key_problem',
      { problem: 'the Anthropic API did not accept this key' },
      'Found an Anthropic key, but the Anthropic API did not accept this key.',
      'Foi encontrada uma chave da Anthropic, mas the Anthropic API did not accept this key.',
    ],
    [
      'es',
      'local_model',
      { model: 'qwen3' },
      'Found a model on this computer: qwen3. Nothing will leave the machine.',
      'Se ha encontrado un modelo en este equipo: qwen3. Nada saldrá de este equipo.',
    ],
    [
      'en',
      'local_without_tools',
      { models: ['gemma:2b', 'tinyllama'], suggested: 'llama3.2' },
      WITHOUT_TOOLS,
      WITHOUT_TOOLS.replace('Brenvik', 'Harvenorquist'),
    ],
    [
      'en',
      'names_too_long',
      { limit: 4096 },
      'No model on this computer has a name short enough to keep: at most 4096 bytes.',
      'No model on this computer has a name short enough to keep: at most 4096 bytes.',
    ],
    // A note the window has no words for, or whose values it cannot read, is shown as the core wrote it.
    ['es', 'a_later_note', {}, 'Something new.', 'Something new.'],
    ['es', 'local_model', { model: 7 }, 'Found a model on this computer: 7.', 'Found a model on this computer: 7.'],
    ['es', 'local_without_tools', { models: 'a, b', suggested: 'x' }, 'Found a, b.', 'Found a, b.'],
    ['es', 'local_without_tools', { models: ['a', 3], suggested: 'x' }, 'Found a, 3.', 'Found a, 3.'],
  ] as const)('%s: %s', (lang, code, values, note, shown) => {
    expect(detectNoteText(note, detectFinding({ connected: false, note, note_code: code, note_values: values }), t(lang))).toBe(shown);
  });

  it('reads the finding of a look only when the core named one, and cuts a model name as outside texts are cut', () => {
    expect(detectFinding({ connected: false, note: 'x' })).toBeNull();
    expect(detectFinding({ note_code: 5, note_values: {} })).toBeNull();
    expect(detectFinding(null)).toBeNull();
    expect(detectFinding({ note_code: 'nothing_found' })).toEqual({ code: 'nothing_found', values: {} });
    const long = `qwen-${'x'.repeat(190)}`;
    const shown = detectNoteText('', detectFinding({ note_code: 'local_model', note_values: { model: long } }), t('en'));
    expect(shown).toBe(`Found a model on this computer: ${cutLabel(long)}. Nothing will leave the machine.`);
  });

  // What the person found with "Find models" (the model selected) against what the look at start found.
  it.each([
    ['en', 'nothing_found', {}, 'No model found on this computer.', 'llama3.1', 'Found a model on this computer: llama3.1. Nothing will leave the machine.'],
    ['pt', 'nothing_found', {}, 'No model found on this computer.', 'qwen3', 'Foi encontrado um modelo neste computador: qwen3. Nada sairá desta máquina.'],
    ['en', 'nothing_found', {}, 'No model found on this computer.', '', 'No model found on this computer.'],
    // A look that named nothing, or failed, or is still looking.
    ['en', null, {}, 'No model found on this computer.', 'llama3.1', 'Found a model on this computer: llama3.1. Nothing will leave the machine.'],
    ['en', null, {}, '', 'llama3.1', 'Found a model on this computer: llama3.1. Nothing will leave the machine.'],
    // What the look found of those models still holds.
    [
      'en',
      'local_without_tools',
      { models: ['gemma:2b'], suggested: 'llama3.2' },
      'Found gemma:2b.',
      'gemma:2b',
      'Found gemma:2b on this computer, but it cannot use tools, which Harvenorquist needs to read and change files. In a terminal, run `ollama pull llama3.2` (about 2 GB) and look again, or paste an Anthropic key.',
    ],
  ] as const)('%s: a look that found %s %j (%j), and %j found since', (lang, code, values, note, found, shown) => {
    const finding = code === null ? null : detectFinding({ connected: false, note, note_code: code, note_values: values });
    expect(welcomeNote(note, finding, found, t(lang))).toBe(shown);
  });

  it.each([
    ['en', 'connect a model first', 'no model is connected. Connect one in Settings.'],
    ['es', 'connect a model first', 'no hay ningún modelo conectado. Conecta uno en Ajustes.'],
    [
      'pt',
      'no Anthropic API key: set ANTHROPIC_API_KEY, or use --provider openai with a local model',
      'não há nenhuma chave da API da Anthropic guardada. Adicione uma nas Definições.',
    ],
    [
      'es',
      '--base-url is required for OpenAI-compatible servers, e.g. http://localhost:11434/v1 for Ollama',
      'no se ha indicado la dirección del servidor del modelo. Conecta un modelo en Ajustes.',
    ],
    // Any other cause is told as the core says it.
    ['es', 'cannot reach the model at http://127.0.0.1:9/v1: connection refused', 'cannot reach the model at http://127.0.0.1:9/v1: connection refused'],
  ] as const)('%s: a decision waits because %s', (lang, reason, shown) => {
    expect(deferredReason(reason, t(lang))).toBe(shown);
  });
});
