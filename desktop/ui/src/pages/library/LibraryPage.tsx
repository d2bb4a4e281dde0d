// The library page: top bar with search, type switch and filters; the grid with selection and
// picks; the details of the selected item beside it or in a floating sheet.
import { Library, ListChecks, Search, Sparkles, X } from "lucide-react";
import { AnimatePresence, motion } from "motion/react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { tr } from "../../i18n";
import { Button } from "../../kit/button";
import { EmptyState } from "../../kit/empty-state";
import { useDelayedFlag, useWidthAtLeast } from "../../kit/hooks";
import { PageHeader } from "../../kit/page-header";
import { SegmentedControl } from "../../kit/segmented-control";
import { registerStyle } from "../../kit/style";
import { isCommandKey, isMac } from "../../shell/platform";
import { readPref, writePref } from "../../shell/prefs";
import { clearRouteParams, navigate, useRoute } from "../../shell/router";
import { patchStore, useStore } from "../../store";
import { showToast } from "../../toast";
import { exists, fetchAsset, openAsset, setRemoveHooks, scheduleWithUndo, useHiddenIds } from "./actions";
import { Details, type DetailsApi } from "./details";
import { Tile } from "./grid";
import { tileProgress, useOpsVersion } from "./ops";
import { EMPTY_FILTER, keepFilter, libraryFilter, narrowed, useLibraryList, type Asset, type LibraryFilter } from "./query";
import { clickPicks, moveIndex, togglePick } from "./selection";
import { ContextMenu } from "../../kit/context-menu";
import { FilterMenu, itemMenu, LibraryLayers, SelectBar, type LayerApi } from "./layers";
import { SpokenLines } from "./lines";

registerStyle(
  "lib-page",
  `.lib-page{position:relative;display:flex;flex-direction:column;height:calc(100vh - var(--lib-top,0px));min-height:0}
.lib-body{display:flex;flex:1;min-height:0}
.lib-col{position:relative;flex:1;min-width:0;overflow-y:auto}.lib-col[data-picking]{padding-bottom:72px}
.lib-side{width:340px;flex:none;border-left:1px solid rgba(0,0,0,.08);overflow-y:auto}
.lib-sheet{position:absolute;top:0;right:0;bottom:0;width:min(356px,100%);background:var(--bg,#fff);box-shadow:-8px 0 24px rgba(0,0,0,.12);overflow-y:auto;z-index:5}
/* The kind filter keeps every option in sight: where the row is too narrow for it, the search and
   the buttons go on to a line of their own. */
.lib-page>.cp-topbar{flex-wrap:wrap}.lib-page>.cp-topbar>.cp-topbar-mid{min-width:max-content}.lib-page>.cp-topbar>.cp-topbar-end{margin-left:auto}
.lib-search{display:flex;align-items:center;gap:6px;width:250px;height:30px;padding:0 8px;border:1px solid rgba(0,0,0,.15);border-radius:8px;background:#fff}
.lib-search:focus-within{border-color:#0068da;box-shadow:0 0 0 2px #0068da}
.lib-search input{flex:1;min-width:0;border:0;outline:0;font:inherit;font-size:13px;background:transparent}
.lib-search button{border:0;background:transparent;padding:0;color:#8e8e93;cursor:pointer;display:grid}
.lib-more{padding:8px 28px 24px;color:var(--text-2,#6e6e73);font-size:12px;text-align:center}
.lib-hint{display:flex;align-items:center;gap:12px;margin:0 28px 12px;padding:10px 12px;border-radius:10px;background:rgba(10,132,255,.07);font-size:13px}
.lib-hint-text{flex:1}.lib-hint-sub{font-size:12px;color:var(--text-2,#6e6e73)}
.lib-round{border:0;background:transparent;border-radius:8px;padding:6px;display:grid;place-items:center;cursor:pointer;color:inherit}
.lib-round[aria-pressed=true]{background:rgba(10,132,255,.15);color:#0a84ff}`,
);

const WIDE_MIN = 900;
const LOAD_MORE_PX = 600;
const CAT_GONE_MS = 300;

type Tool = "convert" | "subtitle" | "trim";

function inTextField(el: EventTarget | null): boolean {
  return el instanceof HTMLElement && (el.matches("input,textarea,select,[contenteditable]:not([contenteditable=false])") || !!el.closest("dialog,[popover],[role=menu]"));
}

export function LibraryPage() {
  const route = useRoute();
  const categories = useStore((s) => s.categories);
  const tasks = useStore((s) => s.tasks);
  useOpsVersion();
  const hidden = useHiddenIds();
  const [filter, setFilterState] = useState<LibraryFilter>(libraryFilter);
  const [search, setSearch] = useState(filter.q);
  const list = useLibraryList(filter);
  const [selId, setSelId] = useState<number | undefined>(() => readPref<number | undefined>("libSel", undefined));
  const [outside, setOutside] = useState<Asset | undefined>();
  const [picks, setPicks] = useState<number[]>([]);
  const [multi, setMulti] = useState(false);
  const [sheet, setSheet] = useState(false);
  const [fromKeys, setFromKeys] = useState(false);
  const [tool, setTool] = useState<Tool>(() => readPref<Tool>("libTool", "convert"));
  const [toolsOpen, setToolsOpen] = useState(0);
  const [hintOff, setHintOff] = useState(() => readPref("orgHintOff", false));
  const anchor = useRef<number | undefined>(undefined);
  const root = useRef<HTMLElement>(null);
  const col = useRef<HTMLDivElement>(null);
  const grid = useRef<HTMLDivElement>(null);
  const searchBox = useRef<HTMLInputElement>(null);
  const scrollTo = useRef<number | undefined>(undefined);
  const firstLoad = useRef(true);
  const layers = useRef<LayerApi | null>(null);
  const picking = multi || picks.length > 0;
  // Wide or narrow by the page's own width.
  const wide = useWidthAtLeast(root, WIDE_MIN);

  const items = useMemo(() => list.items.filter((a) => !hidden.has(a.id)), [list.items, hidden]);
  const hiddenListed = list.items.length - items.length;
  const ids = useMemo(() => items.map((a) => a.id), [items]);

  const setFilter = useCallback((next: LibraryFilter) => {
    setFilterState((prev) => (JSON.stringify(prev) === JSON.stringify(next) ? prev : next));
  }, []);

  // The filter outlives the page; the sidebar follows its category while the page is shown.
  useEffect(() => keepFilter(filter), [filter]);
  useEffect(() => () => patchStore({ libCat: "" }), []);

  // Any change of the filter starts from the top and forgets an item fetched from outside.
  const filterKey = JSON.stringify(filter);
  const firstFilter = useRef(true);
  useEffect(() => {
    if (firstFilter.current) {
      firstFilter.current = false;
      return;
    }
    col.current?.scrollTo({ top: 0 });
    setOutside(undefined);
  }, [filterKey]);

  // The search text reaches the filter 200 ms after the last keystroke.
  useEffect(() => {
    if (search === filter.q) return;
    const t = setTimeout(() => setFilter({ ...libraryFilter, q: search }), 200);
    return () => clearTimeout(t);
  }, [search]); // eslint-disable-line react-hooks/exhaustive-deps

  // A category filter naming a deleted category goes once it is still missing 300 ms later.
  const catMissing = !!filter.cat && filter.cat !== "none" && !categories.some((c) => String(c.id) === filter.cat);
  useEffect(() => {
    if (!catMissing) return;
    const t = setTimeout(() => setFilter({ ...libraryFilter, cat: "" }), CAT_GONE_MS);
    return () => clearTimeout(t);
  }, [catMissing, setFilter]);

  const select = useCallback((id: number, how: "mouse" | "keys" | "quiet" = "mouse") => {
    writePref("libSel", id);
    setSelId(id);
    setFromKeys(how !== "mouse");
    if (how === "mouse") setSheet(true);
  }, []);

  // An item opened by id is looked up once the list has loaded; one not listed is fetched.
  const toOpen = useRef<{ id: number; notify: boolean } | undefined>(undefined);
  const settleOpen = useCallback((loaded: boolean, listed: Asset[]): boolean => {
    const want = toOpen.current;
    if (!want || !loaded) return false;
    toOpen.current = undefined;
    if (listed.some((a) => a.id === want.id)) return true;
    void fetchAsset(want.id).then((got) => {
      if (got) setOutside(got);
      else if (want.notify) showToast(tr("找不到这个素材"), tr("可能已经从素材库里移除了"));
    });
    return true;
  }, []);
  const openItem = useCallback(
    (id: number, notify = true) => {
      select(id);
      scrollTo.current = id;
      toOpen.current = { id, notify };
      settleOpen(list.loaded, list.items);
    },
    [list.items, list.loaded, select, settleOpen],
  );

  const chooseTool = useCallback((id: number, next: Tool) => {
    writePref("libTool", next);
    writePref("lsec:tools", true);
    setTool(next);
    setToolsOpen((n) => n + 1);
    select(id);
  }, [select]);

  // Route parameters act once, then leave the address.
  const handled = useRef<typeof route | undefined>(undefined);
  useEffect(() => {
    const p = route.params;
    const known = ["asset", "tool", "org", "cat", "search"].some((k) => k in p);
    if (route.page !== "library" || !known || handled.current === route) return;
    handled.current = route;
    if (p.cat !== undefined) setFilter({ ...libraryFilter, cat: p.cat === "true" ? "" : p.cat });
    const id = Number(p.asset);
    if (Number.isInteger(id) && id > 0) {
      openItem(id);
      if (p.tool === "subtitle" || p.tool === "convert" || p.tool === "trim") chooseTool(id, p.tool);
    }
    if (p.org) layers.current?.organise(p.org === "manage" ? "manage" : "organise");
    if (p.search !== undefined)
      requestAnimationFrame(() => {
        searchBox.current?.focus();
        searchBox.current?.select();
      });
    clearRouteParams();
  }, [route, openItem, chooseTool, setFilter]);

  // The shown item: listed, else fetched, else the one before while a fetch runs, else the first.
  const lastShown = useRef<Asset | undefined>(undefined);
  let shown: Asset | undefined = items.find((a) => a.id === selId);
  if (!shown && outside && outside.id === selId && !hidden.has(outside.id)) shown = outside;
  if (!shown && selId !== undefined && lastShown.current && !hidden.has(lastShown.current.id) && scrollTo.current === selId) shown = lastShown.current;
  if (!shown && list.loaded) shown = items[0];
  lastShown.current = shown;

  // After loads: the first time, a stored selection that is not listed is fetched quietly; after
  // a library event, a selected item outside the list is fetched again.
  useEffect(() => {
    if (!list.loaded) return;
    const opened = settleOpen(true, list.items);
    if (firstLoad.current) {
      firstLoad.current = false;
      if (!opened && selId !== undefined && !list.items.some((a) => a.id === selId)) {
        void fetchAsset(selId).then((got) => got && setOutside(got));
      }
    } else if (outside && !list.items.some((a) => a.id === outside.id)) {
      void fetchAsset(outside.id).then((got) => setOutside(got ?? undefined));
    }
    const id = scrollTo.current;
    if (id !== undefined && list.items.some((a) => a.id === id)) {
      scrollTo.current = undefined;
      requestAnimationFrame(() => grid.current?.querySelector(`[data-id="${id}"]`)?.scrollIntoView({ block: "nearest" }));
    }
  }, [list.items, list.loaded]); // eslint-disable-line react-hooks/exhaustive-deps

  // Scrolling near the end loads more; a load that was not the last checks again next frame.
  const checkMore = useCallback(() => {
    const el = col.current;
    if (!el) return;
    if (el.scrollHeight - el.scrollTop - el.clientHeight < LOAD_MORE_PX)
      void list.more().then((again) => {
        if (again) requestAnimationFrame(() => checkMore());
      });
  }, [list]);
  useEffect(() => {
    if (list.loaded && !list.done) requestAnimationFrame(() => checkMore());
  }, [list.loaded, list.done, list.items.length]); // eslint-disable-line react-hooks/exhaustive-deps

  // The page fills the window below whatever stands above it, so the list column scrolls.
  useLayoutEffect(() => {
    const el = root.current;
    if (!el) return;
    const fit = () => el.style.setProperty("--lib-top", `${Math.max(0, el.getBoundingClientRect().top + window.scrollY)}px`);
    fit();
    window.addEventListener("resize", fit);
    return () => window.removeEventListener("resize", fit);
  }, []);

  const leavePicking = useCallback(() => {
    setPicks([]);
    setMulti(false);
  }, []);

  // An item leaving the list for an undoable removal leaves the picks, and the selection moves on.
  const removeWithUndo = useCallback(
    (item: Asset, how: "remove" | "trash") => {
      const at = ids.indexOf(item.id);
      if (shown?.id === item.id) {
        const next = ids[at + 1] ?? ids[at - 1];
        if (next !== undefined) select(next, "quiet");
        else setSheet(false);
      }
      setPicks((p) => p.filter((id) => id !== item.id));
      scheduleWithUndo(item, how);
    },
    [ids, shown, select],
  );

  useEffect(() => {
    setRemoveHooks({ reselect: (id) => select(id, "quiet") });
    return () => setRemoveHooks({});
  }, [select]);

  const askTrash = useCallback((item: Asset) => {
    if (!exists(item)) removeWithUndo(item, "remove");
    else layers.current?.confirmTrash(item);
  }, [removeWithUndo]);

  // ── Tiles ──

  const onTileClick = useCallback(
    (item: Asset, e: MouseEvent) => {
      const got = clickPicks(ids, picks, ids.includes(anchor.current ?? -1) ? anchor.current : undefined, item.id, { shift: e.shiftKey, command: isCommandKey(e) }, picking);
      anchor.current = got.anchor;
      if (got.select) select(item.id);
      else setPicks(got.picks);
    },
    [ids, picks, picking, select],
  );

  const onTileDouble = useCallback((item: Asset) => {
    if (!picking && exists(item)) void openAsset(item);
  }, [picking]);

  const onPick = useCallback((item: Asset) => setPicks((p) => togglePick(p, item.id)), []);

  const columns = () => {
    const el = grid.current;
    if (!el) return 1;
    return Math.max(1, getComputedStyle(el).gridTemplateColumns.split(" ").filter(Boolean).length);
  };

  const onTileKey = useCallback(
    (item: Asset, e: KeyboardEvent) => {
      const at = ids.indexOf(item.id);
      const to = moveIndex(e.key, at, ids.length, columns());
      if (to !== undefined) {
        e.preventDefault();
        const id = ids[to];
        select(id, "keys");
        if (e.shiftKey) setPicks((p) => (p.includes(id) ? p : [...p, id]));
        requestAnimationFrame(() => (grid.current?.querySelector(`[data-id="${id}"]`) as HTMLElement | null)?.focus());
        return;
      }
      if (e.key === " ") {
        e.preventDefault();
        onPick(item);
      } else if (e.key === "Enter") {
        e.preventDefault();
        if (picking) onPick(item);
        else select(item.id);
      } else if (
        ((e.key === "Backspace" || e.key === "Delete") && isCommandKey(e)) ||
        (!isMac && e.key === "Delete" && !e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey)
      ) {
        e.preventDefault();
        askTrash(item);
      }
    },
    [ids, picking, select, onPick, askTrash],
  );

  // Page-wide keys: the command key with F or A, and Escape.
  useEffect(() => {
    const key = (e: globalThis.KeyboardEvent) => {
      if (isCommandKey(e) && (e.key === "f" || e.key === "F")) {
        e.preventDefault();
        searchBox.current?.focus();
        searchBox.current?.select();
        return;
      }
      if (inTextField(e.target)) return;
      if (isCommandKey(e) && (e.key === "a" || e.key === "A")) {
        e.preventDefault();
        setMulti(true);
        setPicks([...ids]);
      } else if (e.key === "Escape" && !e.defaultPrevented) {
        if (picking) leavePicking();
        else if (!wide) setSheet(false);
      }
    };
    const el = root.current;
    el?.addEventListener("keydown", key);
    return () => el?.removeEventListener("keydown", key);
  }, [ids, picking, wide, leavePicking]);

  // ── Texts ──

  const cat = categories.find((c) => String(c.id) === filter.cat);
  const title = filter.cat === "none" ? tr("未分类") : (cat?.name ?? tr("素材库"));
  const anySet = !!(filter.kind || narrowed(filter) || filter.cat || filter.q.trim());
  const total = Math.max(0, list.total - hiddenListed);
  const all = Math.max(0, list.all - hiddenListed);
  const sub = !list.loaded ? undefined : anySet ? tr("{total} / {n}项", { total, n: all }) : tr("{n}项", { n: all });
  const late = useDelayedFlag(!list.loaded, 150);
  const moreLate = useDelayedFlag(list.loaded && !list.done && items.length > 0, 300);
  const [linesFound, setLinesFound] = useState(0);

  const clearAll = () => {
    setSearch("");
    setFilter({ ...EMPTY_FILTER, cat: filter.cat });
  };

  const empty = (() => {
    if (!list.loaded || items.length > 0) return null;
    if (filter.q.trim() && linesFound > 0) return null;
    const libraryEmpty = all === 0;
    const goDownload = <Button onClick={() => navigate("downloads")}>{tr("去下载")}</Button>;
    const clear = <Button onClick={clearAll}>{tr("清除筛选和搜索")}</Button>;
    const icon = libraryEmpty && !anySet ? <Library size={28} strokeWidth={1.5} /> : <Search size={28} strokeWidth={1.5} />;
    const other = !filter.kind && !narrowed(filter);
    if (libraryEmpty && !anySet) return <EmptyState icon={icon} title={tr("素材库还是空的")} text={tr("下载完成的视频、音乐和图片都会自动放进来")} action={goDownload} tall />;
    if (filter.q.trim()) return <EmptyState icon={icon} title={tr("没有找到")} text={tr("可以搜标题、简介、标签和字幕里的话，换个词试试")} action={clear} tall />;
    if (filter.cat === "none" && other) return <EmptyState icon={icon} title={tr("都分好类了")} text={tr("没有未分类的素材")} action={libraryEmpty ? goDownload : undefined} tall />;
    if (filter.cat && other) return <EmptyState icon={icon} title={tr("这个分类里还没有素材")} text={tr("在素材详情里可以把素材放进这个分类")} action={libraryEmpty ? goDownload : undefined} tall />;
    const byKind: Record<string, string> = {
      "": tr("没有符合条件的素材"),
      video: tr("没有符合条件的视频"),
      audio: tr("没有符合条件的音频"),
      image: tr("没有符合条件的图片"),
      web: tr("没有符合条件的网页"),
    };
    return <EmptyState icon={icon} title={byKind[filter.kind] ?? byKind[""]} text={tr("换个筛选条件试试")} action={filter.kind || narrowed(filter) ? clear : libraryEmpty ? goDownload : undefined} tall />;
  })();

  const showHint = list.loaded && categories.length === 0 && list.all >= 8 && !filter.cat && !hintOff;
  const focusId = ids.includes(shown?.id ?? -1) ? shown!.id : ids[0];
  const pickIndex = useMemo(() => new Map(picks.map((id, i) => [id, i + 1])), [picks]);

  const api: DetailsApi = {
    openItem,
    chooseTool,
    askTrash,
    askRemove: (item) => removeWithUndo(item, "remove"),
    tool,
    toolsOpen,
  };

  const details = shown ? <Details key={shown.id} item={shown} api={api} sheet={!wide} instant={fromKeys} onClose={() => setSheet(false)} /> : null;

  return (
    <section ref={root} className="cp-page lib-page" data-page="library">
      <PageHeader
        title={title}
        sub={sub}
        mid={
          <SegmentedControl
            aria-label={tr("素材类型")}
            value={filter.kind || "all"}
            onChange={(v) => setFilter({ ...libraryFilter, kind: v === "all" ? "" : String(v) })}
            options={[
              { value: "all", label: tr("全部") },
              { value: "video", label: tr("视频§顶栏按类型筛选的分段控件") },
              { value: "audio", label: tr("音频§顶栏按类型筛选的分段控件") },
              { value: "image", label: tr("图片§顶栏按类型筛选的分段控件") },
              { value: "web", label: tr("网页§顶栏按类型筛选的分段控件") },
            ]}
          />
        }
        end={
          <>
            <label className="lib-search">
              <Search size={14} strokeWidth={1.75} aria-hidden="true" />
              <input
                ref={searchBox}
                aria-label={tr("搜索素材")}
                placeholder={tr("搜标题、标签、字幕里的话")}
                value={search}
                onChange={(e) => setSearch(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "ArrowDown") {
                    e.preventDefault();
                    (grid.current?.querySelector(`[data-id="${focusId}"]`) as HTMLElement | null)?.focus();
                  }
                }}
              />
              {search && (
                <button type="button" aria-label={tr("清除")} onClick={() => setSearch("")}>
                  <X size={13} />
                </button>
              )}
            </label>
            <FilterMenu filter={filter} sites={list.sites} tags={list.tags} onChange={(f) => setFilter({ ...libraryFilter, ...f })} />
            <LibraryLayers ref={layers} onRemove={removeWithUndo} />
            <button
              type="button"
              className="lib-round"
              aria-pressed={picking}
              aria-label={picking ? tr("退出多选") : tr("多选")}
              title={picking ? tr("退出多选") : tr("多选：批量转换、拼接、加标签")}
              onClick={() => (picking ? leavePicking() : setMulti(true))}
            >
              <ListChecks size={16} strokeWidth={1.75} />
            </button>
          </>
        }
      />
      <div className="lib-body">
        <div ref={col} className="lib-col" data-picking={picking || undefined} onScroll={checkMore}>
          {showHint && (
            <div className="lib-hint">
              <Sparkles size={18} strokeWidth={1.75} aria-hidden="true" />
              <div className="lib-hint-text">
                <div>{tr("素材多了不好找？让 AI 按内容分好类")}</div>
                <div className="lib-hint-sub">{tr("用你自己的模型服务，分好以后可以改，新下载的会自动放进去")}</div>
              </div>
              <Button onClick={() => layers.current?.organise("organise")}>{tr("用 AI 整理")}</Button>
              <button
                type="button"
                className="lib-round"
                aria-label={tr("不再提示")}
                title={tr("不再提示")}
                onClick={() => {
                  writePref("orgHintOff", true);
                  setHintOff(true);
                }}
              >
                <X size={14} />
              </button>
            </div>
          )}
          {filter.q.trim() && <SpokenLines filter={filter} onTotal={setLinesFound} api={api} />}
          {!list.loaded ? (
            late ? (
              <div className="lib-grid" role="group" aria-label={tr("正在读取素材库")} aria-busy="true">
                {Array.from({ length: 9 }, (_, i) => (
                  <div key={i} className="lib-ph" />
                ))}
              </div>
            ) : null
          ) : (
            empty ?? (
              <ContextMenu
                aria-label={tr("素材的操作")}
                items={(pressed) => {
                  const id = Number(pressed.closest(".lib-tile")?.getAttribute("data-id"));
                  const item = items.find((a) => a.id === id);
                  return item ? itemMenu(item, api, { toggle: () => onPick(item), picked: picks.includes(item.id) }) : [];
                }}
                onOpenChange={(open, pressed) => {
                  const id = Number(pressed?.closest(".lib-tile")?.getAttribute("data-id"));
                  if (open && id && !picking) select(id, "quiet");
                }}
              >
              <div ref={grid} className="lib-grid" role="listbox" aria-label={tr("素材")} aria-multiselectable="true" data-picking={picking || undefined}>
                {items.map((item) => (
                  <Tile
                    key={item.id}
                    item={item}
                    selected={shown?.id === item.id}
                    focusable={focusId === item.id}
                    pickNo={pickIndex.get(item.id) ?? 0}
                    pickCount={picks.length}
                    progress={tileProgress(item.id, tasks)}
                    onClick={onTileClick}
                    onDoubleClick={onTileDouble}
                    onPick={onPick}
                    onKeyDown={onTileKey}
                  />
                ))}
              </div>
              </ContextMenu>
            )
          )}
          {moreLate && <div className="lib-more">{tr("正在读取更多")}</div>}
          {picking && <SelectBar picks={picks} items={items} tags={list.tags} onDone={leavePicking} />}
        </div>
        {wide ? (
          details && (
            <aside className="lib-side" aria-label={tr("素材详情")}>
              {details}
            </aside>
          )
        ) : (
          <AnimatePresence>
            {sheet && details && (
              <motion.aside
                className="lib-sheet"
                aria-label={tr("素材详情")}
                initial={{ x: "100%" }}
                animate={{ x: 0, transition: { duration: 0.2 } }}
                exit={{ x: "100%", transition: { duration: 0.15 } }}
              >
                {details}
              </motion.aside>
            )}
          </AnimatePresence>
        )}
      </div>
    </section>
  );
}

