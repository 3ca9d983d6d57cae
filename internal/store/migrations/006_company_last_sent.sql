-- When each company last had a message sent from each number, so the claim order can
-- interleave companies without scanning the queue's history.
CREATE TABLE company_last_sent (
  profile_id   TEXT NOT NULL,
  company_guid TEXT NOT NULL,
  at           TEXT NOT NULL,
  PRIMARY KEY (profile_id, company_guid)
);

INSERT INTO company_last_sent (profile_id, company_guid, at)
  SELECT profile_id, company_guid, MAX(sent_at)
  FROM queue
  WHERE sent_at <> ''
  GROUP BY profile_id, company_guid;
