-- Each report's "reference" (the commit its line ranges are taken against) and "unpushed" (the
-- paths changed only in commits not yet pushed, a JSON array); NULL for reports without them.

ALTER TABLE presence ADD COLUMN reference text;
ALTER TABLE presence ADD COLUMN unpushed text;
