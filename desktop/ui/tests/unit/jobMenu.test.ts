// The entries of a job's "more" menu by its state.
import { describe, expect, it } from "vitest";
import { jobView } from "../../src/jobs";
import { jobMenu } from "../../src/pages/downloads/menus";
import type { Job } from "../../src/store";

const job = (more: Record<string, unknown>): Job => ({ id: 1, title: "片子", url: "https://e.com/v", state: "run", phase: "dl", pri: 1, ...more });
const labels = (j: Job) => jobMenu(j, jobView(j), () => {}).map((g) => g.map((e) => e.label + (e.danger ? "!" : "")));

describe("job menu", () => {
  it.each([
    [{ state: "done", assetId: 3, path: "/a/b.mp4" }, [["在文件管理器中显示", "在素材库查看", "生成字幕"], ["复制链接", "在浏览器里打开"], ["从列表里移除"]]],
    [{ state: "done" }, [["在文件管理器中显示"], ["复制链接", "在浏览器里打开"], ["从列表里移除"]]],
    [{ state: "failed" }, [["重试", "复制错误信息"], ["复制链接", "在浏览器里打开"], ["移除!"]]],
    [{ state: "pause", choose: true }, [["复制链接", "在浏览器里打开"], ["移除!"]]],
    [{ rec: { since: 1 } }, [["停止并保存"], ["复制链接", "在浏览器里打开"], ["取消录制!"]]],
    [{ rec: { since: 1, stopping: true }, phase: "merge" }, [["复制链接", "在浏览器里打开"], ["取消录制!"]]],
    [{ state: "queue" }, [["马上开始", "往前排", "往后排"], ["复制链接", "在浏览器里打开"], ["取消下载!"]]],
    [{ state: "queue", boost: true }, [["往前排", "往后排"], ["复制链接", "在浏览器里打开"], ["取消下载!"]]],
    [{}, [["往前排", "往后排"], ["复制链接", "在浏览器里打开"], ["取消下载!"]]],
  ])("%o", (fields, want) => {
    expect(labels(job(fields))).toEqual(want);
  });
});
