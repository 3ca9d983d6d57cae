-- The drop folder: each row's originating file, and a record of every file taken in.
ALTER TABLE queue ADD COLUMN source_ref TEXT NOT NULL DEFAULT '';

CREATE TABLE drop_files (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  name        TEXT NOT NULL,
  received_at TEXT NOT NULL,
  status      TEXT NOT NULL,
  message     TEXT NOT NULL DEFAULT '',
  sender      TEXT NOT NULL DEFAULT '',
  company     TEXT NOT NULL DEFAULT '',
  profile_id  TEXT NOT NULL DEFAULT '',
  items       INTEGER NOT NULL DEFAULT 0,
  warning     TEXT NOT NULL DEFAULT ''
);
CREATE INDEX ix_drop_files_received ON drop_files(received_at);
