import { useCallback, useEffect, useState } from 'react';
import axios from './http';
import I18n from './I18n';
import { oneSaveAtATime } from './saveQueue';
import { parseSettings, stringifySettings } from './settingsJson';
import TabMain from './TabMain';
import TabConnect from './TabConnect';
import Login from './Login';
import ChartBoundary from './ChartBoundary';
import TempChart from './TempChart';

// The page's copy of the server's settings before the first load; `Empty` marks it as not
// loaded, and the record that the server sends has no such member.
const initialSettings = {
  ConEn: false,
  ConUID: '',
  ConDev: '',
  ConAlias: '',
  ConAlert: false,
  ConAlertVal: 0,
  ConAlertSens: 0,
  ConAlertTimeout: 0,
  Empty: true,
};

const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// The settings travel as text both ways, so that integers beyond 2^53 keep their exact text.
const loadSettings = () =>
  axios.get('/settings', { transformResponse: (text) => text }).then((reply) => parseSettings(reply.data));
const postSettings = (settings) =>
  axios.post('/settings', stringifySettings(settings), { headers: { 'Content-Type': 'application/json' } });

// The dashboard's root: the settings state with its load-then-save cycle, the device's presence
// as the status strip reports it, and the page frame with the status strip, the cloud section and
// the temperature chart.
export default function App() {
  const [settings, setSettings] = useState(initialSettings);
  const [present, setPresent] = useState(false);
  // Counts the status strip's temperature polls: the chart follows the history at each.
  const [temperaturePolls, setTemperaturePolls] = useState(0);
  const countTemperaturePoll = useCallback(() => setTemperaturePolls((n) => n + 1), []);
  const [save] = useState(() => oneSaveAtATime(postSettings));

  // A shallow merge into the latest state; each merge is a change and so a save.
  const updateSettings = useCallback((fields) => setSettings((latest) => ({ ...latest, ...fields })), []);

  // Until a load has succeeded every change loads; after it every change saves the whole state,
  // one save at a time in the order of the changes.
  useEffect(() => {
    if (settings.Empty === true) {
      loadSettings()
        .then((loaded) => {
          if (!isRecord(loaded)) throw new Error(`settings reply is not an object: ${loaded}`);
          setSettings(loaded);
        })
        .catch((failure) => console.error(failure));
    } else {
      save(settings);
    }
  }, [settings, save]);

  const linked = typeof settings.ConUID === 'string' && settings.ConUID !== '';

  return (
    <div
      className="bg-repeat bg-base-200 p-3 sm:p-6 w-full h-screen"
      style={{
        backgroundImage: 'radial-gradient(hsl(var(--bc) / 0.2) 0.5px, hsl(var(--b2)) 0.5px)',
        backgroundSize: '5px 5px',
      }}
    >
      <main className="h-full overflow-y-auto">
        {/* The page's heading for assistive technology; it takes no room on the screen. */}
        <h1 className="sr-only">QUARNO</h1>
        <div className="divider mt-0">{I18n.get('Main')}</div>
        <TabMain setPresentExt={setPresent} onTemperaturePoll={countTemperaturePoll} />
        <div className="divider mt-8">
          Connect
          <input
            type="checkbox"
            className="toggle toggle-sm"
            aria-label="Connect"
            checked={present && settings.ConEn === true}
            disabled={!present}
            onChange={() => updateSettings({ ConEn: !settings.ConEn })}
          />
        </div>
        {settings.ConEn === true &&
          (linked ? (
            <TabConnect settings={settings} setSettings={updateSettings} />
          ) : (
            <Login settings={settings} setSettings={updateSettings} />
          ))}
        {/* Last, so that nothing above it moves; the padding keeps its shadow inside the scroll area. */}
        <div className="pb-6">
          <ChartBoundary retry={temperaturePolls}>
            <TempChart beat={temperaturePolls} alert={settings.ConAlert === true ? settings.ConAlertVal : null} />
          </ChartBoundary>
        </div>
      </main>
    </div>
  );
}
