// Headless Chromium signs in to the console, creates a database, a
// collection and a document, and finds the document in a query result.
// usage: node browser_test.js <console base URL> <chromium path>
const { chromium } = require('playwright-core');

(async () => {
  const [base, exe] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: exe,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-dev-shm-usage', '--no-first-run'],
  });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(15000);
    await page.goto(base + '/');
    await page.fill('#username', 'admin');
    await page.fill('#password', 'pw');
    await page.click('#login-button');
    await page.waitForSelector('#app-view:not([hidden])');
    await page.fill('#db-name', 'browserdb');
    await page.click('#db-form button');
    await page.waitForSelector('#databases li.active[data-name="browserdb"]');
    await page.fill('#coll-name', 'notes');
    await page.click('#coll-form button');
    await page.waitForSelector('#collections li.active[data-name="notes"]');
    await page.fill('#doc-body', '{"title": "hello from chromium", "n": 7}');
    await page.click('#doc-create');
    await page.click('#query-run');
    await page.waitForFunction(() => document.getElementById('results').textContent.includes('hello from chromium'));
    const info = await page.textContent('#query-info');
    if (!info.includes('.limit(100)')) throw new Error('unexpected query info: ' + info);
    console.log('ok: signed in, created a document and found it in a query result');
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error('FAIL: ' + e.message);
  process.exit(1);
});
