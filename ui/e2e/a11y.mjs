// Accessibility checks run inside the page: axe-core, given as source text because
// the page policy refuses added scripts, and the contrast of buttons under the pointer.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

/** Serious and critical axe violations of the page as it stands, one line each. */
export async function axeProblems(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map(
        (v) =>
          `${v.id}: ${v.nodes
            .slice(0, 4)
            .map((n) => `${n.target.join(' ')} ${n.failureSummary?.split('\n')[1] ?? ''}`)
            .join(' | ')}`,
      );
  });
  return violations;
}

function contrastInPage(el) {
  const parse = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const p = m[1]
      .split(/[ ,/]+/)
      .filter(Boolean)
      .map(Number);
    return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
  };
  const lum = ({ r, g, b }) => {
    const f = (v) => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  // The colour under the text: the first opaque background up the tree, blended on the way.
  const layers = [];
  for (let e = el; e; e = e.parentElement) {
    const bg = parse(getComputedStyle(e).backgroundColor);
    if (bg && bg.a > 0) {
      layers.push(bg);
      if (bg.a >= 1) break;
    }
  }
  let base = { r: 255, g: 255, b: 255 };
  for (const l of layers.reverse()) base = { r: l.r * l.a + base.r * (1 - l.a), g: l.g * l.a + base.g * (1 - l.a), b: l.b * l.a + base.b * (1 - l.a) };
  const fgc = parse(getComputedStyle(el).color);
  const opacity = Number(getComputedStyle(el).opacity);
  const fg = {
    r: fgc.r * fgc.a * opacity + base.r * (1 - fgc.a * opacity),
    g: fgc.g * fgc.a * opacity + base.g * (1 - fgc.a * opacity),
    b: fgc.b * fgc.a * opacity + base.b * (1 - fgc.a * opacity),
  };
  const [a, b] = [lum(fg), lum(base)].sort((x, y) => y - x);
  return (a + 0.05) / (b + 0.05);
}

/** Buttons whose text falls under 4.5:1 while the pointer is on them. */
export async function hoverProblems(page) {
  const out = [];
  const buttons = page.locator('button:not(:disabled):visible');
  const n = await buttons.count();
  for (let i = 0; i < n; i++) {
    const b = buttons.nth(i);
    if (!(await b.isVisible()) || (await b.getAttribute('aria-disabled')) === 'true') continue;
    const text = ((await b.textContent()) ?? '').trim();
    if (!text) continue;
    try {
      await b.hover({ timeout: 1000 });
    } catch {
      continue;
    }
    await page.waitForTimeout(200);
    const ratio = await b.evaluate(contrastInPage);
    if (ratio < 4.5) out.push(`${text}: ${ratio.toFixed(2)}:1`);
  }
  await page.mouse.move(0, 0);
  return out;
}
