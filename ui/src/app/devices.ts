import type { AppController } from './controller';
import { Store } from './store';
import { isObject } from '../transport/types';

interface DevicesFields {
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
    super(app, { host: '', uri: '', qrSvg: '', phoneLink: '', phoneName: '' });
  }

  pair(): Promise<void> {
    return this.app.runForm('pairDevice', async () => {
      const reply = await this.app.callCore('device.pair', { host: this.state.host });
      const ok = isObject(reply);
      this.set({ uri: ok && typeof reply.uri === 'string' ? reply.uri : '', qrSvg: ok && typeof reply.qr_svg === 'string' ? reply.qr_svg : '' });
    });
  }

  pairPhone(): Promise<void> {
    return this.app.runForm('pairPhone', async () => {
      const name = this.state.phoneName.trim();
      const reply = await this.app.callCore('remote.pair', { uri: this.state.phoneLink.trim(), name: name === '' ? 'Phone' : name });
      if (reply === null) return;
      this.set({ phoneLink: '' });
      await this.app.reloadAll();
    });
  }
}
