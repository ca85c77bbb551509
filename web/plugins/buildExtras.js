// Build steps that Vite doesn't take by itself: the stylesheet's source map, the licence notice
// of the libraries bundled into the script, and asset-manifest.json, the list of built files.
// The page document also loses the "crossorigin" attributes that Vite puts on its script and
// stylesheet tags: both come from the page's own origin.

import fs from 'node:fs';
import path from 'node:path';
import postcss from 'postcss';
import { transform } from 'esbuild';

const readText = (file) => fs.readFileSync(file, 'utf8');

// The directory and package.json of the npm package that holds file, or null.
function owningPackage(file) {
  let dir = path.dirname(file);
  while (dir.includes(`${path.sep}node_modules${path.sep}`)) {
    const manifest = path.join(dir, 'package.json');
    if (fs.existsSync(manifest)) {
      const pkg = JSON.parse(readText(manifest));
      // Some packages keep a package.json without a name in subfolders (e.g. "type" markers).
      if (pkg.name) return { dir, pkg };
    }
    dir = path.dirname(dir);
  }
  return null;
}

function licenceText(dir) {
  const names = fs.readdirSync(dir).filter((n) => /^(licen[cs]e|copying)(\.|-|$)/i.test(n)).sort();
  return names.length ? readText(path.join(dir, names[0])).trim() : null;
}

function licenceNotice(chunk) {
  const packages = new Map();
  for (const id of Object.keys(chunk.modules)) {
    const file = id.replace(/^\0/, '').split('?')[0];
    if (!path.isAbsolute(file)) continue;
    const owner = owningPackage(file);
    if (owner && !packages.has(owner.pkg.name)) packages.set(owner.pkg.name, owner);
  }
  const sections = [...packages.values()]
    .sort((a, b) => a.pkg.name.localeCompare(b.pkg.name))
    .map(({ dir, pkg }) => {
      const licence = typeof pkg.license === 'string' ? pkg.license : 'see the package';
      const text = licenceText(dir) ?? `Licensed under ${licence}.`;
      return `${pkg.name} ${pkg.version} (${licence})\n\n${text}\n`;
    });
  return `Libraries bundled into ${path.basename(chunk.fileName)}:\n\n${sections.join('\n---\n\n')}`;
}

// Vite runs PostCSS and minifies with esbuild but keeps no map in a build. The same two steps run
// again here with maps on; the map is emitted only when the result equals Vite's stylesheet.
async function stylesheetMap(cssFile, sourceFile, postcssPlugins, config) {
  const outFile = path.join(config.root, config.build.outDir, cssFile);
  const processed = await postcss(postcssPlugins).process(readText(sourceFile), {
    from: sourceFile,
    to: outFile,
    map: { inline: false, annotation: false, sourcesContent: true },
  });
  const inputMap = Buffer.from(processed.map.toString()).toString('base64');
  const minified = await transform(
    `${processed.css}\n/*# sourceMappingURL=data:application/json;base64,${inputMap} */\n`,
    {
      loader: 'css',
      minify: true,
      charset: 'utf8',
      sourcemap: 'external',
      sourcefile: outFile,
      target: config.build.cssTarget || undefined,
    },
  );
  return { css: minified.code, map: minified.map };
}

export default function buildExtras({ postcssPlugins }) {
  let config;
  return {
    name: 'quarno-build-extras',
    apply: 'build',
    enforce: 'post',
    configResolved(resolved) {
      config = resolved;
    },
    transformIndexHtml: {
      order: 'post',
      handler: (html) => html.replace(/ crossorigin(?=[\s>])/g, ''),
    },
    generateBundle: {
      order: 'post',
      async handler(outputOptions, bundle) {
        const chunks = Object.values(bundle).filter((item) => item.type === 'chunk');
        const entry = chunks.find((chunk) => chunk.isEntry);
        if (!entry) return;
        const files = {};

        const cssNames = [...(entry.viteMetadata?.importedCss ?? [])];
        const cssSources = Object.keys(entry.modules).filter((id) => /\.css$/.test(id));
        for (const cssFile of cssNames) {
          files['main.css'] = `/${cssFile}`;
          if (!config.build.sourcemap) continue;
          if (cssNames.length !== 1 || cssSources.length !== 1) {
            this.warn(`no source map for ${cssFile}: it comes from ${cssSources.length} sources`);
            continue;
          }
          const asset = bundle[cssFile];
          const made = await stylesheetMap(cssFile, cssSources[0], postcssPlugins, config);
          if (made.css !== asset.source) {
            this.warn(`no source map for ${cssFile}: the stylesheet could not be reproduced`);
            continue;
          }
          const mapName = `${path.basename(cssFile)}.map`;
          asset.source = `${made.css}/*# sourceMappingURL=${mapName} */\n`;
          const map = JSON.parse(made.map);
          map.file = path.basename(cssFile);
          this.emitFile({ type: 'asset', fileName: `${cssFile}.map`, source: JSON.stringify(map) });
          files['main.css.map'] = `/${cssFile}.map`;
        }

        files['main.js'] = `/${entry.fileName}`;
        if (config.build.sourcemap) files['main.js.map'] = `/${entry.fileName}.map`;
        const noticeName = `${entry.fileName}.LICENSE.txt`;
        this.emitFile({ type: 'asset', fileName: noticeName, source: licenceNotice(entry) });
        files[`${path.basename(entry.fileName)}.LICENSE.txt`] = `/${noticeName}`;
        if (bundle['index.html']) files['index.html'] = '/index.html';

        const manifest = {
          files,
          entrypoints: [...cssNames, entry.fileName],
        };
        this.emitFile({
          type: 'asset',
          fileName: 'asset-manifest.json',
          source: `${JSON.stringify(manifest, null, 2)}\n`,
        });
      },
    },
  };
}
