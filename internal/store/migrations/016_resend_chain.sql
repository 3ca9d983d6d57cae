-- The resends of a message, found by their key, which begins with the key of the
-- first row and "|resend|": a repeated or forced request looks at every row sent or
-- waiting under its key, not only the first one, without reading the queue.
CREATE INDEX IF NOT EXISTS ix_queue_resend_key ON queue(idem_key) WHERE resend_of IS NOT NULL;
