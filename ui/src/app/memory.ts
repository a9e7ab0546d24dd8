import type { AppController } from './controller';
import { Store } from './store';
import { toolInstalled } from '../logic/map';
import { isMapState, isObject, type Fact, type Status } from '../transport/types';

interface MemoryFields {
  search: string;
  chosen: Fact | null;
  forgetOpen: boolean;
  removing: boolean;
  mapBusy: boolean;
  mapError: string;
  /** What the last map load was made for, so it runs once per change. */
  mapLoadedFor: string | null;
}

export class MemoryStore extends Store<MemoryFields> {
  constructor(app: AppController) {
    super(app, { search: '', chosen: null, forgetOpen: false, removing: false, mapBusy: false, mapError: '', mapLoadedFor: null });
  }

  choose(fact: Fact): void {
    this.set({ chosen: fact, forgetOpen: true });
  }

  async confirmRemoval(): Promise<void> {
    const fact = this.state.chosen;
    if (!fact || this.state.removing || this.app.remote) return;
    this.set({ removing: true });
    const reply = await this.app.callCore('memory.remove', { id: fact.id });
    if (reply !== null) {
      await this.app.reloadFacts();
      this.set({ forgetOpen: false });
      this.app.afterRender(() => document.getElementById('facts-heading')?.focus());
    }
    this.set({ removing: false });
  }

  /** Loads the map once for each session while the page shows it with the tool installed. */
  syncMap(): void {
    const s = this.app.state;
    const shown = !s.welcome && (s.view === 'memory' || s.view === 'map') && !this.app.remote && toolInstalled(s.status);
    const key = shown ? `session:${s.currentSession ?? ''}` : null;
    if (key === this.state.mapLoadedFor) return;
    this.state = { ...this.state, mapLoadedFor: key };
    if (shown) void this.loadMap();
  }

  async loadMap(): Promise<void> {
    this.app.mapCounter += 1;
    const counter = this.app.mapCounter;
    this.app.set({ mapState: null });
    this.set({ mapError: '' });
    const session = this.app.state.currentSession;
    if (!session) return;
    const reply = await this.app.callCore('graph.map', { session });
    if (this.app.mapCounter !== counter || this.app.state.currentSession !== session) return;
    this.app.set({ mapState: isMapState(reply) ? reply : null });
  }

  async mapAction(method: 'graph.build' | 'graph.cancel'): Promise<void> {
    const session = this.app.state.currentSession;
    if (!session || this.state.mapBusy) return;
    this.set({ mapBusy: true, mapError: '' });
    const counter = this.app.mapCounter;
    const r = await this.app.call(method, { session });
    this.set({ mapBusy: false });
    if (!r.ok) {
      this.set({ mapError: r.error });
      return;
    }
    if (this.app.mapCounter === counter && this.app.state.currentSession === session && isMapState(r.value)) this.app.set({ mapState: r.value });
  }

  /** Asks for the graph tool and takes its new state into the status. */
  async ensureGraph(): Promise<void> {
    await this.app.callCore('graph.ensure');
    const graph = await this.app.callCore('graph.status');
    const status = this.app.state.status;
    if (isObject(graph) && status) {
      this.app.set({ status: { ...status, graph: graph as Status['graph'], graph_installed: graph.state === 'ready' } });
    }
  }
}
