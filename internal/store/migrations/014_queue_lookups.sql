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
