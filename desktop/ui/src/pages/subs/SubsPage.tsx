// The Subscriptions page: the lists the user follows and the items they brought, newest first and
// grouped by day. Every command answers the whole view, which replaces the page's copy.
import { AlertTriangle, Plus, Podcast, RefreshCw } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { commands, errorText, openUrl, type Sub, type SubItem as Item, type SubsView as View } from "../../bridge";
import { tr, trRuntime } from "../../i18n";
import { displayLink, relativeTime } from "../../i18n/format";
import { formatLabel } from "../../links";
import { Button } from "../../kit/button";
import { EmptyState } from "../../kit/empty-state";
import { PageHeader } from "../../kit/page-header";
import { Popover } from "../../kit/popover";
import { SegmentedControl } from "../../kit/segmented-control";
import { Select } from "../../kit/select";
import { SiteMark } from "../../kit/site-mark";
import { siteName } from "../../kit/sites";
import { Spinner } from "../../kit/spinner";
import { TextField } from "../../kit/text-field";
import { Thumbnail } from "../../kit/thumbnail";
import { navigate } from "../../shell/router";
import { setSubsFresh } from "../../shell/subsCount";
import { onDesktopEvent } from "../../store";
import { copyWithToast, showToast } from "../../toast";
import { MoreMenu } from "../downloads/kitMenu";
import "./subs.css";

export type { Sub, Item, View };

const DAY_MS = 86_400_000;

export function dayLabel(at: number, now: Date = new Date()): string {
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  if (at >= midnight) return tr("今天");
  if (at >= midnight - DAY_MS) return tr("昨天");
  return tr("更早");
}

// Consecutive items with the same day label form one group.
export function groupByDay<T extends { at: number }>(items: T[], now: Date = new Date()): { label: string; items: T[] }[] {
  const out: { label: string; items: T[] }[] = [];
  for (const item of items) {
    const label = dayLabel(item.at, now);
    const last = out[out.length - 1];
    if (last && last.label === label) last.items.push(item);
    else out.push({ label, items: [item] });
  }
  return out;
}

export function visibleItems(view: View, filter: "new" | "all", chosen: number | undefined): Item[] {
  const ids = new Set(view.subs.map((s) => s.id));
  return view.items.filter((i) => ids.has(i.sub) && (filter === "all" || i.state === "new") && (chosen === undefined || i.sub === chosen));
}

const freshOf = (view: View) => view.subs.reduce((n, s) => n + (Number(s.fresh) || 0), 0);

function kindText(sub: Sub): string {
  return sub.kind === "podcast" ? tr("播客") : trRuntime(siteName(sub.plat, sub.url));
}

// Sends one subscription command; the page shows its answer, the view of all subscriptions.
type Run = (call: () => Promise<View>, failTitle?: string) => Promise<View | undefined>;

function ItemRow({ item, sub, run }: { item: Item; sub: Sub; run: (call: () => Promise<View>) => void }) {
  const act = (a: string) => run(() => commands.subItem(item.id, a));
  const status = (() => {
    switch (item.state) {
      case "new":
        return <span>{tr("新出的")}</span>;
      case "queued":
        return (
          <>
            <span>{tr("已加进下载")}</span>
            <button type="button" className="cp-link" onClick={() => navigate("downloads", item.jobId ? { t: item.jobId } : {})}>
              {tr("查看")}
            </button>
          </>
        );
      case "done":
        return (
          <>
            <span>{tr("已下载")}</span>
            {item.assetId ? (
              <button type="button" className="cp-link" onClick={() => navigate("library", { asset: item.assetId! })}>
                {tr("在素材库查看")}
              </button>
            ) : null}
          </>
        );
      case "failed":
        return (
          <>
            <span data-tone="err">{tr("没下成")}</span>
            <button type="button" className="cp-link" onClick={() => navigate("downloads", item.jobId ? { tab: "fail", t: item.jobId } : { tab: "fail" })}>
              {tr("查看")}
            </button>
          </>
        );
      case "skipped":
        return (
          <>
            <span>{tr("不要了§订阅里不想下的那一条")}</span>
            <button type="button" className="cp-link" onClick={() => act("new")}>
              {tr("改回新的")}
            </button>
          </>
        );
    }
    return null;
  })();
  const groups = [
    ...(item.state === "new" ? [[{ key: "skip", label: tr("不要了§订阅里不想下的那一条"), description: tr("从「新的」里拿掉"), run: () => act("skip") }]] : []),
    [
      { key: "open", label: tr("在浏览器里打开"), run: () => void openUrl(item.url).catch((e) => showToast(tr("打不开网页"), errorText(e))) },
      { key: "copy", label: tr("复制链接"), run: () => void copyWithToast(item.url, tr("链接已复制")) },
    ],
  ];
  return (
    <div className="sb-item" data-item={item.id} data-state={item.state}>
      <Thumbnail src={item.thumb} duration={item.dur} site={sub.plat ?? null} />
      <div className="sb-item-main">
        <div className="sb-item-title">
          {item.state === "new" && <span className="sb-dot" role="img" aria-label={tr("新的")} />}
          {item.title}
        </div>
        <div className="sb-meta">
          {sub.kind === "podcast" ? <Podcast size={12} aria-hidden="true" /> : <SiteMark site={sub.plat ?? null} />}
          <span>{sub.title}</span>
          <span>·</span>
          <span>{relativeTime(item.at)}</span>
        </div>
        <div className="sb-status">{status}</div>
      </div>
      <div className="sb-item-end">
        {(item.state === "new" || item.state === "failed") && (
          <Button size="sm" variant="secondary" data-act="download" onClick={() => act("download")}>
            {item.state === "new" ? tr("下载") : tr("重试")}
          </Button>
        )}
        <MoreMenu label={tr("这一条的更多操作")} groups={groups} />
      </div>
    </div>
  );
}

function SubRow({ sub, open, chosen, onToggle, onChoose, run }: { sub: Sub; open: boolean; chosen: boolean; onToggle: () => void; onChoose: () => void; run: Run }) {
  const mode = sub.mode === "auto" ? tr("自动下载 · {fmt}", { fmt: formatLabel(sub.fmt ?? "best") }) : tr("只提醒");
  return (
    <div className="sb-sub" data-sub={sub.id} data-open={open || undefined}>
      <button type="button" className="sb-sub-head" aria-expanded={open} onClick={onToggle}>
        <Thumbnail className="sb-avatar" src={sub.thumb} site={sub.plat ?? null} />
        <span className="sb-sub-text">
          <b>{sub.title}</b>
          <small>
            {sub.error ? (
              <span data-tone="warn">
                <AlertTriangle size={11} aria-hidden="true" /> {tr("查不了")}
              </span>
            ) : (
              `${kindText(sub)} · ${mode}`
            )}
          </small>
        </span>
        {Number(sub.fresh) > 0 && <span className="sb-badge">{sub.fresh}</span>}
      </button>
      {open && (
        <div className="sb-sub-body">
          {sub.error ? <p className="cp-small" data-tone="warn">{sub.error}</p> : null}
          <SegmentedControl
            size="sm"
            aria-label={tr("有新的时")}
            value={sub.mode === "auto" ? "auto" : "notify"}
            options={[
              { value: "notify", label: tr("只提醒") },
              { value: "auto", label: tr("自动下载") },
            ]}
            onChange={(v) => void run(() => commands.subUpdate(sub.id, { mode: String(v) }))}
          />
          <Select
            label={tr("保存成")}
            value={sub.fmt ?? "best"}
            options={["best", "1080p", "720p", "mp3"].map((k) => ({ value: k, label: formatLabel(k) }))}
            onChange={(v) => void run(() => commands.subUpdate(sub.id, { fmt: v }))}
          />
          <div className="sb-sub-actions">
            <Button size="sm" variant="secondary" onClick={onChoose}>
              {chosen ? tr("看全部") : tr("只看它的")}
            </Button>
            <Button size="sm" variant="ghost" onClick={() => void openUrl(sub.url).catch((e) => showToast(tr("打不开网页"), errorText(e)))}>
              {tr("打开网页")}
            </Button>
            <Button
              size="sm"
              variant="destructive"
              data-act="remove"
              onClick={async () => {
                if (chosen) onChoose();
                if (await run(() => commands.subRemove(sub.id))) showToast(tr("取消订阅了"), sub.title);
              }}
            >
              {tr("取消订阅")}
            </Button>
          </div>
          <div className="cp-mono sb-url">{displayLink(String(sub.url ?? ""))}</div>
        </div>
      )}
    </div>
  );
}

function AddForm({ run, onDone }: { run: Run; onDone: () => void }) {
  const [url, setUrl] = useState("");
  const [mode, setMode] = useState("notify");
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const submit = async () => {
    const link = url.trim();
    if (!link || busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    const got = await run(() => commands.subAdd(link, mode, "best"), tr("没订阅上"));
    busyRef.current = false;
    setBusy(false);
    if (got) {
      setUrl("");
      onDone();
    }
  };
  return (
    <form
      className="sb-add"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <TextField label={tr("链接")} placeholder={tr("频道、播放列表或播客 RSS 的链接")} spellCheck={false} value={url} onChange={setUrl} data-field="sub-url" />
      <SegmentedControl
        size="sm"
        aria-label={tr("有新的时")}
        value={mode}
        onChange={(v) => setMode(String(v))}
        options={[
          { value: "notify", label: tr("只提醒") },
          { value: "auto", label: tr("自动下载") },
        ]}
      />
      <Button type="submit" size="sm" disabled={!url.trim()} loading={busy}>
        {tr("订阅§订阅页「订阅一个频道…」弹层里的提交按钮，动词")}
      </Button>
    </form>
  );
}

export function SubsPage() {
  const [view, setView] = useState<View | undefined>();
  const [filter, setFilter] = useState<"new" | "all">("new");
  const [chosen, setChosen] = useState<number | undefined>();
  const [openRow, setOpenRow] = useState<number | undefined>();
  const [adding, setAdding] = useState(false);
  const [checking, setChecking] = useState(false);
  const addButton = useRef<HTMLButtonElement>(null);

  const run: Run = useCallback(async (call: () => Promise<View>, failTitle?: string): Promise<View | undefined> => {
    try {
      const got = await call();
      setView(got);
      setSubsFresh(freshOf(got));
      return got;
    } catch (error) {
      showToast(failTitle ?? tr("没办成"), errorText(error));
      return undefined;
    }
  }, []);

  useEffect(() => {
    void run(commands.subsList);
    return onDesktopEvent("subs", () => void run(commands.subsList));
  }, [run]);

  const check = async () => {
    setChecking(true);
    const got = await run(commands.subCheck);
    setChecking(false);
    const c = got?.checked;
    if (!c) return;
    if (Number(c.failed) > 0) showToast(tr("{n}个订阅没查成", { n: Number(c.failed) }), c.error);
    else if (Number(c.fresh) === 0) showToast(tr("没有新的"));
  };

  if (!view) return <section className="cp-page sb-page" data-page="subs" />;
  const fresh = freshOf(view);
  const subs = view.subs;
  const latest = subs.reduce((m, s) => Math.max(m, Number(s.lastCheck) || 0), 0);
  const items = visibleItems(view, filter, chosen);
  const byId = new Map(subs.map((s) => [s.id, s]));
  const addPopover = (
    <Popover open={adding} onClose={() => setAdding(false)} anchor={addButton.current} side="bottom" align="end" gap={8} width={340} title={tr("订阅一个频道")} description={tr("现在已经有的算看过，以后出的才提醒你")}>
      {adding && <AddForm run={run} onDone={() => setAdding(false)} />}
    </Popover>
  );

  return (
    <section className="cp-page sb-page" data-page="subs">
      <PageHeader
        title={tr("订阅")}
        sub={subs.length > 0 ? tr("{n}个 · {when}查过", { n: subs.length, when: relativeTime(latest || undefined) }) : undefined}
        mid={
          <SegmentedControl
            aria-label={tr("看哪些")}
            value={filter}
            onChange={(v) => setFilter(v as "new" | "all")}
            options={[
              { value: "new", label: fresh > 0 ? tr("新的 · {n}", { n: fresh }) : tr("新的") },
              { value: "all", label: tr("全部") },
            ]}
          />
        }
        end={
          <>
            {subs.length > 0 && (
              <Button variant="secondary" className="cp-round" data-act="check" aria-label={tr("现在查一遍")} title={tr("现在查一遍")} disabled={checking} icon={checking ? <Spinner size={14} /> : <RefreshCw size={14} />} onClick={() => void check()} />
            )}
            <Button ref={addButton} variant="secondary" className="cp-round" data-act="add" aria-label={tr("订阅一个频道…")} title={tr("订阅一个频道…")} icon={<Plus size={14} />} onClick={() => setAdding(!adding)} />
          </>
        }
      />
      {addPopover}
      {subs.length === 0 ? (
        <EmptyState
          tall
          title={tr("订阅频道，有新视频时告诉你")}
          text={tr("YouTube、哔哩哔哩的频道和播放列表，播客的 RSS 都可以。Klipso 开着时每 6 小时查一次")}
          action={
            <Button data-act="add-empty" onClick={() => setAdding(true)}>
              {tr("订阅一个频道…")}
            </Button>
          }
        />
      ) : (
        <div className="sb-body">
          <div className="sb-items">
            {items.length === 0 ? (
              <EmptyState icon={false} title={tr("没有新的")} text={tr("有新视频时这里会列出来，侧栏「订阅」旁边也会写几个")} />
            ) : (
              groupByDay(items).map((g, i) => (
                <div className="sb-group" key={i}>
                  <h3>{g.label}</h3>
                  {g.items.map((item) => (
                    <ItemRow key={item.id} item={item} sub={byId.get(item.sub)!} run={(call) => void run(call)} />
                  ))}
                </div>
              ))
            )}
          </div>
          <aside className="sb-side">
            <header>
              <h2>{tr("订阅的频道")}</h2>
              {chosen !== undefined && (
                <button type="button" className="cp-link" onClick={() => setChosen(undefined)}>
                  {tr("看全部")}
                </button>
              )}
            </header>
            {subs.map((s, i) => (
              <SubRow
                key={s.id ?? `i${i}`}
                sub={s}
                open={openRow !== undefined && openRow === s.id}
                chosen={chosen !== undefined && chosen === s.id}
                onToggle={() => setOpenRow(openRow === s.id ? undefined : s.id)}
                onChoose={() => setChosen(chosen === s.id ? undefined : s.id)}
                run={run}
              />
            ))}
            <p className="cp-small">{tr("Klipso 开着时每{n}小时查一次；关着时不查，打开后补查", { n: view.every ?? 6 })}</p>
          </aside>
        </div>
      )}
    </section>
  );
}
