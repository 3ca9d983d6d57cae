-- Campaigns: one text or file sent from one number to a list of numbers. Their counts
-- come from the queue rows that carry the campaign as source reference.
CREATE TABLE IF NOT EXISTS campaigns (
  id         TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  profile_id TEXT NOT NULL,
  text       TEXT NOT NULL DEFAULT '',
  file_name  TEXT NOT NULL DEFAULT '',
  file_path  TEXT NOT NULL DEFAULT '',
  total      INTEGER NOT NULL DEFAULT 0,
  status     TEXT NOT NULL DEFAULT 'running',
  stopped_at TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS ix_campaigns_created ON campaigns(created_at);
CREATE INDEX IF NOT EXISTS ix_queue_source_ref ON queue(source, source_ref);
