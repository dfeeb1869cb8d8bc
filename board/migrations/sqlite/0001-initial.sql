-- Projects, their members, token and invite digests, and each member's latest report.
-- Tokens and invite codes are never stored, only their SHA-256 digests.

CREATE TABLE projects (
  id INTEGER PRIMARY KEY,
  public_id TEXT NOT NULL UNIQUE,
  repo TEXT NOT NULL,
  created_at INTEGER NOT NULL
);

CREATE TABLE members (
  id INTEGER PRIMARY KEY,
  public_id TEXT NOT NULL UNIQUE,
  project_id INTEGER NOT NULL REFERENCES projects (id),
  name TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('owner', 'member')),
  created_at INTEGER NOT NULL,
  revoked_at INTEGER
);

-- Names stay distinct among a project's active members.
CREATE UNIQUE INDEX members_active_name ON members (project_id, name) WHERE revoked_at IS NULL;

CREATE TABLE tokens (
  hash BLOB PRIMARY KEY,
  member_id INTEGER NOT NULL REFERENCES members (id),
  kind TEXT NOT NULL CHECK (kind IN ('member', 'view')),
  expires_at INTEGER
) WITHOUT ROWID;

CREATE INDEX tokens_member ON tokens (member_id);

CREATE TABLE invites (
  hash BLOB PRIMARY KEY,
  project_id INTEGER NOT NULL REFERENCES projects (id),
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  used_at INTEGER,
  used_by INTEGER REFERENCES members (id)
) WITHOUT ROWID;

CREATE TABLE presence (
  member_id INTEGER PRIMARY KEY REFERENCES members (id),
  repo TEXT NOT NULL,
  branch TEXT NOT NULL,
  files TEXT NOT NULL, -- JSON array of paths
  seen INTEGER NOT NULL
);
