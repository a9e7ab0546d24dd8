// First, so that the transport's scripts are on their way before anything else runs.
import { demoModule } from './transport/early';
import { render } from 'preact';
import './styles/app.css';
import { AppController } from './app/controller';
import type { Transport } from './transport/methods';
import { shellTransport } from './transport/shell';
import { App } from './views/App';

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

async function demoTransport(module: NonNullable<typeof demoModule>): Promise<Transport> {
  const { DemoTransport } = await module;
  const demo = new DemoTransport(location.search);
  // The imitation's own switches (`__tamper`, `__note`) stay reachable from the page.
  (window as unknown as { brenvikDemo?: typeof demo }).brenvikDemo = demo;
  return demo;
}

const app = new AppController({
  search: location.search,
  storage: storage(),
  browserLanguage: navigator.language,
  replaceUrl: (url) => history.replaceState(history.state, '', url),
  href: () => location.href,
  setDocumentLang: (lang) => document.documentElement.setAttribute('lang', lang),
  afterRender: (fn) => requestAnimationFrame(() => setTimeout(fn, 0)),
});

const root = document.getElementById('app');
if (root) {
  render(<App app={app} />, root);
  void app.start(() => (demoModule ? demoTransport(demoModule) : shellTransport()));
}
