// Stage painting values: the style sheet, the callout arrow image, and the
// exact texts a video frame writes into the stage. The page and the desktop
// preview both paint from these functions.
import { consistencyError } from "./contract.js";
import { CANVAS_HEIGHT, CANVAS_WIDTH, clamp, contentScale } from "./core.js";

export const SPOTLIGHT_COLOR = "rgba(0, 0, 0, 0.45)";
export const SPOTLIGHT_RADIUS = 12;
// How far the spotlight's shadow reaches from its hole: past every edge of the canvas.
export const SPOTLIGHT_SPREAD = 3000;
export const CALLOUT_ARROW_LENGTH = 240;
// Largest offset of the arrow's tail from its tip, per axis.
export const CALLOUT_STEM = 170;
// Kept free for the subtitles at the bottom of the stage.
export const CALLOUT_SUBTITLE_BAND = 190;
export const CALLOUT_MARGIN = 16;
export const HIGHLIGHT_GLOW_ALPHA = 0.75;

const W = CANVAS_WIDTH;
const H = CANVAS_HEIGHT;
const BOX = "position: absolute; left: 0; top: 0; width: " + W + "px; height: " + H + "px;";

export const STAGE_CSS = [
  `.tvrl-stage { position: relative; width: ${W}px; height: ${H}px; overflow: hidden; background: var(--tvrl-background); }`,
  // A layer paints the whole frame, the stage beside and below its slide included, so its
  // opacity fades all of it into the backdrop.
  `.tvrl-layer { ${BOX} transform-origin: 50% 50%; background: var(--tvrl-background); }`,
  `.tvrl-backdrop { ${BOX} display: none; }`,
  `.tvrl-content { ${BOX} transform-origin: top center; transform: scale(var(--tvrl-content-scale, 1)); }`,
  `.tvrl-cam { ${BOX} transform-origin: 0 0; }`,
  `.tvrl-image { ${BOX} display: block; }`,
  `.tvrl-sheet { ${BOX} }`,
  `.tvrl-hl { position: absolute; box-sizing: border-box; border-radius: 12px; pointer-events: none; display: none; }`,
  `.tvrl-hl[data-style="pulse_border_teal"] { border: 6px solid var(--tvrl-hl-color, var(--tvrl-highlight-color)); }`,
  `.tvrl-hl[data-style="glow_amber"] { border: 4px solid var(--tvrl-hl-color, rgba(245, 158, 11, 0.95)); box-shadow: 0 0 48px 14px var(--tvrl-hl-glow, rgba(245, 158, 11, 0.75)); }`,
  `.tvrl-hl[data-style="underline_red"] { display: none !important; }`,
  `.tvrl-hl[data-style="shadow_focus"] { display: none; }`,
  `.tvrl-spot { position: absolute; display: none; box-shadow: 0 0 0 ${SPOTLIGHT_SPREAD}px ${SPOTLIGHT_COLOR}; }`,
  `.tvrl-callout { ${BOX} display: none; overflow: visible; pointer-events: none; }`,
  `.tvrl-callout-arrow, .tvrl-callout-image { pointer-events: none; }`,
  `.tvrl-sub { position: absolute; left: 160px; right: 160px; bottom: 42px; display: none; text-align: center; color: var(--tvrl-caption-color); font: 500 44px/1.35 var(--tvrl-caption-font); }`,
  `.tvrl-sub-box { display: inline-block; white-space: pre-line; background: var(--tvrl-caption-background); padding: 10px 24px; border-radius: 12px; }`,
].join("\n") + "\n";

const ARROW_OUTLINE = "M 18 48 H 125 V 18 Q 125 0 143 9 L 225 71 Q 240 80 240 90 Q 240 100 225 109 L 143 171 Q 125 180 125 162 V 132 H 18 Q 0 132 0 114 V 66 Q 0 48 18 48 Z";
const ARROW_INNER = `<path d="${ARROW_OUTLINE}" transform="translate(120 90) scale(0.93) translate(-120 -90)"`;

// A right-pointing block arrow, 280 x 220, its tip at (260, 110).
export const CALLOUT_ARROW_SVG = [
  `<svg xmlns="http://www.w3.org/2000/svg" width="280" height="220" viewBox="0 0 280 220">`,
  `<defs>`,
  `<linearGradient id="rim" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#ffab52"/><stop offset="0.5" stop-color="#e5530a"/><stop offset="1" stop-color="#8f2102"/></linearGradient>`,
  `<linearGradient id="body" x1="0.18" y1="0" x2="0.7" y2="1"><stop offset="0" stop-color="#ffbe63"/><stop offset="0.25" stop-color="#ff8f1c"/><stop offset="0.6" stop-color="#ff6200"/><stop offset="1" stop-color="#dd3e00"/></linearGradient>`,
  `<linearGradient id="gloss" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#ffffff" stop-opacity="0.52"/><stop offset="0.3" stop-color="#ffffff" stop-opacity="0.1"/><stop offset="0.52" stop-color="#ffffff" stop-opacity="0"/></linearGradient>`,
  `<linearGradient id="shade" x1="0" y1="0" x2="0" y2="1"><stop offset="0.55" stop-color="#6f1800" stop-opacity="0"/><stop offset="1" stop-color="#6f1800" stop-opacity="0.28"/></linearGradient>`,
  `<filter id="blur" x="-30%" y="-30%" width="160%" height="160%"><feGaussianBlur stdDeviation="1.2"/></filter>`,
  `<filter id="shadow" x="-30%" y="-30%" width="160%" height="180%"><feDropShadow dx="0" dy="9" stdDeviation="8" flood-color="#7c2d12" flood-opacity="0.45"/></filter>`,
  `</defs>`,
  `<g transform="translate(20 20)" filter="url(#shadow)">`,
  `<path d="${ARROW_OUTLINE}" fill="url(#rim)"/>`,
  `${ARROW_INNER} fill="url(#body)"/>`,
  `${ARROW_INNER} fill="url(#gloss)"/>`,
  `${ARROW_INNER} fill="url(#shade)"/>`,
  `<path d="M 20 50 H 123 V 20 Q 125 5 140 12 L 222 72" fill="none" stroke="#fff3d0" stroke-opacity="0.55" stroke-width="3" stroke-linecap="round" filter="url(#blur)"/>`,
  `<path d="M 145 20 L 211 72" fill="none" stroke="#fff8e2" stroke-opacity="0.35" stroke-width="7" stroke-linecap="round" filter="url(#blur)"/>`,
  `</g>`,
  `</svg>`,
].join("");

export const CALLOUT_ARROW_URL = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(CALLOUT_ARROW_SVG);

const STAGE_LANGS = { zh: "zh-CN", ja: "ja", en: "en" };

export function stageLang(lang) {
  if (typeof lang !== "string" || !Object.prototype.hasOwnProperty.call(STAGE_LANGS, lang)) {
    throw consistencyError("lang", "expected zh, ja or en");
  }
  return STAGE_LANGS[lang];
}

// The stage's custom properties from the template tokens.
export function stageVars(tokens, subtitles) {
  return {
    "--tvrl-background": tokens.background,
    "--tvrl-caption-background": tokens.captionBackground,
    "--tvrl-caption-color": tokens.captionColor,
    "--tvrl-caption-font": tokens.captionFont,
    "--tvrl-highlight-color": tokens.highlightColor,
    "--tvrl-content-scale": String(contentScale(subtitles)),
  };
}

function px(v) {
  return v.toFixed(2) + "px";
}

function cssTransform(tx, ty, scale) {
  return "translate(" + px(tx) + ", " + px(ty) + ") scale(" + scale.toFixed(5) + ")";
}

const HEX_COLOR = /^#([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})$/;

// The highlight box's colour and glow; null gives two empty values.
export function highlightVars(color) {
  if (color === null || color === undefined) return { "--tvrl-hl-color": "", "--tvrl-hl-glow": "" };
  const match = typeof color === "string" ? HEX_COLOR.exec(color) : null;
  if (!match) throw consistencyError("highlight.color", "expected #RRGGBB");
  const [r, g, b] = match.slice(1).map((hex) => parseInt(hex, 16));
  return {
    "--tvrl-hl-color": color,
    "--tvrl-hl-glow": "rgba(" + r + ", " + g + ", " + b + ", " + HIGHLIGHT_GLOW_ALPHA + ")",
  };
}

// One element dimming everything outside the box: the box itself, its
// corners rounded (when it is at least 2 px wide and high), casts a spread
// shadow that its clip path keeps on the slide's canvas. One shape with one
// hole, so no edge inside the mask is drawn twice.
export function spotlightMasks(bbox) {
  const [x, y, w, h] = bbox;
  const left = clamp(x, 0, 1) * W;
  const top = clamp(y, 0, 1) * H;
  const right = clamp(x + w, 0, 1) * W;
  const bottom = clamp(y + h, 0, 1) * H;
  const radius = Math.min(SPOTLIGHT_RADIUS, (right - left) / 2, (bottom - top) / 2);
  return [{
    left: px(left),
    top: px(top),
    width: px(right - left),
    height: px(bottom - top),
    borderRadius: radius >= 1 ? px(radius) : "0px",
    clipPath: "inset(" + px(-top) + " " + px(right - W) + " " + px(bottom - H) + " " + px(-left) + ")",
  }];
}

// The arrow's transform and opacity: it points at the box corner with the
// most room around it, from outside the box, never into the subtitle band.
export function calloutView(callout, camera) {
  const [bx, by, bw, bh] = callout.bbox;
  const { scale, tx, ty } = camera;
  const X = bx * W * scale + tx;
  const Y = by * H * scale + ty;
  const boxW = bw * W * scale;
  const boxH = bh * H * scale;
  const insetX = Math.min(0.02 * W * scale, boxW * 0.5);
  const insetY = Math.min(0.02 * H * scale, boxH * 0.5);
  const floor = H - CALLOUT_SUBTITLE_BAND;
  const corners = [
    { dx: 1, dy: -1, x: X + boxW - insetX, y: Y + insetY },
    { dx: -1, dy: -1, x: X + insetX, y: Y + insetY },
    { dx: 1, dy: 1, x: X + boxW - insetX, y: Y + boxH - insetY },
    { dx: -1, dy: 1, x: X + insetX, y: Y + boxH - insetY },
  ];
  let best = null;
  for (const corner of corners) {
    const roomX = corner.dx > 0 ? W - CALLOUT_MARGIN - corner.x : corner.x - CALLOUT_MARGIN;
    const roomY = corner.dy > 0 ? floor - corner.y : corner.y - CALLOUT_MARGIN;
    const offsetX = Math.min(CALLOUT_STEM, Math.max(0, roomX));
    const offsetY = Math.min(CALLOUT_STEM, Math.max(0, roomY));
    const reach = Math.hypot(offsetX, offsetY);
    if (best === null || reach > best.reach) best = { corner, offsetX, offsetY, reach };
  }
  const tipX = best.corner.x;
  const tipY = best.corner.y;
  const tailX = tipX + best.corner.dx * best.offsetX;
  const tailY = tipY + best.corner.dy * best.offsetY;
  const angle = Math.atan2(tipY - tailY, tipX - tailX);
  const p = callout.progress;
  const smooth = p * p * (3 - 2 * p);
  const size = Math.max(0.3, Math.min(1, best.reach / CALLOUT_ARROW_LENGTH)) * (0.94 + 0.06 * smooth);
  return {
    transform: "translate(" + tipX.toFixed(2) + " " + tipY.toFixed(2) + ") rotate(" + ((angle * 180) / Math.PI).toFixed(2)
      + ") scale(" + size.toFixed(3) + ")",
    opacity: (0.88 * smooth).toFixed(3),
  };
}

// The slide image's parts painted over the slide's base image (the slide
// drawn without its revealable elements) at a frame: the clip path of each
// element that is visible, in the deck's z-order; null while every element
// is visible, when the slide image alone is painted. A part is a shape id
// and its rectangle [x, y, w, h] in image pixels; an element no action names
// is always visible.
export function partClips(parts, actions, visibleElements) {
  if (!Array.isArray(parts) || parts.length === 0) return null;
  const named = new Set(actions.filter((a) => a.elementSpid != null).map((a) => a.elementSpid));
  const shown = new Set(visibleElements);
  const clips = [];
  let hidden = false;
  for (const part of parts) {
    if (named.has(part.spid) && !shown.has(part.spid)) {
      hidden = true;
      continue;
    }
    const [x, y, w, h] = part.rect;
    clips.push("inset(" + y + "px " + (W - x - w) + "px " + (H - y - h) + "px " + x + "px)");
  }
  return hidden ? clips : null;
}

// The sheets a slide frame paints, bottom first: each the slide with a set
// of its revealable elements left out (`hidden`, ascending shape ids) at an
// opacity. The first sheet, opaque, leaves out every element that is not
// fully visible; each fading element (the most opaque first) adds a sheet
// showing it too, at its opacity.
export function elementSheets(actions, visibleElements, fadingElements = []) {
  const named = [...new Set(actions.filter((a) => a.elementSpid != null).map((a) => a.elementSpid))];
  named.sort((p, q) => p - q);
  const shown = new Set(visibleElements);
  const fading = fadingElements.slice().sort((p, q) => q[1] - p[1] || p[0] - q[0]);
  const hiddenOf = () => named.filter((spid) => !shown.has(spid));
  const sheets = [{ hidden: hiddenOf(), opacity: 1 }];
  for (const [spid, opacity] of fading) {
    shown.add(spid);
    sheets.push({ hidden: hiddenOf(), opacity });
  }
  return sheets;
}

// What paints one sheet of a slide: an image URL and the clip paths of the
// slide image's parts over it (null: the image alone). The slide image when
// nothing is left out; the image drawn for exactly that set (a step) when
// there is one; else the base image with the visible parts cut from the
// slide image; the slide image without a base image.
export function sheetImage(slide, hidden) {
  if (hidden.length === 0 || !slide.baseUrl) return { url: slide.imageUrl, clips: null };
  const key = hidden.join(",");
  for (const step of slide.steps ?? []) {
    if (step.hidden.join(",") === key) return { url: step.url, clips: null };
  }
  const visible = slide.actions.filter((a) => a.elementSpid != null && !hidden.includes(a.elementSpid)).map((a) => a.elementSpid);
  const clips = partClips(slide.parts, slide.actions, visible);
  return clips ? { url: slide.baseUrl, clips } : { url: slide.imageUrl, clips: null };
}

// What one slide frame writes into a layer: the camera transform, the
// highlight box, the callout and the subtitle text.
export function stageView(state, subtitles) {
  const camera = state.camera;
  const box = camera.highlight;
  let highlight = null;
  if (box && state.highlight && box.opacity > 0) {
    const [x, y, w, h] = box.bbox;
    highlight = {
      style: state.highlight,
      left: px(x * W),
      top: px(y * H),
      width: px(w * W),
      height: px(h * H),
      opacity: box.opacity.toFixed(4),
      progress: state.highlightProgress.toFixed(4),
      masks: state.highlight === "shadow_focus" ? spotlightMasks(box.bbox) : [],
      vars: highlightVars(state.highlightColor),
    };
  }
  return {
    camTransform: cssTransform(camera.tx, camera.ty, camera.scale),
    highlight,
    callout: state.callout ? calloutView(state.callout, camera) : null,
    subtitle: subtitles && state.cueLines.length > 0 ? state.cueLines.join("\n") : null,
  };
}

// What a video frame writes into the stage: one view per layer (bottom
// first), the subtitle text and the backdrop colour.
export function projectStageView(frame, subtitles) {
  const layers = frame.layers.map((layer) => {
    const view = stageView(layer.state, false);
    const style = layer.style;
    const moved = style.tx !== 0 || style.ty !== 0 || style.scale !== 1;
    return {
      slideIndex: layer.slideIndex,
      opacity: style.opacity.toFixed(4),
      layerTransform: moved ? cssTransform(style.tx, style.ty, style.scale) : "none",
      clip: style.clip || "none",
      camTransform: view.camTransform,
      highlight: view.highlight,
      callout: view.callout,
    };
  });
  return {
    layers,
    subtitle: subtitles && frame.subtitleLines.length > 0 ? frame.subtitleLines.join("\n") : null,
    backdrop: frame.backdrop,
  };
}
