// The settings overlay: one large dialog over the window with every section in order. Sections
// that show status load it while the overlay is open; closing forgets it.
import { useEffect, useRef, useState } from "react";
import { tr } from "../i18n";
import { Button } from "../kit/button";
import { Dialog } from "../kit/dialog";
import { showTourAgain } from "../onboarding/state";
import { openOverlay, takeSettingsSection, useOverlay } from "../shell/router";
import { refreshDeps, useStore } from "../store";
import { AboutSection } from "../update/About";
import { AiSection } from "./ai";
import { SettingSwitch } from "./downloads";
import { DownloadsSection } from "./downloads";
import { EngineSection } from "./engine";
import { GeneralSection } from "./general";
import { NetworkSection } from "./network";
import { Row, Section } from "./parts";
import { PhoneSection } from "./phone";
import { SignInSections } from "./signins";
import { SpeechSection } from "./speech";
import "./settings.css";

function HelpSection() {
  return (
    <Section title={tr("帮助")} id="set-help">
      <Row title={tr("上手引导")} small={tr("再看一遍第一次打开时的介绍，侧栏的上手清单也会回来")}>
        <Button size="sm" variant="secondary" onClick={() => showTourAgain()}>
          {tr("重新查看")}
        </Button>
      </Row>
    </Section>
  );
}

function Sections({ asked }: { asked: string | undefined }) {
  useEffect(() => refreshDeps(), []);
  return (
    <div className="cp-set">
      <GeneralSection />
      <DownloadsSection />
      <SignInSections />
      <NetworkSection />
      <EngineSection />
      <AiSection asked={asked === "ai"} />
      <SpeechSection />
      <Section title={tr("AI 助手")} id="set-agent">
        <SettingSwitch setting="mcpOn" label={tr("让 AI 助手使用 Klipso")} description={tr("Claude、Cursor 等可以帮你下载和找素材")} />
      </Section>
      <PhoneSection />
      <AboutSection />
      <HelpSection />
    </div>
  );
}

export function SettingsOverlay() {
  const open = useOverlay() === "settings";
  const known = useStore((s) => !!s.settings);
  const [asked, setAsked] = useState<string | undefined>();
  const done = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (open) setAsked(takeSettingsSection());
  }, [open]);
  return (
    <Dialog
      open={open}
      onOpenChange={(o) => {
        if (!o) openOverlay(undefined);
      }}
      size="lg"
      className="cp-settings"
      title={tr("设置")}
      closeLabel={tr("关闭")}
      initialFocus={done}
      footer={
        <Button ref={done} onClick={() => openOverlay(undefined)}>
          {tr("完成")}
        </Button>
      }
    >
      {open && known ? <Sections asked={asked} /> : null}
    </Dialog>
  );
}
