import { useEffect, useState } from 'react';
import { AiOutlineClose } from 'react-icons/ai';
import { BiWallet } from 'react-icons/bi';
import axios from './http';
import I18n from './I18n';
import { fitsIntegerSetting, parseInteger } from './format';
import { jsonText } from './settingsJson';

// The cloud service's address, where each account has its page below it.
export const CLOUD_URL = 'https://cloud.quarno.example/';

const fieldClass = 'input input-bordered input-accent input-xs w-full max-w-xs min-w-0';

// A setting or the balance as a field or the card shows it; NaN shows as "NaN", an integer
// beyond 2^53 as its exact text.
const asText = (value) => {
  if (value === undefined || value === null) return '';
  return typeof value === 'object' ? jsonText(value) : String(value);
};

// A row of the alert form: its text at the left, its control at the right, apart even on the
// narrowest screen (the field gives way, the text doesn't); the label names the control.
const rowClass = 'label cursor-pointer gap-4';
const rowText = 'label-text shrink-0';

// One whole-number row of the alert form: its label, and the field that edits the setting.
function IntegerRow({ label, placeholder, value, disabled, onChange }) {
  return (
    <label className={rowClass}>
      <span className={rowText}>{label}</span>
      <input
        type="text"
        className={fieldClass}
        placeholder={placeholder}
        value={asText(value)}
        disabled={disabled}
        onChange={onChange}
      />
    </label>
  );
}

// The linked account: its card (id, balance, account page, unlink) and the alert form (device
// name, alert switch, value and period). Every edit goes into the settings and so is saved.
export default function TabConnect({ settings, setSettings }) {
  const [balance, setBalance] = useState();
  const uid = settings.ConUID;

  // The balance, whenever the card shows and whenever the linked id changes while it does.
  useEffect(() => {
    if (typeof uid !== 'string' || uid === '') return;
    axios
      .get('/con/user', { headers: { id: uid } })
      .then((reply) => {
        const data = reply.data;
        setBalance(data !== null && typeof data === 'object' ? data.balance : undefined);
      })
      .catch((failure) => {
        console.error(failure);
        if (failure.response && failure.response.status === 402) setBalance(0);
      });
  }, [uid]);

  // Switching off is always allowed; switching on only while no balance of 0 or less has come.
  const toggleAlert = () => {
    if (!settings.ConAlert && balance !== undefined && balance <= 0) {
      window.alert(I18n.get('For this function your balance must be greater than 0'));
      return;
    }
    setSettings({ ConAlert: !settings.ConAlert });
  };

  // A number the page can't hold exactly (beyond 2^53 in size) isn't taken: the field goes back
  // to the last number it took, so that later saves still carry what the user sees.
  const setInteger = (name) => (event) => {
    const number = parseInteger(event.target.value);
    if (fitsIntegerSetting(number)) setSettings({ [name]: number });
  };

  // The account card is one row from 768 px of window width on. Narrower, the id takes a line
  // of its own (broken where it must be), and the balance, the link and the close button share
  // the next one.
  return (
    <>
      <div className="card p-2 mb-4 pr-4 w-full bg-base-100 rounded-xl shadow-xl flex flex-row flex-wrap items-center gap-x-4 gap-y-2 md:flex-nowrap md:gap-0 md:space-x-8">
        <span className="basis-full min-w-0 break-words md:basis-auto">
          ID: <span className="blur-sm hover:blur-none">{uid}</span>
        </span>
        <div className="hidden md:block grow" />
        <span className="flex flex-row items-center space-x-3 mr-auto md:mr-8">
          <BiWallet className="text-xl" role="img" aria-label={I18n.get('Balance')} />
          <span>{asText(balance)}</span>
        </span>
        <a className="link link-accent link-hover" href={CLOUD_URL + uid} target="_blank" rel="noreferrer">
          {I18n.get('Account')}
        </a>
        <button
          type="button"
          className="btn btn-xs btn-square btn-outline"
          aria-label={I18n.get('Unlink account')}
          onClick={() => setSettings({ ConUID: '' })}
        >
          <AiOutlineClose aria-hidden="true" />
        </button>
      </div>
      <div className="card p-4 w-full bg-base-100 rounded-xl shadow-xl flex flex-col">
        <label className={`${rowClass} mt-4`}>
          <span className={rowText}>{I18n.get('Device')}</span>
          <input
            type="text"
            className={fieldClass}
            value={asText(settings.ConAlias)}
            onChange={(event) => setSettings({ ConAlias: event.target.value })}
          />
        </label>
        <label className={rowClass}>
          <span className={rowText}>{I18n.get('Alert')}</span>
          <input type="checkbox" className="toggle toggle-accent" checked={settings.ConAlert === true} onChange={toggleAlert} />
        </label>
        <IntegerRow
          label={I18n.get('Value')}
          placeholder="Value"
          value={settings.ConAlertVal}
          disabled={!settings.ConAlert}
          onChange={setInteger('ConAlertVal')}
        />
        <IntegerRow
          label={I18n.get('Period')}
          placeholder="Minutes"
          value={settings.ConAlertTimeout}
          disabled={!settings.ConAlertVal}
          onChange={setInteger('ConAlertTimeout')}
        />
      </div>
    </>
  );
}
