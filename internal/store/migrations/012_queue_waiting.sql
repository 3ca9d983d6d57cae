-- The rows waiting to be sent, number by number and company by company in the order
-- they are claimed, so finding a number's next row costs the same however long its
-- queue has grown.
CREATE INDEX IF NOT EXISTS ix_queue_waiting ON queue(profile_id, company_guid, auto, created_at, id)
  WHERE status IN ('queued', 'scheduled');
