// Lighthouse's accessibility score of the page against the real program: every state, both
// languages, both themes, with Lighthouse's mobile and desktop presets, at least 95 each. The
// page is brought into its state first (for the alert box, by switching the alert on with a
// balance of 0) and then audited where it stands (Lighthouse's snapshot mode); the screen, the
// pixel ratio and the user agent are those that each preset emulates. The scores are printed.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { desktopConfig, snapshot } from 'lighthouse';
import { screenEmulationMetrics, userAgents } from 'lighthouse/core/config/constants.js';
import puppeteer from 'puppeteer-core';
import { CHROMIUM, PAGE, useQuarno } from './harness.js';
import { states } from './pageStates.js';

// Lighthouse's presets: its default (mobile) configuration and its desktop one, each with the
// screen and user agent it emulates.
const presets = [
  { name: 'mobile', config: undefined, screen: screenEmulationMetrics.mobile, userAgent: userAgents.mobile },
  { name: 'desktop', config: desktopConfig, screen: screenEmulationMetrics.desktop, userAgent: userAgents.desktop },
];

// When the page shows the state (in the page: no waiting on requests, only on what shows).
const readiness = {
  'no-device': () => document.querySelector('main .card') !== null && document.querySelector('.animate-ping') === null,
  device: () => document.querySelector('.animate-ping') !== null,
  login: () => document.querySelector('.animate-ping') !== null && document.querySelector('.hero') !== null,
  linked: () => document.querySelector('.card svg + span')?.innerText === '12.5',
  alert: () => document.querySelector('.card svg + span')?.innerText === '0',
};

const env = useQuarno({ peer: true });

for (const [lang, acceptLanguage] of [
  ['en', 'en-US'],
  ['ru', 'ru-RU'],
]) {
  describe(`in ${lang === 'en' ? 'English' : 'Russian'}`, () => {
    let browser;
    before(async () => {
      browser = await puppeteer.launch({
        executablePath: CHROMIUM,
        headless: true,
        args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', `--accept-lang=${acceptLanguage}`],
      });
    });
    after(async () => {
      await browser?.close();
    });

    for (const state of states) {
      test(`${state.what}: accessibility 95 or more with both presets in both themes`, async () => {
        const scores = [];
        const failed = new Set();
        for (const preset of presets) {
          await state.prepare(env);
          const page = await browser.newPage();
          const alerts = [];
          page.on('dialog', (dialog) => {
            alerts.push(dialog.message());
            dialog.accept();
          });
          await page.setUserAgent(preset.userAgent);
          await page.setViewport({
            width: preset.screen.width,
            height: preset.screen.height,
            deviceScaleFactor: preset.screen.deviceScaleFactor,
            isMobile: preset.screen.mobile,
            hasTouch: preset.screen.mobile,
          });
          await page.goto(PAGE);
          if (state.name === 'no-device') await new Promise((resolve) => setTimeout(resolve, 2500));
          await page.waitForFunction(readiness[state.name], { timeout: 20000 });
          if (state.name === 'alert') {
            await page.click('input.toggle-accent');
            for (let i = 0; i < 100 && alerts.length === 0; i += 1) await new Promise((resolve) => setTimeout(resolve, 50));
            assert.equal(alerts.length, 1, 'the alert box showed');
            await page.mouse.move(0, 0);
          }
          for (const colorScheme of ['light', 'dark']) {
            await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: colorScheme }]);
            const result = await snapshot(page, { config: preset.config, flags: { onlyCategories: ['accessibility'], disableFullPageScreenshot: true } });
            const category = result.lhr.categories.accessibility;
            const score = Math.round(category.score * 100);
            scores.push(`${preset.name} ${colorScheme} ${score}`);
            for (const ref of category.auditRefs) {
              const audit = result.lhr.audits[ref.id];
              if (ref.weight > 0 && audit.score !== null && audit.score < 1) failed.add(`${preset.name} ${colorScheme}: ${ref.id}`);
            }
            assert.ok(score >= 95, `${state.name}, ${preset.name}, ${colorScheme}: ${score}; failed: ${[...failed].join(', ')}`);
          }
          await page.close();
        }
        console.log(`lighthouse accessibility, ${state.name}, ${lang}: ${scores.join(', ')}${failed.size ? `; failed: ${[...failed].join(', ')}` : ''}`);
      });
    }
  });
}
