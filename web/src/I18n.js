// The page's translation table: one dictionary per language, keyed by the English text itself.
// The entry fills it once, when the script loads (fillI18n), and the language chosen then, from
// the browser's preferred language, holds for the page's life.

const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);

const I18n = {
  lang: 'en',
  dicts: {},

  // "ru" for a browser whose preferred language tag begins with "ru", otherwise "en".
  getlocale() {
    const nav = typeof navigator === 'undefined' ? {} : navigator;
    const tag =
      nav.language ||
      nav.browserLanguage ||
      (nav.languages ? nav.languages[0] : 'en');
    return typeof tag === 'string' && tag.startsWith('ru') ? 'ru' : 'en';
  },

  // Switches to lang when there is a dictionary for it; returns the current language.
  setlang(lang) {
    if (typeof lang === 'string' && has(this.dicts, lang)) this.lang = lang;
    return this.lang;
  },

  // The current language's text for the key text, or text itself when the dictionary lacks it.
  get(text) {
    const dict = this.dicts[this.lang];
    return dict && has(dict, text) ? dict[text] : text;
  },

  // Adds the dictionaries of dict ({ language: { key: text } }); a present language is replaced.
  updatedict(dict) {
    for (const lang of Object.keys(dict)) this.dicts[lang] = { ...dict[lang] };
  },

  // Makes every key of dict an English entry that maps to itself.
  make_dict_en(dict) {
    if (!has(this.dicts, 'en')) this.dicts.en = {};
    for (const key of Object.keys(dict)) this.dicts.en[key] = key;
  },
};

// The Russian texts of the page; English shows every key as itself.
export const ru = {
  Main: 'Главная',
  Monitor: 'Монитор',
  d: 'д',
  h: 'ч',
  m: 'м',
  s: 'с',
  'Login to Connect!': 'Вход в Connect!',
  'Simple and easy to use cloud system': 'Простая облачная экосистема',
  "Don't have an account?": 'Нет аккаунта?',
  Register: 'Регистрация',
  Login: 'Вход',
  Account: 'Аккаунт',
  Device: 'Имя устройства',
  Alert: 'Оповещения',
  Value: 'Значение',
  Period: 'Период',
  Balance: 'Баланс',
  'Unlink account': 'Отвязать аккаунт',
  Temperature: 'Температура',
  'Chart window': 'Период графика',
  '1 h': '1 ч',
  '6 h': '6 ч',
  '24 h': '24 ч',
  'over the last hour': 'за последний час',
  'over the last 6 hours': 'за последние 6 часов',
  'over the last 24 hours': 'за последние 24 часа',
  Min: 'Мин',
  Max: 'Макс',
  Now: 'Сейчас',
  'No readings yet': 'Показаний пока нет',
  'no readings yet': 'показаний пока нет',
  'no reading': 'нет показания',
  'failed readings': 'сбоев чтения',
  'The chart failed to draw.': 'График не удалось построить.',
  'For this function your balance must be greater than 0':
    'Для работы этой функции ваш баланс должен быть больше 0',
};

// Adds the Russian dictionary, makes the English one from its keys and picks the browser's
// language, in this order.
export function fillI18n() {
  I18n.updatedict({ ru });
  I18n.make_dict_en(ru);
  return I18n.setlang(I18n.getlocale());
}

export default I18n;
