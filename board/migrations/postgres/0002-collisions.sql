-- Collision history: each stretch of time during which several members changed one path.

CREATE TABLE collisions (
  id bigserial PRIMARY KEY,
  project_id bigint NOT NULL REFERENCES projects (id),
  path text NOT NULL,
  members text NOT NULL, -- JSON array of member names, sorted
  first_seen bigint NOT NULL,
  last_seen bigint NOT NULL
);

CREATE INDEX collisions_project_path ON collisions (project_id, path, last_seen);
CREATE INDEX collisions_last_seen ON collisions (last_seen);
