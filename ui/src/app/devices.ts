import type { TextKey } from '../i18n/texts';
import { namedByLabel } from '../logic/settings';
import { isDevice, isObject, type Device } from '../transport/types';
import { loadList, type Ask, type RunForm } from './calls';
import type { FormKey } from './frame';
import { Store } from './store';

interface DevicesFields {
  devices: Device[];
  host: string;
  uri: string;
  qrSvg: string;
  /** What became of the last link once it can no longer pair: it expired, or a phone used it. */
  linkEnd: '' | 'expired' | 'used';
  phoneLink: string;
  phoneName: string;
}

export interface DevicesDeps {
  ask: Ask;
  t: (key: TextKey) => string;
  runForm: RunForm<FormKey>;
  reloadAll: () => Promise<void>;
}

export const PAIR_PREFIX = 'brenvik://pair?';

/** How often a link on screen is checked for its end. */
export const LINK_CHECK_MS = 2000;

/** How long a link stays valid when the reply does not say. */
const DEFAULT_VALID_MINUTES = 5;

/** The core's QR drawing as an image address: shown as a picture, never as page markup. */
export function svgImage(svg: string): string {
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}

export class DevicesStore extends Store<DevicesFields> {
  constructor(private readonly deps: DevicesDeps) {
    super({ devices: [], host: '', uri: '', qrSvg: '', linkEnd: '', phoneLink: '', phoneName: '' });
  }

  private linkTimer: ReturnType<typeof setInterval> | null = null;

  stop(): void {
    if (this.linkTimer) clearInterval(this.linkTimer);
    this.linkTimer = null;
  }

  /**
   * A pairing code is used once and lasts minutes: the link and its code leave the screen when
   * its time is up or when a phone that was not paired before shows in the list.
   */
  private watchLink(validMinutes: number, known: Set<string>): void {
    this.stop();
    const until = Date.now() + validMinutes * 60_000;
    const end = (linkEnd: 'expired' | 'used') => {
      this.stop();
      this.set({ uri: '', qrSvg: '', linkEnd });
    };
    this.linkTimer = setInterval(() => {
      if (Date.now() >= until) return end('expired');
      void this.reloadDevices().then(() => {
        if (this.linkTimer && this.state.devices.some((d) => !d.revoked && !known.has(d.key_id))) end('used');
      });
    }, LINK_CHECK_MS);
  }

  reloadDevices = async () => {
    const { list, error } = await loadList(this.deps.ask, 'devices', isDevice);
    this.set({ devices: list });
    return error;
  };

  revoke = (keyId: string) => this.deps.ask('device.revoke', { key_id: keyId });

  pair(): Promise<void> {
    return this.deps.runForm('pairDevice', async () => {
      const known = new Set(this.state.devices.map((d) => d.key_id));
      const r = await this.deps.ask('device.pair', { host: this.state.host });
      const reply = r.ok && isObject(r.value) ? r.value : null;
      const uri = typeof reply?.uri === 'string' ? reply.uri : '';
      this.set({ uri, qrSvg: typeof reply?.qr_svg === 'string' ? reply.qr_svg : '', linkEnd: '' });
      if (uri) {
        const minutes = reply?.valid_minutes;
        this.watchLink(typeof minutes === 'number' && Number.isFinite(minutes) && minutes > 0 ? minutes : DEFAULT_VALID_MINUTES, known);
      } else this.stop();
      return r.ok ? '' : namedByLabel(r.error, { host: 'hostAddress' }, this.deps.t);
    });
  }

  pairPhone(): Promise<void> {
    return this.deps.runForm('pairPhone', async () => {
      const name = this.state.phoneName.trim();
      const r = await this.deps.ask('remote.pair', { uri: this.state.phoneLink.trim(), name: name === '' ? 'Phone' : name });
      if (!r.ok) return r.error;
      this.set({ phoneLink: '' });
      await this.deps.reloadAll();
    });
  }
}
