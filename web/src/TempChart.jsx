import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import axios from './http';
import I18n from './I18n';
import {
  WINDOWS,
  clock,
  degrees,
  isReadings,
  lastTime,
  merge,
  readingsPath,
  runs,
  summary,
  timeTicks,
  valueTicks,
} from './readings';

// The drawing's height and the room around the plot for the axes' labels, in CSS pixels.
const HEIGHT = 200;
const margin = { top: 8, right: 10, bottom: 24, left: 44 };

// Each window's button text and its words in the chart's text alternative.
const windowTexts = {
  3600: ['1 h', 'over the last hour'],
  21600: ['6 h', 'over the last 6 hours'],
  86400: ['24 h', 'over the last 24 hours'],
};

// The width of the element, kept up to date as the layout changes.
function useWidth(ref) {
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const element = ref.current;
    setWidth(element.clientWidth);
    const observer = new ResizeObserver(() => setWidth(element.clientWidth));
    observer.observe(element);
    return () => observer.disconnect();
  }, [ref]);
  return width;
}

// The plot of a series in a drawing `width` wide: the mean as a line and the buckets' lowest and
// highest readings as a band behind it (outlined, so that one bucket's spike shows even where a
// bucket is narrower than a pixel), broken where a bucket has no reading; a lone bucket between
// gaps is a dot. The value axis' ticks with grid lines on the left, times of day below.
function Plot({ series, span, width, hover }) {
  const plotWidth = width - margin.left - margin.right;
  const plotHeight = HEIGHT - margin.top - margin.bottom;
  const to = series.now;
  const from = to - span;
  const x = (t) => margin.left + ((Math.min(Math.max(t, from), to) - from) / span) * plotWidth;
  const { min, max } = summary(series);
  const ticks = valueTicks(min, max);
  const [low, high] = [ticks[0], ticks.at(-1)];
  const y = (v) => margin.top + ((high - v) / (high - low)) * plotHeight;
  const centre = (i) => series.start + (i + 0.5) * series.step;
  const at = (i, k) => `${x(centre(i)).toFixed(1)} ${y(series.points[i][k]).toFixed(1)}`;
  const times = timeTicks(from, to, Math.floor(plotWidth / 64)).filter(
    (t) => x(t) >= margin.left + 18 && x(t) <= width - 18,
  );
  const stretches = runs(series.points);
  const indices = (first, last) => Array.from({ length: last - first + 1 }, (_, n) => first + n);
  // The mean through the buckets first..last; the band along their highest readings and back
  // along their lowest.
  const line = (first, last) => `M${indices(first, last).map((i) => at(i, 2)).join(' L')}`;
  const band = (first, last) =>
    `M${indices(first, last).map((i) => at(i, 1)).join(' L')} L${indices(first, last).reverse().map((i) => at(i, 0)).join(' L')} Z`;

  return (
    <g>
      {ticks.map((v) => (
        <g key={v}>
          <line x1={margin.left} x2={width - margin.right} y1={y(v)} y2={y(v)} className="stroke-current opacity-20" />
          <text x={margin.left - 6} y={y(v) + 4} textAnchor="end" className="fill-current text-xs" data-value={v}>
            {v}
          </text>
        </g>
      ))}
      {times.map((t) => (
        <text key={t} x={x(t)} y={HEIGHT - 5} textAnchor="middle" className="fill-current text-xs" data-time={t}>
          {clock(t)}
        </text>
      ))}
      {stretches.map(([first, last]) => (
        <g key={first} data-first={first} data-last={last}>
          <path
            className="chart-band"
            d={band(first, last)}
            strokeWidth="1"
            strokeLinejoin="round"
            style={{ fill: 'hsl(var(--a) / 0.25)', stroke: 'hsl(var(--a) / 0.45)' }}
          />
          {first === last ? (
            <circle className="chart-mean" cx={x(centre(first))} cy={y(series.points[first][2])} r="2.5" style={{ fill: 'hsl(var(--a))' }} />
          ) : (
            <path className="chart-mean" d={line(first, last)} fill="none" strokeWidth="2" style={{ stroke: 'hsl(var(--a))' }} />
          )}
        </g>
      ))}
      {hover !== null && (
        <g>
          <line x1={x(centre(hover))} x2={x(centre(hover))} y1={margin.top} y2={margin.top + plotHeight} className="stroke-current opacity-50" />
          {series.points[hover] && (
            <circle cx={x(centre(hover))} cy={y(series.points[hover][2])} r="4" className="fill-current" />
          )}
        </g>
      )}
    </g>
  );
}

// The temperature chart: the history of the chosen window (the last hour, 6 or 24 hours) from
// GET /readings, with the window's lowest, highest and current value beside it. It loads a
// window's history at the status strip's temperature poll (each new `beat`) or when the window
// is chosen, and then follows it at that poll, asking only for the buckets from its newest one on. A tap or the pointer on the
// drawing shows the time and the values of the bucket there.
export default function TempChart({ beat }) {
  const [span, setSpan] = useState(WINDOWS[0]);
  const [series, setSeries] = useState(null);
  // The start time of the bucket under the pointer, so that it stays as the history moves on.
  const [hoverTime, setHoverTime] = useState(null);
  const held = useRef(null);
  const shownSpan = useRef(span);
  const loading = useRef(null);
  const box = useRef(null);
  const width = useWidth(box);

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
        held.current = merge(held.current, reply.data);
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

  const { min, max, current } = summary(series);
  const hasReadings = min !== null;
  const figures = [
    ['Min', min],
    ['Max', max],
    ['Now', current],
  ];
  const description = `${I18n.get('Temperature')} ${I18n.get(windowTexts[span][1])}: ${
    hasReadings
      ? figures.map(([key, value]) => `${I18n.get(key).toLowerCase()} ${degrees(value)} °C`).join(', ')
      : I18n.get('no readings yet')
  }`;

  // The bucket under the pointer or the finger.
  const pick = (event) => {
    if (!hasReadings || !width) return;
    const left = event.currentTarget.getBoundingClientRect().left;
    const t = series.now - span + ((event.clientX - left - margin.left) / (width - margin.left - margin.right)) * span;
    const i = Math.floor((t - series.start) / series.step);
    setHoverTime(series.start + Math.min(Math.max(i, 0), series.points.length - 1) * series.step);
  };
  const at = hoverTime === null || !series ? -1 : (hoverTime - series.start) / series.step;
  const hover = at >= 0 && at < series.points.length ? at : null;
  const hovered = hover === null ? null : series.points[hover];
  const hoverX =
    hover === null || !series
      ? 0
      : Math.min(
          Math.max(
            (series.start + (hover + 0.5) * series.step - (series.now - span)) / span,
            0,
          ),
          1,
        );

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
              {I18n.get(windowTexts[w][0])}
            </button>
          ))}
        </div>
        <div className="grow" />
        <dl className="flex flex-row flex-wrap gap-x-4 text-sm">
          {figures.map(([key, value]) => (
            <div key={key} className="flex flex-row gap-x-1 whitespace-nowrap">
              <dt>{I18n.get(key)}</dt>
              <dd className="font-semibold">{degrees(value)}°C</dd>
            </div>
          ))}
        </dl>
      </div>
      {/* The drawing takes the box's width and never more, also in the moment between a change of
          the width and the drawing that follows it. */}
      <div ref={box} className="relative w-full overflow-hidden" style={{ height: HEIGHT }}>
        <svg
          role="img"
          aria-label={description}
          width="100%"
          height={HEIGHT}
          className="block text-base-content select-none"
          style={{ touchAction: 'pan-y' }}
          onPointerMove={pick}
          onPointerDown={pick}
          onPointerLeave={(event) => event.pointerType === 'mouse' && setHoverTime(null)}
        >
          {hasReadings && width > margin.left + margin.right && (
            <Plot series={series} span={span} width={width} hover={hover} />
          )}
        </svg>
        {!hasReadings && (
          <p className="absolute inset-0 flex items-center justify-center text-sm">{I18n.get('No readings yet')}</p>
        )}
        {hover !== null && series && (
          <p
            className="chart-readout absolute top-0 pointer-events-none rounded bg-base-200 px-2 py-1 text-xs whitespace-nowrap shadow"
            style={{
              left: `${margin.left + hoverX * (width - margin.left - margin.right)}px`,
              transform: `translateX(-${hoverX * 100}%)`,
            }}
          >
            <span>{clock(series.start + hover * series.step, true)}</span>{' '}
            <span className="font-semibold">{hovered ? `${degrees(hovered[2])}°C` : I18n.get('no reading')}</span>
            {hovered && <span>{` (${degrees(hovered[0])}–${degrees(hovered[1])})`}</span>}
          </p>
        )}
      </div>
    </section>
  );
}
