// Categories on the library page: the details' category field, filing the rest, clearing AI
// tags, the organise dialog (estimate, run, review) and the manage dialog.
import { MoreHorizontal } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { assetUrl, commands, errorText, type FilingEstimate as Estimate } from "../../bridge";
import { currentLang, tr } from "../../i18n";
import { Button } from "../../kit/button";
import { Dialog } from "../../kit/dialog";
import { DropdownMenu, type MenuItem } from "../../kit/dropdown-menu";
import { ProgressBar } from "../../kit/progress";
import { Select } from "../../kit/select";
import { ShimmerText } from "../../kit/shimmer-text";
import { registerStyle } from "../../kit/style";
import { openSettingsAt } from "../../shell/router";
import { getStore, refreshCategories, useStore, type Category } from "../../store";
import { showToast } from "../../toast";
import { kept, reviewCounts, roundTokens, stripCode, type Edit, type Proposal } from "./filing";
import type { Asset } from "./query";

registerStyle(
  "lib-org",
  `.org-body{display:flex;flex-direction:column;gap:10px;font-size:13px}
.org-kv{display:grid;grid-template-columns:auto 1fr;gap:6px 12px;margin:0}.org-kv dt{color:var(--text-2,#6e6e73)}.org-kv dd{margin:0}
.org-warn{padding:10px;border-radius:8px;background:rgba(255,159,10,.1)}
.org-row{display:flex;align-items:center;gap:10px;padding:6px 0;border-bottom:1px solid rgba(0,0,0,.06)}
.org-samples{display:flex;gap:2px}.org-samples span,.org-samples img{width:36px;height:24px;border-radius:3px;background:#e4e4e8;object-fit:cover}
.org-main{flex:1;min-width:0}.org-main input{width:100%;height:26px;border:1px solid transparent;border-radius:6px;padding:0 6px;font:inherit;font-weight:600}
.org-main input:focus{border-color:#0068da;outline:none;box-shadow:0 0 0 2px #0068da}.org-desc{font-size:12px;color:var(--text-2,#6e6e73)}
.org-count{font:12px var(--font-mono);color:var(--text-2,#6e6e73)}.org-tag{font-size:11px;padding:1px 6px;border-radius:8px;background:rgba(0,0,0,.06)}`,
);

const NAME_MAX = 24;

export function CategoryField({ item }: { item: Asset }) {
  const categories = useStore((s) => s.categories);
  const [value, setValue] = useState(item.category_id ? String(item.category_id) : "");
  useEffect(() => setValue(item.category_id ? String(item.category_id) : ""), [item.id, item.category_id]);
  return (
    <Select
      aria-label={tr("分类")}
      size="sm"
      value={value}
      options={[...categories.map((c) => ({ value: String(c.id), label: c.name })), { value: "", label: tr("未分类") }]}
      onChange={(next) => {
        setValue(next);
        commands.assetSetCategory([item.id], next ? Number(next) : null).then(
          () => refreshCategories(),
          (error) => showToast(tr("没有放进分类"), errorText(error)),
        );
      }}
    />
  );
}

const isCancelled = (error: unknown) => errorText(error) === "CANCELLED";

export async function fileRest(): Promise<void> {
  showToast(tr("正在给未分类的素材归类"), tr("好了会告诉你"));
  try {
    const got = await commands.categorizeRest();
    refreshCategories();
    const none = Number(got?.none) || 0;
    const filed = tr("{n}项放进了分类", { n: Number(got?.filed) || 0 });
    showToast(tr("归类好了"), none > 0 ? filed + tr("，§两句说明之间的分隔") + tr("{n}项没把握，还在未分类", { n: none }) : filed);
  } catch (error) {
    if (!isCancelled(error)) showToast(tr("没有归类完"), stripCode(errorText(error)));
  }
}

export async function clearAiTags(): Promise<void> {
  try {
    const n = Number(await commands.aiTagsClear()) || 0;
    showToast(n > 0 ? tr("清掉了{n}个 AI 加的标签", { n }) : tr("没有 AI 加的标签"));
  } catch (error) {
    showToast(tr("没有清掉"), errorText(error));
  }
}

// A name field that takes a new name on Enter or when left, and restores it on Escape.
function NameField({ name, onName }: { name: string; onName: (name: string) => void }) {
  const [text, setText] = useState(name);
  useEffect(() => setText(name), [name]);
  const commit = () => {
    const next = text.trim();
    if (!next || next === name) setText(name);
    else onName(next);
  };
  return (
    <input
      aria-label={tr("分类名")}
      maxLength={NAME_MAX}
      value={text}
      onChange={(e) => setText(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          commit();
        } else if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          setText(name);
        }
      }}
    />
  );
}

type Stage = "intro" | "run" | "error" | "review";

export function OrganiseDialog({ onClose }: { onClose: () => void; onManage: () => void }) {
  const settings = useStore((s) => s.settings);
  const categories = useStore((s) => s.categories);
  const tasks = useStore((s) => s.tasks);
  const [stage, setStage] = useState<Stage>("intro");
  const [estimate, setEstimate] = useState<Estimate | undefined>();
  const [proposal, setProposal] = useState<Proposal | undefined>();
  const [edits, setEdits] = useState<Record<string, Edit>>({});
  const [error, setError] = useState("");
  const [applying, setApplying] = useState(false);
  const since = useRef(0);
  const stageRef = useRef(stage);
  stageRef.current = stage;
  const watchKey = `${settings?.llmBaseUrl ?? ""}|${settings?.llmModel ?? ""}|${settings?.aiSendCovers ?? ""}`;

  useEffect(() => {
    setStage("intro");
    setProposal(undefined);
    setEdits({});
    setError("");
    let live = true;
    commands.categorizeEstimate().then(
      (got) => live && setEstimate(got ?? undefined),
      () => live && setEstimate(undefined),
    );
    return () => {
      live = false;
    };
  }, [watchKey]);

  const task = Object.values(tasks)
    .filter((t) => t.kind === "categorize" && Number(t.id) > since.current)
    .sort((a, b) => Number(b.id) - Number(a.id))[0];

  const run = async () => {
    since.current = Math.max(0, ...Object.keys(getStore().tasks).map(Number).filter(Number.isFinite));
    setStage("run");
    setError("");
    try {
      const got = await commands.categorizePropose();
      if (stageRef.current !== "run") return;
      setProposal(got);
      setEdits({});
      setStage("review");
    } catch (e) {
      if (stageRef.current !== "run") return;
      if (isCancelled(e)) setStage("intro");
      else {
        setError(stripCode(errorText(e)));
        setStage("error");
      }
    }
  };

  const close = () => {
    if (stageRef.current === "run") {
      const watched = Object.values(getStore().tasks)
        .filter((t) => t.kind === "categorize" && Number(t.id) > since.current)
        .sort((a, b) => Number(b.id) - Number(a.id))[0];
      if (watched) commands.taskCancel(Number(watched.id)).catch(() => {});
    } else if (stageRef.current === "review") commands.categorizeDiscard().catch(() => {});
    stageRef.current = "intro";
    onClose();
  };

  const apply = async () => {
    if (!proposal) return;
    setApplying(true);
    try {
      const out = await commands.categorizeApply(proposal.categories.map((c) => ({ ...edits[c.key], key: c.key })));
      refreshCategories();
      stageRef.current = "intro";
      onClose();
      const none = Number(out?.none) || 0;
      const filed = tr("{n}项放进了分类", { n: Number(out?.filed) || 0 });
      showToast(tr("整理好了：{n}个分类", { n: Number(out?.categories) || 0 }), none > 0 ? filed + tr("，§两句说明之间的分隔") + tr("{n}项没把握，还在未分类", { n: none }) : filed);
    } catch (e) {
      showToast(tr("没有用上这套分类"), errorText(e));
    }
    setApplying(false);
  };

  const edit = (key: string, part: Partial<Edit>) => setEdits((all) => ({ ...all, [key]: { ...all[key], ...part, key } }));
  const keptCats = proposal ? kept(proposal, edits) : [];
  const counted = proposal ? reviewCounts(proposal, edits) : undefined;

  let body: ReactNode = null;
  let footer: ReactNode = null;
  if (stage === "intro") {
    const e = estimate;
    body = (
      <div className="org-body" data-stage="intro">
        <p>{tr("按内容把素材分成几类，每条放进一类，再加两三个标签方便以后搜。分好以后可以改名、合并、删掉；新下载的会自动放进去。")}</p>
        {e && !e.hasModel && (
          <div className="org-warn">
            <b>{tr("还没有设置 AI 模型")}</b>
            <div>{tr("用你自己的模型服务和密钥（DeepSeek、OpenAI、本地的 Ollama……），在设置 › AI 模型里填上")}</div>
          </div>
        )}
        {e && e.hasModel && !e.items && <p>{categories.length > 0 ? tr("素材都由你亲手放好了，没有要 AI 整理的") : tr("素材库还是空的，先下载一些再来")}</p>}
        {e && e.hasModel && !!e.items && (
          <dl className="org-kv">
            <dt>{tr("发给§整理前的说明：发给哪个模型服务")}</dt>
            <dd>
              <code>{e.host}</code> · {e.model}
            </dd>
            <dt>{tr("内容§整理前的说明：发过去的是什么")}</dt>
            <dd>
              {tr("{n}项素材的标题、简介和来源", { n: e.items })}
              {!!e.covers && <div>{tr("其中{n}项光看文字看不出内容，会附上封面", { n: e.covers })}</div>}
              {!!e.speech && <div>{tr("其中{n}项光看文字看不出内容，会附上字幕的开头一段（最多 300 字）", { n: e.speech })}</div>}
            </dd>
            <dt>{tr("用量§整理前的说明：大约多少 token")}</dt>
            <dd data-tokens="">
              {tr("大约 {n} token", { n: roundTokens(Number(e.tokens) || 0).toLocaleString(currentLang()) })}
              <div>{tr("按你的模型服务的价格算，费用记在你自己的账户上")}</div>
            </dd>
            {categories.length > 0 && (
              <>
                <dt>{tr("已有§整理前的说明：已经有的分类")}</dt>
                <dd>{e.userFiled ? tr("你建的分类和你亲手放的{n}项素材不会动", { n: e.userFiled }) : tr("你建的分类不会动，AI 建的会重新整理")}</dd>
              </>
            )}
          </dl>
        )}
      </div>
    );
    footer = (
      <>
        <Button variant="secondary" onClick={close}>
          {tr("取消")}
        </Button>
        {e?.hasModel ? (
          <Button variant="primary" data-go="" disabled={!e.items} onClick={() => void run()}>
            {tr("开始整理")}
          </Button>
        ) : (
          <Button
            variant="primary"
            onClick={() => {
              close();
              openSettingsAt("ai");
            }}
          >
            {tr("去设置 AI 模型")}
          </Button>
        )}
      </>
    );
  } else if (stage === "run") {
    const pct = Number(task?.pct) || 0;
    const note = task?.note ? String(task.note) : "";
    body = (
      <div className="org-body" data-stage="run">
        <ProgressBar p={pct / 100} indeterminate={pct <= 0} label={tr("整理进度")} />
        {/\d/.test(note) ? <span>{note}</span> : <ShimmerText text={note || tr("正在准备")} />}
        <p className="org-desc">{tr("关掉这个窗口就是取消，已经看过的封面描述会留着，下次不用再看")}</p>
      </div>
    );
    footer = <Button onClick={close}>{tr("取消整理")}</Button>;
  } else if (stage === "error") {
    body = (
      <div className="org-body" data-stage="error">
        <b>{tr("这次没有整理完")}</b>
        <p>{error}</p>
      </div>
    );
    footer = (
      <>
        <Button onClick={close}>{tr("关闭")}</Button>
        <Button variant="primary" onClick={() => void run()}>
          {tr("再试一次")}
        </Button>
      </>
    );
  } else if (proposal && counted) {
    body = (
      <div className="org-body" data-stage="review">
        <p>{tr("整理了{n}项。名字可以直接改；不合适的可以并进别的类，或者不要这一类（里面的放回未分类）。", { n: proposal.total })}</p>
        {keptCats.map((c) => {
          const targets = keptCats.filter((o) => o.key !== c.key);
          const menu: MenuItem[] = [];
          if (targets.length > 0) menu.push({ label: tr("并进别的类"), submenu: targets.map((o) => ({ label: edits[o.key]?.name ?? o.name, onSelect: () => edit(c.key, { into: o.key }) })) });
          menu.push({ label: tr("不要这一类"), danger: true, divider: targets.length > 0, onSelect: () => edit(c.key, { drop: true }) });
          const samples = (c.samples ?? []).slice(0, 3);
          return (
            <div key={c.key} className="org-row" data-key={c.key}>
              <span className="org-samples">{samples.length === 0 ? <span /> : samples.map((s) => (s.thumb ? <img key={s.id} src={assetUrl(s.thumb)} alt="" /> : <span key={s.id} />))}</span>
              <div className="org-main">
                {c.fixed ? <b>{c.name}</b> : <NameField name={edits[c.key]?.name ?? c.name} onName={(name) => edit(c.key, { name })} />}
                {c.desc && <div className="org-desc">{c.desc}</div>}
              </div>
              <span className="org-count" data-count="">
                {tr("{n}项", { n: counted.counts[c.key] ?? 0 })}
              </span>
              {c.fixed ? (
                <span className="org-tag">{tr("你建的")}</span>
              ) : (
                <DropdownMenu
                  aria-label={tr("这一类的操作")}
                  items={menu}
                  align="end"
                  trigger={({ props }) => (
                    <button type="button" className="lib-ib" aria-label={tr("这一类的操作")} {...props}>
                      <MoreHorizontal size={14} />
                    </button>
                  )}
                />
              )}
            </div>
          );
        })}
        {counted.none > 0 && <p data-none="">{tr("{n}项没把握，会留在未分类，之后可以自己放", { n: counted.none })}</p>}
      </div>
    );
    footer = (
      <>
        <Button onClick={close}>{tr("不用了")}</Button>
        <Button variant="primary" data-apply="" disabled={keptCats.length === 0 || applying} onClick={() => void apply()}>
          {tr("用这套分类")}
        </Button>
      </>
    );
  }
  return (
    <Dialog
      open
      size="md"
      onOpenChange={(o) => !o && close()}
      title={stage === "review" ? tr("分成了{n}类", { n: keptCats.length }) : tr("用 AI 整理素材库")}
      closeLabel={tr("关闭")}
      closeOnBackdrop={stage === "intro" || stage === "error"}
      footer={footer}
      className="org-dialog"
    >
      {body}
    </Dialog>
  );
}

export function ManageDialog({ onClose, onOrganise }: { onClose: () => void; onOrganise: () => void }) {
  const categories = useStore((s) => s.categories);
  const uncategorized = useStore((s) => s.uncategorized);
  const [fresh, setFresh] = useState("");
  const rename = (c: Category, name: string) =>
    commands.categorySave(c.id, name, null).then(
      () => refreshCategories(),
      (e) => showToast(tr("没有改名"), errorText(e)),
    );
  const merge = (from: Category, into: Category) =>
    commands.categoryMerge(from.id, into.id).then(
      () => {
        refreshCategories();
        showToast(tr("「{from}」并进了「{into}」", { from: from.name, into: into.name }));
      },
      (e) => showToast(tr("没有合并"), errorText(e)),
    );
  const remove = (c: Category) =>
    commands.categoryDelete(c.id).then(
      () => {
        refreshCategories();
        showToast(tr("删掉了「{name}」", { name: c.name }), c.count > 0 ? tr("里面的{n}项放回了未分类", { n: c.count }) : undefined);
      },
      (e) => showToast(tr("没有删掉"), errorText(e)),
    );
  const add = async () => {
    const name = fresh.trim();
    if (!name) return;
    try {
      const id = await commands.categorySave(null, name, null);
      refreshCategories();
      if (id !== null && id !== undefined) setFresh("");
    } catch (e) {
      showToast(tr("没有建好分类"), errorText(e));
    }
  };
  return (
    <Dialog
      open
      size="md"
      onOpenChange={(o) => !o && onClose()}
      title={tr("管理分类")}
      closeLabel={tr("关闭")}
      footer={
        <>
          <Button onClick={onOrganise}>{tr("重新整理")}</Button>
          <Button variant="primary" onClick={onClose}>
            {tr("完成")}
          </Button>
        </>
      }
    >
      <div className="org-body" data-manage="">
        <p>{tr("改名、合并、删掉都马上生效。删掉的分类里的素材放回未分类。")}</p>
        {categories.map((c) => {
          const others = categories.filter((o) => o.id !== c.id);
          const menu: MenuItem[] = [];
          if (others.length > 0) menu.push({ label: tr("并进别的类"), submenu: others.map((o) => ({ label: o.name, onSelect: () => void merge(c, o) })) });
          menu.push({ label: tr("删掉这一类"), danger: true, divider: others.length > 0, onSelect: () => void remove(c) });
          return (
            <div key={c.id} className="org-row" data-cat={c.id}>
              <div className="org-main">
                <NameField name={c.name} onName={(name) => void rename(c, name)} />
                {c.desc && <div className="org-desc">{c.desc}</div>}
              </div>
              <span className="org-count">{tr("{n}项", { n: c.count })}</span>
              <DropdownMenu
                aria-label={tr("这一类的操作")}
                items={menu}
                align="end"
                trigger={({ props }) => (
                  <button type="button" className="lib-ib" aria-label={tr("这一类的操作")} {...props}>
                    <MoreHorizontal size={14} />
                  </button>
                )}
              />
            </div>
          );
        })}
        <div className="org-row org-main">
          <input
            aria-label={tr("新分类的名字")}
            placeholder={tr("新分类的名字，回车建好")}
            maxLength={NAME_MAX}
            value={fresh}
            onChange={(e) => setFresh(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                void add();
              }
            }}
          />
        </div>
        {uncategorized > 0 && <p>{tr("还有{n}项未分类", { n: uncategorized })}</p>}
      </div>
    </Dialog>
  );
}
