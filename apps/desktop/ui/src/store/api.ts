// One typed function per command the page sends.
import type { Invoke } from "../transport";
import type {
  AboutView, BackendView, ExportResult, FirstRunView, IrSnapshot, ModelStatusView, Preview, ProjectView,
  ProjectWorkView, TranslationPlan, UpdateInfo, VoiceCatalog,
} from "../types";

type Args = Record<string, unknown>;

export function makeApi(invoke: Invoke) {
  const call = <T>(command: string) => (args: Args = {}) => invoke<T>(command, args);
  return {
    models_status: call<ModelStatusView[]>("models_status"),
    models_download: call<ModelStatusView>("models_download"),
    models_cancel: call<null>("models_cancel"),
    models_first_status: call<FirstRunView>("models_first_status"),
    models_first_run: call<FirstRunView>("models_first_run"),

    project_create: call<ProjectView>("project_create"),
    project_open: call<ProjectView>("project_open"),
    project_close: call<null>("project_close"),
    project_import: call<{ pages: number; warnings?: unknown[] } & Record<string, unknown>>("project_import"),
    project_thumbnails: call<Record<string, string>>("project_thumbnails"),
    project_generate: call<Record<string, unknown>>("project_generate"),
    project_set_subtitles: call<ProjectView>("project_set_subtitles"),
    project_set_template: call<ProjectView>("project_set_template"),
    project_audio_state: call<Record<string, unknown>>("project_audio_state"),
    project_synthesize: call<Record<string, unknown>>("project_synthesize"),
    project_draft: call<Record<string, unknown>>("project_draft"),
    project_save: call<null>("project_save"),
    project_work: call<ProjectWorkView>("project_work"),

    ir_get: call<IrSnapshot>("ir_get"),
    ir_update_story: call<Record<string, unknown>>("ir_update_story"),
    ir_set_transition: call<Record<string, unknown>>("ir_set_transition"),
    ir_update_storyboard: call<Record<string, unknown>>("ir_update_storyboard"),
    ir_validate: call<Record<string, unknown>>("ir_validate"),
    ir_paste_story: call<Record<string, unknown>>("ir_paste_story"),
    ir_preview: call<Preview>("ir_preview"),
    ir_add_language: call<IrSnapshot>("ir_add_language"),
    ir_set_language: call<IrSnapshot>("ir_set_language"),
    ir_remove_language: call<IrSnapshot>("ir_remove_language"),
    ir_translation_plan: call<TranslationPlan>("ir_translation_plan"),
    ir_translate_language: call<IrSnapshot>("ir_translate_language"),
    ir_cancel_translation: call<IrSnapshot>("ir_cancel_translation"),

    voice_catalog: call<VoiceCatalog>("voice_catalog"),
    voice_set: call<Record<string, unknown>>("voice_set"),
    voice_set_all: call<Record<string, unknown>>("voice_set_all"),
    voice_audition: call<Record<string, unknown>>("voice_audition"),

    demo_thumbnails: call<Record<string, string>>("demo_thumbnails"),

    export_render: call<ExportResult>("export_render"),
    export_cancel: call<null>("export_cancel"),

    update_check: call<UpdateInfo>("update_check"),
    update_install: call<null>("update_install"),

    about_view: call<AboutView>("about_view"),

    llm_backend_status: call<BackendView>("llm_backend_status"),
    llm_backend_set: call<BackendView>("llm_backend_set"),

    ui_pick_path: call<string | null>("ui_pick_path"),
    ui_file_exists: call<boolean>("ui_file_exists"),
    ui_environment: call<{ sandboxed: boolean; default_output_dir: string; models_dir?: string | null; file_dialogs?: boolean }>("ui_environment"),
    ui_grant_access: call<boolean>("ui_grant_access"),
    ui_open_path: call<null>("ui_open_path"),
  };
}

export type Api = ReturnType<typeof makeApi>;
