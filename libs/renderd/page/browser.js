// The renderer page's start-up and render entry: reads the job, installs the
// stage, waits for the fonts, and paints frames for the capture workers
// through window.renderAt. The only page module that touches the DOM.
import { frameIndexAt, prepareProject, projectFrameAt, projectKeysAt } from "./project.js";
import { CALLOUT_ARROW_URL, STAGE_CSS, elementSheets, projectStageView, sheetImage, stageLang, stageVars } from "./stage.js";
import { parseJobSlides } from "./timeline.js";

const LAYER_IDS = ["layer-0", "layer-1"];
const SPOT_COUNT = 1;
const preloads = new Map();

// Loads and decodes an image once per URL; never rejects, so a broken image
// is painted as broken instead of stopping the page.
function preload(url) {
  if (!preloads.has(url)) {
    const loading = new Promise((resolve) => {
      const image = new Image();
      image.onload = () => resolve(image);
      image.onerror = () => resolve(image);
      image.src = url;
    }).then((image) => image.decode().catch(() => {}));
    preloads.set(url, loading);
  }
  return preloads.get(url);
}

function pageElement(id) {
  const element = document.getElementById(id);
  if (!element) throw new Error("missing element " + id);
  return element;
}

function layerElements(id) {
  const root = document.getElementById(id);
  const find = (selector) => (root ? root.querySelector(selector) : null);
  const set = {
    root,
    cam: find(".tvrl-cam"),
    image: find(".tvrl-image"),
    hl: find(".tvrl-hl"),
    callout: find(".tvrl-callout"),
    arrow: find(".tvrl-callout-arrow"),
    arrowImage: find(".tvrl-callout-image"),
    spots: root ? Array.from(root.querySelectorAll(".tvrl-spot")) : [],
    url: "",
    parts: null,
    sheets: null,
  };
  const complete = root && set.cam && set.hl && set.arrowImage
    && set.image instanceof HTMLImageElement
    && set.callout instanceof SVGSVGElement
    && set.arrow instanceof SVGGElement
    && set.spots.length === SPOT_COUNT;
  if (!complete) throw new Error("incomplete layer " + id);
  return set;
}

function installStage(job) {
  const style = document.createElement("style");
  style.textContent = STAGE_CSS;
  document.head.appendChild(style);
  const stage = pageElement("stage");
  for (const [name, value] of Object.entries(stageVars(job.template, job.subtitles))) {
    stage.style.setProperty(name, value);
  }
  stage.setAttribute("data-subtitles", job.subtitles ? "on" : "off");
  stage.lang = stageLang(job.lang);
  for (const image of document.querySelectorAll(".tvrl-callout-image")) {
    image.setAttribute("href", CALLOUT_ARROW_URL);
  }
}

// Sets an image's source and waits until it is decoded; nothing for an unchanged source.
async function showImage(image, url) {
  if (image.getAttribute("src") === url) return;
  image.src = url;
  await preload(url);
  await image.decode().catch(() => {});
}

// One sheet: its image with the visible parts of the slide image over it
// (clips null: the image alone). The part images are made on first use.
async function paintParts(set, { url, clips }) {
  if (url !== set.url) {
    set.url = url;
    set.image.src = url;
    await preload(url);
    await set.image.decode().catch(() => {});
  }
  if (!clips && !set.parts) return;
  if (!set.parts) {
    set.parts = document.createElement("div");
    set.image.after(set.parts);
  }
  set.parts.style.display = clips ? "block" : "none";
  if (!clips) return;
  while (set.parts.children.length < clips.length) {
    const image = document.createElement("img");
    image.className = "tvrl-image";
    image.alt = "";
    set.parts.appendChild(image);
  }
  const images = Array.from(set.parts.children);
  for (let i = 0; i < images.length; i++) {
    const image = images[i];
    if (i >= clips.length) {
      image.style.display = "none";
      continue;
    }
    await showImage(image, set.partsUrl);
    image.style.display = "block";
    image.style.clipPath = clips[i];
  }
}

// The sheets of a slide in this state: the first painted in the layer's own
// image, each further one (an element fading in or out) above it.
function slideSheets(slide, state) {
  return slide && slide.baseUrl
    ? elementSheets(slide.actions, state.visibleElements, state.fadingElements)
    : [{ hidden: [], opacity: 1 }];
}

// Every image the frame paints, so that they load and decode side by side.
function frameImageUrls(job, view, frame) {
  const urls = [];
  view.layers.forEach((layer, i) => {
    const slide = layer ? job.slides[layer.slideIndex] : null;
    if (!slide) return;
    for (const sheet of slideSheets(slide, frame.layers[i] ? frame.layers[i].state : null)) {
      const { url, clips } = sheetImage(slide, sheet.hidden);
      urls.push(url);
      if (clips) urls.push(slide.imageUrl);
    }
  });
  return urls;
}

// The slide's sheets, each further one in a sheet of its own made on first use.
async function paintSheets(set, slide, state) {
  const sheets = slideSheets(slide, state);
  set.partsUrl = slide ? slide.imageUrl : "";
  await paintParts(set, slide ? sheetImage(slide, sheets[0].hidden) : { url: "", clips: null });
  if (sheets.length === 1 && !set.sheets) return;
  if (!set.sheets) {
    set.sheets = [];
    set.overlays = document.createElement("div");
    (set.parts ?? set.image).after(set.overlays);
  }
  while (set.sheets.length < sheets.length - 1) {
    const root = document.createElement("div");
    root.className = "tvrl-sheet";
    const image = document.createElement("img");
    image.className = "tvrl-image";
    image.alt = "";
    root.appendChild(image);
    set.overlays.appendChild(root);
    set.sheets.push({ root, image, url: "", parts: null, partsUrl: "" });
  }
  for (let i = 0; i < set.sheets.length; i++) {
    const sheet = set.sheets[i];
    const wanted = sheets[i + 1];
    if (!wanted) {
      sheet.root.style.display = "none";
      continue;
    }
    sheet.partsUrl = slide.imageUrl;
    await paintParts(sheet, sheetImage(slide, wanted.hidden));
    sheet.root.style.display = "block";
    sheet.root.style.opacity = wanted.opacity.toFixed(4);
  }
}

async function paintLayer(set, view, job, state) {
  if (!view) {
    set.root.style.display = "none";
    return;
  }
  await paintSheets(set, job.slides[view.slideIndex], state);
  const root = set.root.style;
  root.display = "block";
  root.opacity = view.opacity;
  root.transform = view.layerTransform;
  root.clipPath = view.clip;
  set.cam.style.transform = view.camTransform;

  const hl = view.highlight;
  const masks = hl ? hl.masks : [];
  if (!hl) {
    set.hl.style.display = "none";
  } else {
    const box = set.hl.style;
    box.display = "block";
    box.left = hl.left;
    box.top = hl.top;
    box.width = hl.width;
    box.height = hl.height;
    box.opacity = hl.opacity;
    set.hl.setAttribute("data-style", hl.style);
    box.setProperty("--tvrl-hl-progress", hl.progress);
    for (const [name, value] of Object.entries(hl.vars)) box.setProperty(name, value);
  }
  set.spots.forEach((spot, i) => {
    const mask = masks[i];
    if (!mask) {
      spot.style.display = "none";
      return;
    }
    spot.style.display = "block";
    spot.style.left = mask.left;
    spot.style.top = mask.top;
    spot.style.width = mask.width;
    spot.style.height = mask.height;
    spot.style.borderRadius = mask.borderRadius;
    spot.style.clipPath = mask.clipPath;
  });

  if (!view.callout) {
    set.callout.style.display = "none";
  } else {
    set.callout.style.display = "block";
    set.arrow.setAttribute("transform", view.callout.transform);
    set.arrow.setAttribute("opacity", view.callout.opacity);
  }
}

function startRenderer() {
  const job = window.__TVRL_JOB__;
  if (!job) throw new Error("render job missing");
  const table = prepareProject(parseJobSlides(job), job.subtitles);
  installStage(job);
  const layers = LAYER_IDS.map(layerElements);
  const backdrop = pageElement("backdrop");
  const subtitle = pageElement("subtitle");
  const subtitleBox = pageElement("subtitle-box");
  let paintedKey = "";

  window.renderAt = async (tMs) => {
    const frame = projectFrameAt(table, frameIndexAt(table, tMs));
    if (frame.key === paintedKey) return paintedKey;
    const view = projectStageView(frame, job.subtitles);
    await Promise.all(frameImageUrls(job, view, frame).map(preload));
    backdrop.style.display = view.backdrop === null ? "none" : "block";
    backdrop.style.background = view.backdrop ?? "";
    for (let i = 0; i < layers.length; i++) {
      const state = frame.layers[i] ? frame.layers[i].state : null;
      await paintLayer(layers[i], view.layers[i], job, state);
    }
    subtitle.style.display = view.subtitle === null ? "none" : "block";
    subtitleBox.textContent = view.subtitle ?? "";
    paintedKey = frame.key;
    return paintedKey;
  };
  // The keys of the frames at these times, without painting: the capture
  // knows from them which frames need a screenshot.
  window.renderKeys = (times) => projectKeysAt(table, times);

  // Ready once the fonts and the callout arrow are in; a slide's images are
  // loaded by the first frame that paints them, so no frame is painted here.
  let markReady = () => {};
  const readiness = new Promise((resolve) => {
    markReady = resolve;
  });
  // true once the page is ready, false when ms pass first.
  window.__whenReady = (ms) =>
    Promise.race([readiness, new Promise((resolve) => setTimeout(() => resolve(false), ms))]);
  (async () => {
    await preload(CALLOUT_ARROW_URL);
    if (document.fonts) await document.fonts.ready;
    window.__ready = true;
    markReady(true);
  })();
}

startRenderer();
