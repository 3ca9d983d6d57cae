-- The app.db schema after its last upgrade, written out table by table from the
-- documented data model (not from the upgrade scripts). The store test builds a
-- database from this file and compares its structure with a migrated one.
CREATE TABLE profiles (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  wa_jid TEXT NOT NULL DEFAULT '',
  wa_phone TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'unlinked',
  daily_limit INTEGER,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived INTEGER NOT NULL DEFAULT 0,
  last_connected TEXT NOT NULL DEFAULT ''
);
CREATE TABLE queue (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL REFERENCES profiles(id),
  company_guid TEXT NOT NULL DEFAULT '',
  voucher_type TEXT NOT NULL,
  voucher_guid TEXT NOT NULL DEFAULT '',
  recipient TEXT NOT NULL,
  idem_key TEXT NOT NULL,
  file_path TEXT NOT NULL DEFAULT '',
  caption_raw TEXT NOT NULL DEFAULT '',
  message_text TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt_at TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  wa_message_id TEXT NOT NULL DEFAULT '',
  resend_of TEXT,
  source TEXT NOT NULL DEFAULT 'bridge',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  sent_at TEXT NOT NULL DEFAULT '',
  source_ref TEXT NOT NULL DEFAULT '',
  auto INTEGER NOT NULL DEFAULT 0,
  delivered_at TEXT NOT NULL DEFAULT '',
  read_at TEXT NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX ux_queue_idem ON queue (idem_key) WHERE resend_of IS NULL;
CREATE INDEX ix_queue_due ON queue (profile_id, status, next_attempt_at);
CREATE INDEX ix_queue_source_ref ON queue (source, source_ref);
CREATE TABLE attempts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  queue_id TEXT NOT NULL REFERENCES queue(id) ON DELETE CASCADE,
  finished_at TEXT NOT NULL,
  outcome TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT ''
);
CREATE TABLE templates (voucher_type TEXT PRIMARY KEY, body TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE drop_files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  received_at TEXT NOT NULL,
  status TEXT NOT NULL,
  message TEXT NOT NULL DEFAULT '',
  sender TEXT NOT NULL DEFAULT '',
  company TEXT NOT NULL DEFAULT '',
  profile_id TEXT NOT NULL DEFAULT '',
  items INTEGER NOT NULL DEFAULT 0,
  warning TEXT NOT NULL DEFAULT ''
);
CREATE INDEX ix_drop_files_received ON drop_files (received_at);
CREATE TABLE safety_state (
  profile_id TEXT PRIMARY KEY REFERENCES profiles(id),
  paused INTEGER NOT NULL DEFAULT 0,
  pause_reason TEXT NOT NULL DEFAULT '',
  paused_at TEXT NOT NULL DEFAULT '',
  failures INTEGER NOT NULL DEFAULT 0,
  next_send_at TEXT NOT NULL DEFAULT '',
  since_long INTEGER NOT NULL DEFAULT 0,
  long_after INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE send_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  profile_id TEXT NOT NULL,
  recipient TEXT NOT NULL,
  at TEXT NOT NULL
);
CREATE INDEX ix_send_log_profile_at ON send_log (profile_id, at);
CREATE TABLE invalid_numbers (
  number TEXT PRIMARY KEY,
  first_seen TEXT NOT NULL,
  last_seen TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT ''
);
CREATE TABLE reminder_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  company TEXT NOT NULL,
  party TEXT NOT NULL,
  mobile TEXT NOT NULL,
  amount TEXT NOT NULL,
  bills INTEGER NOT NULL DEFAULT 0,
  at TEXT NOT NULL,
  queue_id TEXT NOT NULL DEFAULT ''
);
CREATE INDEX ix_reminder_party ON reminder_history (company, party, at);
CREATE TABLE company_last_sent (
  profile_id TEXT NOT NULL,
  company_guid TEXT NOT NULL,
  at TEXT NOT NULL,
  PRIMARY KEY (profile_id, company_guid)
);
CREATE TABLE safety_number_settings (
  profile_id TEXT PRIMARY KEY REFERENCES profiles(id),
  settings TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE campaigns (
  id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  profile_id TEXT NOT NULL,
  text TEXT NOT NULL DEFAULT '',
  file_name TEXT NOT NULL DEFAULT '',
  file_path TEXT NOT NULL DEFAULT '',
  total INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'running',
  stopped_at TEXT NOT NULL DEFAULT ''
);
CREATE INDEX ix_campaigns_created ON campaigns (created_at);
CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);
