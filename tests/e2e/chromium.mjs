// Debian's chromium, headless, through playwright-core from the UI's packages.
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');

// A persistent headless context in `profileDir`; `options` adds to the
// launch options (a viewport, for example).
export function launchChromium(profileDir, options = {}) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    // Its sound client keeps a folder in the runtime folder, else in /tmp:
    // the profile's folder holds it so that it goes with the profile.
    env: { ...process.env, XDG_RUNTIME_DIR: profileDir },
    ...options,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}
