// "通用": the interface language, following the system or one of the eight.
import { useEffect } from "react";
import { currentLang, LANGS, parseLang, tr } from "../i18n";
import { Select } from "../kit/select";
import { resolveLang, saveSettings } from "../store";
import { Row, Section, useSetting } from "./parts";
import { systemChoiceLabel } from "./rules";

// Set when a choice here changes the interface language: the rebuilt overlay puts the focus back.
let focusLanguage = false;

export function GeneralSection() {
  const language = useSetting<string>("language", "");
  const english = currentLang() === "en";
  useEffect(() => {
    if (!focusLanguage) return;
    // The flag stays set until the focus is placed: a view that is mounted and dropped at once
    // leaves it to the next.
    const t = setTimeout(() => {
      const el = document.getElementById("set-language");
      if (!el) return;
      focusLanguage = false;
      el.focus();
    }, 0);
    return () => clearTimeout(t);
  }, []);
  const value = parseLang(language) && language ? language : "system";
  const options = [{ value: "system", label: systemChoiceLabel(resolveLang({})) }, ...LANGS.map(([code, name]) => ({ value: code as string, label: name as string }))];
  return (
    <Section title={tr("通用")} id="set-general">
      <Row title={english ? tr("语言") : `${tr("语言")} · Language`} small={tr("界面、提示和命令行用的语言")}>
        <Select
          id="set-language"
          aria-label={english ? "Language" : `${tr("语言")} · Language`}
          options={options}
          value={value}
          onChange={(v) => {
            const next = v === "system" ? "" : v;
            if (resolveLang({ language: next }) !== currentLang()) focusLanguage = true;
            void saveSettings({ language: next });
          }}
        />
      </Row>
    </Section>
  );
}
