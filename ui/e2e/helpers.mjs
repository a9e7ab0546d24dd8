// Waits and locators shared by the browser cases.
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
