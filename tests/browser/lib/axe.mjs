// axe-core (npm) run inside a page: the accessibility rules a page must pass.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// Rules of lesser impact that a page must pass all the same: a main landmark, content inside
// landmarks, a top-level heading.
const ALSO = ['landmark-one-main', 'region', 'page-has-heading-one'];

// The serious and critical violations (and those of ALSO) on `page` as it is now, in `scheme`
// ('light' or 'dark'), each as "rule-id: target (summary)". The page's own content-security
// policy does not apply to the checker, which runs through the debugging protocol.
export async function seriousViolations(page, scheme) {
  await page.emulateMedia({ colorScheme: scheme });
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async (also) => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical' || also.includes(v.id))
      .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} (${n.failureSummary.split('\n').slice(1).join(' ').trim()})`));
  }, ALSO);
  return violations;
}
