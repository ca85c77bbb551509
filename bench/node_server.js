// The Node.js reference of bench/run: a minimal `http` server with the same answers as quarno,
// the fixed ones from a JSON file ({"/path": {"type": ..., "body": ...}}) and the dashboard's
// files from the disk. Persistent connections never time out, as in quarno.
//
//   node bench/node_server.js PORT BUILD_DIR ANSWERS_JSON
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');

const [port, root, answersFile] = process.argv.slice(2);
const answers = JSON.parse(fs.readFileSync(answersFile, 'utf8'));
const types = { html: 'text/html', js: 'application/javascript', css: 'text/css', json: 'application/json',
                png: 'image/png', ico: 'image/x-icon', txt: 'text/plain' };
const base = path.resolve(root);

const server = http.createServer((req, res) => {
  const where = req.url.split('?')[0];
  res.setHeader('Vary', 'Origin');
  res.setHeader('Access-Control-Allow-Origin', '*');
  const fixed = answers[where];
  if (fixed) {
    res.writeHead(200, { 'Content-Type': fixed.type, 'Content-Length': Buffer.byteLength(fixed.body) });
    res.end(fixed.body);
    return;
  }
  const file = path.resolve(base, '.' + (where === '/' ? '/index.html' : where));
  if (!file.startsWith(base + path.sep)) {
    res.writeHead(404);
    res.end('Not Found');
    return;
  }
  fs.readFile(file, (err, data) => {
    if (err) {
      res.writeHead(404);
      res.end('Not Found');
      return;
    }
    res.writeHead(200, {
      'Content-Type': types[path.extname(file).slice(1)] || 'application/octet-stream',
      'Content-Length': data.length,
    });
    res.end(data);
  });
});
server.keepAliveTimeout = 0;
server.headersTimeout = 0;
server.requestTimeout = 0;
server.listen(Number(port), '127.0.0.1');
