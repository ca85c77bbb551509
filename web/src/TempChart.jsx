import { useEffect, useRef, useState } from 'react';
import axios, { apiBase } from './http';
import I18n from './I18n';
import {
  WINDOWS,
  clock,
  day,
  degrees,
  isReadings,
  jumped,
  lastTime,
  merge,
  readingsPath,
  runs,
  sameDay,
  summary,
  tickText,
  timeTicks,
  valueTicks,
} from './readings';

// The drawing's height and the room around the plot for the axes' labels, in CSS pixels; the
// plot takes the rest of the width. Everything in it is placed in fractions of the plot, so that
// the layout alone fits it to any width, in the same frame as the width changes.
const HEIGHT = 200;
const margin = { top: 8, right: 20, bottom: 24, left: 44 };
const PLOT_HEIGHT = HEIGHT - margin.top - margin.bottom;
// The plot's own units: 0..1000 across, 0..1000 down, stretched to its box.
const UNITS = 1000;
// Within the plot's width, `fraction` of it from the left.
const across = (fraction) => `calc(${margin.left}px + ${fraction} * (100% - ${margin.left + margin.right}px))`;

// Each window's button text and its words in the chart's text alternative, in the page's language.
const windowTexts = {
  3600: () => [I18n.get('1 h'), I18n.get('over the last hour')],
  21600: () => [I18n.get('6 h'), I18n.get('over the last 6 hours')],
  86400: () => [I18n.get('24 h'), I18n.get('over the last 24 hours')],
};

// The times of day below the plot: about 4 on a phone, 8 from 640 px of window width on and 14
// from 1024 px on, each label shown at the widths whose set holds it; none in the first tenth,
// where the value axis' lowest label is.
function timeLabels(from, span) {
  const sets = [4, 8, 14].map((most) => new Set(timeTicks(from, from + span, most)));
  const all = [...new Set(sets.flatMap((set) => [...set]))].sort((a, b) => a - b);
  // Where the day changes, the label is the new day's date.
  return all
    .map((t, i) => ({ t, text: sameDay(t, i === 0 ? from : all[i - 1]) ? clock(t) : day(t) }))
    .filter(({ t }) => (t - from) / span >= 0.1)
    .map(({ t, text }) => ({
      t,
      text,
      className: [
        sets[0].has(t) ? 'block' : 'hidden',
        sets[1].has(t) ? 'sm:block' : 'sm:hidden',
        sets[2].has(t) ? 'lg:block' : 'lg:hidden',
      ].join(' '),
    }));
}

// A bucket's time in the readout: its start with seconds, or for a bucket of a minute or more
// its time range ("14:02:24–14:04:48"), with the date where it isn't today's.
function bucketTime(start, step) {
  const text = step < 60 ? clock(start, true) : `${clock(start, true)}–${clock(start + step, true)}`;
  return sameDay(start, Date.now() / 1000) ? text : `${day(start)} ${text}`;
}

// The plot of a series: the mean as a line and the buckets' lowest and highest readings as a
// band behind it (outlined, so that one bucket's spike shows even where a bucket is narrower
// than a pixel), broken where a bucket has no reading; a lone bucket between gaps is a dot. The
// value axis' ticks with grid lines on the left, times of day below; the bucket under the
// pointer marked by a rule and a dot. The drawing comes after the labels in the document.
function Plot({ series, span, hover, alert }) {
  const from = series.now - span;
  const fx = (t) => (Math.min(Math.max(t, from), series.now) - from) / span;
  const { min, max } = summary(series);
  // The alert's value inside the axis, so that its line shows how far the readings are from it.
  const ticks = alert === null ? valueTicks(min, max) : valueTicks(Math.min(min, alert), Math.max(max, alert));
  const [low, high] = [ticks[0], ticks.at(-1)];
  // A flat axis (one value that no step can widen): everything on its middle.
  const fy = (v) => (high > low ? (high - v) / (high - low) : 0.5);
  const centre = (i) => series.start + (i + 0.5) * series.step;
  const at = (i, k) => `${(fx(centre(i)) * UNITS).toFixed(2)} ${(fy(series.points[i][k]) * UNITS).toFixed(2)}`;
  const indices = (first, last) => Array.from({ length: last - first + 1 }, (_, n) => first + n);
  // The mean through the buckets first..last (a lone bucket: a line of no length, drawn as a dot
  // by its round ends); the band along their highest readings and back along their lowest.
  const line = (first, last) =>
    first === last ? `M${at(first, 2)} L${at(first, 2)}` : `M${indices(first, last).map((i) => at(i, 2)).join(' L')}`;
  const band = (first, last) =>
    `M${indices(first, last).map((i) => at(i, 1)).join(' L')} L${indices(first, last).reverse().map((i) => at(i, 0)).join(' L')} Z`;
  const hovered = hover === null ? null : series.points[hover];

  return (
    <>
      {hovered && (
        <span
          className="absolute z-10 h-2 w-2 -translate-x-1/2 -translate-y-1/2 rounded-full bg-base-content"
          style={{ left: across(fx(centre(hover))), top: margin.top + fy(hovered[2]) * PLOT_HEIGHT }}
        />
      )}
      {alert !== null && (
        // Above its line, or below it where the line runs along the top of the plot.
        <span
          className={`chart-alert-label absolute text-right text-xs leading-none px-1 rounded bg-base-100 ${fy(alert) < 0.2 ? '' : '-translate-y-full'}`}
          style={{ right: margin.right, top: margin.top + fy(alert) * PLOT_HEIGHT + (fy(alert) < 0.2 ? 3 : -2) }}
        >
          {`${I18n.get('Alert level')} ${tickText(alert)} °C`}
        </span>
      )}
      {ticks.map((v) => (
        <span
          key={v}
          className="chart-value absolute -translate-y-1/2 text-right text-xs leading-none"
          style={{ left: 0, width: margin.left - 8, top: margin.top + fy(v) * PLOT_HEIGHT }}
        >
          {tickText(v)}
        </span>
      ))}
      <span
        className="chart-unit absolute text-right text-xs leading-none"
        style={{ left: 0, width: margin.left - 8, top: HEIGHT - 14 }}
      >
        °C
      </span>
      {timeLabels(from, span).map(({ t, text, className }) => (
        <span
          key={t}
          className={`chart-time absolute -translate-x-1/2 text-xs leading-none whitespace-nowrap ${className}`}
          style={{ left: across(fx(t)), top: HEIGHT - 14 }}
          data-time={t}
        >
          {text}
        </span>
      ))}
      <svg
        className="chart-plot absolute overflow-visible"
        style={{ left: margin.left, top: margin.top, height: PLOT_HEIGHT, width: `calc(100% - ${margin.left + margin.right}px)` }}
        viewBox={`0 0 ${UNITS} ${UNITS}`}
        preserveAspectRatio="none"
        aria-hidden="true"
      >
        {ticks.map((v) => (
          <line
            key={v}
            className="stroke-current opacity-20"
            x1="0"
            x2={UNITS}
            y1={fy(v) * UNITS}
            y2={fy(v) * UNITS}
            vectorEffect="non-scaling-stroke"
          />
        ))}
        {/* Buckets in which the device failed to answer: a band across the plot, at least a
            pixel wide however narrow the bucket. */}
        {series.points.map((p, i) =>
          p === null || p[3] === 0 ? null : (
            <rect
              key={`failed-${i}`}
              className="chart-failed"
              x={(fx(series.start + i * series.step) * UNITS).toFixed(2)}
              width={Math.max(0, (fx(series.start + (i + 1) * series.step) - fx(series.start + i * series.step)) * UNITS).toFixed(2)}
              y="0"
              height={UNITS}
              strokeWidth="1"
              vectorEffect="non-scaling-stroke"
              style={{ fill: 'hsl(var(--er) / 0.2)', stroke: 'hsl(var(--er) / 0.5)' }}
            />
          ),
        )}
        {runs(series.points).map(([first, last]) => (
          <g key={first}>
            <path
              className="chart-band"
              d={band(first, last)}
              strokeWidth="1"
              strokeLinejoin="round"
              vectorEffect="non-scaling-stroke"
              style={{ fill: 'hsl(var(--a) / 0.25)', stroke: 'hsl(var(--a) / 0.45)' }}
            />
            <path
              className="chart-mean"
              d={line(first, last)}
              fill="none"
              strokeWidth={first === last ? 5 : 2}
              strokeLinecap="round"
              strokeLinejoin="round"
              vectorEffect="non-scaling-stroke"
              style={{ stroke: 'hsl(var(--a))' }}
            />
          </g>
        ))}
        {alert !== null && (
          <line
            className="chart-alert"
            x1="0"
            x2={UNITS}
            y1={fy(alert) * UNITS}
            y2={fy(alert) * UNITS}
            strokeWidth="1.5"
            strokeDasharray="6 4"
            vectorEffect="non-scaling-stroke"
            style={{ stroke: 'hsl(var(--er))' }}
          />
        )}
        {hover !== null && (
          <line
            className="stroke-current opacity-50"
            x1={fx(centre(hover)) * UNITS}
            x2={fx(centre(hover)) * UNITS}
            y1="0"
            y2={UNITS}
            vectorEffect="non-scaling-stroke"
          />
        )}
      </svg>
    </>
  );
}

// The temperature chart: the history of the chosen window (the last hour, 6 or 24 hours) from
// GET /readings, with the window's lowest, highest and current value beside it. It loads a
// window's history at the status strip's temperature poll (each new `beat`) or when the window
// is chosen, and then follows it at that poll, asking only for the buckets from its newest one on. A tap or the pointer on the
// drawing shows the time and the values of the bucket there.
export default function TempChart({ beat, alert: alertSetting = null }) {
  // The alert's value where it is on and a number (the settings may hold any 64-bit integer).
  const alert = alertSetting === null || !Number.isFinite(Number(alertSetting)) ? null : Number(alertSetting);
  const [span, setSpan] = useState(WINDOWS[0]);
  const [series, setSeries] = useState(null);
  // The start time of the bucket under the pointer, so that it stays as the history moves on.
  const [hoverTime, setHoverTime] = useState(null);
  const held = useRef(null);
  // When the held history's last answer came, by the page's steady clock (ms).
  const heldAt = useRef(0);
  const shownSpan = useRef(span);
  const loading = useRef(null);

  // Asks for the shown window's history: whole while none is held, else from the newest bucket
  // held on. One whole load at a time; answers for another window than the shown one are dropped.
  const ask = () => {
    const asked = shownSpan.current;
    const since = lastTime(held.current);
    if (since === undefined && loading.current === asked) return;
    if (since === undefined) loading.current = asked;
    axios
      .get(readingsPath(asked, since))
      .then((reply) => {
        if (!isReadings(reply.data)) throw new Error(`readings reply is not a history: ${JSON.stringify(reply.data)}`);
        if (reply.data.window !== shownSpan.current) return;
        const now = performance.now();
        if (since !== undefined && jumped(held.current, reply.data, (now - heldAt.current) / 1000)) {
          // The server's clock was set: what is held stands at the wrong times.
          held.current = null;
          ask();
          return;
        }
        held.current = merge(held.current, reply.data);
        heldAt.current = now;
        setSeries(held.current);
      })
      .catch((failure) => console.error(failure))
      .finally(() => {
        if (since === undefined && loading.current === asked) loading.current = null;
      });
  };

  // At each temperature poll (the first comes as the strip shows).
  useEffect(() => {
    if (beat > 0) ask();
  }, [beat]);

  const choose = (next) => {
    if (next === span) return;
    shownSpan.current = next;
    held.current = null;
    setSeries(null);
    setHoverTime(null);
    setSpan(next);
    ask();
  };

  const { min, max, current, failed } = summary(series);
  const hasReadings = min !== null;
  const figures = [
    [I18n.get('Min'), min],
    [I18n.get('Max'), max],
    [I18n.get('Now'), current],
  ];
  const description = `${I18n.get('Temperature')} ${windowTexts[span]()[1]}: ${
    hasReadings
      ? figures.map(([name, value]) => `${name.toLowerCase()} ${degrees(value)} °C`).join(', ')
      : I18n.get('no readings yet')
  }${failed > 0 ? `; ${I18n.get('failed readings')}: ${failed}` : ''}${
    alert !== null ? `; ${I18n.get('alert at')} ${degrees(alert)} °C` : ''
  }`;

  // A tap or a click outside the drawing puts the readout away (on a phone nothing else does).
  const drawing = useRef(null);
  useEffect(() => {
    if (hoverTime === null) return undefined;
    const away = (event) => {
      if (!drawing.current?.contains(event.target)) setHoverTime(null);
    };
    document.addEventListener('pointerdown', away);
    return () => document.removeEventListener('pointerdown', away);
  }, [hoverTime === null]);

  // The bucket under the pointer or the finger.
  const pick = (event) => {
    if (!hasReadings) return;
    const box = event.currentTarget.getBoundingClientRect();
    const fraction = (event.clientX - box.left - margin.left) / (box.width - margin.left - margin.right);
    const i = Math.floor((series.now - span + fraction * span - series.start) / series.step);
    setHoverTime(series.start + Math.min(Math.max(i, 0), series.points.length - 1) * series.step);
  };
  const at = hoverTime === null || !series ? -1 : (hoverTime - series.start) / series.step;
  const hover = at >= 0 && at < series.points.length ? at : null;
  const hovered = hover === null ? null : series.points[hover];
  const hoverAt =
    hover === null ? 0 : Math.min(Math.max((series.start + (hover + 0.5) * series.step - (series.now - span)) / span, 0), 1);

  return (
    <section className="card w-full bg-base-100 rounded-xl shadow-xl mt-8 p-4 gap-2" aria-labelledby="chart-title">
      <div className="flex flex-row flex-wrap items-center gap-x-4 gap-y-2">
        <h2 id="chart-title" className="font-semibold">
          {I18n.get('Temperature')}
        </h2>
        <div className="flex flex-row gap-x-1" role="group" aria-label={I18n.get('Chart window')}>
          {WINDOWS.map((w) => (
            <button
              key={w}
              type="button"
              className={`btn btn-sm normal-case transition-none ${w === span ? 'chart-window-chosen' : ''}`}
              aria-pressed={w === span}
              onClick={() => choose(w)}
            >
              {windowTexts[w]()[0]}
            </button>
          ))}
        </div>
        <div className="grow" />
        <dl className="flex flex-row flex-wrap gap-x-4 text-sm">
          {figures.map(([name, value]) => (
            <div key={name} className="flex flex-row gap-x-1 whitespace-nowrap">
              <dt>{name}</dt>
              <dd className="font-semibold">{degrees(value)}°C</dd>
            </div>
          ))}
        </dl>
        <a
          className="link link-hover text-sm"
          href={`${apiBase}${readingsPath(span)}&format=csv`}
          download
        >
          {I18n.get('Download CSV')}
        </a>
      </div>
      {/* The drawing: its labels and plot placed by the layout alone, an image for assistive
          technology whose name says what it shows. */}
      <div
        ref={drawing}
        role="img"
        aria-label={description}
        className="chart relative w-full overflow-hidden select-none"
        style={{ height: HEIGHT, touchAction: 'pan-y' }}
        onPointerMove={pick}
        onPointerDown={pick}
        onPointerLeave={(event) => event.pointerType === 'mouse' && setHoverTime(null)}
      >
        {hasReadings ? (
          <Plot series={series} span={span} hover={hover} alert={alert} />
        ) : (
          <p className="absolute inset-0 flex items-center justify-center text-sm">{I18n.get('No readings yet')}</p>
        )}
        {hover !== null && (
          <p
            className="chart-readout absolute top-0 pointer-events-none rounded bg-base-200 px-2 py-1 text-xs whitespace-nowrap shadow"
            style={{ left: across(hoverAt), transform: `translateX(-${hoverAt * 100}%)` }}
          >
            <span>{bucketTime(series.start + hover * series.step, series.step)}</span>{' '}
            <span className="font-semibold">{hovered ? `${degrees(hovered[2])}°C` : I18n.get('no reading')}</span>
            {hovered && <span>{` (${degrees(hovered[0])}–${degrees(hovered[1])})`}</span>}
            {hovered && hovered[3] > 0 && (
              <span className="chart-readout-failed block">{`${I18n.get('failed readings')}: ${hovered[3]}`}</span>
            )}
          </p>
        )}
      </div>
    </section>
  );
}
