-- v10 (compatible with v8+): Add lid migration timestamp to device table
ALTER TABLE corvimbel_device ADD COLUMN lid_migration_ts BIGINT NOT NULL DEFAULT 0;
