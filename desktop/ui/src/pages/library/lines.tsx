// The spoken-text results above the grid while searching: lines of stored subtitles that say the
// search text, with picks and cutting.
import { Scissors } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { commands, type Cue, type CueGroup, type CueSearch } from "../../bridge";
import { tr, trRuntime } from "../../i18n";
import { Button } from "../../kit/button";
import { Checkbox } from "../../kit/checkbox";
import { SiteMark } from "../../kit/site-mark";
import { registerStyle } from "../../kit/style";
import { Tooltip } from "../../kit/tooltip";
import { onDesktopEvent } from "../../store";
import { showToast } from "../../toast";
import { requestSeek, type DetailsApi } from "./details";
import { Cover, siteKey } from "./grid";
import { assetOps, runAssetOp, STOPPED } from "./ops";
import type { Asset, LibraryFilter } from "./query";
import { stamp } from "./span";

export type { Cue, CueGroup, CueSearch };

registerStyle(
  "lib-lines",
  `.lib-lines{margin:0 28px 16px;display:flex;flex-direction:column;gap:10px;font-size:13px}
.lib-lines-head{display:flex;align-items:center;gap:8px}.lib-lines-head b{flex:1}
.lib-lgroup{display:flex;gap:10px}.lib-lgroup>button{width:96px;flex:none;border:0;padding:0;background:none;cursor:pointer}
.lib-lgroup-body{flex:1;min-width:0;display:flex;flex-direction:column;gap:2px}
.lib-line{display:flex;align-items:center;gap:6px}.lib-line>button.lib-line-text{flex:1;min-width:0;text-align:left;border:0;background:none;cursor:pointer;font:inherit;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.lib-line mark{background:rgba(255,214,10,.5);border-radius:2px}`,
);

const SPOKEN_KINDS = new Set(["", "video", "audio"]);

export function useCueSearch(filter: LibraryFilter): CueSearch | undefined {
  const [found, setFound] = useState<CueSearch | undefined>();
  const [tick, setTick] = useState(0);
  const q = filter.q.trim();
  const kind = filter.kind;
  useEffect(() => onDesktopEvent("library", () => setTick((n) => n + 1)), []);
  useEffect(() => {
    if (!q || !SPOKEN_KINDS.has(kind)) {
      setFound(undefined);
      return;
    }
    let live = true;
    commands.libraryCuesSearch(q, 3, kind || null).then(
      (got) => live && setFound(got ?? undefined),
      () => live && setFound(undefined),
    );
    return () => {
      live = false;
    };
  }, [q, kind, tick]);
  return found;
}

type Pick = { item: Asset; line: Cue };
const GROUPS_SHOWN = 4;

function marked(text: string, q: string): ReactNode {
  const at = text.toLowerCase().indexOf(q.toLowerCase());
  if (!q || at < 0) return text;
  return (
    <>
      {text.slice(0, at)}
      <mark>{text.slice(at, at + q.length)}</mark>
      {text.slice(at + q.length)}
    </>
  );
}

export async function cutLines(picks: Pick[], openItem: (id: number) => void): Promise<void> {
  if (picks.length === 0) return;
  const several = picks.length > 1;
  showToast(several ? tr("正在拼成一段") : tr("正在剪出这一句"), tr("进度在素材卡片上，好了以后放在原素材下面"));
  const first = picks[0].item;
  const got = await runAssetOp(first.id, "trim", () => commands.taskCutLines(picks.map((p) => ({ id: p.item.id, start: p.line.start, end: p.line.end }))));
  if (got === STOPPED) return;
  if (got === null) {
    showToast(tr("没剪成"), assetOps.get(first.id, "trim")?.err);
    return;
  }
  showToast(tr("剪好了"), several ? tr("拼成一段 · {n}句", { n: picks.length }) : picks[0].line.text, got?.assetId ? { label: tr("查看"), run: () => openItem(Number(got.assetId)) } : undefined);
}

export function SpokenLines({ filter, onTotal, api }: { filter: LibraryFilter; onTotal: (n: number) => void; api: DetailsApi }) {
  const found = useCueSearch(filter);
  const [all, setAll] = useState(false);
  const [picks, setPicks] = useState<Map<string, Pick>>(new Map());
  const q = filter.q.trim();
  const total = found && SPOKEN_KINDS.has(filter.kind) ? Number(found.total) || 0 : 0;
  useEffect(() => onTotal(total), [total, onTotal]);
  // Any change of the text or the type starts the picks afresh.
  useEffect(() => setPicks(new Map()), [q, filter.kind]);
  if (total <= 0 || !found) return null;
  const groups = all ? found.groups : found.groups.slice(0, GROUPS_SHOWN);
  const keyOf = (item: Asset, line: Cue) => `${item.id}@${line.start}`;
  const toggle = (item: Asset, line: Cue) =>
    setPicks((m) => {
      const next = new Map(m);
      const k = keyOf(item, line);
      if (next.has(k)) next.delete(k);
      else next.set(k, { item, line });
      return next;
    });
  const cut = (list: Pick[]) => {
    setPicks(new Map());
    void cutLines(list, api.openItem);
  };
  const picked = [...picks.values()];
  return (
    <section className="lib-lines" data-lines="">
      <div className="lib-lines-head">
        <b>{tr("字幕里说到「{q}」的", { q })}</b>
        <span>{tr("{n}句", { n: total })}</span>
        {picked.length > 0 && (
          <>
            <Button size="sm" variant="secondary" onClick={() => setPicks(new Map())}>
              {tr("取消")}
            </Button>
            <Button size="sm" variant="primary" data-cut="" onClick={() => cut(picked)}>
              {picked.length > 1 ? tr("拼成一段 · {n}句", { n: picked.length }) : tr("剪出这一句")}
            </Button>
          </>
        )}
      </div>
      {groups.map((g) => (
        <div key={g.asset.id} className="lib-lgroup" data-group={g.asset.id}>
          <button type="button" aria-label={g.asset.title} onClick={() => api.openItem(g.asset.id)}>
            <Cover item={g.asset} bars={20} />
          </button>
          <div className="lib-lgroup-body">
            <div className="lib-meta">
              <b>{g.asset.title}</b>
              <SiteMark site={siteKey(g.asset.src, g.asset.page || g.asset.url)} />
              <span>{g.asset.src ? trRuntime(g.asset.src) : tr("本地")}</span>
            </div>
            {g.lines.map((line) => (
              <div key={line.start} className="lib-line" data-start={line.start}>
                <Checkbox aria-label={tr("选这一句")} checked={picks.has(keyOf(g.asset, line))} onChange={() => toggle(g.asset, line)} />
                <Tooltip content={tr("从这里开始播")}>
                  <button
                    type="button"
                    className="lib-line-text"
                    onClick={() => {
                      api.openItem(g.asset.id);
                      requestSeek(g.asset.id, line.start);
                    }}
                  >
                    <code>{stamp(line.start)}</code> {marked(line.text, q)}
                  </button>
                </Tooltip>
                <button type="button" className="lib-ib" aria-label={tr("剪出这一句")} title={tr("剪出这一句")} onClick={() => cut([{ item: g.asset, line }])}>
                  <Scissors size={13} />
                </button>
              </div>
            ))}
            {g.more > 0 && (
              <button type="button" className="lib-link" onClick={() => api.openItem(g.asset.id)}>
                {tr("这条里还有{n}句", { n: g.more })}
              </button>
            )}
          </div>
        </div>
      ))}
      {!all && found.groups.length > GROUPS_SHOWN && (
        <button type="button" className="lib-link" onClick={() => setAll(true)}>
          {tr("显示全部{n}个素材", { n: found.assets })}
        </button>
      )}
    </section>
  );
}
