// The metrics page "/monitor" of the real program: the axis labels of its charts as drawn on
// their canvases. Connection counts are whole numbers, and so is every label of their axis.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PAGE, eventually, screenshot, useQuarno } from './harness.js';

const env = useQuarno({ browser: true });

// Opens the metrics page with every text drawn on a canvas recorded under its section's id;
// `figures` changes the figures that the page fetches (its JSON form) before it draws them.
async function openMetrics(figures) {
  const page = await env.browser.newPage({ viewport: { width: 1280, height: 720 } });
  await page.addInitScript(() => {
    window.drawn = {};
    const fillText = CanvasRenderingContext2D.prototype.fillText;
    CanvasRenderingContext2D.prototype.fillText = function record(text, ...rest) {
      const id = this.canvas.parentElement?.id ?? '';
      (window.drawn[id] ??= []).push(String(text));
      return fillText.call(this, text, ...rest);
    };
  });
  if (figures) {
    await page.route('**/monitor', async (route) => {
      if (route.request().resourceType() !== 'fetch') return route.continue();
      const response = await route.fetch();
      return route.fulfill({ response, json: figures(await response.json()) });
    });
  }
  await page.goto(`${PAGE}monitor`);
  return page;
}

// The five labels of a chart's axis, bottom to top, from its latest drawing.
async function axisLabels(page, id) {
  const drawn = await eventually(async () => {
    const labels = await page.evaluate((section) => window.drawn[section], id);
    assert.ok(labels && labels.length >= 5, `nothing drawn for ${id}`);
    return labels;
  });
  return drawn.slice(-5);
}

test('the connection chart labels its axis with whole numbers in equal steps', async () => {
  for (const [processConns, machineConns] of [[10, 10], [1, 3], [7, 25], [0, 0]]) {
    const page = await openMetrics((figures) => ({
      ...figures,
      pid: { ...figures.pid, conns: processConns },
      os: { ...figures.os, conns: machineConns },
    }));
    const labels = await axisLabels(page, 'conns');
    const numbers = labels.map(Number);
    assert.ok(labels.every((label) => /^\d+$/.test(label)), `${processConns}/${machineConns}: ${labels}`);
    const step = numbers[1] - numbers[0];
    assert.equal(numbers[0], 0);
    assert.ok(step >= 1);
    assert.deepEqual(numbers, [0, step, 2 * step, 3 * step, 4 * step], `${labels}`);
    assert.ok(numbers[4] >= Math.max(processConns, machineConns), `${labels} covers the counts`);
    if (processConns === 10) await screenshot(page, 'metrics-connections');
    await page.close();
  }
});

test('the other charts keep their labels', async () => {
  const page = await openMetrics();
  const cpu = await axisLabels(page, 'cpu');
  assert.ok(cpu.every((label) => / %$/.test(label)), `${cpu}`);
  const time = await axisLabels(page, 'rtime');
  assert.ok(time.every((label) => / ms$/.test(label)), `${time}`);
  const connections = await axisLabels(page, 'conns');
  assert.ok(connections.every((label) => /^\d+$/.test(label)), `${connections}`);
  await page.close();
});
