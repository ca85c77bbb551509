import daisyui from 'daisyui';
import stockThemes from 'daisyui/src/theming/themes.js';

// daisyUI's light theme with one change: its accent (#1ECEBC) is 1.98:1 against white, too pale
// for the accent links; this darker teal of the same hue reads 5.6:1 on base-100 and 5.0:1 on
// base-200, and white text on it 5.6:1. The dark theme's accent already reads 6:1 there.
const light = {
  ...stockThemes['[data-theme=light]'],
  accent: '#11746a',
  'accent-content': '#ffffff',
};

/** @type {import('tailwindcss').Config} */
export default {
  content: ['./index.html', './src/**/*.{js,jsx}'],
  theme: {
    extend: {},
  },
  plugins: [daisyui],
  // daisyUI's two default themes in their usual order (light by default, dark for a dark
  // colour-scheme preference), the light one with the accent above; only its start-up banner is
  // turned off to keep the build quiet.
  daisyui: {
    themes: [{ light }, 'dark'],
    logs: false,
  },
};
