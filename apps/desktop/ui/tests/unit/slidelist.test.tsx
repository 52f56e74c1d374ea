import { act, render } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FIRST_ITEMS, ITEMS_PER_STEP, SlideList } from "../../src/cards/SlideList";
import { dataUrlBlob, smallThumb, THUMB_WIDTH } from "../../src/cards/thumbs";
import { StoreContext } from "../../src/hooks";
import type { Store } from "../../src/store";
import { slideView, snapshotOf, storeWith } from "./slides";

function mountList(store: Store) {
  return render(
    <StoreContext.Provider value={store}>
      <SlideList />
    </StoreContext.Provider>,
  );
}

afterEach(() => {
  vi.useRealTimers();
});

describe("slide list", () => {
  it("a long deck is added in steps, one timer task each, until every slide has its button", async () => {
    vi.useFakeTimers();
    const total = FIRST_ITEMS + 2 * ITEMS_PER_STEP + 5;
    const { store } = storeWith(snapshotOf(Array.from({ length: total }, (_, i) => slideView(i + 1))));
    const { container } = mountList(store);
    const count = () => container.querySelectorAll("button.slide-item").length;
    expect(count()).toBe(FIRST_ITEMS);
    const seen = [count()];
    for (let i = 0; i < 5; i++) {
      await act(() => {
        vi.advanceTimersToNextTimer();
      });
      seen.push(count());
    }
    expect(seen).toEqual([FIRST_ITEMS, FIRST_ITEMS + ITEMS_PER_STEP, FIRST_ITEMS + 2 * ITEMS_PER_STEP, total, total, total]);
    expect([...container.querySelectorAll(".slide-num")].map((n) => Number(n.textContent))).toEqual(
      Array.from({ length: total }, (_, i) => i + 1),
    );
  });

  it("without off-thread decoding the thumbnail is the data URL itself; a slide without one keeps the placeholder", async () => {
    const url = "data:image/jpeg;base64,/9j/4AAQ";
    const { store } = storeWith(snapshotOf([slideView(1), slideView(2)]));
    store.set({ thumbs: new Map([[1, url]]) });
    const { container } = mountList(store);
    await vi.waitFor(() => expect(container.querySelector("img.slide-thumb")?.getAttribute("src")).toBe(url));
    expect(container.querySelectorAll(".slide-thumb.placeholder").length).toBe(1);
  });
});

// jsdom's Blob has no arrayBuffer(); its FileReader reads it.
const bytesOf = (blob: Blob) =>
  new Promise<number[]>((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve([...new Uint8Array(reader.result as ArrayBuffer)]);
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(blob);
  });

describe("thumbnail bytes", () => {
  const cases = [
    { name: "png", url: "data:image/png;base64,iVBORw0K", type: "image/png", bytes: [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a] },
    { name: "jpeg", url: "data:image/jpeg;base64,/9j/", type: "image/jpeg", bytes: [0xff, 0xd8, 0xff] },
    { name: "not base64", url: "data:image/svg+xml,<svg/>", type: null, bytes: [] },
    { name: "broken base64", url: "data:image/png;base64,@@@@", type: null, bytes: [] },
    { name: "no data URL", url: "https://example.com/a.png", type: null, bytes: [] },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const blob = dataUrlBlob(c.url);
      if (c.type === null) {
        expect(blob).toBeNull();
        return;
      }
      expect(blob!.type).toBe(c.type);
      expect(await bytesOf(blob!)).toEqual(c.bytes);
    });
  }
});

describe("small thumbnail copies", () => {
  const url = "data:image/png;base64,iVBORw0K";
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  function stubBrowser(decode: () => Promise<unknown>, size = { width: 192, height: 108 }) {
    const bitmap = { ...size, close: vi.fn() };
    const made = vi.fn((_blob: Blob, _options: ImageBitmapOptions) => decode().then(() => bitmap));
    vi.stubGlobal("createImageBitmap", made);
    const ctx = { fillStyle: "", fillRect: vi.fn(), drawImage: vi.fn() };
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(ctx as unknown as CanvasRenderingContext2D);
    vi.spyOn(HTMLCanvasElement.prototype, "toDataURL").mockReturnValue("data:image/jpeg;base64,small");
    return { bitmap, made, ctx };
  }

  it("is the image decoded at 192 px wide and drawn on white as a JPEG; the bitmap is released", async () => {
    const { bitmap, made, ctx } = stubBrowser(() => Promise.resolve());
    expect(await smallThumb(url)).toBe("data:image/jpeg;base64,small");
    expect(made.mock.calls[0][1]).toMatchObject({ resizeWidth: THUMB_WIDTH });
    expect(ctx.fillRect).toHaveBeenCalledWith(0, 0, 192, 108);
    expect(ctx.drawImage).toHaveBeenCalledWith(bitmap, 0, 0, 192, 108);
    expect(HTMLCanvasElement.prototype.toDataURL).toHaveBeenCalledWith("image/jpeg", 0.9);
    expect(bitmap.close).toHaveBeenCalled();
  });

  it("a browser that ignores the resize still gets a 192 px copy, aspect kept", async () => {
    const { bitmap, ctx } = stubBrowser(() => Promise.resolve(), { width: 1024, height: 768 });
    expect(await smallThumb(url)).toBe("data:image/jpeg;base64,small");
    expect(ctx.drawImage).toHaveBeenCalledWith(bitmap, 0, 0, 192, 144);
  });

  it("a copy that fails to encode answers null and the queue goes on", async () => {
    stubBrowser(() => Promise.resolve());
    vi.mocked(HTMLCanvasElement.prototype.toDataURL).mockImplementationOnce(() => {
      throw new Error("encoder failed");
    });
    expect(await smallThumb(url)).toBeNull();
    expect(await smallThumb(url)).toBe("data:image/jpeg;base64,small");
  });

  it("answers null for a picture that leaves first, one that does not decode, and a URL that is no base64 image", async () => {
    const { made } = stubBrowser(() => Promise.reject(new Error("bad image")));
    const leave = new AbortController();
    const left = smallThumb(url, leave.signal);
    leave.abort();
    expect(await left).toBeNull();
    expect(made).not.toHaveBeenCalled();
    expect(await smallThumb(url)).toBeNull();
    expect(await smallThumb("https://example.com/a.png")).toBeNull();
    expect(made).toHaveBeenCalledTimes(1);
  });
});
