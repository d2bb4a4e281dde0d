// "下载引擎": the engine's version and update state with a manual check, its automatic update,
// and the helper programs beside it.
import { useEffect, useState } from "react";
import { commands, type EngineStatus, errorText } from "../bridge";
import { relativeTime } from "../i18n/format";
import { tr } from "../i18n";
import { Button } from "../kit/button";
import { refreshDeps, useStore } from "../store";
import { showToast } from "../toast";
import { SettingSwitch } from "./downloads";
import { Row, Section } from "./parts";

type Dep = { key: string; ok?: boolean; version?: string };
const HELPER_NAMES: Record<string, string> = { ffmpeg: "ffmpeg", aria2: "aria2", python: "Python" };

function firstVersion(text: string | undefined): string | undefined {
  return /\d+(?:\.\d+)+/.exec(text ?? "")?.[0];
}

export function EngineSection() {
  const deps = useStore((s) => s.deps as Dep[] | undefined);
  const [status, setStatus] = useState<EngineStatus | "pending" | "failed">("pending");
  const [busy, setBusy] = useState(false);
  const load = () =>
    commands.engineStatus().then(
      (got) => setStatus(got ?? "failed"),
      () => setStatus("failed"),
    );
  useEffect(() => {
    void load();
  }, []);
  const s = typeof status === "object" ? status : undefined;
  const version = s?.version || deps?.find((d) => d.key === "ytdlp")?.version || "";
  let small: string;
  if (version) {
    if (s?.source === "custom") small = tr("用的是你在设置里指定的 yt-dlp，不会自动更新");
    else if (s?.checking) small = tr("正在检查更新…");
    else if (s?.latest && s.latest !== version) small = tr("有新版{version}", { version: s.latest });
    else if (s?.lastError) small = tr("上次没检查成：{error}", { error: s.lastError });
    else if (s?.lastCheck) small = tr("已经是最新的 · 上次检查：{when}", { when: relativeTime(s.lastCheck) });
    else small = tr("网站改版以后，要新版的下载引擎才读得到视频");
  } else small = deps ? tr("没找到下载组件，重新安装 Klipso 可以修好") : tr("正在检查…");

  const check = async () => {
    setBusy(true);
    try {
      const r = await commands.engineUpdate();
      if (r?.result === "updated") showToast(tr("下载引擎已更新到{version}", { version: r.active || r.latest || "" }), tr("之后的下载都用新版本"));
      else if (r?.result === "latest") showToast(tr("已经是最新的"), `yt-dlp ${r.current || version}`);
      else if (r?.result === "skipped") showToast(tr("这次没有检查"), r.message ?? "");
      else showToast(tr("没有更新"), r?.message ?? "");
    } catch (error) {
      showToast(tr("没有检查成"), errorText(error));
    } finally {
      setBusy(false);
      void load();
      refreshDeps();
    }
  };

  const js = deps?.find((d) => d.key === "deno");
  const others = (deps ?? []).filter((d) => !["ytdlp", "whisper", "deno"].includes(d.key));
  return (
    <Section title={tr("下载引擎")} id="set-engine">
      <Row title={`yt-dlp${version ? ` ${version}` : ""}`} small={small} className="cp-set-engine">
        {status !== "failed" && s?.source !== "custom" ? (
          <Button size="sm" variant="secondary" loading={busy || !!s?.checking} onClick={() => void check()}>
            {tr("检查更新")}
          </Button>
        ) : null}
      </Row>
      <SettingSwitch setting="autoUpdate" label={tr("自动更新下载引擎")} description={tr("网站改版后旧版本会读不到视频。每天查一次，核对官方签名后才换，新版出问题会自动换回旧版")} />
      {js || others.length > 0 ? (
        <div className="cp-set-helpers">
          {js || s?.jsRuntime ? (
            <span className="cp-set-helper" data-bad={js?.ok ? undefined : ""}>
              <b>{s?.jsRuntime?.kind || "deno"}</b> {firstVersion(js?.version) ?? tr("没找到")}
              <small>{js?.ok ? tr("读取 YouTube 用") : tr("YouTube 可能读不了")}</small>
            </span>
          ) : null}
          {others.map((d) => (
            <span key={d.key} className="cp-set-helper" data-bad={d.ok ? undefined : ""}>
              <b>{HELPER_NAMES[d.key] ?? d.key}</b> {firstVersion(d.version) ?? (d.ok ? d.version : tr("没找到"))}
            </span>
          ))}
        </div>
      ) : null}
    </Section>
  );
}
