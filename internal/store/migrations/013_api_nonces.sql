-- The nonces of the signed API requests accepted in the last ten minutes, so a
-- captured request cannot be replayed after a restart while its timestamp is still
-- fresh. Each row is kept until its expiry (the time text of its first use plus
-- 600 s) and removed once that has passed.
CREATE TABLE IF NOT EXISTS api_nonces (
  nonce TEXT PRIMARY KEY,
  expires_at TEXT NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS ix_api_nonces_expires ON api_nonces(expires_at);
