import { render } from "@testing-library/preact";
import { CALLOUT_ARROW_URL, STAGE_CSS, stageVars } from "@page/stage.js";
import { describe, expect, it } from "vitest";
import type { StageLayerView, StageView } from "../../src/preview/project";
import { installStageCss, StageCanvas } from "../../src/preview/Stage";
import { TOKENS } from "./timelines";

const layer = (over: Partial<StageLayerView> = {}): StageLayerView => ({
  slideIndex: 0, opacity: "1.0000", layerTransform: "none", clip: "none",
  camTransform: "translate(0.00px, 0.00px) scale(1.00000)", highlight: null, callout: null, ...over,
});

const ZOOM_VIEW: StageView = {
  layers: [
    layer({
      camTransform: "translate(-480.00px, -270.00px) scale(1.50000)",
      highlight: {
        style: "shadow_focus", left: "960.00px", top: "432.00px", width: "576.00px", height: "324.00px", opacity: "0.8000",
        progress: "0.5000", vars: { "--tvrl-hl-color": "#ff0000", "--tvrl-hl-glow": "rgba(255, 0, 0, 0.75)" },
        masks: [
          {
            left: "960.00px", top: "432.00px", width: "576.00px", height: "324.00px", borderRadius: "12.00px",
            clipPath: "inset(-432.00px -384.00px -324.00px -960.00px)",
          },
        ],
      },
    }),
  ],
  subtitle: "First line\nSecond line",
  backdrop: null,
};
const CALLOUT_VIEW: StageView = {
  layers: [layer({ callout: { transform: "translate(800.00 400.00) rotate(-45.00) scale(0.950)", opacity: "0.660" } })],
  subtitle: null,
  backdrop: null,
};
const TRANSITION_VIEW: StageView = {
  layers: [
    layer({ slideIndex: 1, opacity: "1.0000", layerTransform: "translate(960.00px, 0.00px) scale(1.00000)" }),
    layer({ slideIndex: 0, opacity: "0.4000", clip: "inset(0px 50.000% 0px 0px)" }),
  ],
  subtitle: null,
  backdrop: "#000000",
};

const images = (i: number) => (i === 0 ? "data:image/png;base64,AAA" : undefined);

function paint(view: StageView, subtitles = true, lang = "en") {
  const ui = render(<StageCanvas view={view} lang={lang} subtitles={subtitles} tokens={TOKENS} imageOf={images} />);
  const stage = ui.container.querySelector<HTMLElement>(".tvrl-stage")!;
  return { ui, stage, layers: [...stage.querySelectorAll<HTMLElement>(":scope > .tvrl-layer")] };
}

describe("stage", () => {
  it("a zoom with a spotlight highlight: camera, highlight box with its variables, masks and subtitles", () => {
    const { stage, layers } = paint(ZOOM_VIEW);
    expect(layers).toHaveLength(1);
    const [root] = layers;
    expect(root.style.opacity).toBe("1");
    expect(root.style.transform).toBe("none");
    expect(root.querySelector<HTMLElement>(".tvrl-content > .tvrl-cam")!.style.transform).toBe("translate(-480.00px, -270.00px) scale(1.50000)");
    const hl = root.querySelector<HTMLElement>(".tvrl-cam > .tvrl-hl")!;
    expect(hl.dataset.style).toBe("shadow_focus");
    expect([hl.style.display, hl.style.left, hl.style.top, hl.style.width, hl.style.height, hl.style.opacity]).toEqual(["block", "960px", "432px", "576px", "324px", "0.8"]);
    expect(hl.style.getPropertyValue("--tvrl-hl-progress")).toBe("0.5000");
    expect(hl.style.getPropertyValue("--tvrl-hl-color")).toBe("#ff0000");
    expect(hl.style.getPropertyValue("--tvrl-hl-glow")).toBe("rgba(255, 0, 0, 0.75)");
    const spots = [...root.querySelectorAll<HTMLElement>(".tvrl-cam > .tvrl-spot")];
    expect(spots.map((s) => [s.style.left, s.style.height, s.style.borderRadius])).toEqual([["960px", "324px", "12.00px"]]);
    expect(spots[0].style.clipPath).toBe("inset(-432.00px -384.00px -324.00px -960.00px)");
    expect(stage.querySelector(".tvrl-callout")).toBeNull();
    expect(stage.querySelector(".tvrl-backdrop")).toBeNull();
    const sub = stage.querySelector<HTMLElement>(":scope > .tvrl-sub")!;
    expect(sub.style.display).toBe("block");
    expect(sub.querySelector(".tvrl-sub-box")!.textContent).toBe("First line\nSecond line");
    expect(root.querySelector<HTMLImageElement>("img.tvrl-image")!.getAttribute("src")).toBe("data:image/png;base64,AAA");
  });

  it("a callout paints the arrow picture with the view's transform and opacity", () => {
    const { stage } = paint(CALLOUT_VIEW);
    const svg = stage.querySelector(".tvrl-layer > .tvrl-content > svg.tvrl-callout")!;
    expect(svg.getAttribute("viewBox")).toBe("0 0 1920 1080");
    const arrow = svg.querySelector("g.tvrl-callout-arrow")!;
    expect(arrow.getAttribute("transform")).toBe("translate(800.00 400.00) rotate(-45.00) scale(0.950)");
    expect(arrow.getAttribute("opacity")).toBe("0.660");
    const image = arrow.querySelector("image.tvrl-callout-image")!;
    expect([image.getAttribute("x"), image.getAttribute("y"), image.getAttribute("width"), image.getAttribute("height")]).toEqual(["-260", "-110", "280", "220"]);
    expect(image.getAttribute("href")).toBe(CALLOUT_ARROW_URL);
    expect(stage.querySelector(".tvrl-hl")).toBeNull();
  });

  it("a transition paints two layers in the view's order over the backdrop; a slide without thumbnail is a grey panel", () => {
    const { stage, layers } = paint(TRANSITION_VIEW);
    expect(layers).toHaveLength(2);
    expect(layers[0].style.transform).toBe("translate(960.00px, 0.00px) scale(1.00000)");
    expect(layers[1].style.opacity).toBe("0.4");
    expect(layers[1].style.clipPath).toBe("inset(0px 50.000% 0px 0px)");
    expect(layers[0].querySelector("img")).toBeNull();
    const panel = layers[0].querySelector<HTMLElement>(".tvrl-cam > .tvrl-image")!;
    expect(panel.tagName).toBe("DIV");
    expect(panel.style.background).not.toBe("");
    expect(layers[1].querySelector("img.tvrl-image")).not.toBeNull();
    const backdrop = stage.querySelector<HTMLElement>(":scope > .tvrl-backdrop")!;
    expect(backdrop.style.display).toBe("block");
    expect(backdrop.style.background).toMatch(/#000000|rgb\(0, 0, 0\)/);
    expect(backdrop.nextElementSibling).toBe(layers[0]);
  });

  it.each([
    { subtitles: true, lang: "zh", attr: "zh-CN", flag: "on" },
    { subtitles: false, lang: "ja", attr: "ja", flag: "off" },
    { subtitles: true, lang: "en", attr: "en", flag: "on" },
  ])("subtitles $flag in $lang: the stage's language, flag and custom properties", ({ subtitles, lang, attr, flag }) => {
    const { stage } = paint({ ...ZOOM_VIEW, subtitle: subtitles ? "x" : null }, subtitles, lang);
    expect(stage.getAttribute("lang")).toBe(attr);
    expect(stage.dataset.subtitles).toBe(flag);
    const vars = stageVars(TOKENS, subtitles) as Record<string, string>;
    expect(Object.keys(vars)).toHaveLength(6);
    for (const [name, value] of Object.entries(vars)) expect(stage.style.getPropertyValue(name), name).toBe(value);
    expect(vars["--tvrl-content-scale"] === "1").toBe(!subtitles);
    expect(stage.querySelector(".tvrl-sub") !== null).toBe(subtitles);
  });
});

describe("stage style sheet", () => {
  it("without constructed style sheets the stage carries one style element with the page's nonce", () => {
    const holder = document.createElement("style");
    holder.setAttribute("nonce", "n0nce");
    document.head.appendChild(holder);
    try {
      const { stage } = paint(ZOOM_VIEW);
      const styles = stage.querySelectorAll("style");
      expect(styles).toHaveLength(1);
      expect(styles[0].textContent).toBe(STAGE_CSS);
      expect(styles[0].nonce || styles[0].getAttribute("nonce")).toBe("n0nce");
    } finally {
      holder.remove();
    }
  });

  it("with constructed style sheets the text is adopted by the document once", () => {
    class Sheet {
      text = "";
      replaceSync(text: string) {
        this.text = text;
      }
    }
    const doc = { defaultView: { CSSStyleSheet: Sheet }, adoptedStyleSheets: [] as Sheet[] };
    expect(installStageCss(doc as unknown as Document)).toBe(true);
    expect(installStageCss(doc as unknown as Document)).toBe(true);
    expect(doc.adoptedStyleSheets.map((s) => s.text)).toEqual([STAGE_CSS]);
  });
});
