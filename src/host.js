// What the shell says about the computer and the maker's web service, and the addresses the
// page derives from it: the host label of its texts, the product page, the witness page and
// the station's description sent at registration.
import { shellCapabilities } from './calls.js';
import { L } from './lang.js';

const PRODUCT = 'Corvada v0.45 Lumivard';
let hostInfo = null;

/**
 * @returns {Promise<{origin: string, label: string, system: string, shell: string,
 *   productPage: string, witnessPage: string, witnessUrl: string}>}
 */
export async function networkHost() {
  if (hostInfo) return hostInfo;
  const info = (await shellCapabilities()) || {};
  const origin = typeof info.web_service_origin === 'string' ? info.web_service_origin.replace(/\/+$/, '') : '';
  let label;
  try {
    label = new URL(origin).host;
  } catch (_) {
    label = origin.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '');
  }
  const witness = L('/temoin', '/witness');
  hostInfo = {
    origin,
    label,
    system: typeof info.system === 'string' ? info.system : '',
    shell: typeof info.shell === 'string' ? info.shell : '',
    productPage: label + '/corvada',
    witnessPage: label + witness,
    witnessUrl: origin ? origin + witness : '',
  };
  return hostInfo;
}

/** The station's description: "<system> + <shell> Corvada v0.45 Lumivard". */
export function hardwareText(host) {
  const parts = [host.system, host.shell].filter((s) => s);
  return (parts.length ? parts.join(' + ') + ' ' : '') + PRODUCT;
}
