// The renderer page's start-up and render entry: reads the job, installs the
// stage, preloads the images and fonts, and paints frames for the capture
// workers through window.renderAt. The only page module that touches the DOM.
import { frameIndexAt, prepareProject, projectFrameAt } from "./project.js";
import { CALLOUT_ARROW_URL, STAGE_CSS, partClips, projectStageView, stageLang, stageVars } from "./stage.js";
import { parseJobSlides } from "./timeline.js";

const LAYER_IDS = ["layer-0", "layer-1"];
const SPOT_COUNT = 8;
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

// The slide's base image with the visible parts of the slide image over it,
// or (clips null) the slide image alone. The part images are made on first use.
async function paintParts(set, slide, clips) {
  const url = clips ? slide.baseUrl : slide ? slide.imageUrl : "";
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
    await showImage(image, slide.imageUrl);
    image.style.display = "block";
    image.style.clipPath = clips[i];
  }
}

async function paintLayer(set, view, job, visibleElements) {
  if (!view) {
    set.root.style.display = "none";
    return;
  }
  const slide = job.slides[view.slideIndex];
  const clips = slide && slide.baseUrl ? partClips(slide.parts, slide.actions, visibleElements) : null;
  await paintParts(set, slide, clips);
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
    spot.style.background = mask.background ?? "";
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
    backdrop.style.display = view.backdrop === null ? "none" : "block";
    backdrop.style.background = view.backdrop ?? "";
    for (let i = 0; i < layers.length; i++) {
      const state = frame.layers[i] ? frame.layers[i].state : null;
      await paintLayer(layers[i], view.layers[i], job, state ? state.visibleElements : []);
    }
    subtitle.style.display = view.subtitle === null ? "none" : "block";
    subtitleBox.textContent = view.subtitle ?? "";
    paintedKey = frame.key;
    return paintedKey;
  };

  const urls = job.slides.flatMap((slide) => (slide.baseUrl ? [slide.imageUrl, slide.baseUrl] : [slide.imageUrl]))
    .concat([CALLOUT_ARROW_URL]);
  (async () => {
    await Promise.all(urls.map(preload));
    if (document.fonts) await document.fonts.ready;
    await window.renderAt(0);
    window.__ready = true;
  })();
}

startRenderer();
