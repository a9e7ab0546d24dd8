import type { AppController } from './controller';
import { Store } from './store';
import { isDevice, isObject, type Device } from '../transport/types';

interface DevicesFields {
  devices: Device[];
  host: string;
  uri: string;
  qrSvg: string;
  phoneLink: string;
  phoneName: string;
}

export const PAIR_PREFIX = 'brenvik://pair?';

/** The core's QR drawing as an image address: shown as a picture, never as page markup. */
export function svgImage(svg: string): string {
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}

export class DevicesStore extends Store<DevicesFields> {
  constructor(app: AppController) {
    super(app, { devices: [], host: '', uri: '', qrSvg: '', phoneLink: '', phoneName: '' });
  }

  reloadDevices = () => this.loadList('devices', 'devices', isDevice);

  pair(): Promise<void> {
    return this.app.runForm('pairDevice', async () => {
      const r = await this.app.call('device.pair', { host: this.state.host });
      const reply = r.ok && isObject(r.value) ? r.value : null;
      this.set({ uri: typeof reply?.uri === 'string' ? reply.uri : '', qrSvg: typeof reply?.qr_svg === 'string' ? reply.qr_svg : '' });
      return r.ok ? '' : r.error;
    });
  }

  pairPhone(): Promise<void> {
    return this.app.runForm('pairPhone', async () => {
      const name = this.state.phoneName.trim();
      const r = await this.app.call('remote.pair', { uri: this.state.phoneLink.trim(), name: name === '' ? 'Phone' : name });
      if (!r.ok) return r.error;
      this.set({ phoneLink: '' });
      await this.app.reloadAll();
    });
  }
}
