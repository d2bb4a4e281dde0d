// "网络": the proxy choice with what the system uses, and the manual address.
import { useEffect, useState } from "react";
import { commands, type ProxyStatus } from "../bridge";
import { tr } from "../i18n";
import { Select } from "../kit/select";
import { saveSettings } from "../store";
import { BoundField, Row, Section, useSetting } from "./parts";
import { PROXY_EXAMPLE, proxyProblem, SOCKS_EXAMPLE } from "./rules";

export function systemProxyLine(status: ProxyStatus | undefined): string {
  if (!status) return tr("跟随系统设置");
  const sys = status.system;
  if (sys?.pac) return tr("跟随系统：系统用的是自动代理配置（PAC），Klipso 按直连处理");
  const addr = sys?.https || sys?.http || (sys?.socks ? `socks5://${sys.socks}` : "");
  return addr ? tr("跟随系统：{addr}", { addr }) : tr("跟随系统：系统里没有设代理");
}

export function NetworkSection() {
  const mode = useSetting<string>("proxyMode", "system") || "system";
  const url = useSetting<string>("proxyUrl", "");
  const [status, setStatus] = useState<ProxyStatus | undefined>();
  useEffect(() => {
    let live = true;
    commands.proxyStatus().then(
      (got) => live && setStatus(got ?? undefined),
      () => live && setStatus(undefined),
    );
    return () => {
      live = false;
    };
  }, [mode, url]);
  const small = mode === "none" ? tr("不经过代理，直接连接") : mode === "manual" ? tr("用下面填的地址") : systemProxyLine(status);
  return (
    <Section title={tr("网络")} id="set-network">
      <Row title={tr("代理")} small={<span className="cp-set-proxy">{small}</span>}>
        <Select
          aria-label={tr("代理")}
          options={[
            { value: "system", label: tr("跟随系统") },
            { value: "none", label: tr("不用代理") },
            { value: "manual", label: tr("手动填写") },
          ]}
          value={mode}
          onChange={(v) => void saveSettings({ proxyMode: v })}
        />
      </Row>
      {mode === "manual" ? (
        <div className="cp-set-row">
          <BoundField setting="proxyUrl" label={tr("代理地址")} placeholder={`${PROXY_EXAMPLE}${tr(" 或 ")}${SOCKS_EXAMPLE}`} check={proxyProblem} mono />
        </div>
      ) : null}
    </Section>
  );
}
