/// <reference types="vitest/config" />
// The web build: one page, one script (everything but the translation tables, which load per
// language), one stylesheet, the two Latin fonts, the mark and the four stills, under assets/
// with a content hash in every name. Nothing is inlined: the page's policy admits no inline
// script.
import { readFileSync, readdirSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vite";

const here = dirname(fileURLToPath(import.meta.url));

// The stills travel with the build for the pages that show sample artwork.
function stills(): Plugin {
  const dir = join(here, "src/art");
  return {
    name: "klipso-stills",
    apply: "build",
    generateBundle() {
      for (const name of readdirSync(dir).filter((f) => f.endsWith(".svg")).sort())
        this.emitFile({ type: "asset", name, source: readFileSync(join(dir, name)) });
    },
  };
}

function assetName(name: string | undefined): string {
  const file = basename(name ?? "");
  if (file.endsWith(".css")) return "assets/index-[hash][extname]";
  // The fonts' own file names carry their weight axis and style; the build names them by face.
  if (file.startsWith("geist-mono-latin")) return "assets/geist-mono-latin-[hash][extname]";
  if (file.startsWith("geist-latin")) return "assets/geist-latin-[hash][extname]";
  return "assets/[name]-[hash][extname]";
}

// The public listing of the desktop program's releases, which the release notes link to.
const releases = process.env.KLIPSO_RELEASES || "https://github.com/klipso-app/klipso/releases";

export default defineConfig({
  plugins: [react(), stills()],
  base: "/",
  define: { __KLIPSO_RELEASES__: JSON.stringify(releases) },
  build: {
    outDir: process.env.KLIPSO_UI_OUT || "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    cssCodeSplit: false,
    target: "es2022",
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: (info) => assetName(info.names?.[0] ?? info.name),
      },
    },
  },
  test: {
    include: ["tests/**/*.test.ts", "tests/**/*.test.tsx"],
    testTimeout: 60_000,
    hookTimeout: 120_000,
    // A page answers late on a loaded machine: polled expectations wait as long as the harness's own.
    expect: { poll: { timeout: 20_000, interval: 100 } },
  },
});
