import { useState } from 'react';
import axios from './http';
import I18n from './I18n';
import useInterval from './useInterval';
import { NODEV, formatDate, identify } from './format';

// The temperature before the first reading and whenever there is none.
const NOTEMP = '--.--';

// A reply as the strip shows it: numbers in their shortest form, texts as they are.
const shown = (value) => (value !== null && typeof value === 'object' ? JSON.stringify(value) : String(value));

// The status strip: the device's identification and presence, the uptime, the temperature and
// the link to the metrics page, each kept up to date by its own poller. The device's presence
// goes to the shell through setPresentExt; onTemperaturePoll, where given, is called at each
// temperature poll, as its request leaves.
export default function TabMain({ setPresentExt, onTemperaturePoll }) {
  const [info, setInfo] = useState(NODEV);
  const [present, setPresent] = useState(false);
  const [uptime, setUptime] = useState();
  const [temp, setTemp] = useState(NOTEMP);

  const markPresent = (isPresent) => {
    setPresent(isPresent);
    setPresentExt(isPresent);
  };

  useInterval(() => {
    axios
      .get('/uptime')
      .then((reply) => {
        if (typeof reply.data !== 'number') throw new Error(`uptime reply is not a number: ${reply.data}`);
        setUptime(formatDate(reply.data));
      })
      .catch((failure) => console.error(failure));
  }, 1000);

  useInterval(() => {
    onTemperaturePoll?.();
    axios
      .get('/cmd/~G')
      .then((reply) => setTemp(shown(reply.data)))
      .catch((failure) => {
        console.error(failure);
        setTemp(NOTEMP);
      });
  }, 5500);

  useInterval(() => {
    axios
      .get('/cmd/~I')
      .then((reply) => {
        const next = identify(reply.data);
        if (next === null) return;
        if (next.info !== undefined) setInfo(next.info);
        markPresent(next.present);
      })
      .catch((failure) => {
        console.error(failure);
        setInfo(NODEV);
        markPresent(false);
      });
  }, 8500);

  // From 640 px of window width on, one row 3 rem high. Narrower, the row wraps: the
  // identification and the dot first, then the uptime, the temperature and the link, each group
  // wrapping again where it must, so that nothing leaves the card.
  return (
    <div className="card w-full bg-base-100 rounded-xl shadow-xl flex flex-row flex-wrap items-center gap-x-4 gap-y-1 px-4 py-2 sm:h-12 sm:flex-nowrap sm:gap-0 sm:p-0">
      <span className="min-w-0 break-words sm:ml-8">{info}</span>
      <span className="relative h-4 w-4 shrink-0 sm:ml-8">
        <span className="flex absolute h-4 w-4">
          {present && (
            <span className="animate-ping absolute inline-flex h-full w-full rounded-full bg-accent opacity-75" />
          )}
          <span className="relative inline-flex rounded-full h-4 w-4 bg-accent" />
        </span>
      </span>
      <div className="grow" />
      <div className="flex flex-row flex-wrap gap-x-4 sm:gap-x-0 sm:space-x-4 sm:mr-4">
        <span className="whitespace-nowrap">{uptime}</span>
        <span className="whitespace-nowrap">{temp}°C</span>
        <a className="link link-accent link-hover" href="/monitor" target="_blank" rel="noreferrer">
          {I18n.get('Monitor')}
        </a>
      </div>
    </div>
  );
}
