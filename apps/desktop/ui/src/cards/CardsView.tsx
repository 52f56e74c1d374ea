// The cards view: the slide list beside the card of the selected slide.
import { useStore } from "../hooks";
import { Card } from "./Card";
import { SlideList } from "./SlideList";
import "./cards.css";

export function CardsView({ onToast }: { onToast: (text: string) => void }) {
  const store = useStore();
  const slides = store.s.snapshot.value?.slides ?? [];
  const selected = store.s.selected.value;
  const view = slides.find((s) => s.slide === selected) ?? slides[0];
  return (
    <div class="cards-view">
      <SlideList />
      {view && <Card key={view.slide} view={view} onToast={onToast} />}
    </div>
  );
}
