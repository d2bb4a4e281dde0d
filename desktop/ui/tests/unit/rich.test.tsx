import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { trRich } from "../../src/i18n";

const html = (node: React.ReactNode) => renderToStaticMarkup(<>{node}</>);

describe("trRich", () => {
  it.each([
    ["已选 <b>{n}</b> 项", { n: 3, b: (c: React.ReactNode) => <strong>{c}</strong> }, "已选 <strong>3</strong> 项"],
    ["已选<b>{n}</b>项", { n: 3 }, "已选3项"],
    ["在「<link>浏览器插件</link>」页里", { link: (c: React.ReactNode) => <a href="#x">{c}</a> }, '在「<a href="#x">浏览器插件</a>」页里'],
    ["缺{x}值", {}, "缺{x}值"],
    ["标题：{title}", { title: "<img src=x onerror=alert(1)>" }, "标题：&lt;img src=x onerror=alert(1)&gt;"],
    ["节点{el}后", { el: <i>i</i> }, "节点<i>i</i>后"],
  ])("%s", (key, values, want) => {
    expect(html(trRich(key, values as Record<string, unknown>))).toBe(want);
  });
});
