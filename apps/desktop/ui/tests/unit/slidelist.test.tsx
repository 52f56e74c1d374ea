import { act, render } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FIRST_ITEMS, ITEMS_PER_STEP, SlideList } from "../../src/cards/SlideList";
import { dataUrlBlob } from "../../src/cards/thumbs";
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
