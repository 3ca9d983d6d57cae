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

-- The sends of each number per day (the UTC date of sent_at), kept the same way, so a
-- month's count reads a row per day instead of every send of the month.
CREATE TABLE IF NOT EXISTS queue_sent_days (
  profile_id TEXT NOT NULL,
  day        TEXT NOT NULL,
  n          INTEGER NOT NULL,
  PRIMARY KEY (profile_id, day)
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS queue_sent_days_insert AFTER INSERT ON queue
  WHEN NEW.status IN ('sent', 'delivered', 'read') AND NEW.sent_at <> '' BEGIN
  INSERT INTO queue_sent_days (profile_id, day, n) VALUES (NEW.profile_id, substr(NEW.sent_at, 1, 10), 1)
    ON CONFLICT DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER IF NOT EXISTS queue_sent_days_delete AFTER DELETE ON queue
  WHEN OLD.status IN ('sent', 'delivered', 'read') AND OLD.sent_at <> '' BEGIN
  UPDATE queue_sent_days SET n = n - 1 WHERE profile_id = OLD.profile_id AND day = substr(OLD.sent_at, 1, 10);
END;
-- A row counts under its number and day while it is sent, delivered or read; a change
-- among those three on the same day (a receipt) moves nothing.
CREATE TRIGGER IF NOT EXISTS queue_sent_days_update AFTER UPDATE OF status, sent_at, profile_id ON queue
  WHEN ((OLD.status IN ('sent', 'delivered', 'read') AND OLD.sent_at <> '') IS NOT
        (NEW.status IN ('sent', 'delivered', 'read') AND NEW.sent_at <> ''))
    OR OLD.profile_id IS NOT NEW.profile_id OR substr(OLD.sent_at, 1, 10) IS NOT substr(NEW.sent_at, 1, 10) BEGIN
  UPDATE queue_sent_days SET n = n - 1
    WHERE OLD.status IN ('sent', 'delivered', 'read') AND OLD.sent_at <> ''
      AND profile_id = OLD.profile_id AND day = substr(OLD.sent_at, 1, 10);
  INSERT INTO queue_sent_days (profile_id, day, n)
    SELECT NEW.profile_id, substr(NEW.sent_at, 1, 10), 1
    WHERE NEW.status IN ('sent', 'delivered', 'read') AND NEW.sent_at <> ''
    ON CONFLICT DO UPDATE SET n = n + 1;
END;
DELETE FROM queue_sent_days;
INSERT INTO queue_sent_days (profile_id, day, n)
  SELECT profile_id, substr(sent_at, 1, 10), COUNT(*) FROM queue
  WHERE status IN ('sent', 'delivered', 'read') AND sent_at <> '' GROUP BY 1, 2;
