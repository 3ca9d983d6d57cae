-- Deleted numbers stay in the table (their rows and counts remain) but leave the screens.
ALTER TABLE profiles ADD COLUMN archived INTEGER NOT NULL DEFAULT 0;

CREATE TABLE companies (
  guid       TEXT PRIMARY KEY,
  name       TEXT NOT NULL,
  first_seen TEXT NOT NULL,
  last_seen  TEXT NOT NULL
);
