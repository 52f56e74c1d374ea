// Slide transition styles: how the outgoing and incoming slide layers are
// drawn at a transition's own progress p in 0..1.
import { consistencyError } from "./contract.js";
import { CANVAS_HEIGHT, CANVAS_WIDTH, easeInOutCubic } from "./core.js";

export const STILL_STYLE = Object.freeze({ opacity: 1, tx: 0, ty: 0, scale: 1, clip: "" });
// Zooms scale the incoming slide from 0.8 and the outgoing one to 1.2.
export const ZOOM_IN_FROM = 0.8;
export const ZOOM_STEP = 0.2;
export const IRIS_RADIUS_PERCENT = 70.72;

function styleWith(changes) {
  return { ...STILL_STYLE, ...changes };
}

function percentage(v) {
  return (v * 100).toFixed(3) + "%";
}

function transitionAxis(param) {
  if (param === "right") return { x: 1, y: 0 };
  if (param === "up") return { x: 0, y: -1 };
  if (param === "down") return { x: 0, y: 1 };
  return { x: -1, y: 0 };
}

// Offset by k canvas sizes along the axis; a negative zero becomes zero.
function shifted(axis, k) {
  const tx = axis.x * CANVAS_WIDTH * k;
  const ty = axis.y * CANVAS_HEIGHT * k;
  return styleWith({ tx: tx === 0 ? 0 : tx, ty: ty === 0 ? 0 : ty });
}

function wipeClip(param, e) {
  const hidden = percentage(1 - e);
  if (param === "right") return "inset(0 " + hidden + " 0 0)";
  if (param === "up") return "inset(" + hidden + " 0 0 0)";
  if (param === "down") return "inset(0 0 " + hidden + " 0)";
  return "inset(0 0 0 " + hidden + ")";
}

function splitClip(param, e) {
  const h = percentage((1 - e) / 2);
  return param === "vertical" ? "inset(" + h + " 0 " + h + " 0)" : "inset(0 " + h + " 0 " + h + ")";
}

// {out, in, inOnTop, backdrop} of a transition {effect, param} at p, or
// throws ContractError (E402) for an effect outside the list.
export function transitionStyles(transition, p) {
  const e = easeInOutCubic(p);
  const param = transition.param;
  const still = STILL_STYLE;
  switch (transition.effect) {
    case "fade_cross":
      return { out: still, in: styleWith({ opacity: e }), inOnTop: true, backdrop: null };
    case "dip":
      return {
        out: styleWith({ opacity: p < 0.5 ? 1 - easeInOutCubic(2 * p) : 0 }),
        in: styleWith({ opacity: p < 0.5 ? 0 : easeInOutCubic(2 * p - 1) }),
        inOnTop: true,
        backdrop: param === "white" ? "#FFFFFF" : "#000000",
      };
    case "push":
      return { out: shifted(transitionAxis(param), e), in: shifted(transitionAxis(param), e - 1), inOnTop: true, backdrop: null };
    case "cover":
      return { out: still, in: shifted(transitionAxis(param), e - 1), inOnTop: true, backdrop: null };
    case "uncover":
      return { out: shifted(transitionAxis(param), e), in: still, inOnTop: false, backdrop: null };
    case "wipe":
      return { out: still, in: styleWith({ clip: wipeClip(param, e) }), inOnTop: true, backdrop: null };
    case "split":
      return { out: still, in: styleWith({ clip: splitClip(param, e) }), inOnTop: true, backdrop: null };
    case "iris":
      return {
        out: still,
        in: styleWith({ clip: "circle(" + (e * IRIS_RADIUS_PERCENT).toFixed(3) + "% at 50% 50%)" }),
        inOnTop: true,
        backdrop: null,
      };
    case "zoom_in":
      return { out: still, in: styleWith({ opacity: e, scale: ZOOM_IN_FROM + ZOOM_STEP * e }), inOnTop: true, backdrop: null };
    case "zoom_out":
      return { out: styleWith({ opacity: 1 - e, scale: 1 + ZOOM_STEP * e }), in: still, inOnTop: false, backdrop: null };
    default:
      throw consistencyError("transition.effect", "unknown effect " + transition.effect);
  }
}

export function styleKey(style) {
  return [style.opacity.toFixed(3), style.tx.toFixed(1), style.ty.toFixed(1), style.scale.toFixed(4), style.clip].join(",");
}
