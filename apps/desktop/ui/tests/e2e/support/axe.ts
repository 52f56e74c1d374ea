// The accessibility checker (axe-core from node_modules) run in a page: the page's policy does
// not apply to code the test evaluates, so nothing is fetched and no inline script is added.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Page } from "playwright-core";

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

export interface Violation {
  id: string;
  impact: string;
  help: string;
  targets: string[];
}

// The violations of the page as it is now whose impact is among `impacts`.
export async function axeViolations(page: Page, impacts: readonly string[] = ["critical", "serious"]): Promise<Violation[]> {
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(AXE_SOURCE);
  const found = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(ctx: Document, opts: object): Promise<{ violations: Record<string, unknown>[] }> } }).axe;
    const result = await axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((v) => ({
      id: String(v.id),
      impact: String(v.impact),
      help: String(v.help),
      targets: (v.nodes as { target: unknown[] }[]).map((n) => n.target.map(String).join(" ")),
    }));
  });
  return found.filter((v) => impacts.includes(v.impact));
}

// "<id> (<impact>): <help> at <targets>" of each violation, for a failure message.
export function describeViolations(found: readonly Violation[]): string[] {
  return found.map((v) => `${v.id} (${v.impact}): ${v.help} at ${v.targets.join(", ")}`);
}
