// Names shared by the application frame and the feature stores.

export type View = 'chat' | 'ledger' | 'access' | 'memory' | 'map' | 'devices' | 'settings' | 'skills';
export type FormKey = 'session' | 'key' | 'local' | 'grant' | 'server' | 'schedule' | 'pairDevice' | 'pairPhone';
export type ListKey = 'grants' | 'servers' | 'schedules' | 'devices';
