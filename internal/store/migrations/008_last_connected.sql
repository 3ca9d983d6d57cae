-- The last time each number connected; a number connected now was last connected at
-- its last change.
ALTER TABLE profiles ADD COLUMN last_connected TEXT NOT NULL DEFAULT '';

UPDATE profiles SET last_connected = updated_at WHERE state = 'connected';
