// What letting go will do: shown while something is dragged over the window, fading out for
// 120 ms after the drag leaves.
import { Download, FileVideo } from "lucide-react";
import { useEffect, useState } from "react";
import { tr } from "../i18n";
import { displayLink } from "../i18n/format";
import { useDropTarget, type DropTarget } from "./drop";
import "./drop.css";

const FADE_MS = 120;

export function DropOverlay() {
  const target = useDropTarget();
  const [drawn, setDrawn] = useState<DropTarget | undefined>(target);
  const [out, setOut] = useState(false);
  useEffect(() => {
    if (target) {
      setDrawn(target);
      setOut(false);
      return;
    }
    setOut(true);
    const id = setTimeout(() => {
      setDrawn(undefined);
      setOut(false);
    }, FADE_MS);
    return () => clearTimeout(id);
  }, [target]);
  return (
    <div className="cp-drop-live" aria-live="polite">
      {drawn && (
        <div className="cp-drop" data-kind={drawn.kind} data-out={out || undefined}>
          <div className="cp-drop-card">
            {drawn.kind === "files" ? <FileVideo size={28} aria-hidden="true" /> : <Download size={28} aria-hidden="true" />}
            <b>{drawn.kind === "files" ? tr("松手放进素材库") : tr("松手开始下载")}</b>
            <span>{drawn.kind === "files" ? tr("视频、声音和图片；文件留在原来的位置") : displayLink(drawn.url)}</span>
          </div>
        </div>
      )}
    </div>
  );
}
