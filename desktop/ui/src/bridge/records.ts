// The records the desktop's commands take and answer, as the page reads them. They live here, in
// a module that imports nothing, so that the command contract and every page speak of one shape
// without a page and the bridge importing each other. Most fields are optional: the page shows
// what an older or partial answer gives rather than failing on it.

// ---- jobs and the queue ----

export type Job = {
  id: number;
  title: string;
  url: string;
  state: string;
  phase: string;
  pri: number;
  boost?: boolean;
  choose?: boolean;
  got?: number;
  size?: number;
  [key: string]: unknown;
};
// A new job: the link and the choices the page made; `origin` says who asked.
export type AddRequest = { origin: string; [key: string]: unknown };
// What the page does to one job: "stop", "remove", "retry", "boost" and the rest.
export type JobAction = string;
export type Sniffed = { url: string; t?: string; i?: string; m?: string; page_url?: string; page_title?: string; headers?: Record<string, string>; [key: string]: unknown };
export type Task = { id: number | string; [key: string]: unknown };
export type Settings = Record<string, unknown>;

// ---- the library ----

export type Asset = {
  id: number;
  type: string;
  title: string;
  desc?: string;
  url?: string;
  page?: string;
  src?: string;
  path: string;
  fmt?: string;
  durS?: number;
  dur?: string;
  thumb?: string;
  tags?: string[];
  ai_tags?: string[];
  created_at?: number;
  when?: string;
  res?: string;
  size?: string;
  parent_id?: number | null;
  category_id?: number | null;
  exists?: boolean;
};
// A page of the library: `cat` 0 asks for the items in no category.
export type LibraryQuery = { limit?: number; offset?: number; kind?: string; site?: string; days?: number; tags?: string[]; cat?: number; q?: string };
// The items asked for, how many match, how many there are in all, and the sites and tags with
// their counts.
export type LibraryPage = { items?: Asset[]; total?: number; all?: number; sites?: [string, number][]; tags?: [string, number][] };
// An item already in the library for a link.
export type LibraryMatch = { id: number; title: string };
export type ImportAnswer = { added?: { id: number }[] | number[]; existed?: { id: number }[] | number[]; skipped?: number; unreadable?: number; more?: boolean };
export type Cue = { start: number; end: number; text: string };
export type Cues = { lang: string; langs: string[]; cues: Cue[] };
export type CueGroup = { asset: Asset; lines: Cue[]; more: number };
export type CueSearch = { total: number; assets: number; groups: CueGroup[] };
export type Track = { code: string; name: string; auto?: boolean };
export type Tracks = { tracks: Track[]; err?: string; hasAudio: boolean; whisper: boolean; canBurn: boolean };

// ---- categories and filing by AI ----

export type Category = { id: number; name: string; desc?: string; count: number };
export type Categories = { items?: Category[]; none?: number };
export type FilingEstimate = { hasModel?: boolean; host?: string; model?: string; items?: number; covers?: number; speech?: number; tokens?: number; existing?: number; userFiled?: number };
export type PCat = { key: string; name: string; desc?: string; count: number; samples?: { id: number; title: string; thumb?: string }[]; id?: number | null; fixed?: boolean };
export type Proposal = { categories: PCat[]; total: number; none: number };
// The user's change to one proposed category: renamed, merged into another, or dropped.
export type Edit = { key: string; name?: string; into?: string; drop?: boolean };
export type Filed = { categories?: number; filed?: number; none?: number };

// ---- media tasks ----

export type TrimOpts = { start: number; end: number; mute: boolean; precise: boolean; replace_audio: string | null };
export type SubOpts = { source: string; language: string | null; format: string; translate_to: string | null; bilingual: boolean };
export type CutLine = { id: number; start: number; end: number };
// A task's new file and the library item it became.
export type Made = { path?: string; assetId?: number };
export type Trimmed = Made & { keyStart?: number };
export type Subtitled = { path?: string; burned?: boolean; burnedId?: number | null; preview?: [string, string][]; cues?: number };
// The transcript and key frames put on the clipboard, from the folder they were gathered in.
export type Shared = { copied?: boolean; dir?: string; frames?: number; transcript?: string | null };
export type WhisperSetup = { python?: string; model?: string };
export type Preset = { name: string; steps: string[]; agent?: boolean; dir?: string; [key: string]: unknown };
export type PresetTrialStart = { task?: string | number; assetId?: number; title?: string } | string | number;

// ---- tools ----

export type EngineStatus = { version?: string; source?: string; checking?: boolean; latest?: string; lastError?: string; lastCheck?: number; jsRuntime?: { kind?: string } };
export type EngineReport = { result?: string; active?: string; latest?: string; current?: string; message?: string };
export type ModelTest = { ms: number; vision: boolean };
export type SystemProxy = { http?: string | null; https?: string | null; socks?: string | null; pac?: unknown } | null;
export type ProxyStatus = { system?: SystemProxy };

// ---- subscriptions ----

export type Sub = { id: number; title: string; url: string; plat?: string; kind?: string; thumb?: string; mode?: string; fmt?: string; lastCheck?: number; error?: string; fresh?: number };
export type SubItem = { id: number; sub: number; title: string; url: string; thumb?: string; dur?: string; at: number; state: string; jobId?: number; assetId?: number };
export type SubsView = { subs: Sub[]; items: SubItem[]; every?: number; checked?: { n?: number; fresh?: number; failed?: number; error?: string } };

// ---- AI assistants ----

export type AgentInfo = {
  home?: string;
  dirs?: { movies?: string; music?: string; pictures?: string; shares?: string };
  configs?: { claude?: string; cursor?: string };
  mcpCommand?: string;
  skill?: string;
};
export type McpClient = { name: string; connected: boolean };
export type Client = McpClient & { version?: string; lastSeen?: number; lastCall?: number; lastTool?: string; calls?: number };
export type McpStatus = { now?: number; clients?: Client[] };
export type Plan = { path?: string; snippet?: unknown; exists?: boolean; others?: string[]; previous?: unknown; unchanged?: boolean };
export type Written = { unchanged?: boolean; backup?: string };
export type Call = { id: number | string; at?: number; [key: string]: unknown };

// ---- the browser extension ----

export type BrowserStatus = { id: string; name?: string; installed?: boolean; registered?: boolean; manifest?: string };
export type Host = { ok?: boolean; missing?: boolean; exe?: string; wrapper?: string; wrapperOk?: boolean; browsers?: BrowserStatus[] };
export type ExtReport = { connected?: boolean; lastSeen?: number; version?: string; browser?: string; caps?: string[] };
export type ExtStatus = ExtReport & { host?: Host };
export type TestResult = { host?: Host; extension?: ExtReport; reply?: { app?: string; version?: string }; error?: string };

// ---- the phone server ----

export type Device = { id: string; name: string; platform?: string; pairedAt?: number; lastSeen?: number | null; online?: boolean };
export type RemoteStatus = { enabled?: boolean; running?: boolean; port?: number; hosts?: string[]; name?: string; error?: string; devices?: Device[] };
export type Offer = { uri: string; code: string; expiresAt: number; void?: boolean; left?: number };

// ---- sign-in ----

// The sign-in window as opened: for which site, for a sign-in or a check, and its address.
export type LoginOpened = { site?: string; name?: string; kind?: string; waiting?: number; url?: string };
export type LoggedOut = { site?: string; removed?: number };
export type SiteRow = { site: string; name: string; state: string; at?: number | null; gain?: string; note?: string };
export type BarBrowser = { state?: string; name?: string } | null;
export type BarState = {
  kind?: string;
  site?: string;
  name?: string;
  host?: string;
  secure?: boolean;
  waiting?: number;
  lang?: string;
  auto?: boolean;
  browser?: BarBrowser;
};

// ---- the window and self-update ----

export type BootAnswer = {
  systemLang?: string;
  lang?: string;
  settings?: Settings;
  jobs?: Job[];
  sniffed?: Sniffed[];
  presets?: Preset[];
  libraryCount?: number;
  categories?: Category[];
  tools?: unknown[];
  calls?: Call[];
  mcpCommand?: string;
};
export type UpdateError = { step?: string; message?: string; at?: number };
export type UpdateStatus = {
  current?: string;
  state?: string;
  latest?: string | null;
  notes?: string | null;
  progress?: number | null;
  lastCheck?: number | null;
  error?: UpdateError | null;
  blocked?: string | null;
  kind?: string;
  updatedFrom?: string | null;
  installOnQuit?: boolean;
  auto?: boolean;
};
