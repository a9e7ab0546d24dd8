// Waits and locators shared by the browser cases.
import assert from 'node:assert/strict';

export const T = 8000;

export async function visible(locator, timeout = T) {
  await locator.first().waitFor({ state: 'visible', timeout });
  return locator.first();
}

export async function gone(locator, timeout = T) {
  await locator.first().waitFor({ state: 'hidden', timeout });
}

export const sheet = (page) => page.locator('.approval-sheet');

/** Loads the app and waits for its shell. */
export async function open(page, url, query = '') {
  await page.goto(`${url}/${query}`);
  await visible(page.locator('.shell'));
}

/** Opens a view from the side rail. */
export async function go(page, name) {
  await page.locator('.rail').getByRole('button', { name, exact: true }).click();
}

/** The box of a locator's first element, which must have one. */
export async function box(locator) {
  const b = await locator.first().boundingBox();
  assert.ok(b, 'element has no box');
  return b;
}
