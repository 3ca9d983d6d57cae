-- Payment reminders put in the queue.
CREATE TABLE reminder_history (
  id       INTEGER PRIMARY KEY AUTOINCREMENT,
  company  TEXT NOT NULL,
  party    TEXT NOT NULL,
  mobile   TEXT NOT NULL,
  amount   TEXT NOT NULL,
  bills    INTEGER NOT NULL DEFAULT 0,
  at       TEXT NOT NULL,
  queue_id TEXT NOT NULL DEFAULT ''
);
CREATE INDEX ix_reminder_party ON reminder_history(company, party, at);
