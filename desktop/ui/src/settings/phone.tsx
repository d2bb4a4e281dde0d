// "手机": the switch for the local-network server, the paired phones with revoking, and the pairing
// panel with its QR code, its six-digit code and the countdown to the next one.
import { Smartphone } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { commands, type Device, errorText, type Offer, type RemoteStatus } from "../bridge";
import { clockDuration, formatDay, relativeTime } from "../i18n/format";
import { tr } from "../i18n";
import { Button } from "../kit/button";
import { Collapsible } from "../kit/collapsible";
import { Countdown } from "../kit/countdown";
import { Spinner } from "../kit/spinner";
import { Switch } from "../kit/switch";
import { isMac } from "../shell/platform";
import { onDesktopEvent } from "../store";
import { showToast } from "../toast";
import { QrCode } from "./qr";
import { Section } from "./parts";

export type { RemoteStatus, Offer };

const AFTER_EXPIRY_MS = 300;

export function codeGroups(code: string): string[] {
  return [code.slice(0, 3), code.slice(3)].filter(Boolean);
}

function PairingPanel() {
  const [offer, setOffer] = useState<Offer | undefined>();
  const [error, setError] = useState<string | undefined>();
  const first = useRef<string | undefined>(undefined);
  const fetchOffer = (refresh: boolean) =>
    commands.remotePairing(refresh).then(
      (got) => {
        setOffer(got);
        setError(undefined);
      },
      (e) => setError(errorText(e)),
    );
  useEffect(() => {
    void fetchOffer(false);
    return onDesktopEvent("remote", () => void fetchOffer(false));
  }, []);
  const expiresAt = offer?.expiresAt;
  useEffect(() => {
    if (expiresAt === undefined) return;
    const t = setTimeout(() => void fetchOffer(false), Math.max(0, expiresAt - Date.now()) + AFTER_EXPIRY_MS);
    return () => clearTimeout(t);
  }, [expiresAt]);
  if (error) return <div className="cp-pair cp-pair-err">{error}</div>;
  if (!offer)
    return (
      <div className="cp-pair" data-busy="">
        <Spinner />
      </div>
    );
  first.current ??= offer.uri;
  const fresh = offer.uri !== first.current;
  const digits = offer.code.split("").join(" ");
  return (
    <div className="cp-pair">
      <div className="cp-pair-qr" data-fresh={fresh || undefined} key={offer.uri}>
        <QrCode text={offer.uri} />
      </div>
      <div className="cp-pair-side">
        <b>{tr("用手机扫这个二维码")}</b>
        <small>{tr("在手机上打开 Klipso › 管理电脑 › 添加电脑")}</small>
        <span className="cp-pair-label">{tr("或者在手机上输入配对码")}</span>
        {offer.void ? (
          <p className="cp-pair-void">{tr("配对码输错 5 次，已经作废。二维码还能用，也可以换一个")}</p>
        ) : (
          <span className="cp-pair-code" aria-label={`${tr("配对码")} ${digits}`}>
            {codeGroups(offer.code).map((g, i) => (
              <span key={i}>{g}</span>
            ))}
          </span>
        )}
        <div className="cp-pair-foot">
          <Countdown key={offer.expiresAt} end={offer.expiresAt}>
            {(s) => <span className="cp-pair-left">{tr("{time} 后换新的", { time: clockDuration(s) })}</span>}
          </Countdown>
          <Button size="sm" variant="ghost" onClick={() => void fetchOffer(true)}>
            {tr("换一个§换一个新的配对码")}
          </Button>
        </div>
      </div>
    </div>
  );
}

export function PhoneSection() {
  const [status, setStatus] = useState<RemoteStatus | undefined>();
  const [failed, setFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const load = () =>
    commands.remoteStatus().then(
      (got) => {
        setStatus(got);
        setFailed(false);
      },
      () => setFailed(true),
    );
  useEffect(() => {
    void load();
    return onDesktopEvent("remote", () => void load());
  }, []);
  if (failed || !status) return null;
  const on = !!status.enabled && !!status.running;
  const flip = async (next: boolean) => {
    setBusy(true);
    try {
      setStatus(await commands.remoteEnable(next));
    } catch (error) {
      showToast(next ? tr("没有打开§让手机连接的开关没打开成") : tr("没有关掉"), errorText(error));
      await load();
    } finally {
      setBusy(false);
    }
  };
  const revoke = async (d: Device) => {
    try {
      setStatus(await commands.remoteRevoke(d.id));
      showToast(tr("已撤销「{name}」", { name: d.name }), tr("这台手机要重新配对才能连接"));
    } catch (error) {
      showToast(tr("没有撤销"), errorText(error));
    }
  };
  const devices = status.devices ?? [];
  return (
    <Section title={tr("手机")} id="set-phone" note={tr("用手机上的 Klipso 把链接发到这台电脑下载、看进度、取下载好的文件。只在手机和电脑连着同一个 Wi-Fi 时能用。")}>
      <div className="cp-set-row cp-set-sw">
        <Switch
          placement="end"
          label={tr("让手机连接这台电脑")}
          description={
            status.error ? (
              <span data-tone="err">{tr("没有打开：{why}", { why: status.error })}</span>
            ) : (
              tr("打开以后，配对过的手机能在同一个 Wi-Fi 下加下载、暂停和继续。手机改不了设置，也删不了素材")
            )
          }
          checked={on}
          disabled={busy}
          onChange={(e) => void flip(e.target.checked)}
        />
      </div>
      {isMac ? (
        <Collapsible open={!!status.running}>
          <p className="cp-set-note">{tr("如果 macOS 问要不要允许 Klipso 接受传入连接，选允许，手机才连得上")}</p>
        </Collapsible>
      ) : null}
      <Collapsible open={!!status.running}>
        <PairingPanel />
      </Collapsible>
      {devices.length > 0 ? (
        <>
          <h4 className="cp-set-subhead">{tr("已配对的手机")}</h4>
          {devices.map((d) => (
            <div className="cp-set-row cp-set-device" key={d.id} data-device={d.id}>
              <Smartphone size={16} strokeWidth={1.75} aria-hidden="true" />
              <div className="cp-set-text">
                <div className="cp-set-title">
                  {d.name}
                  {d.online ? <span className="cp-set-pill" data-on="">{tr("连着")}</span> : null}
                </div>
                <div className="cp-set-small">
                  {[!d.online && d.lastSeen ? tr("上次连接：{when}", { when: relativeTime(d.lastSeen) }) : "", d.pairedAt ? tr("{day}配对", { day: formatDay(d.pairedAt) }) : ""].filter(Boolean).join(" · ")}
                </div>
              </div>
              <div className="cp-set-end">
                <Button size="sm" variant="ghost" onClick={() => void revoke(d)}>
                  {tr("撤销§撤销一台配对过的手机")}
                </Button>
              </div>
            </div>
          ))}
        </>
      ) : null}
    </Section>
  );
}
