import { tr } from "../../i18n";
import { registerStyle } from "../style";

registerStyle(
  "ui-file-badge",
  `.cp-file{display:inline-flex;align-items:center;border-radius:4px;padding:1px 5px;font:600 10px/1.4 var(--font-mono);letter-spacing:.04em;background:#e4e4e8;color:#3a3a3c}
.cp-file[data-tone=slate]{background:#dfe3ea}.cp-file[data-tone=web]{background:#e1f0e6}.cp-file[data-tone=audio]{background:#f3e6f7}
.cp-file[data-tone=text]{background:#f4efdc}.cp-file[data-tone=image]{background:#e2eefa}.cp-file[data-tone=stream]{background:#fbe4e0}`,
);

const TONES: Record<string, string> = {};
for (const [tone, list] of Object.entries({
  slate: "PRORES MOV",
  web: "WEBM MKV",
  audio: "MP3 AAC FLAC WAV M4A OPUS",
  text: "SRT VTT TXT JSON ASS",
  image: "PNG JPG JPEG WEBP AVIF GIF",
  stream: "M3U8 HLS",
}))
  for (const f of list.split(" ")) TONES[f] = tone;

export function badgeOf(format: string): { label: string; tone: string } {
  const label = format.toUpperCase().replace(/ 422$/, "");
  return { label, tone: TONES[label] ?? "video" };
}

export function FileBadge({ format, size }: { format: string; size?: number }) {
  const { label, tone } = badgeOf(format);
  return (
    <span className="cp-file" data-tone={tone} role="img" aria-label={tr("{fmt} 文件", { fmt: label })} style={size ? { fontSize: size } : undefined}>
      {label}
    </span>
  );
}
