import type { AppController } from './controller';
import { Store } from './store';
import type { ParamsOf } from '../transport/methods';
import { isGrant, isSchedule, isToolServer, type Grant, type Schedule, type ToolServer } from '../transport/types';

export type GrantKind = 'path' | 'command' | 'domain';

interface AccessFields {
  grants: Grant[];
  servers: ToolServer[];
  schedules: Schedule[];
  grantKind: GrantKind;
  grantValue: string;
  grantMinutes: string;
  grantWrite: boolean;
  serverName: string;
  serverCommand: string;
  schedPrompt: string;
  schedFolder: string;
  schedEvery: string;
}

/** A number field's value, or null when it is empty or not a number. */
export function fieldNumber(v: string): number | null {
  if (v.trim() === '') return null;
  const n = Number(v);
  return Number.isFinite(n) ? n : null;
}

/** Words of a typed command line; any run of white space separates them. */
export function commandWords(line: string): string[] {
  return line
    .trim()
    .split(/\s+/)
    .filter((w) => w !== '');
}

export function scopeText(g: Grant, mayWrite: string): string {
  const s = g.scope;
  switch (s.type) {
    case 'path':
      return s.write ? `${s.root ?? ''}  (${mayWrite})` : (s.root ?? '');
    case 'command':
      return [s.program ?? '', ...(Array.isArray(s.args) ? s.args : [])].join(' ');
    case 'domain':
      return s.host ?? '';
    default:
      return s.name ?? '';
  }
}

/** The Permissions page: its fields stay while the page is open. */
export class AccessStore extends Store<AccessFields> {
  constructor(app: AppController) {
    super(app, {
      grants: [],
      servers: [],
      schedules: [],
      grantKind: 'path',
      grantValue: '',
      grantMinutes: '60',
      grantWrite: false,
      serverName: '',
      serverCommand: '',
      schedPrompt: '',
      schedFolder: '',
      schedEvery: '360',
    });
  }

  reloadGrants = () => this.loadList('grants', 'grants', isGrant);
  reloadServers = () => this.loadList('servers', 'mcp.list', isToolServer);
  reloadSchedules = () => this.loadList('schedules', 'schedules', isSchedule);

  async load(note: (error: string) => void): Promise<void> {
    note(await this.reloadGrants());
    note(await this.reloadServers());
    note(await this.reloadSchedules());
  }

  async setMode(mode: string): Promise<void> {
    const session = this.app.state.currentSession;
    if (!session) return;
    if ((await this.app.callCore('session.mode', { session, mode })) !== null) await this.app.reloadAll();
  }

  addGrant(): Promise<void> {
    const f = this.state;
    return this.app.runForm('grant', async () => {
      const params: ParamsOf<'grant.add'> = { kind: f.grantKind, value: f.grantValue, minutes: fieldNumber(f.grantMinutes) };
      if (f.grantKind === 'path') params.write = f.grantWrite;
      const r = await this.app.call('grant.add', params);
      if (!r.ok) return r.error;
      this.set({ grantValue: '' });
      await this.reloadGrants();
    });
  }

  addServer(): Promise<void> {
    const f = this.state;
    return this.app.runForm('server', async () => {
      const r = await this.app.call('mcp.add', { name: f.serverName, command: commandWords(f.serverCommand) });
      if (!r.ok) return r.error;
      this.set({ serverName: '', serverCommand: '' });
      await this.reloadServers();
    });
  }

  /** A class change always reloads the list; its own failure shows once the reload is done. */
  async trust(server: string, tool: string, risk: string): Promise<void> {
    const r = await this.app.call('mcp.trust', { server, tool, risk });
    await this.reloadServers();
    if (!r.ok) this.app.set({ lastError: r.error });
  }

  addSchedule(): Promise<void> {
    const f = this.state;
    return this.app.runForm('schedule', async () => {
      const every = fieldNumber(f.schedEvery);
      const r = await this.app.call('schedule.add', { prompt: f.schedPrompt, workspace: f.schedFolder, every_minutes: every });
      if (!r.ok) return r.error;
      this.set({ schedPrompt: '' });
      await this.reloadSchedules();
    });
  }
}
