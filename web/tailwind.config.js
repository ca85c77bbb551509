import daisyui from 'daisyui';

/** @type {import('tailwindcss').Config} */
export default {
  content: ['./index.html', './src/**/*.{js,jsx}'],
  theme: {
    extend: {},
  },
  plugins: [daisyui],
  // daisyUI as shipped (all stock themes, light by default, dark for a dark colour-scheme
  // preference); only its start-up banner is turned off to keep the build quiet.
  daisyui: {
    logs: false,
  },
};
