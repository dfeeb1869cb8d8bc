-- Each report's line ranges and hunk fingerprints, as the report's "lines" member carried them
-- (a JSON object by path); NULL for reports without them.

ALTER TABLE presence ADD COLUMN lines text;
