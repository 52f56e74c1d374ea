// The source view's chunk, loaded on the first opening of the view.
export { SourceView } from "./SourceView";
