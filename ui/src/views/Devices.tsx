import { useApp } from '../app/context';
import { PAIR_PREFIX, svgImage } from '../app/devices';
import { Wordmark } from '../art/Mascot';
import { SubmitForm } from './FieldError';
import { ListHeading, RevokeButton, RowTable } from './ListParts';
import { ViewHeader } from './ViewHeader';

export function DevicesView() {
  const { app } = useApp();
  const { t } = app;
  const s = app.state;
  const d = app.devices.state;
  const busy = Boolean(s.formBusy.pairDevice);
  return (
    <section class="page narrow devices-page">
      <h1 class="page-title" tabIndex={-1}>
        {t('devices')}
      </h1>
      <ViewHeader view="devices" />
      <div class="card pair-card">
        <h2 class="section-title">{t('pair')}</h2>
        <SubmitForm
          busy={busy}
          ready={d.host !== ''}
          onSubmit={() => void app.devices.pair()}
          label={t('makeLink')}
          errorId="pairDevice-error"
          error={s.formError.pairDevice}
        >
          <label for="host-address">{t('hostAddress')}</label>
          <input
            id="host-address"
            type="text"
            value={d.host}
            autocomplete="off"
            spellcheck={false}
            aria-describedby="pairDevice-error"
            onInput={(e) => app.devices.set({ host: (e.target as HTMLInputElement).value })}
          />
        </SubmitForm>
        {d.uri ? (
          <div class="pairing-link">
            {d.qrSvg ? <img class="qr" src={svgImage(d.qrSvg)} alt="" width={220} height={220} /> : null}
            <pre>{d.uri}</pre>
            <p class="dim">{t('pairBody')}</p>
          </div>
        ) : d.linkEnd ? (
          <p class="dim link-end" role="status">
            {t(d.linkEnd === 'expired' ? 'pairExpired' : 'pairUsed')}
          </p>
        ) : null}
        <p class="dim hint">{t('pairNote')}</p>
      </div>
      <div class="card devices-card">
        <ListHeading list="devices">{t('devices')}</ListHeading>
        {d.devices.length === 0 && s.viewLoading !== 'devices' && !s.viewError ? <p class="dim">{t('noDevices')}</p> : null}
        {d.devices.length > 0 ? (
          <RowTable>
            {d.devices.map((dev) => (
              <tr key={dev.key_id}>
                <td>{dev.name}</td>
                <td class="mono dim">{dev.key_id}</td>
                <td>{dev.revoked ? t('inactive') : t('active')}</td>
                <td class="actions">
                  {!dev.revoked ? (
                    <RevokeButton list="devices" label={dev.name} call={() => app.devices.revoke(dev.key_id)} reload={app.devices.reloadDevices} />
                  ) : null}
                </td>
              </tr>
            ))}
          </RowTable>
        ) : null}
      </div>
    </section>
  );
}

/** On a phone in remote mode: the pairing link is pasted before anything else shows. */
export function PhonePairingScreen() {
  const { app } = useApp();
  const { t } = app;
  const s = app.state;
  const d = app.devices.state;
  const busy = Boolean(s.formBusy.pairPhone);
  const ready = d.phoneLink.trim().startsWith(PAIR_PREFIX);
  const fieldError = s.formError.pairPhone;
  return (
    <main class="phone-pairing" id="main-content" tabIndex={-1}>
      <section class="page narrow">
        <div class="phone-brand">
          <Wordmark />
        </div>
        <h1 class="page-title">{t('pairPhoneTitle')}</h1>
        <p class="dim">{t('pairPhoneBody')}</p>
        <SubmitForm
          class="card stack-form"
          busy={busy}
          ready={ready}
          onSubmit={() => void app.devices.pairPhone()}
          label={t('pairConnect')}
          errorId="pairPhone-error"
          error={fieldError}
        >
          <label for="pair-link">{t('pairLinkLabel')}</label>
          <input
            id="pair-link"
            type="text"
            value={d.phoneLink}
            placeholder="brenvik://pair?…"
            autocapitalize="off"
            autocomplete="off"
            spellcheck={false}
            aria-describedby="pairPhone-error"
            onInput={(e) => app.devices.set({ phoneLink: (e.target as HTMLInputElement).value })}
          />
          <label for="phone-name">{t('phoneName')}</label>
          <input id="phone-name" type="text" value={d.phoneName} onInput={(e) => app.devices.set({ phoneName: (e.target as HTMLInputElement).value })} />
        </SubmitForm>
        {s.loadError && s.loadError !== fieldError && !busy ? (
          <p class="error-line" role="alert">
            {s.loadError}
          </p>
        ) : null}
      </section>
    </main>
  );
}
