// Small scenes for the kit's floating layers, mounted alone on the test's second root. Each
// scene records what the test reads in `window.seen`.
import { useState, type ReactNode } from "react";
import { ContextMenu } from "../../../src/kit/context-menu";
import { ConfirmDialog, Dialog, scrollLocks } from "../../../src/kit/dialog";
import { DropdownMenu, type MenuItem } from "../../../src/kit/dropdown-menu";
import { IconButton } from "../../../src/kit/icon-button";
import { Popover } from "../../../src/kit/popover";
import { Select } from "../../../src/kit/select";
import { Switch } from "../../../src/kit/switch";
import { IconButtonTip, Tooltip } from "../../../src/kit/tooltip";
import { Collapsible } from "../../../src/kit/collapsible";
import { ShimmerText } from "../../../src/kit/shimmer-text";
import { StepList } from "../../../src/kit/step-list";
import { BlockSwap, InlineSwap } from "../../../src/kit/swap";

type Seen = { events: string[]; confirm?: () => unknown };
const seen = (): Seen => (window as unknown as { seen: Seen }).seen;
const note = (what: string) => seen().events.push(what);

const fixed = (top: number | string, left: number | string, extra: Record<string, unknown> = {}) => ({ position: "fixed" as const, top, left, ...extra });

function Tips() {
  return (
    <>
      <Tooltip content="上方提示" side="top">
        <button id="top" style={fixed(2, 200)}>
          顶
        </button>
      </Tooltip>
      <Tooltip content="第二个">
        <button id="second" style={fixed(300, 200)}>
          二
        </button>
      </Tooltip>
      <Tooltip content="关闭" shortcut="Esc">
        <button id="same" style={fixed(300, 400)}>
          关闭
        </button>
      </Tooltip>
    </>
  );
}

function TipInDialog() {
  return (
    <Dialog defaultOpen title="对话框" onOpenChange={(o) => note(`dialog:${o}`)}>
      <Tooltip content="提示">
        <button id="inner">里面</button>
      </Tooltip>
    </Dialog>
  );
}

function Confirm() {
  return (
    <>
      <ConfirmDialog
        trigger={<button id="opener">删除</button>}
        title="删除这个文件？"
        danger
        onConfirm={() => seen().confirm?.()}
        onCancel={() => note("cancel")}
        onOpenChange={(o) => note(`open:${o}`)}
      />
      <button id="other">别处</button>
    </>
  );
}

function Nested() {
  return (
    <div style={{ height: 3000 }}>
      <Dialog trigger={<button id="outer">外层</button>} title="外层" onOpenChange={(o) => note(`outer:${o}`)}>
        <Dialog trigger={<button id="inner">内层</button>} title="内层" onOpenChange={(o) => note(`inner:${o}`)}>
          <p>内容</p>
        </Dialog>
      </Dialog>
    </div>
  );
}

export const menuItems = (extra: Partial<MenuItem>[] = []): MenuItem[] =>
  [
    { label: "Alpha" },
    { label: "Dog" },
    { label: "Dune" },
    { label: "dd" },
    { label: "More", submenu: [{ label: "Sub one", onSelect: () => note("sub one") }, { label: "Sub two" }] },
    { label: "Eve", disabled: true },
    ...extra,
  ].map((it) => ({ onSelect: () => note(it.label ?? ""), ...it }) as MenuItem);

function Menu() {
  return (
    <div style={fixed(100, 100)}>
      <DropdownMenu items={menuItems()} trigger={({ props }) => <button {...props}>菜单</button>} onOpenChange={(o) => note(`menu:${o}`)} />
    </div>
  );
}

function Selects({ value }: { value?: string }) {
  const opts = [
    { value: "a", label: "Apple" },
    { value: "b", label: "Banana" },
    { value: "c", label: "Cherry", disabled: true },
    { value: "d", label: "Date" },
  ];
  return (
    <>
      <div style={fixed("auto", 100, { bottom: 20, width: 200 })}>
        <Select aria-label="低处" options={opts} defaultValue={value} onChange={(v) => note(`low:${v}`)} />
      </div>
      <div style={fixed(40, 100, { width: 200 })}>
        <Select aria-label="高处" options={opts} onChange={(v) => note(`high:${v}`)} name="fruit" />
      </div>
    </>
  );
}

function Tiles() {
  const items = (el: Element) => (el.closest("[data-tile]") ? [{ label: "打开", onSelect: () => note("open") }, { label: "删除", onSelect: () => note("delete") }] : []);
  return (
    <div id="grid" style={{ height: 300, overflow: "auto" }}>
      <ContextMenu items={items} onOpenChange={(o) => note(`ctx:${o}`)}>
        <div style={{ height: 900 }}>
          <button data-tile id="tile" style={{ width: 160, height: 90, margin: 40 }} onClick={() => note("tile click")}>
            片子
          </button>
          <input id="field" defaultValue="文字" />
        </div>
      </ContextMenu>
    </div>
  );
}

function Controls() {
  const [on, setOn] = useState(false);
  const [open, setOpen] = useState(false);
  return (
    <>
      <IconButton id="icb" icon={[["path", { d: "M5 12h14" }]]} label="减少" pressed={on} onClick={() => setOn(!on)} />
      <IconButtonTip id="icbt" icon={<i />} label="更多" />
      <Switch id="sw" label="开关" description="说明" checked={on} onChange={(e) => setOn(e.target.checked)} />
      <span style={{ display: "inline-block", marginLeft: 40 }}>
        <button id="pop-anchor" onClick={() => setOpen(!open)}>
          弹出
        </button>
        <Popover open={open} onClose={() => setOpen(false)} title="弹层">
          <button id="pop-inner">里面</button>
        </Popover>
      </span>
      <button id="after">之后</button>
    </>
  );
}

// The display pieces; the test changes their inputs through `window.setPieces`.
function Pieces() {
  const [v, set] = useState({ key: "a", open: false });
  (window as unknown as { setPieces: typeof set }).setPieces = set;
  return (
    <>
      <ShimmerText text="正在读取…" duration={3} />
      <StepList
        steps={[
          { label: "下载", s: "done", fresh: true },
          { label: "转换", sub: "第二行", s: "now", trail: <b id="trail">1/2</b> },
          { label: "整理", s: "todo" },
          { label: "上传", s: "err" },
        ]}
      />
      <div id="block">
        <BlockSwap swapKey={v.key}>
          <p>块{v.key}</p>
        </BlockSwap>
      </div>
      <span id="inline">
        <InlineSwap swapKey={v.key}>字{v.key}</InlineSwap>
      </span>
      <div id="fold">
        <Collapsible open={v.open}>
          <p style={{ margin: 0, height: 100 }}>展开的内容</p>
        </Collapsible>
      </div>
    </>
  );
}

const SCENES: Record<string, (arg?: string) => ReactNode> = {
  tips: () => <Tips />,
  "tip-in-dialog": () => <TipInDialog />,
  confirm: () => <Confirm />,
  nested: () => <Nested />,
  menu: () => <Menu />,
  selects: (v) => <Selects value={v} />,
  tiles: () => <Tiles />,
  controls: () => <Controls />,
  pieces: () => <Pieces />,
};

export function layerScene(name: string, arg?: string): ReactNode | undefined {
  const make = SCENES[name];
  if (!make) return undefined;
  (window as unknown as { seen: Seen }).seen = { events: [] };
  return <div key={`${name}-${Math.random()}`}>{make(arg)}</div>;
}

export const layerState = { scrollLocks };
