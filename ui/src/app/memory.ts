import type { AppController } from './controller';
import { Store } from './store';
import { toolInstalled } from '../logic/map';
import { isFact, isMapState, isObject, type Fact, type MapState, type Status } from '../transport/types';

interface MemoryFields {
  facts: Fact[];
  /** The map of the current session's folder; none until loaded. */
  mapState: MapState | null;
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
    super(app, { facts: [], mapState: null, search: '', chosen: null, forgetOpen: false, removing: false, mapBusy: false, mapError: '', mapLoadedFor: null });
  }

  /** Raised by each map load and each map event, so that a reply an event overtook is dropped. */
  mapCounter = 0;

  reloadFacts = () => this.loadList('facts', 'memories', isFact);

  /** A map event of the current session replaces whatever a load in flight would bring. */
  onMapEvent(payload: unknown): void {
    if (!isObject(payload) || payload.session !== this.app.state.currentSession) return;
    this.mapCounter += 1;
    this.set({ mapState: isMapState(payload) ? payload : null });
  }

  choose(fact: Fact): void {
    this.set({ chosen: fact, forgetOpen: true });
  }

  async confirmRemoval(): Promise<void> {
    const fact = this.state.chosen;
    if (!fact || this.state.removing || this.app.remote) return;
    this.set({ removing: true });
    // The core's memory ids are integers; any other id gets the core's own error.
    const reply = await this.app.callCore('memory.remove', { id: fact.id as number });
    if (reply !== null) {
      await this.reloadFacts();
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

  /** Leaving the page: the next visit loads the map again. */
  leave(): void {
    this.state = { ...this.state, mapLoadedFor: null };
  }

  async loadMap(): Promise<void> {
    this.mapCounter += 1;
    const counter = this.mapCounter;
    this.set({ mapState: null, mapError: '' });
    const session = this.app.state.currentSession;
    if (!session) return;
    const reply = await this.app.callCore('graph.map', { session });
    if (this.mapCounter !== counter || this.app.state.currentSession !== session) return;
    this.set({ mapState: isMapState(reply) ? reply : null });
  }

  async mapAction(method: 'graph.build' | 'graph.cancel'): Promise<void> {
    const session = this.app.state.currentSession;
    if (!session || this.state.mapBusy) return;
    this.set({ mapBusy: true, mapError: '' });
    const counter = this.mapCounter;
    const r = await this.app.call(method, { session });
    this.set({ mapBusy: false });
    if (!r.ok) {
      this.set({ mapError: r.error });
      return;
    }
    if (this.mapCounter === counter && this.app.state.currentSession === session && isMapState(r.value)) this.set({ mapState: r.value });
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
