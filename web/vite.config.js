import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from 'tailwindcss';
import autoprefixer from 'autoprefixer';
import buildExtras from './plugins/buildExtras.js';

// The stylesheet is Tailwind's layers with daisyUI (tailwind.config.js), prefixed for browsers.
const postcssPlugins = [tailwindcss(), autoprefixer()];

// The build writes web/build, which the program embeds and serves from "/": index.html,
// static/js/main.<hash>.js, static/css/main.<hash>.css, their source maps, the licence notice of
// the bundled libraries, asset-manifest.json, and everything in public/.
export default defineConfig({
  plugins: [react(), buildExtras({ postcssPlugins })],
  base: '/',
  css: {
    postcss: { plugins: postcssPlugins },
    devSourcemap: true,
  },
  build: {
    outDir: 'build',
    emptyOutDir: true,
    sourcemap: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: 'static/js/main.[hash].js',
        chunkFileNames: 'static/js/[name].[hash].js',
        assetFileNames: (asset) =>
          (asset.names ?? [asset.name]).some((name) => name?.endsWith('.css'))
            ? 'static/css/main.[hash][extname]'
            : 'static/media/[name].[hash][extname]',
      },
    },
  },
});
