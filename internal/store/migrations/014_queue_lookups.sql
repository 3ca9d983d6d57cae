-- Lookups that run for every receipt, every page of the message list and every count
-- of a number's sends, so each costs the same however long the queue's history grows:
-- a receipt finds its row by the WhatsApp message id; the list, newest first, by
-- status, by number, or both; the sends of this month by their time; a campaign's
-- counts from its rows' statuses without reading the rows.
CREATE INDEX IF NOT EXISTS ix_queue_wa_message_id ON queue(wa_message_id, status);
CREATE INDEX IF NOT EXISTS ix_queue_status_id ON queue(status, id);
CREATE INDEX IF NOT EXISTS ix_queue_profile_id ON queue(profile_id, id);
CREATE INDEX IF NOT EXISTS ix_queue_profile_status_id ON queue(profile_id, status, id);
CREATE INDEX IF NOT EXISTS ix_queue_sent_at ON queue(status, sent_at, profile_id);
DROP INDEX IF EXISTS ix_queue_source_ref;
CREATE INDEX IF NOT EXISTS ix_queue_source_ref_status ON queue(source, source_ref, status);

-- The number of rows per number and status, kept by triggers in the statement that
-- inserts, deletes or changes the status of a row (so the counts commit and roll back
-- with it, whichever connection writes), instead of a GROUP BY over every row at each
-- dashboard read.
CREATE TABLE IF NOT EXISTS queue_counts (
  profile_id TEXT NOT NULL,
  status     TEXT NOT NULL,
  n          INTEGER NOT NULL,
  PRIMARY KEY (profile_id, status)
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS queue_counts_insert AFTER INSERT ON queue BEGIN
  INSERT INTO queue_counts (profile_id, status, n) VALUES (NEW.profile_id, NEW.status, 1)
    ON CONFLICT DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER IF NOT EXISTS queue_counts_delete AFTER DELETE ON queue BEGIN
  UPDATE queue_counts SET n = n - 1 WHERE profile_id = OLD.profile_id AND status = OLD.status;
END;
CREATE TRIGGER IF NOT EXISTS queue_counts_update AFTER UPDATE OF status, profile_id ON queue
  WHEN OLD.status IS NOT NEW.status OR OLD.profile_id IS NOT NEW.profile_id BEGIN
  UPDATE queue_counts SET n = n - 1 WHERE profile_id = OLD.profile_id AND status = OLD.status;
  INSERT INTO queue_counts (profile_id, status, n) VALUES (NEW.profile_id, NEW.status, 1)
    ON CONFLICT DO UPDATE SET n = n + 1;
END;
DELETE FROM queue_counts;
INSERT INTO queue_counts (profile_id, status, n)
  SELECT profile_id, status, COUNT(*) FROM queue GROUP BY profile_id, status;
