// The preview stage: the renderer page's stage elements, classes and inline styles for one
// frame's view, on a 1920 x 1080 canvas scaled to the width of its 16:9 box.
import { CALLOUT_ARROW_URL, STAGE_CSS, stageLang, stageVars } from "@page/stage.js";
import { useEffect, useRef, useState } from "preact/hooks";
import type { TemplateTokens } from "../types";
import type { StageLayerView, StageView } from "./project";

const WIDTH = 1920;
const HEIGHT = 1080;
const adopted = new WeakSet<Document>();

// Installs STAGE_CSS once as a constructed style sheet of the document; false when the
// document cannot adopt style sheets (the stage then carries its own style element).
export function installStageCss(doc: Document): boolean {
  if (adopted.has(doc)) return true;
  const Sheet = doc.defaultView?.CSSStyleSheet;
  if (!Sheet || !("adoptedStyleSheets" in doc) || typeof Sheet.prototype.replaceSync !== "function") return false;
  try {
    const sheet = new Sheet();
    sheet.replaceSync(STAGE_CSS);
    doc.adoptedStyleSheets = [...doc.adoptedStyleSheets, sheet];
  } catch {
    return false;
  }
  adopted.add(doc);
  return true;
}

// The nonce the page's own style element carries, for a style element added later.
export function pageNonce(doc: Document): string | undefined {
  const holder = doc.querySelector<HTMLElement>("style[nonce], script[nonce]");
  return holder?.nonce || holder?.getAttribute("nonce") || undefined;
}

type Style = Record<string, string>;

function Layer({ view, image }: { view: StageLayerView; image: string | undefined }) {
  const hl = view.highlight;
  const hlStyle: Style | null = hl
    ? {
        display: "block", left: hl.left, top: hl.top, width: hl.width, height: hl.height, opacity: hl.opacity,
        "--tvrl-hl-progress": hl.progress, ...hl.vars,
      }
    : null;
  return (
    <div class="tvrl-layer" style={{ display: "block", opacity: view.opacity, transform: view.layerTransform, clipPath: view.clip }}>
      <div class="tvrl-content">
        <div class="tvrl-cam" style={{ transform: view.camTransform }}>
          {image ? (
            <img class="tvrl-image" alt="" src={image} decoding="async" />
          ) : (
            <div class="tvrl-image tvrl-image-missing" style={{ background: "#8a8f99" }} />
          )}
          {hl && hlStyle && <div class="tvrl-hl" data-style={hl.style} style={hlStyle} />}
          {(hl?.masks ?? []).map((mask, i) => (
            <div key={i} class="tvrl-spot" style={{ display: "block", left: mask.left, top: mask.top, width: mask.width, height: mask.height, borderRadius: mask.borderRadius, clipPath: mask.clipPath }} />
          ))}
        </div>
        {view.callout && (
          <svg class="tvrl-callout" viewBox={`0 0 ${WIDTH} ${HEIGHT}`} aria-hidden="true" style={{ display: "block" }}>
            <g class="tvrl-callout-arrow" transform={view.callout.transform} opacity={view.callout.opacity}>
              <image class="tvrl-callout-image" x="-260" y="-110" width="280" height="220" href={CALLOUT_ARROW_URL} />
            </g>
          </svg>
        )}
      </div>
    </div>
  );
}

export interface StageProps {
  view: StageView;
  lang: string;
  subtitles: boolean;
  tokens: TemplateTokens;
  // The image of a layer's slide index, or undefined for the grey panel.
  imageOf: (slideIndex: number) => string | undefined;
}

// The stage element itself, as the renderer page builds it.
export function StageCanvas({ view, lang, subtitles, tokens, imageOf }: StageProps) {
  const [adoptedHere] = useState(() => installStageCss(document));
  const vars = stageVars(tokens, subtitles) as Style;
  return (
    <div class="tvrl-stage" lang={stageLang(lang)} data-subtitles={subtitles ? "on" : "off"} style={vars}>
      {!adoptedHere && <style nonce={pageNonce(document)}>{STAGE_CSS}</style>}
      {view.backdrop !== null && <div class="tvrl-backdrop" style={{ display: "block", background: view.backdrop }} />}
      {view.layers.map((layer, i) => (
        <Layer key={`${i}:${layer.slideIndex}`} view={layer} image={imageOf(layer.slideIndex)} />
      ))}
      {view.subtitle !== null && (
        <div class="tvrl-sub" style={{ display: "block" }}>
          <span class="tvrl-sub-box">{view.subtitle}</span>
        </div>
      )}
    </div>
  );
}

// The 16:9 box whose scale follows its measured width, inside a box it fits in (width and height).
export function Stage(props: StageProps & { label?: string }) {
  const box = useRef<HTMLDivElement>(null);
  const [scale, setScale] = useState(0.5);
  useEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const measure = () => {
      const width = el.getBoundingClientRect().width;
      if (width > 0) setScale(width / WIDTH);
    };
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    measure();
    return () => observer.disconnect();
  }, []);
  const canvas: Record<string, string> = { width: `${WIDTH}px`, height: `${HEIGHT}px`, transform: `scale(${scale})`, transformOrigin: "0 0" };
  return (
    <div class="preview-stage-box">
      <div class="preview-stage" ref={box} aria-label={props.label} role={props.label ? "img" : undefined}>
        <div class="preview-canvas" style={canvas}>
          <StageCanvas {...props} />
        </div>
      </div>
    </div>
  );
}
