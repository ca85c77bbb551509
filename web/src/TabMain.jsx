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
// goes to the shell through setPresentExt.
export default function TabMain({ setPresentExt }) {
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

  return (
    <div className="card w-full bg-base-100 h-12 rounded-xl shadow-xl flex flex-row items-center">
      <span className="ml-8">{info}</span>
      <span className="relative h-4 w-4 ml-8">
        <span className="flex absolute h-4 w-4">
          {present && (
            <span className="animate-ping absolute inline-flex h-full w-full rounded-full bg-accent opacity-75" />
          )}
          <span className="relative inline-flex rounded-full h-4 w-4 bg-accent" />
        </span>
      </span>
      <div className="grow" />
      <div className="space-x-4 flex flex-row mr-4">
        <span>{uptime}</span>
        <span>{temp}°C</span>
        <a className="link link-accent link-hover" href="/monitor" target="_blank" rel="noreferrer">
          {I18n.get('Monitor')}
        </a>
      </div>
    </div>
  );
}
