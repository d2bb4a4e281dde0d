// The desktop's commands as the page may call them: each command's name with its arguments and
// its answer, in the groups of the desktop's own table, and one typed wrapper per command. A
// misspelt command or a wrong argument is a compile error here rather than a refusal at run
// time. An argument marked optional may also be sent as null; the desktop reads both as absent.
// A test reads this map beside the desktop's table, so a command renamed or an argument changed
// on one side alone fails it.
//
// Adding a command: its row in `Commands`, then its wrapper below, beside its group's.
import type * as R from "./records";
import { send } from "./shell";

type None = Record<string, never>;

export type Commands = {
  // queue and jobs
  add_job: { args: { req: R.AddRequest }; answer: R.Job };
  job_action: { args: { id: number; action: R.JobAction }; answer: null };
  pause_all: { args: None; answer: null };
  resume_all: { args: None; answer: null };
  set_variant: { args: { id: number; idx: number }; answer: null };
  choose_entries: { args: { id: number; ids: string[] }; answer: R.Job[] };
  take_sniffed: { args: { url: string }; answer: null };
  task_cancel: { args: { id: number }; answer: boolean };
  // library items and saved sites
  library_query: { args: { q: R.LibraryQuery }; answer: R.LibraryPage };
  library_get: { args: { id: number }; answer: R.Asset | null };
  library_count: { args: None; answer: number };
  library_tags: { args: { id: number; add?: string | null; remove?: string | null }; answer: string[] };
  library_remove: { args: { id: number }; answer: null };
  library_trash: { args: { id: number }; answer: null };
  library_find_url: { args: { url: string }; answer: R.LibraryMatch | null };
  library_import: { args: { paths: string[] }; answer: R.ImportAnswer };
  library_cues: { args: { id: number; lang?: string | null }; answer: R.Cues };
  library_cues_search: { args: { q: string; per?: number | null; kind?: string | null }; answer: R.CueSearch };
  site_open: { args: { id: number }; answer: string };
  site_open_project: { args: { id: number }; answer: string };
  site_snapshot: { args: { id: number }; answer: string | null };
  site_project_dir: { args: { id: number }; answer: string | null };
  copy_files: { args: { ids: number[] }; answer: number };
  library_frames: { args: { id: number; n?: number | null }; answer: string[] };
  library_waveform: { args: { id: number; n?: number | null }; answer: number[] };
  subtitle_tracks: { args: { id: number; refresh?: boolean | null }; answer: R.Tracks };
  // categories
  library_categories: { args: None; answer: R.Categories };
  category_save: { args: { id?: number | null; name: string; desc?: string | null }; answer: number };
  category_delete: { args: { id: number }; answer: null };
  category_merge: { args: { from: number; into: number }; answer: null };
  category_reorder: { args: { ids: number[] }; answer: null };
  asset_set_category: { args: { ids: number[]; cat?: number | null }; answer: null };
  ai_tags_clear: { args: None; answer: number };
  categorize_estimate: { args: None; answer: R.FilingEstimate };
  categorize_propose: { args: None; answer: R.Proposal };
  categorize_apply: { args: { edits: R.Edit[] }; answer: R.Filed };
  categorize_discard: { args: None; answer: null };
  categorize_rest: { args: None; answer: R.Filed };
  // media tasks and tools
  task_trim: { args: { id: number; opts: R.TrimOpts }; answer: R.Trimmed };
  task_convert: { args: { id: number; format: string; height?: number | null; quality?: string | null }; answer: R.Made };
  task_subtitle: { args: { id: number; opts: R.SubOpts; burn: boolean }; answer: R.Subtitled };
  task_concat: { args: { ids: number[] }; answer: R.Made };
  task_cut_lines: { args: { lines: R.CutLine[] }; answer: R.Made };
  library_share: { args: { id: number }; answer: R.Shared };
  install_whisper: { args: { model?: string | null }; answer: R.WhisperSetup };
  engine_update: { args: { force?: boolean | null }; answer: R.EngineReport };
  engine_status: { args: None; answer: R.EngineStatus };
  deps_status: { args: None; answer: unknown[] };
  llm_test: { args: None; answer: R.ModelTest };
  preset_trial: { args: { preset: R.Preset; assetId?: number | null }; answer: R.PresetTrialStart };
  // subscriptions
  subs_list: { args: None; answer: R.SubsView };
  sub_add: { args: { url: string; mode?: string | null; fmt?: string | null }; answer: R.SubsView };
  sub_check: { args: { id?: number | null }; answer: R.SubsView };
  sub_update: { args: { id: number; mode?: string | null; fmt?: string | null }; answer: R.SubsView };
  sub_item: { args: { id: number; act: string }; answer: R.SubsView };
  sub_remove: { args: { id: number }; answer: R.SubsView };
  // settings, presets and dialogs
  set_settings: { args: { patch: R.Settings }; answer: R.Settings };
  set_presets: { args: { presets: R.Preset[] }; answer: null };
  preset_check: { args: { preset: R.Preset }; answer: boolean[] };
  choose_save_dir: { args: None; answer: string | null };
  save_dir_label: { args: None; answer: string };
  pick_audio_file: { args: None; answer: string | null };
  pick_folder: { args: { title?: string | null }; answer: string | null };
  proxy_status: { args: None; answer: R.ProxyStatus };
  // AI assistants
  agent_info: { args: None; answer: R.AgentInfo };
  mcp_status: { args: None; answer: R.McpStatus };
  mcp_config_plan: { args: { client: string }; answer: R.Plan };
  mcp_config_write: { args: { client: string }; answer: R.Written };
  export_skill: { args: None; answer: string | null };
  // browser extension
  extension_status: { args: None; answer: R.ExtStatus };
  extension_register: { args: None; answer: R.Host };
  extension_test: { args: None; answer: R.TestResult };
  extension_path: { args: None; answer: string };
  extension_install_help: { args: { browser?: string | null }; answer: null };
  // phone server
  remote_status: { args: None; answer: R.RemoteStatus };
  remote_enable: { args: { on: boolean }; answer: R.RemoteStatus };
  remote_pairing: { args: { refresh?: boolean | null }; answer: R.Offer };
  remote_revoke: { args: { id: string }; answer: R.RemoteStatus };
  // window, clipboard, links and files
  boot: { args: None; answer: R.BootAnswer };
  page_painted: { args: None; answer: null };
  window_ctl: { args: { action: "min" | "max" | "close" }; answer: null };
  js_log: { args: { level: string; msg: string }; answer: null };
  clip_check: { args: None; answer: null };
  read_clipboard: { args: None; answer: string };
  copy_text: { args: { text: string }; answer: null };
  drag_link: { args: None; answer: string | null };
  open_url: { args: { url: string }; answer: null };
  open_path: { args: { path: string }; answer: null };
  reveal: { args: { path?: string | null }; answer: null };
  media_src: { args: { path: string }; answer: string };
  // sign-in
  login_open: { args: { url?: string | null; site?: string | null; jobId?: number | null; kind?: string | null }; answer: R.LoginOpened };
  login_done: { args: None; answer: null };
  login_close: { args: { jobId?: number | null }; answer: null };
  login_cancel: { args: None; answer: null };
  login_sites: { args: None; answer: R.SiteRow[] };
  login_logout: { args: { site: string }; answer: R.LoggedOut };
  login_browser: { args: { on: boolean }; answer: null };
  login_bar_state: { args: None; answer: R.BarState | null };
  login_show_extension: { args: None; answer: null };
  // self-update
  app_update_status: { args: None; answer: R.UpdateStatus };
  app_update_check: { args: None; answer: R.UpdateStatus };
  app_update_download: { args: None; answer: R.UpdateStatus };
  app_update_restart: { args: None; answer: null };
};

export type CommandName = keyof Commands;
export type Answer<K extends CommandName> = Commands[K]["answer"];

export function invoke<K extends CommandName>(name: K, args: Commands[K]["args"]): Promise<Answer<K>> {
  return send(name, args) as Promise<Answer<K>>;
}

// ---- queue and jobs ----

export const addJob = (req: R.AddRequest) => invoke("add_job", { req });
export const jobAction = (id: number, action: R.JobAction) => invoke("job_action", { id, action });
export const pauseAll = () => invoke("pause_all", {});
export const resumeAll = () => invoke("resume_all", {});
export const setVariant = (id: number, idx: number) => invoke("set_variant", { id, idx });
export const chooseEntries = (id: number, ids: string[]) => invoke("choose_entries", { id, ids });
export const takeSniffed = (url: string) => invoke("take_sniffed", { url });
export const taskCancel = (id: number) => invoke("task_cancel", { id });

// ---- library items and saved sites ----

export const libraryQuery = (q: R.LibraryQuery) => invoke("library_query", { q });
export const libraryGet = (id: number) => invoke("library_get", { id });
export const libraryCount = () => invoke("library_count", {});
export const libraryTags = (id: number, change: { add: string } | { remove: string }) => invoke("library_tags", { id, ...change });
export const libraryRemove = (id: number) => invoke("library_remove", { id });
export const libraryTrash = (id: number) => invoke("library_trash", { id });
export const libraryFindUrl = (url: string) => invoke("library_find_url", { url });
export const libraryImport = (paths: string[]) => invoke("library_import", { paths });
export const libraryCues = (id: number, lang?: string | null) => invoke("library_cues", { id, lang });
export const libraryCuesSearch = (q: string, per: number, kind: string | null) => invoke("library_cues_search", { q, per, kind });
export const siteOpen = (id: number) => invoke("site_open", { id });
export const siteOpenProject = (id: number) => invoke("site_open_project", { id });
export const siteSnapshot = (id: number) => invoke("site_snapshot", { id });
export const siteProjectDir = (id: number) => invoke("site_project_dir", { id });
export const copyFiles = (ids: number[]) => invoke("copy_files", { ids });
export const libraryFrames = (id: number, n: number) => invoke("library_frames", { id, n });
export const libraryWaveform = (id: number, n: number) => invoke("library_waveform", { id, n });
export const subtitleTracks = (id: number) => invoke("subtitle_tracks", { id });

// ---- categories ----

export const libraryCategories = () => invoke("library_categories", {});
// A new category without `id`; the answer is its id.
export const categorySave = (id: number | null, name: string, desc: string | null) => invoke("category_save", { id, name, desc });
export const categoryDelete = (id: number) => invoke("category_delete", { id });
export const categoryMerge = (from: number, into: number) => invoke("category_merge", { from, into });
export const categoryReorder = (ids: number[]) => invoke("category_reorder", { ids });
// `cat` null takes the items out of every category.
export const assetSetCategory = (ids: number[], cat: number | null) => invoke("asset_set_category", { ids, cat });
export const aiTagsClear = () => invoke("ai_tags_clear", {});
export const categorizeEstimate = () => invoke("categorize_estimate", {});
export const categorizePropose = () => invoke("categorize_propose", {});
export const categorizeApply = (edits: R.Edit[]) => invoke("categorize_apply", { edits });
export const categorizeDiscard = () => invoke("categorize_discard", {});
export const categorizeRest = () => invoke("categorize_rest", {});

// ---- media tasks and tools ----

export const taskTrim = (id: number, opts: R.TrimOpts) => invoke("task_trim", { id, opts });
export const taskConvert = (id: number, format: string, height: number | null, quality: string | null) => invoke("task_convert", { id, format, height, quality });
export const taskSubtitle = (id: number, opts: R.SubOpts, burn: boolean) => invoke("task_subtitle", { id, opts, burn });
export const taskConcat = (ids: number[]) => invoke("task_concat", { ids });
export const taskCutLines = (lines: R.CutLine[]) => invoke("task_cut_lines", { lines });
export const libraryShare = (id: number) => invoke("library_share", { id });
export const installWhisper = (model: string) => invoke("install_whisper", { model });
export const engineUpdate = () => invoke("engine_update", {});
export const engineStatus = () => invoke("engine_status", {});
export const depsStatus = () => invoke("deps_status", {});
export const llmTest = () => invoke("llm_test", {});
export const presetTrial = (preset: R.Preset, assetId: number) => invoke("preset_trial", { preset, assetId });

// ---- subscriptions ----

export const subsList = () => invoke("subs_list", {});
export const subAdd = (url: string, mode: string, fmt: string) => invoke("sub_add", { url, mode, fmt });
export const subCheck = () => invoke("sub_check", {});
export const subUpdate = (id: number, change: { mode: string } | { fmt: string }) => invoke("sub_update", { id, ...change });
export const subItem = (id: number, act: string) => invoke("sub_item", { id, act });
export const subRemove = (id: number) => invoke("sub_remove", { id });

// ---- settings, presets and dialogs ----

export const setSettings = (patch: R.Settings) => invoke("set_settings", { patch });
export const setPresets = (presets: R.Preset[]) => invoke("set_presets", { presets });
export const presetCheck = (preset: R.Preset) => invoke("preset_check", { preset });
export const chooseSaveDir = () => invoke("choose_save_dir", {});
export const saveDirLabel = () => invoke("save_dir_label", {});
export const pickAudioFile = () => invoke("pick_audio_file", {});
export const pickFolder = (title: string) => invoke("pick_folder", { title });
export const proxyStatus = () => invoke("proxy_status", {});

// ---- AI assistants ----

export const agentInfo = () => invoke("agent_info", {});
export const mcpStatus = () => invoke("mcp_status", {});
export const mcpConfigPlan = (client: string) => invoke("mcp_config_plan", { client });
export const mcpConfigWrite = (client: string) => invoke("mcp_config_write", { client });
export const exportSkill = () => invoke("export_skill", {});

// ---- browser extension ----

export const extensionStatus = () => invoke("extension_status", {});
export const extensionRegister = () => invoke("extension_register", {});
export const extensionTest = () => invoke("extension_test", {});
export const extensionPath = () => invoke("extension_path", {});
export const extensionInstallHelp = (browser?: string) => invoke("extension_install_help", { browser });

// ---- phone server ----

export const remoteStatus = () => invoke("remote_status", {});
export const remoteEnable = (on: boolean) => invoke("remote_enable", { on });
export const remotePairing = (refresh: boolean) => invoke("remote_pairing", { refresh });
export const remoteRevoke = (id: string) => invoke("remote_revoke", { id });

// ---- window, clipboard, links and files ----

export const boot = () => invoke("boot", {});
export const pagePainted = () => invoke("page_painted", {});
export const windowCtl = (action: "min" | "max" | "close") => invoke("window_ctl", { action });
export const jsLog = (level: string, msg: string) => invoke("js_log", { level, msg });
export const clipCheck = () => invoke("clip_check", {});
export const readClipboard = () => invoke("read_clipboard", {});
export const copyText = (text: string) => invoke("copy_text", { text });
export const dragLink = () => invoke("drag_link", {});
export const openUrl = (url: string) => invoke("open_url", { url });
export const openPath = (path: string) => invoke("open_path", { path });
export const reveal = (path: string) => invoke("reveal", { path });
export const mediaSrc = (path: string) => invoke("media_src", { path });

// ---- sign-in ----

// For a job's link, a site's own sign-in page, or a check the site asks for (`kind` "verify").
export const loginOpen = (target: { url: string; jobId?: number } | { site: string }, kind: "login" | "verify") => invoke("login_open", { ...target, kind });
export const loginDone = () => invoke("login_done", {});
export const loginClose = (jobId: number) => invoke("login_close", { jobId });
export const loginCancel = () => invoke("login_cancel", {});
export const loginSites = () => invoke("login_sites", {});
export const loginLogout = (site: string) => invoke("login_logout", { site });
export const loginBrowser = (on: boolean) => invoke("login_browser", { on });
export const loginBarState = () => invoke("login_bar_state", {});
export const loginShowExtension = () => invoke("login_show_extension", {});

// ---- self-update ----

export const appUpdateStatus = () => invoke("app_update_status", {});
export const appUpdateCheck = () => invoke("app_update_check", {});
export const appUpdateDownload = () => invoke("app_update_download", {});
export const appUpdateRestart = () => invoke("app_update_restart", {});
