-- Pacing: automatic messages, per-number state, the send log the caps count, and
-- recipients WhatsApp reported as not on WhatsApp.
ALTER TABLE queue ADD COLUMN auto INTEGER NOT NULL DEFAULT 0;

CREATE TABLE safety_state (
  profile_id   TEXT PRIMARY KEY REFERENCES profiles(id),
  paused       INTEGER NOT NULL DEFAULT 0,
  pause_reason TEXT NOT NULL DEFAULT '',
  paused_at    TEXT NOT NULL DEFAULT '',
  failures     INTEGER NOT NULL DEFAULT 0,
  next_send_at TEXT NOT NULL DEFAULT '',
  since_long   INTEGER NOT NULL DEFAULT 0,
  long_after   INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE send_log (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  profile_id TEXT NOT NULL,
  recipient  TEXT NOT NULL,
  at         TEXT NOT NULL
);
CREATE INDEX ix_send_log_profile_at ON send_log(profile_id, at);

CREATE TABLE invalid_numbers (
  number     TEXT PRIMARY KEY,
  first_seen TEXT NOT NULL,
  last_seen  TEXT NOT NULL,
  reason     TEXT NOT NULL DEFAULT ''
);
