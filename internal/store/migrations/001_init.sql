-- Numbers, the message queue with its attempt history, caption templates and settings.
CREATE TABLE profiles (
  id          TEXT PRIMARY KEY,
  label       TEXT NOT NULL,
  wa_jid      TEXT NOT NULL DEFAULT '',
  wa_phone    TEXT NOT NULL DEFAULT '',
  state       TEXT NOT NULL DEFAULT 'unlinked',
  daily_limit INTEGER,
  created_at  TEXT NOT NULL,
  updated_at  TEXT NOT NULL
);

CREATE TABLE company_map (
  company_guid TEXT PRIMARY KEY,
  company_name TEXT NOT NULL,
  profile_id   TEXT NOT NULL REFERENCES profiles(id) ON DELETE RESTRICT,
  updated_at   TEXT NOT NULL
);

CREATE TABLE queue (
  id              TEXT PRIMARY KEY,
  profile_id      TEXT NOT NULL REFERENCES profiles(id),
  company_guid    TEXT NOT NULL DEFAULT '',
  voucher_type    TEXT NOT NULL,
  voucher_guid    TEXT NOT NULL DEFAULT '',
  recipient       TEXT NOT NULL,
  idem_key        TEXT NOT NULL,
  file_path       TEXT NOT NULL DEFAULT '',
  caption_raw     TEXT NOT NULL DEFAULT '',
  message_text    TEXT NOT NULL DEFAULT '',
  status          TEXT NOT NULL,
  attempts        INTEGER NOT NULL DEFAULT 0,
  next_attempt_at TEXT NOT NULL DEFAULT '',
  last_error      TEXT NOT NULL DEFAULT '',
  wa_message_id   TEXT NOT NULL DEFAULT '',
  resend_of       TEXT,
  source          TEXT NOT NULL DEFAULT 'bridge',
  created_at      TEXT NOT NULL,
  updated_at      TEXT NOT NULL,
  sent_at         TEXT NOT NULL DEFAULT ''
);

-- A resend row carries resend_of and so never clashes with the row it repeats.
CREATE UNIQUE INDEX ux_queue_idem ON queue(idem_key) WHERE resend_of IS NULL;
CREATE INDEX ix_queue_due ON queue(profile_id, status, next_attempt_at);

CREATE TABLE attempts (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  queue_id    TEXT NOT NULL REFERENCES queue(id) ON DELETE CASCADE,
  finished_at TEXT NOT NULL,
  outcome     TEXT NOT NULL,
  error       TEXT NOT NULL DEFAULT ''
);

CREATE TABLE templates (
  voucher_type TEXT PRIMARY KEY,
  body         TEXT NOT NULL,
  updated_at   TEXT NOT NULL
);

CREATE TABLE settings (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
