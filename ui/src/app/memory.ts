import { isFact, isMapState, isObject, type Fact, type MapState } from '../transport/types';
import { loadList, type Ask } from './calls';
import { Store } from './store';

interface MemoryFields {
  facts: Fact[];
  /** The failure of a facts reload made outside the view's own loads. */
  factsError: string;
  /** The map of the current session's folder; none until loaded. */
  mapState: MapState | null;
  search: string;
  chosen: Fact | null;
  forgetOpen: boolean;
  removing: boolean;
  removeError: string;
  mapBusy: boolean;
  mapError: string;
}

export interface MemoryDeps {
  ask: Ask;
  session: () => string | null;
  remote: () => boolean;
  afterRender: (fn: () => void) => void;
  /** The graph tool's new state, for the status. */
  setGraph: (graph: unknown) => void;
}

export class MemoryStore extends Store<MemoryFields> {
  constructor(private readonly deps: MemoryDeps) {
    super({
      facts: [],
      factsError: '',
      mapState: null,
      search: '',
      chosen: null,
      forgetOpen: false,
      removing: false,
      removeError: '',
      mapBusy: false,
      mapError: '',
    });
  }

  /** Raised by each map load and each map event, so that a reply an event overtook is dropped. */
  mapCounter = 0;
  /** What the last map load was made for, so it runs once per change. */
  private mapLoadedFor: string | null = null;

  reloadFacts = async () => {
    const { list, error } = await loadList(this.deps.ask, 'memories', isFact);
    this.set({ facts: list, factsError: '' });
    return error;
  };

  /** A map event of the current session replaces whatever a load in flight would bring. */
  onMapEvent(payload: unknown): void {
    if (!isObject(payload) || payload.session !== this.deps.session()) return;
    this.mapCounter += 1;
    this.set({ mapState: isMapState(payload) ? payload : null });
  }

  choose(fact: Fact): void {
    this.set({ chosen: fact, forgetOpen: true, removeError: '' });
  }

  async confirmRemoval(): Promise<void> {
    const fact = this.state.chosen;
    if (!fact || this.state.removing || this.deps.remote()) return;
    this.set({ removing: true, removeError: '' });
    // The core's memory ids are integers; any other id gets the core's own error.
    const r = await this.deps.ask('memory.remove', { id: fact.id as number });
    if (r.ok) {
      const error = await this.reloadFacts();
      this.set({ forgetOpen: false, factsError: error });
      this.deps.afterRender(() => document.getElementById('facts-heading')?.focus());
    } else this.set({ removeError: r.error });
    this.set({ removing: false });
  }

  /** Loads the map once for each session while the page shows it with the tool installed. */
  syncMap(shown: boolean): void {
    const key = shown ? `session:${this.deps.session() ?? ''}` : null;
    if (key === this.mapLoadedFor) return;
    this.mapLoadedFor = key;
    if (shown) void this.loadMap();
  }

  /** Leaving the page: the next visit loads the map again. */
  leave(): void {
    this.mapLoadedFor = null;
  }

  /** A failed load leaves the panel as for a map not loaded. */
  async loadMap(): Promise<void> {
    this.mapCounter += 1;
    const counter = this.mapCounter;
    this.set({ mapState: null, mapError: '' });
    const session = this.deps.session();
    if (!session) return;
    const r = await this.deps.ask('graph.map', { session });
    if (this.mapCounter !== counter || this.deps.session() !== session) return;
    this.set({ mapState: r.ok && isMapState(r.value) ? r.value : null });
  }

  async mapAction(method: 'graph.build' | 'graph.cancel'): Promise<void> {
    const session = this.deps.session();
    if (!session || this.state.mapBusy) return;
    this.set({ mapBusy: true, mapError: '' });
    const counter = this.mapCounter;
    const r = await this.deps.ask(method, { session });
    this.set({ mapBusy: false });
    if (!r.ok) {
      this.set({ mapError: r.error });
      return;
    }
    if (this.mapCounter === counter && this.deps.session() === session && isMapState(r.value)) this.set({ mapState: r.value });
  }

  /** Asks for the graph tool and takes its new state into the status. */
  async ensureGraph(): Promise<void> {
    await this.deps.ask('graph.ensure');
    const graph = await this.deps.ask('graph.status');
    if (graph.ok) this.deps.setGraph(graph.value);
  }
}
