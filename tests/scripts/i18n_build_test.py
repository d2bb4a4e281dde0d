#!/usr/bin/env python3
"""Shows that the catalogue build refuses a text that breaks a rule of core/base/i18n/RULES.md,
naming the key, the language and the rule; lets through the near misses each rule must not
catch; and passes the real catalogue."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
BUILD = os.path.join(ROOT, "scripts", "i18n_build.py")
TEXTS = os.path.join(ROOT, "core", "base", "i18n")
NNBSP = "\u202f"

# A clean text per language; an entry of the fixture differs from it in one language only.
BASE = {"en": "Done", "zh-TW": "完成", "ja": "完了", "ko": "완료", "es": "Hecho", "fr": "Terminé", "de": "Fertig"}

# (rule, language, key, text that breaks the rule, a near miss the rule must let through)
CASES = [
    ("placeholder-missing", "de", "{name} 完成", "Fertig", "Fertig: {name}"),
    ("count-plural", "de", "{n} 个文件", "{n} Dateien", {"one": "Eine Datei", "other": "{n} Dateien"}),
    ("en-apostrophe", "en", "读不了", "Can’t read it", "Can't read it"),
    ("en-uncontracted", "en", "读不了", "Could not read it", "Couldn't read it"),
    ("en-quotes", "en", "点重试", 'Click "Retry"', 'Click “Retry”, or pass ["all"]'),
    ("fr-narrow-space", "fr", "错误：{error}", "Erreur : {error}", f"Erreur{NNBSP}: {{error}} (https://a.b)"),
    ("fr-tutoiement", "fr", "换一个文件夹", "Choisis un autre dossier",
     f"Choisissez un autre dossier{NNBSP}; Klipso réessaie et vous êtes prêt, « ne te retourne pas »".replace("« ", f"«{NNBSP}").replace(" »", f"{NNBSP}»")),
    ("fr-apostrophe", "fr", "图片", "L'image", "L’image"),
    ("fr-bibliotheque", "fr", "已存进素材库", "Ajouté à la bibliothèque", "Ajouté à la médiathèque"),
    ("fr-quotes", "fr", "点重试", 'Cliquez sur "Réessayer"', f"Cliquez sur «{NNBSP}Réessayer{NNBSP}»"),
    ("zh-TW-bu-liao", "zh-TW", "读不了文件", "讀不了檔案", "無法讀取檔案"),
    ("zh-TW-da-kai", "zh-TW", "打开网页", "打開網頁", "開啟網頁"),
    ("zh-TW-bare-xia", "zh-TW", "只能下到预告片", "只能下到預告片", "只能下載預告片，下一個也是"),
    ("zh-TW-sheng-yin", "zh-TW", "读取声音失败", "讀取聲音失敗", "讀取音訊失敗"),
    ("cjk-quotes-zh-TW", "zh-TW", "点重试", "點“重試”", "點「重試」"),
    ("cjk-quotes-ja", "ja", "点重试", "“再試行”を押す", "「再試行」を押す"),
    ("ja-space-by-placeholder", "ja", "{n} 秒", "{n} 秒", "{n}秒"),
    ("ko-quotes", "ko", "点重试", "「다시 시도」를 누르세요", "‘다시 시도’를 누르세요"),
    ("ko-bare-particle", "ko", "自动用 {quality}", "{quality}를 사용합니다", "{quality}을(를) 사용합니다"),
    ("ko-batda", "ko", "只能下到预告片", "예고편만 받을 수 있습니다", "요청을 받아들이지 않아 예고편만 다운로드할 수 있습니다"),
    ("de-polite", "de", "请登录", "Melden Sie sich an", "Melde dich an; sie läuft"),
    ("de-laden", "de", "正在下载文件", "Die Datei wird geladen", "Lade die Datei herunter; sie wird heruntergeladen"),
    ("de-bibliothek", "de", "已存进素材库", "Zur Bibliothek hinzugefügt", "Zur Mediathek hinzugefügt"),
    ("de-placeholder-compound", "de", "{site} 账号", "{site}-Konto", "Konto bei {site}"),
    ("de-quotes", "de", "点重试", 'Klicke auf "Erneut versuchen"', "Klicke auf „Erneut versuchen“"),
    ("es-usted", "es", "稍等", "Ya casi está; espere", "Es una lista que espere a que elijas; espera"),
    ("es-quotes", "es", "点重试", 'Pulsa "Reintentar"', "Pulsa «Reintentar»"),
    ("en-channels-image-post", "en", "这是图集", "This is a photo post", "This is an image post with a picture"),
    ("zh-TW-channels-image-post", "zh-TW", "微信视频号的视频", "微信视频号的影片", "微信視頻號的影片"),
    ("ja-channels-image-post", "ja", "微信视频号的视频", "WeChat Channels の動画", "WeChat チャンネルの動画"),
    ("ko-channels-image-post", "ko", "微信视频号的视频", "WeChat Channels 동영상", "위챗 채널 동영상"),
    ("es-channels-image-post", "es", "这是图集", "Es una publicación de fotos", "Es una publicación de imágenes con fotos"),
    ("fr-channels-image-post", "fr", "微信视频号的视频", "Vidéo WeChat Channel", "Vidéo WeChat Channels"),
    ("de-channels-image-post", "de", "这是图集", "Das ist ein Bilderbeitrag", "Das ist ein Bildbeitrag mit Bildern"),
]

PLACEHOLDER = re.compile(r"\{[a-z]+\}")


def entry(key, lang, text):
    """The clean entry of `key` with `lang` replaced by `text`; a count has plural forms where
    the language has them."""
    holes = "".join(PLACEHOLDER.findall(key))
    e = {l: t + holes if l == "ja" else (f"{t} {holes}" if holes else t) for l, t in BASE.items()}
    if "{n}" in key:
        e.update({l: {"one": e[l], "other": e[l]} for l in ("en", "es", "fr", "de")})
    e[lang] = text
    return e


def build(texts, out):
    done = subprocess.run([sys.executable, BUILD, texts, out], capture_output=True, text=True)
    return done.returncode, done.stderr


def rules_of_table():
    with open(os.path.join(TEXTS, "RULES.md"), encoding="utf-8") as f:
        return {m.group(1) for m in re.finditer(r"^\| ([a-zA-Z-]+) \| ", f.read(), re.M)} - {"rule"}


failures = []
folder = tempfile.mkdtemp()
try:
    shutil.copy(os.path.join(TEXTS, "RULES.md"), folder)
    entries = {}
    for i, (rule, lang, key, bad, good) in enumerate(CASES):
        entries[f"{key}§{i} bad"] = entry(key, lang, bad)
        entries[f"{key}§{i} good"] = entry(key, lang, good)
    with open(os.path.join(folder, "fixture.json"), "w", encoding="utf-8") as f:
        json.dump({"1": entries}, f, ensure_ascii=False)
    code, out = build(folder, os.path.join(folder, "out.cpp"))
    if code == 0 or os.path.exists(os.path.join(folder, "out.cpp")):
        failures.append(f"the fixture catalogue was accepted (exit {code})")
    for i, (rule, lang, key, bad, good) in enumerate(CASES):
        named = [line for line in out.splitlines() if f"'{key}§{i} bad' [{lang}]: breaks rule {rule}:" in line]
        if len(named) != 1:
            failures.append(f"{rule}: {bad!r} is not named once with its key, language and rule")
        stray = [line for line in out.splitlines() if f"'{key}§{i} " in line and line not in named]
        if stray:
            failures.append(f"{rule}: more than the one rule is named: {stray}")
    untested = rules_of_table() - {c[0] for c in CASES}
    if untested:
        failures.append(f"rules of the table without a case here: {sorted(untested)}")
finally:
    shutil.rmtree(folder)

folder = tempfile.mkdtemp()
try:
    code, out = build(TEXTS, os.path.join(folder, "out.cpp"))
    if code != 0:
        failures.append(f"the real catalogue breaks the rules:\n{out}")
finally:
    shutil.rmtree(folder)

for f in failures:
    print("FAIL", f)
print(f"{len(CASES)} rules checked, {len(failures)} failures")
sys.exit(1 if failures else 0)
