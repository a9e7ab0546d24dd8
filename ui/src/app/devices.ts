import { isDevice, isObject, type Device } from '../transport/types';
import { loadList, type Ask, type RunForm } from './calls';
import type { FormKey } from './frame';
import { Store } from './store';

interface DevicesFields {
  devices: Device[];
  host: string;
  uri: string;
  qrSvg: string;
  phoneLink: string;
  phoneName: string;
}

export interface DevicesDeps {
  ask: Ask;
  runForm: RunForm<FormKey>;
  reloadAll: () => Promise<void>;
}

export const PAIR_PREFIX = 'brenvik://pair?';

/** The core's QR drawing as an image address: shown as a picture, never as page markup. */
export function svgImage(svg: string): string {
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}

export class DevicesStore extends Store<DevicesFields> {
  constructor(private readonly deps: DevicesDeps) {
    super({ devices: [], host: '', uri: '', qrSvg: '', phoneLink: '', phoneName: '' });
  }

  reloadDevices = async () => {
    const { list, error } = await loadList(this.deps.ask, 'devices', isDevice);
    this.set({ devices: list });
    return error;
  };

  revoke = (keyId: string) => this.deps.ask('device.revoke', { key_id: keyId });

  pair(): Promise<void> {
    return this.deps.runForm('pairDevice', async () => {
      const r = await this.deps.ask('device.pair', { host: this.state.host });
      const reply = r.ok && isObject(r.value) ? r.value : null;
      this.set({ uri: typeof reply?.uri === 'string' ? reply.uri : '', qrSvg: typeof reply?.qr_svg === 'string' ? reply.qr_svg : '' });
      return r.ok ? '' : r.error;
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
