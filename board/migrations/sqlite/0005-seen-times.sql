-- When a member's report was last seen, apart from the report: a report that repeats the last
-- one only moves this time, and rewriting the report's row for it (its file list spans pages)
-- cost more than everything else a board does for its members between changes. A member's
-- time is the later of this one and the report's own.
CREATE TABLE presence_seen (
  member_id INTEGER PRIMARY KEY REFERENCES members (id),
  seen INTEGER NOT NULL
);
