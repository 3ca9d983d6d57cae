-- Every delete of a queue row looks for the attempts that point to it (to delete them
-- with it), which without an index reads the whole attempts table: a fraction of a
-- second per row on a long history, for each staged campaign row removed and each
-- row deleted. Every other foreign key is the first column of an index already.
CREATE INDEX IF NOT EXISTS ix_attempts_queue_id ON attempts(queue_id);
