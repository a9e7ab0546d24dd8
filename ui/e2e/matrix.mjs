// Every screen of the second group in each scheme, width and language: a screenshot
// per step, axe-core, and the contrast of buttons under the pointer.
import assert from 'node:assert/strict';
import { axeProblems, hoverProblems } from './a11y.mjs';

const T = 8000;
const NAMES = {
  en: {
    tour: 'Start the two-minute tour',
    allow: 'Allow',
    refuse: 'Refuse',
    ledger: 'Record',
    access: 'Permissions',
    devices: 'Devices',
    memory: 'Memory',
    skills: 'Skills',
    settings: 'Settings',
    makeLink: 'Create pairing link',
    host: "This computer's address on your network",
    details: 'Details',
    forget: 'Forget',
  },
  es: {
    tour: 'Empezar el recorrido de dos minutos',
    allow: 'Autorizar',
    refuse: 'Rechazar',
    ledger: 'Registro',
    access: 'Permisos',
    devices: 'Dispositivos',
    memory: 'Memoria',
    skills: 'Skills',
    settings: 'Ajustes',
  },
  pt: {
    tour: 'Começar a visita de dois minutos',
    allow: 'Autorizar',
    refuse: 'Recusar',
    ledger: 'Registo',
    access: 'Permissões',
    devices: 'Dispositivos',
    memory: 'Memória',
    skills: 'Skills',
    settings: 'Definições',
  },
};

const COMBOS = [
  { scheme: 'light', width: 1280, height: 800, lang: 'en' },
  { scheme: 'dark', width: 1280, height: 800, lang: 'es' },
  { scheme: 'light', width: 390, height: 844, lang: 'pt' },
  { scheme: 'dark', width: 390, height: 844, lang: 'en' },
];

async function check(page, label, shot, problems, hover) {
  await page.waitForTimeout(250);
  await shot(label);
  for (const p of await axeProblems(page)) problems.push(`${label}: axe ${p}`);
  if (hover) for (const p of await hoverProblems(page)) problems.push(`${label}: hover ${p}`);
}

export const tests = COMBOS.map((c) => ({
  name: `screens: ${c.scheme} ${c.width} ${c.lang}, axe and hover contrast`,
  viewport: { width: c.width, height: c.height },
  colorScheme: c.scheme,
  isMobile: c.width < 500,
  hasTouch: c.width < 500,
  async run({ page, url, shot }) {
    const n = NAMES[c.lang];
    const tag = `${c.scheme}-${c.width}-${c.lang}`;
    const hover = c.width > 500;
    const problems = [];
    const nav = async (name) => {
      await page.locator('.rail').getByRole('button', { name, exact: true }).click();
      await page.waitForTimeout(150);
    };
    await page.goto(`${url}/?lang=${c.lang}&skills=some&map=ready&graph=instant&model=1`);
    await page.getByRole('button', { name: n.tour }).click();
    const sheet = page.locator('.approval-sheet');
    await sheet.getByRole('button', { name: n.allow }).click({ timeout: T });
    await page.waitForTimeout(400);
    await sheet.getByRole('button', { name: n.refuse }).click({ timeout: T });
    await page.locator('.approval-sheet').waitFor({ state: 'hidden', timeout: T });
    await page.waitForFunction(() => document.querySelector('.status-line')?.textContent === '', null, { timeout: T });
    await check(page, `chat-${tag}`, shot, problems, hover);

    await nav(n.ledger);
    await page.locator('.verdict-card').waitFor({ timeout: T });
    await check(page, `record-${tag}`, shot, problems, hover);

    await nav(n.access);
    await page.locator('#grant-value').fill('/home/demo/photos');
    await page.locator('.grants-card button[type="submit"]').click();
    await page.locator('#server-name').fill('files');
    await page.locator('#server-command').fill('npx mcp-files');
    await page.locator('.servers-card button[type="submit"]').click();
    await page.locator('.server-block').waitFor({ timeout: T });
    await check(page, `permissions-${tag}`, shot, problems, hover);

    await nav(n.devices);
    await page.locator('#host-address').fill('192.168.1.5');
    await page.locator('.pair-card button[type="submit"]').click();
    await page.locator('img.qr').waitFor({ timeout: T });
    await check(page, `devices-${tag}`, shot, problems, hover);

    await nav(n.memory);
    await page.locator('.fact').waitFor({ timeout: T });
    await check(page, `memory-${tag}`, shot, problems, hover);
    await page.locator('.fact button').click();
    await page.locator('dialog[open]').waitFor({ timeout: T });
    await check(page, `forget-${tag}`, shot, problems, false);
    await page.keyboard.press('Escape');

    await nav(n.skills);
    await page.locator('.skill-card').first().waitFor({ timeout: T });
    await page.locator('.skill-card button[aria-expanded]').first().click();
    await page.locator('.chapter-list button').first().click();
    await page.locator('.chapter-text').waitFor({ timeout: T });
    await check(page, `skills-${tag}`, shot, problems, hover);

    await nav(n.settings);
    await check(page, `settings-${tag}`, shot, problems, hover);

    assert.equal(problems.length, 0, problems.join('\n'));
  },
}));
