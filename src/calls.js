// Calls to the native side through the bridge: commands, the shell's services, local asset URLs.
import * as bridge from './bridge.js';

/** Calls a native command; `options.onPhase(phase)` hears "sent" and "received". */
export function invoke(command, args, options) {
  return bridge.invoke(command, args, options);
}

export function inShell() {
  return bridge.inShell();
}

/** The URL through which the page shows a local image file (see the bridge). */
export function assetUrl(path) {
  return bridge.assetUrl(path);
}

let capsPromise = null;
/** The shell's services as it reports them (dialogs exist over the loopback bridge only in test mode). */
export function shellCapabilities() {
  if (!capsPromise) {
    capsPromise = bridge.capabilities().catch(() => ({ window: false, dialogs: false, version: '' }));
  }
  return capsPromise;
}
