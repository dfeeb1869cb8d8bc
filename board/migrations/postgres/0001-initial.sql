-- Projects, their members, token and invite digests, each member's latest report, and the
-- windows of the rate limits that all board instances share.
-- Tokens and invite codes are never stored, only their SHA-256 digests.

CREATE TABLE projects (
  id bigserial PRIMARY KEY,
  public_id text NOT NULL UNIQUE,
  repo text NOT NULL,
  created_at bigint NOT NULL
);

CREATE TABLE members (
  id bigserial PRIMARY KEY,
  public_id text NOT NULL UNIQUE,
  project_id bigint NOT NULL REFERENCES projects (id),
  name text NOT NULL,
  role text NOT NULL CHECK (role IN ('owner', 'member')),
  created_at bigint NOT NULL,
  revoked_at bigint
);

CREATE INDEX members_project ON members (project_id);

-- Names stay distinct among a project's active members.
CREATE UNIQUE INDEX members_active_name ON members (project_id, name) WHERE revoked_at IS NULL;

CREATE TABLE tokens (
  hash bytea PRIMARY KEY,
  member_id bigint NOT NULL REFERENCES members (id),
  kind text NOT NULL CHECK (kind IN ('member', 'view')),
  expires_at bigint
);

CREATE INDEX tokens_member ON tokens (member_id);

CREATE TABLE invites (
  hash bytea PRIMARY KEY,
  project_id bigint NOT NULL REFERENCES projects (id),
  created_at bigint NOT NULL,
  expires_at bigint NOT NULL,
  used_at bigint,
  used_by bigint REFERENCES members (id)
);

CREATE TABLE presence (
  member_id bigint PRIMARY KEY REFERENCES members (id),
  repo text NOT NULL,
  branch text NOT NULL,
  files text NOT NULL, -- JSON array of paths
  seen bigint NOT NULL
);

CREATE TABLE rate_windows (
  limiter text NOT NULL,
  key text NOT NULL,
  start_ms bigint NOT NULL,
  count integer NOT NULL,
  PRIMARY KEY (limiter, key)
);
