// The page's floating layers: filter menu, item menus, the Trash confirmation, AI filing entry
// points and the multi-select bar with its batch actions.
import { ChevronDown, MoreHorizontal, Sparkles } from "lucide-react";
import { motion } from "motion/react";
import { forwardRef, useImperativeHandle, useRef, useState } from "react";
import { commands, errorText } from "../../bridge";
import { tr, trRich, trRuntime } from "../../i18n";
import { homePath } from "../../i18n/format";
import { Button } from "../../kit/button";
import { ConfirmDialog } from "../../kit/dialog";
import { DropdownMenu, type MenuItem } from "../../kit/dropdown-menu";
import { Popover } from "../../kit/popover";
import { SiteMark } from "../../kit/site-mark";
import { registerStyle } from "../../kit/style";
import { Tooltip } from "../../kit/tooltip";
import { openSettingsAt } from "../../shell/router";
import { pasteHints, trashName } from "../../shell/platform";
import { refreshCategories, useStore } from "../../store";
import { showToast } from "../../toast";
import { assetMenuItems, copyFiles, exists, isWeb } from "./actions";
import { clearAiTags, fileRest, ManageDialog, OrganiseDialog } from "./categories";
import { batchConvert, JoinDialog, joinable } from "./convertTool";
import { batchPlan } from "./convert";
import type { DetailsApi } from "./detailsApi";
import { siteKey } from "./grid";
import { DAY_OPTIONS, filterButtonText, narrowed, type Asset, type LibraryFilter } from "./query";
import { shareAsset } from "./share";

registerStyle(
  "lib-layers",
  `.lib-fbtn{display:inline-flex;align-items:center;gap:4px;height:30px;padding:0 10px;border:1px solid rgba(0,0,0,.15);border-radius:8px;background:#fff;font:inherit;font-size:13px;cursor:pointer;max-width:220px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.lib-fbtn[data-active]{border-color:#0a84ff;color:#0a84ff;background:rgba(10,132,255,.06)}
.lib-bar{position:sticky;bottom:12px;margin:0 auto;width:max-content;max-width:calc(100% - 32px);display:flex;align-items:center;gap:8px;padding:8px 12px;border-radius:12px;background:#fff;box-shadow:0 6px 24px rgba(0,0,0,.18);font-size:13px;z-index:4}
.lib-bar-sep{width:1px;height:20px;background:rgba(0,0,0,.12)}
.lib-tagpop{display:flex;flex-direction:column;gap:8px;padding:4px}.lib-tagpop input{height:28px;border:1px solid rgba(0,0,0,.2);border-radius:8px;padding:0 8px;font:inherit}
.lib-tagpop-list{display:flex;flex-wrap:wrap;gap:4px}.lib-trash-path{font:12px var(--font-mono);word-break:break-all;color:var(--text-2,#6e6e73)}`,
);

export type LayerApi = { confirmTrash: (item: Asset) => void; organise: (which: "organise" | "manage") => void };

const SITES_SHOWN = 7;
const TAGS_SHOWN = 40;

export function FilterMenu({ filter, sites, tags, onChange }: { filter: LibraryFilter; sites: [string, number][]; tags: [string, number][]; onChange: (f: Partial<LibraryFilter>) => void }) {
  const categories = useStore((s) => s.categories);
  const uncategorized = useStore((s) => s.uncategorized);
  const siteItem = ([site, n]: [string, number]): MenuItem => ({
    label: trRuntime(site),
    description: tr("{n}项", { n }),
    logo: <SiteMark site={siteKey(site)} />,
    type: "radio",
    checked: filter.site === site,
    onSelect: () => onChange({ site: filter.site === site ? "" : site }),
  });
  const items: MenuItem[] = [{ label: tr("全部来源"), type: "radio", checked: !filter.site, onSelect: () => onChange({ site: "" }) }, ...sites.slice(0, SITES_SHOWN).map(siteItem)];
  const rest = sites.slice(SITES_SHOWN);
  if (rest.length > 0)
    items.push({ label: tr("更多来源"), description: rest.some(([s]) => s === filter.site) ? trRuntime(filter.site) : undefined, submenu: rest.map(siteItem) });
  DAY_OPTIONS.forEach(([days, label], i) => items.push({ label: label(), type: "radio", divider: i === 0, checked: filter.days === days, onSelect: () => onChange({ days }) }));
  if (tags.length > 0)
    items.push({
      label: tr("标签"),
      description: filter.tag || tr("全部"),
      divider: true,
      submenu: [
        { label: tr("全部标签"), type: "radio", checked: !filter.tag, onSelect: () => onChange({ tag: "" }) },
        ...tags.slice(0, TAGS_SHOWN).map(([tag, n]) => ({ label: tag, description: tr("{n}项", { n }), type: "radio" as const, checked: filter.tag === tag, onSelect: () => onChange({ tag: filter.tag === tag ? "" : tag }) })),
      ],
    });
  if (categories.length > 0) {
    const current = filter.cat === "none" ? tr("未分类") : categories.find((c) => String(c.id) === filter.cat)?.name;
    items.push({
      label: tr("分类"),
      description: current ?? tr("全部"),
      divider: tags.length === 0,
      submenu: [
        { label: tr("全部分类"), type: "radio", checked: !filter.cat, onSelect: () => onChange({ cat: "" }) },
        ...categories.map((c) => ({ label: c.name, description: tr("{n}项", { n: c.count }), type: "radio" as const, checked: filter.cat === String(c.id), onSelect: () => onChange({ cat: String(c.id) }) })),
        { label: tr("未分类"), description: tr("{n}项", { n: uncategorized }), type: "radio", divider: true, checked: filter.cat === "none", onSelect: () => onChange({ cat: "none" }) },
      ],
    });
  }
  if (narrowed(filter)) items.push({ label: tr("清除筛选"), divider: true, onSelect: () => onChange({ site: "", days: 0, tag: "" }) });
  return (
    <DropdownMenu
      aria-label={tr("筛选素材")}
      items={items}
      align="end"
      trigger={({ props }) => (
        <button type="button" className="lib-fbtn" data-filter="" data-active={narrowed(filter) || undefined} {...props}>
          {filterButtonText(filter)}
          <ChevronDown size={13} />
        </button>
      )}
    />
  );
}

export function itemMenu(item: Asset, api: DetailsApi, pick?: { toggle: () => void; picked: boolean }): MenuItem[] {
  return assetMenuItems(item, {
    tool: (t) => api.chooseTool(item.id, t),
    share: () => void shareAsset(item),
    askTrash: () => api.askTrash(item),
    askRemove: () => api.askRemove(item),
    pick: pick?.toggle,
    picked: pick?.picked,
  });
}

export function MoreMenu({ item, api }: { item: Asset; api: DetailsApi }) {
  return (
    <DropdownMenu
      aria-label={tr("素材的更多操作")}
      items={itemMenu(item, api)}
      trigger={({ props }) => (
        <button type="button" className="lib-ib" aria-label={tr("更多")} title={tr("更多")} data-more="" {...props}>
          <MoreHorizontal size={14} />
        </button>
      )}
    />
  );
}

// The AI filing button, the two filing dialogs and the Trash confirmation.
export const LibraryLayers = forwardRef<LayerApi, { onRemove: (item: Asset, how: "remove" | "trash") => void }>(function LibraryLayers({ onRemove }, ref) {
  const categories = useStore((s) => s.categories);
  const uncategorized = useStore((s) => s.uncategorized);
  const [trashing, setTrashing] = useState<Asset | undefined>();
  const [dialog, setDialog] = useState<"organise" | "manage" | undefined>();
  useImperativeHandle(ref, () => ({ confirmTrash: setTrashing, organise: setDialog }), []);
  const trash = trashName();
  const aiLabel = tr("用 AI 整理");
  return (
    <>
      {categories.length === 0 ? (
        <Tooltip content={tr("用 AI 整理：按内容分好类")}>
          <button type="button" className="lib-round" aria-label={aiLabel} data-ai="" onClick={() => setDialog("organise")}>
            <Sparkles size={16} strokeWidth={1.75} />
          </button>
        </Tooltip>
      ) : (
        <DropdownMenu
          aria-label={aiLabel}
          align="end"
          items={[
            { label: tr("给未分类的归类"), description: uncategorized > 0 ? tr("{n}项", { n: uncategorized }) : undefined, disabled: uncategorized === 0, onSelect: () => void fileRest() },
            { label: tr("重新整理…"), onSelect: () => setDialog("organise") },
            { label: tr("管理分类…"), onSelect: () => setDialog("manage") },
            { label: tr("清除 AI 加的标签"), divider: true, onSelect: () => void clearAiTags() },
            { label: tr("AI 模型设置…"), onSelect: () => openSettingsAt("ai") },
          ]}
          trigger={({ props }) => (
            <button type="button" className="lib-round" aria-label={aiLabel} title={tr("用 AI 整理：按内容分好类")} data-ai="" {...props}>
              <Sparkles size={16} strokeWidth={1.75} />
            </button>
          )}
        />
      )}
      {dialog === "organise" && <OrganiseDialog onClose={() => setDialog(undefined)} onManage={() => setDialog("manage")} />}
      {dialog === "manage" && <ManageDialog onClose={() => setDialog(undefined)} onOrganise={() => setDialog("organise")} />}
      <ConfirmDialog
        open={!!trashing}
        onOpenChange={(open) => !open && setTrashing(undefined)}
        title={tr("把这个文件移到{trash}？", { trash })}
        description={trashing?.title}
        confirmLabel={tr("移到{trash}", { trash })}
        cancelLabel={tr("先不删")}
        danger
        onConfirm={() => {
          const item = trashing;
          setTrashing(undefined);
          if (item) onRemove(item, "trash");
        }}
      >
        {trashing && (
          <>
            <p>{tr("文件会移到{trash}，素材库里也不再显示。几秒内可以撤销，之后想找回的话，可以去{trash}里拿。", { trash })}</p>
            <p className="lib-trash-path">{homePath(trashing.path)}</p>
          </>
        )}
      </ConfirmDialog>
    </>
  );
});

const TAG_MAX = 24;
const TAG_SUGGESTIONS = 10;

async function tagPicked(picked: Asset[], raw: string): Promise<boolean> {
  const tag = raw.trim();
  if (!tag) return false;
  const need = picked.filter((a) => !(a.tags ?? []).includes(tag));
  const results = await Promise.allSettled(need.map((a) => commands.libraryTags(a.id, { add: tag })));
  const failed = results.filter((r) => r.status === "rejected").length;
  if (failed > 0) {
    showToast(tr("有{n}项没加上标签", { n: failed }), tr("「{tag}」", { tag }));
    return false;
  }
  showToast(tr("已加上标签「{tag}」", { tag }), tr("{n}项素材", { n: picked.length }));
  return true;
}

export function SelectBar({ picks, items, tags, onDone }: { picks: number[]; items: Asset[]; tags: [string, number][]; onDone: () => void }) {
  const categories = useStore((s) => s.categories);
  const byId = new Map(items.map((a) => [a.id, a]));
  const picked = picks.map((id) => byId.get(id)).filter((a): a is Asset => !!a);
  const [tagOpen, setTagOpen] = useState(false);
  const [tagText, setTagText] = useState("");
  const [joinOpen, setJoinOpen] = useState(0);
  const tagButton = useRef<HTMLSpanElement>(null);
  const plan = batchPlan(picked);
  const join = joinable(picked);
  const copyable = picked.filter((a) => !isWeb(a));
  const addTag = async (tag: string) => {
    setTagOpen(false);
    setTagText("");
    if (await tagPicked(picked, tag)) onDone();
  };
  const file = async (cat: number | null) => {
    const ids = picked.map((a) => a.id);
    try {
      await commands.assetSetCategory(ids, cat);
      refreshCategories();
      const name = categories.find((c) => c.id === cat)?.name ?? "";
      showToast(cat === null ? tr("{n}项放回了未分类", { n: ids.length }) : tr("{n}项放进了「{name}」", { n: ids.length, name }));
      onDone();
    } catch (error) {
      showToast(tr("没有放进分类"), errorText(error));
    }
  };
  return (
    <motion.div className="lib-bar" role="toolbar" aria-label={tr("多选的操作")} initial={{ opacity: 0, y: 20 }} animate={{ opacity: 1, y: 0 }}>
      <span data-count="">{picked.length > 0 ? trRich("已选 <b>{n}</b> 项", { n: picked.length }) : tr("点素材来选")}</span>
      <Tooltip content={plan.eligible.length > 0 ? tr("{n}个视频会一个接一个转", { n: plan.eligible.length }) : tr("选中的视频都已经是 MP4")}>
        <Button
          size="sm"
          data-batch=""
          disabled={plan.eligible.length === 0}
          onClick={() => {
            onDone();
            void batchConvert(picked);
          }}
        >
          {tr("转成 MP4")}
        </Button>
      </Tooltip>
      <Tooltip content={join.length >= 2 ? tr("按选中的先后顺序拼成一个视频") : tr("选两段以上的视频")}>
        <Button size="sm" data-join="" disabled={join.length < 2} onClick={() => setJoinOpen((n) => n + 1)}>
          {tr("拼接")}
        </Button>
      </Tooltip>
      <Tooltip content={pasteHints()[0]}>
        <Button size="sm" disabled={!copyable.some(exists)} onClick={() => void copyFiles(copyable)}>
          {tr("复制文件")}
        </Button>
      </Tooltip>
      <span ref={tagButton} style={{ position: "relative" }}>
        <Button size="sm" data-tag="" disabled={picked.length === 0} onClick={() => setTagOpen(true)}>
          {tr("加标签")}
        </Button>
        <Popover open={tagOpen} onClose={() => setTagOpen(false)} side="top" title={tr("给{n}项加标签", { n: picked.length })}>
          <form
            className="lib-tagpop"
            onSubmit={(e) => {
              e.preventDefault();
              void addTag(tagText);
            }}
          >
            <input aria-label={tr("标签名")} placeholder={tr("新标签，回车加上")} maxLength={TAG_MAX} value={tagText} onChange={(e) => setTagText(e.target.value)} />
            {tags.length > 0 && (
              <div className="lib-tagpop-list" aria-label={tr("常用的标签")}>
                {tags.slice(0, TAG_SUGGESTIONS).map(([tag]) => (
                  <button key={tag} type="button" className="lib-ib" onClick={() => void addTag(tag)}>
                    {tag}
                  </button>
                ))}
              </div>
            )}
          </form>
        </Popover>
      </span>
      {categories.length > 0 && (
        <DropdownMenu
          side="top"
          items={[
            ...categories.map((c) => ({ label: c.name, description: tr("{n}项", { n: c.count }), onSelect: () => void file(c.id) })),
            { label: tr("未分类"), divider: true, onSelect: () => void file(null) },
          ]}
          trigger={({ props }) => (
            <Button size="sm" data-file="" disabled={picked.length === 0} {...props}>
              {tr("放进分类")}
            </Button>
          )}
        />
      )}
      <span className="lib-bar-sep" />
      <Button size="sm" variant="primary" onClick={onDone}>
        {tr("完成")}
      </Button>
      <JoinDialog key={joinOpen} open={joinOpen > 0} picked={picked} onClose={() => setJoinOpen(0)} onStart={onDone} />
    </motion.div>
  );
}
