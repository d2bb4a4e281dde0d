// The pairing link as a QR code: the encoder's module matrix at error correction M, no quiet
// border (the panel's light ground is the quiet zone), drawn as one rectangle per horizontal run
// of dark modules.
import QRCode from "qrcode";
import { tr } from "../i18n";

export type Run = { x: number; y: number; w: number };

export function darkRuns(size: number, dark: (row: number, col: number) => boolean): Run[] {
  const runs: Run[] = [];
  for (let y = 0; y < size; y++) {
    let start = -1;
    for (let x = 0; x <= size; x++) {
      const on = x < size && dark(y, x);
      if (on && start < 0) start = x;
      else if (!on && start >= 0) {
        runs.push({ x: start, y, w: x - start });
        start = -1;
      }
    }
  }
  return runs;
}

export function qrRuns(text: string): { size: number; runs: Run[] } {
  const { modules } = QRCode.create(text, { errorCorrectionLevel: "M" });
  return { size: modules.size, runs: darkRuns(modules.size, (r: number, c: number) => !!modules.get(r, c)) };
}

export function QrCode({ text, className }: { text: string; className?: string }) {
  const { size, runs } = qrRuns(text);
  return (
    <svg className={className} viewBox={`0 0 ${size} ${size}`} shapeRendering="crispEdges" role="img" aria-label={tr("配对用的二维码")} data-modules={size}>
      {runs.map((r) => (
        <rect key={`${r.y}-${r.x}`} x={r.x} y={r.y} width={r.w} height={1} fill="currentColor" />
      ))}
    </svg>
  );
}
