// Turns the Vite build output into a C++ source holding the asset table: every
// file brotli-compressed, keyed by its path, plus the content-security policy of
// HTML documents completed with the hashes of any inline script.
// Usage: node embed-assets.mjs <dist-dir> <output.cpp>
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { dirname, extname, join, relative, sep } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

// The page probes the connector's /health on the loopback address at whatever port Settings has
// given it (1024 to 65535). A page stays open while that port changes and keeps the policy it was
// served with, so the policy admits every loopback port rather than the one in use at load time.
const BASE_POLICY =
  "default-src 'self'; connect-src 'self' http://127.0.0.1:* http://localhost:*; script-src 'self'; " +
  "style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; font-src 'self' data:;";

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.json': 'application/json',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.txt': 'text/plain; charset=utf-8',
};

const [distDir, outFile] = process.argv.slice(2);
if (!distDir || !outFile) {
  console.error('usage: embed-assets.mjs <dist-dir> <output.cpp>');
  process.exit(2);
}

function walk(dir) {
  return readdirSync(dir)
    .sort()
    .flatMap((name) => {
      const full = join(dir, name);
      return statSync(full).isDirectory() ? walk(full) : [full];
    });
}

// Inline scripts (no src attribute) need their hash in script-src to run.
function inlineScriptHashes(html) {
  const hashes = [];
  for (const match of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
    if (/\bsrc\s*=/i.test(match[1]) || match[2].length === 0) continue;
    hashes.push(`'sha256-${createHash('sha256').update(match[2]).digest('base64')}'`);
  }
  return hashes;
}

const files = walk(distDir);
const hashes = new Set();
const entries = files.map((file) => {
  const key = '/' + relative(distDir, file).split(sep).join('/');
  const body = readFileSync(file);
  if (extname(file) === '.html') inlineScriptHashes(body.toString('utf8')).forEach((h) => hashes.add(h));
  const compressed = brotliCompressSync(body, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: body.length },
  });
  return { key, mime: MIME[extname(file)] ?? 'application/octet-stream', compressed, size: body.length };
});
if (!entries.some((e) => e.key === '/index.html')) {
  console.error(`embed-assets: ${distDir} holds no index.html`);
  process.exit(1);
}

const policy = hashes.size
  ? BASE_POLICY.replace("script-src 'self';", `script-src 'self' ${[...hashes].join(' ')};`)
  : BASE_POLICY;

const cString = (s) => JSON.stringify(s);
const bytes = (buf) => {
  const parts = [];
  for (let i = 0; i < buf.length; i += 24) parts.push(Array.from(buf.subarray(i, i + 24)).join(','));
  return parts.join(',\n');
};

let out = '// Generated from the UI build by ui/scripts/embed-assets.mjs. Do not edit.\n';
out += '#include "main/ui_assets.hpp"\n\nnamespace app {\n\nnamespace {\n\n';
entries.forEach((e, i) => {
  out += `const unsigned char kAsset${i}[] = {\n${bytes(e.compressed)}\n};\n\n`;
});
out += 'const EmbeddedAsset kAssets[] = {\n';
entries.forEach((e, i) => {
  out += `    {${cString(e.key)}, ${cString(e.mime)}, {kAsset${i}, sizeof kAsset${i}}, ${e.size}},\n`;
});
out += '};\n\n}  // namespace\n\n';
out += 'std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }\n\n';
out += `std::string_view embedded_content_security_policy() { return ${cString(policy)}; }\n\n`;
out += '}  // namespace app\n';

mkdirSync(dirname(outFile), { recursive: true });
writeFileSync(outFile, out);
