// Compiled with the page: each marked line must be refused by the compiler.
import type { Transport } from '../../src/transport/methods';

export async function calls(t: Transport): Promise<void> {
  // Well-formed calls compile, and their replies carry the method's type.
  const sessions = await t.call('sessions');
  sessions.map((s) => s.id);
  const created = await t.call('session.new', { workspace: '/home/a' });
  created.id.toUpperCase();
  await t.call('events', {});
  await t.call('events');
  await t.call('grant.add', { kind: 'path', value: '/home/a', minutes: null, write: true });
  const busy: boolean = await t.call('busy', { session: 's' });
  void busy;

  // @ts-expect-error a misspelt method name
  await t.call('sesions');
  // @ts-expect-error a method name in the wrong case
  await t.call('Send', { session: 's', text: 'hi' });
  // @ts-expect-error a required parameter missing
  await t.call('send', { session: 's' });
  // @ts-expect-error parameters missing altogether
  await t.call('session.mode');
  // @ts-expect-error a parameter of the wrong type
  await t.call('decide', { request_hash: 'h', approve: 'true' });
  // @ts-expect-error a number where text is required
  await t.call('busy', { session: 7 });
  // @ts-expect-error a grant kind the core does not know
  await t.call('grant.add', { kind: 'file', value: '/home/a' });
  // @ts-expect-error a parameter the method does not take
  await t.call('sessions', { session: 's' });
  // @ts-expect-error the reply is a list of sessions, not a boolean
  const wrong: boolean = await t.call('sessions');
  void wrong;
}
