-- Delivery and read receipts.
ALTER TABLE queue ADD COLUMN delivered_at TEXT NOT NULL DEFAULT '';
ALTER TABLE queue ADD COLUMN read_at TEXT NOT NULL DEFAULT '';
