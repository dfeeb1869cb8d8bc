-- Collision history: each stretch of time during which several members changed one path.

CREATE TABLE collisions (
  id INTEGER PRIMARY KEY,
  project_id INTEGER NOT NULL REFERENCES projects (id),
  path TEXT NOT NULL,
  members TEXT NOT NULL, -- JSON array of member names, sorted
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL
);

CREATE INDEX collisions_project_path ON collisions (project_id, path, last_seen);
CREATE INDEX collisions_last_seen ON collisions (last_seen);
